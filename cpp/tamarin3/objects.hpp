// The C++ objects behind the Python classes of tamarin3, and what the registration files share.
// Each concept is registered by its own file (register_<concept>.cpp), all adding to one module.
#pragma once

#include <pybind11/pybind11.h>
#include <tamarin_rt/gil.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "sim/circuit.hpp"
#include "sim/simulator.hpp"

namespace tamarin::py3 {

namespace py = pybind11;
using rt::ReleasedGil;
using rt::wait_out_interpreter_exit;

// States narrower than this run on one thread: their passes are too short to gain from threads
// (measured).
inline constexpr std::uint64_t kMinThreadedQubits = 15;

struct QGate {
    sim::Op op;
};

// Appends the operations of `src` to `dst`, checking signals between pieces of 2^16 operations
// (a copy of millions takes a second).  A signal handler may append to `src` (moving its
// operations): the copy takes them by position after each check, and keeps to those `src`
// had when it began.
void copy_ops(sim::OpList& dst, const sim::OpList& src);

// The operations of a circuit or program, shared by its copies and by the runs of it until one
// of them changes (copy on write): a run reads its program without copying it, and a program
// appended to while another thread runs it gets a copy of its own first.  Changed and shared
// with the GIL held only, and shares are let go with it held (a run reads its share with the
// GIL released and drops it after taking the GIL back), so a count of one seen here comes after
// every read of the other holders.
class SharedOps {
  public:
    SharedOps() : p_(std::make_shared<sim::OpList>()) {}
    SharedOps(sim::OpList ops) : p_(std::make_shared<sim::OpList>(std::move(ops))) {}  // NOLINT: implicit
    operator const sim::OpList&() const { return *p_; }                                // NOLINT: implicit
    const sim::OpList& get() const { return *p_; }
    auto begin() const { return p_->begin(); }
    auto end() const { return p_->end(); }
    std::size_t size() const { return p_->size(); }
    bool empty() const { return p_->empty(); }
    // The list to change: a copy of its own first when a copy of the object or a run holds it.
    // The copy does not check signals: a handler that appends to the object would copy it
    // again inside it, without end (a copy of millions of operations takes a few tenths of a
    // second).
    sim::OpList& edit() {
        if (p_.use_count() > 1) p_ = std::make_shared<sim::OpList>(*p_);
        return *p_;
    }
    // A share of the list as it is now, for a run that reads it with the GIL released.
    std::shared_ptr<const sim::OpList> share() const { return p_; }

  private:
    std::shared_ptr<sim::OpList> p_;
};

struct QCircuit {
    SharedOps ops;
};

struct QProg {
    SharedOps ops;
    std::uint64_t declared = 0;   // QProg(n)
    std::uint64_t min_width = 0;  // widths of programs appended to this one
    // Simulated width: the declared qubits and every qubit an operation or measurement uses.
    std::uint64_t width() const;
    bool has_measurements() const;
};

struct QMeasure {
    std::vector<std::pair<sim::qubit_t, sim::qubit_t>> pairs;  // (qubit, classical bit)
};

// Several Python threads may read one result: `out` never changes after the run, and the
// caches below are filled and read under `cache_mutex`, which is only ever taken with the GIL
// released (its holder may need the GIL to poll for signals).  Readers keep the cached
// tables through their shared pointers, so a refill never frees a table being read.
struct QResult {
    sim::RunOutput out;
    int num_qubits = 0;
    std::uint64_t shots = 0;
    std::uint64_t seed = 0;
    int threads = 1;
    std::mutex cache_mutex;
    std::shared_ptr<const sim::IndexHistogram> sampled_all;  // unmeasured runs: get_counts, drawn lazily
    // Last marginal asked for (unmeasured runs): repeated reads of the same qubits cost no pass.
    std::vector<sim::qubit_t> cached_qubits;
    std::shared_ptr<const std::vector<double>> cached_probs;
};

struct CPUQVM {
    int threads = 0;   // 0: every core
    bool fuse = true;  // merge neighbouring gates before simulating
    std::shared_ptr<QResult> last;
    int effective_threads() const;
};

struct SkerryQVM : CPUQVM {};

struct Encode {
    sim::OpList ops;
};

// `mutex` serialises what reads or writes the amplitudes (taken with the GIL released): one
// state evolved from several threads sees each evolution whole.
struct PyStateVector {
    sim::StateVector state;
    std::mutex mutex;
};

// An allocation that failed (std::bad_alloc itself, not a refusal that says what was too
// large).
inline bool failed_allocation(const std::bad_alloc& e) {
    return typeid(e) == typeid(std::bad_alloc) || typeid(e) == typeid(std::bad_array_new_length);
}

// Runs f(); an allocation that fails inside it becomes a MemoryError saying "out of memory while
// building " + what() (what() is called only then).
template <class F, class What>
decltype(auto) building(What what, F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc& e) {
        if (failed_allocation(e)) throw sim::StateTooLarge("out of memory while building " + what());
        throw;
    }
}

// ---- register_circuits.cpp ----

// Appends anything appendable (gate, circuit, program, measurement, or a list/tuple of them)
// to `dst`; measurements only when `allow_measure`.  All or nothing.
void append_object(sim::OpList& dst, py::handle x, bool allow_measure, const char* target_name,
                   std::uint64_t* min_width = nullptr);
void append_object(SharedOps& dst, py::handle x, bool allow_measure, const char* target_name,
                   std::uint64_t* min_width = nullptr);

// The docstring of `<<` and insert() on a circuit or a program.
std::string append_doc(const char* target, bool measurements);

// The docstring of depth() on a circuit or a program.
inline constexpr const char* kDepthDoc =
    "The number of layers, an int: gates on disjoint qubits share a layer; a barrier lines up\n"
    "its qubits without a layer of its own.";

// "1 qubit", "3 qubits".
std::string plural(std::size_t n, const char* word);

// `header`, then the operations one per line (the first kMaxListedOperations of them).
std::string circuit_text(const sim::OpList& ops, const std::string& header);

// ---- register_programs.cpp ----

// The operations and simulated width of a QProg or QCircuit; anything else is refused with
// TypeError naming `who`.  The view holds a share of the operations (no copy): they stay as they
// are while it lives, whatever other threads append to the object.
struct ProgramView {
    std::shared_ptr<const sim::OpList> held;
    const sim::OpList& ops;
    std::uint64_t width = 0;
};
ProgramView program_of(py::handle prog, const char* who);

// ---- register_results.cpp ----

// Tables of every key (probability lists and dictionaries over k bits) stop at 2^28 entries.
inline constexpr std::size_t kMaxTableQubits = 28;

// The key of basis index j over k bits: bit i of j is character k-1-i.
std::string key_of(sim::index_t j, std::size_t k);

// Bytes of one entry of a dict from k-character keys to numbers.
long double dict_entry_bytes(std::size_t k);

// " over 3 bits".
std::string over(std::size_t k);

// Refuses (ValueError) a table of every key over more than kMaxTableQubits bits.
void check_table(std::size_t k);

// ---- register_machines.cpp ----

// Lets Ctrl-C (or any pending signal handler that raises) stop a long simulation.
const std::function<void()>* signal_poll();

// The same for work done with the GIL held: runs the pending signal handlers now (a flag
// test when none is pending), and throws what one of them raises.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// For loops of short steps, such as the filling of a table handed to Python: the pending
// signal handlers run once every `every` steps (a power of two; 2^16 for steps of about a
// tenth of a microsecond, fewer for longer ones), so a table of millions of keys stays
// interruptible.
inline void poll_signals_at(std::size_t entry, std::size_t every = 0x10000) {
    if ((entry & (every - 1)) == every - 1) check_signals();
}

// Copies of a state handed to Python go in pieces of this many amplitudes (16 MiB, a few
// milliseconds), with a check for signals between them.
inline constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

// Refuses (MemoryError) a copy of `state` handed to Python when the state and the copy would
// not fit together.
void check_copy(const sim::StateVector& state);

// ---- the registration functions, each adding its concept to the module ----

void register_gates(py::module_& m);     // QGate and the gate constructors
void register_circuits(py::module_& m);  // QCircuit
void register_programs(py::module_& m);  // QMeasure, measure, QProg
void register_results(py::module_& m);   // QResult
void register_machines(py::module_& m);  // CPUQVM, SkerryQVM, set_random_seed
void register_encode(py::module_& m);    // Encode
void register_drawing(py::module_& m);   // draw_qprog
void register_quantum_info(py::module_& m);
void register_hamiltonian(py::module_& m);

}  // namespace tamarin::py3
