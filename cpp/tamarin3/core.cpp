// tamarin3.core: gates, circuits, programs, measurements, the CPU simulator and its results,
// amplitude encoding and the text drawing.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "convert.hpp"
#include "objects.hpp"
#include "sim/parallel.hpp"
#include "sim/rng.hpp"

namespace tamarin::py3 {

using sim::GateKind;
using sim::index_t;

namespace {

// check_table refuses any k above this, so the largest list or dict over every key holds 2^28 =
// 268,435,456 entries; 28 passes and 29 raises ValueError before anything is allocated.
constexpr std::size_t kMaxTableQubits = 28;       // largest probability table handed to Python
// Also bounds QProg.qubits() and QProg.cbits(), which build a list of `declared` entries.
constexpr std::uint64_t kMaxDeclaredQubits = 65536;  // QProg(n)
// run_on and full_amplitude_measure compare the program width with this; a 14-qubit program runs
// on one thread without asking effective_threads at all.
constexpr std::uint64_t kMinThreadedQubits = 15;     // below: passes too short to gain from threads (measured)

// Bit i of j becomes character k-1-i, so the last character is bit 0 (the first listed qubit or
// bit): j = 5, k = 4 gives "0101". Bits of j at or above k are not shown.
std::string key_of(index_t j, std::size_t k) {
  std::string s(k, '0');
  for (std::size_t i = 0; i < k; ++i)
    if (j >> i & 1) s[k - 1 - i] = '1';
  return s;
}

// Starts at -1 so that an empty list gives max_qubit + 1 = 0, a width of zero qubits.
std::int64_t max_qubit(const sim::OpList& ops) {
  std::int64_t m = -1;
  for (const auto& op : ops) m = std::max(m, op.max_qubit());
  return m;
}

// ---- appending ------------------------------------------------------------------------------

// The exact type of a gate: checked by pointer before the general (subclass-aware) lookup,
// since appending gates one at a time is the commonest call of all.
bool is_gate(py::handle x) {
  // The type pointer is looked up once, on the first call. Objects of a subclass fail the pointer
  // test and are caught by isinstance.
  static PyTypeObject* const gate_type = reinterpret_cast<PyTypeObject*>(py::type::of<QGate>().ptr());
  return Py_TYPE(x.ptr()) == gate_type || py::isinstance<QGate>(x);
}

// Flattens one appended object into `tmp`: a gate, a circuit's or program's operations, a
// measurement's pairs, or a list or tuple of these taken item by item. Only appended programs
// raise `*min_width`. Nesting counts from depth 0, and a list found at depth 32 falls through to
// the TypeError, so a list that contains itself ends in an error rather than endless recursion.
void collect(sim::OpList& tmp, py::handle x, bool allow_measure, const char* target_name, int depth,
             std::uint64_t* min_width) {
  if (is_gate(x)) {
    // The operation is copied, so changing the QGate later does not change what was appended.
    tmp.push_back(x.cast<const QGate&>().op);
  } else if (py::isinstance<QCircuit>(x)) {
    const auto& ops = x.cast<const QCircuit&>().ops;
    tmp.insert(tmp.end(), ops.begin(), ops.end());
  } else if (py::isinstance<QProg>(x)) {
    const auto& p = x.cast<const QProg&>();
    // A QCircuit holds gates only, so a program is accepted there only when none of its operations
    // is a measurement.
    if (!allow_measure && p.has_measurements())
      throw py::type_error(std::string("a program with measurements cannot be appended to a ") + target_name);
    tmp.insert(tmp.end(), p.ops.begin(), p.ops.end());
    // The program's whole width, including its declared size, carries over: appending QProg(5)
    // widens the target to at least 5 even when no gate touches qubit 4.
    if (min_width) *min_width = std::max(*min_width, p.width());
  } else if (py::isinstance<QMeasure>(x)) {
    if (!allow_measure)
      throw py::type_error(std::string("measurements can only be appended to a QProg, not to a ") + target_name);
    // Each (qubit, bit) pair becomes its own measure operation, in the order given to measure().
    for (auto [q, c] : x.cast<const QMeasure&>().pairs) tmp.push_back(sim::make_measure(q, c));
  } else if ((py::isinstance<py::list>(x) || py::isinstance<py::tuple>(x)) && depth < 32) {
    for (py::handle item : x) collect(tmp, item, allow_measure, target_name, depth + 1, min_width);
  } else {
    throw py::type_error("cannot append an object of type " + type_name(x) + " to a " + target_name +
                         " (expected a gate, circuit" + (allow_measure ? ", measurement or program)" : " or program)"));
  }
}

// ---- gates ------------------------------------------------------------------------------------

// Angles must be finite, and so must the matrix they give (U2 and U3 add two of them).
QGate gate(GateKind kind, std::initializer_list<py::handle> qubits, std::initializer_list<py::handle> angles) {
  // The gate's name is taken first because every error message below starts with it.
  const std::string name = sim::gate_info(kind).name;
  std::vector<sim::qubit_t> qs;
  // Qubits are converted in call order, so the first bad argument is the one reported.
  for (py::handle h : qubits) qs.push_back(to_qubit(h));
  std::vector<double> ps;
  for (py::handle h : angles) {
    ps.push_back(to_angle(h));
    // to_angle accepts inf and nan (float() does), so finiteness is checked here, after
    // conversion.
    if (!std::isfinite(ps.back()))
      throw py::value_error(name + ": angles must be finite, got " + std::string(py::repr(py::float_(ps.back()))));
  }
  QGate g{sim::make_gate(kind, qs, ps)};
  // Only gates with angles are checked. Finite angles can still give a non-finite matrix: two
  // angles near 1e308 each pass, but their sum overflows to inf.
  if (!ps.empty())
    for (const sim::cplx& z : sim::target_matrix(g.op))
      if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
        throw py::value_error(name + ": the angles are too large (the matrix holds inf or nan)");
  return g;
}

// ---- program extraction -----------------------------------------------------------------------

struct ProgramView {
  // A copy of the operations, so the caller may run or draw them while the Python object changes.
  sim::OpList ops;
  // Number of simulated qubits.
  std::uint64_t width = 0;
};

// A QProg gives its width(), which counts declared qubits, appended programs and used addresses. A
// QCircuit gives its highest used qubit + 1, so an empty circuit has width 0. Any other object
// raises TypeError naming `who`.
ProgramView program_of(py::handle prog, const char* who) {
  if (py::isinstance<QProg>(prog)) {
    const auto& p = prog.cast<const QProg&>();
    return {p.ops, p.width()};
  }
  if (py::isinstance<QCircuit>(prog)) {
    const auto& c = prog.cast<const QCircuit&>();
    return {c.ops, static_cast<std::uint64_t>(max_qubit(c.ops) + 1)};
  }
  throw py::type_error(std::string(who) + " expects a QProg or QCircuit, got " + type_name(prog));
}

// to_count already refuses negatives, bools, floats and None; zero shots is refused here.
std::uint64_t shots_of(py::handle h) {
  const std::uint64_t shots = to_count(h, "shots");
  if (shots == 0) throw py::value_error("shots must be at least 1");
  return shots;
}

// ---- results ----------------------------------------------------------------------------------

// Bytes of one entry of a dict from k-character keys to numbers: the key, the number and the
// dict's slot, with room for its growth (118 to 122 measured for k = 16 to 20).
long double dict_entry_bytes(std::size_t k) { return 136.0L + static_cast<long double>(k); }
// Used for prob_list; for exact probabilities the caller adds sizeof(double) for the marginal
// vector held alongside.
constexpr long double kListEntryBytes = 32;      // a float and the list's slot
// Added where project_counts builds its map at the same time as the dict it feeds.
constexpr long double kCountEntryBytes = 64;     // an outcome and its count in a std::map

// Refuses (MemoryError) an answer of `count` entries of `bytes_each` that would not fit.
void check_answer(long double count, long double bytes_each, const std::string& what) {
  // The product is taken in long double, so a count near 2^64 times an entry size does not wrap as
  // integer arithmetic would.
  sim::check_memory(count * bytes_each, what);
}

// over(1) is " over 1 bit", over(3) is " over 3 bits"; it ends the MemoryError messages.
std::string over(std::size_t k) { return " over " + std::to_string(k) + (k == 1 ? " bit" : " bits"); }

// Tables of every key (probability lists and dictionaries over k bits) stop at 2^28 entries.
void check_table(std::size_t k) {
  // Called after the qubit list is known and before any estimate or allocation.
  if (k > kMaxTableQubits)
    throw py::value_error("a table over " + std::to_string(k) + " qubits is too large (at most " +
                          std::to_string(kMaxTableQubits) + ")");
}

// None means every qubit 0 .. num_qubits-1. Otherwise the caller's order is kept, because position
// i in the list becomes bit i of every key. A repeated qubit raises ValueError, and so does a list
// longer than kMaxTableQubits.
std::vector<sim::qubit_t> listed_qubits(const QResult& r, py::handle qubits) {
  std::vector<sim::qubit_t> qs;
  if (qubits.is_none()) {
    // For a zero-qubit result the list is empty and the table has a single entry, key "".
    for (int i = 0; i < r.num_qubits; ++i) qs.push_back(static_cast<sim::qubit_t>(i));
  } else {
    qs = to_qubits(qubits);
  }
  // Duplicates are found in a sorted copy, so the returned order stays the caller's.
  std::vector<sim::qubit_t> sorted = qs;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    throw py::value_error("a qubit is listed twice");
  check_table(qs.size());
  return qs;
}

// Shot counts of the listed qubits (measured runs), keyed by list index.
std::map<index_t, std::uint64_t> project_counts(const QResult& r, const std::vector<sim::qubit_t>& qs) {
  // Bit qs[i] of each recorded outcome x becomes bit i of the key j. Example: qs = [3, 0] and x =
  // 0b1001 give j = 0b11 = 3. Outcomes that agree on the listed qubits merge by adding their
  // counts. Qubits 64 and above cannot be held in an index_t and read as 0.
  std::map<index_t, std::uint64_t> m;
  for (const auto& [x, c] : r.out.qubit_hist) {
    index_t j = 0;
    for (std::size_t i = 0; i < qs.size(); ++i)
      if (qs[i] < 64 && (x >> qs[i] & 1)) j |= index_t{1} << i;
    m[j] += c;
  }
  return m;
}

// The exact distribution of the listed qubits (unmeasured runs), from the cache when the same
// qubits were asked for last.
std::shared_ptr<const std::vector<double>> exact_probs(QResult& r, const std::vector<sim::qubit_t>& qs) {
  // The GIL is released before the mutex is taken. A thread holding the mutex may need the GIL
  // (sampling calls signal_poll, which acquires it), so waiting on the mutex while holding the GIL
  // could deadlock.
  py::gil_scoped_release release;
  std::lock_guard lock(r.cache_mutex);
  // One qubit list is cached. Asking for two lists in turn recomputes each time, and a different
  // list replaces the vector.
  if (!r.cached_probs || r.cached_qubits != qs) {
    r.cached_probs = std::make_shared<const std::vector<double>>(sim::marginal(r.out.state, qs, r.threads));
    r.cached_qubits = qs;
  }
  // The shared pointer keeps the vector alive for the caller even if another thread replaces the
  // cache meanwhile.
  return r.cached_probs;
}

// Three cases. Unmeasured runs give the exact marginal with every key. Measured runs with no
// argument give frequencies of the classical-bit outcomes. Measured runs with qubits give
// frequencies projected from the recorded qubit outcomes. Only keys actually seen appear in the
// two measured cases.
py::dict prob_dict(QResult& r, py::handle qubits) {
  py::dict d;
  if (!r.out.measured) {
    const auto qs = listed_qubits(r, qubits);
    // Estimate: 2^k entries, each a double in the marginal plus its dict entry.
    check_answer(sim::entries(qs.size()), sizeof(double) + dict_entry_bytes(qs.size()), "a probability dict" + over(qs.size()));
    const auto p = exact_probs(r, qs);
    // Every key is written, zero probabilities included.
    for (index_t j = 0; j < p->size(); ++j) d[py::str(key_of(j, qs.size()))] = py::float_((*p)[j]);
    return d;
  }
  // Frequencies are count / shots, so over the observed keys they sum to 1.
  const double shots = static_cast<double>(r.shots);
  if (qubits.is_none()) {
    // The dict can hold no more entries than distinct recorded outcomes, so that count bounds the
    // estimate and no table limit applies.
    check_answer(r.out.cbit_hist.size(), dict_entry_bytes(r.out.cbits.size()), "a probability dict" + over(r.out.cbits.size()));
    for (const auto& [rec, c] : r.out.cbit_hist)
      d[py::str(key_of(rec, r.out.cbits.size()))] = py::float_(static_cast<double>(c) / shots);
    return d;
  }
  const auto qs = listed_qubits(r, qubits);
  // Projection can only merge outcomes, so the entry count is at most the smaller of the recorded
  // outcomes and 2^k. Each entry also costs a map node in project_counts.
  check_answer(std::min<long double>(r.out.qubit_hist.size(), sim::entries(qs.size())),
               kCountEntryBytes + dict_entry_bytes(qs.size()), "a probability dict" + over(qs.size()));
  for (const auto& [j, c] : project_counts(r, qs))
    d[py::str(key_of(j, qs.size()))] = py::float_(static_cast<double>(c) / shots);
  return d;
}

py::list prob_list(QResult& r, py::handle qubits) {
  if (!r.out.measured) {
    const auto qs = listed_qubits(r, qubits);
    check_answer(sim::entries(qs.size()), sizeof(double) + kListEntryBytes, "a probability list" + over(qs.size()));
    const auto p = exact_probs(r, qs);
    py::list l(p->size());
    for (std::size_t j = 0; j < p->size(); ++j) l[j] = py::float_((*p)[j]);
    return l;
  }
  const double shots = static_cast<double>(r.shots);
  std::size_t k;
  std::map<index_t, std::uint64_t> counts;
  if (qubits.is_none()) {
    k = r.out.cbits.size();
    // The classical-bit path needs its own table check; the qubit path is checked inside
    // listed_qubits.
    check_table(k);
    counts.insert(r.out.cbit_hist.begin(), r.out.cbit_hist.end());
  } else {
    const auto qs = listed_qubits(r, qubits);
    k = qs.size();
    counts = project_counts(r, qs);
  }
  check_answer(sim::entries(k), kListEntryBytes, "a probability list" + over(k));
  // Each of the 2^k positions is looked up in the map. With k = 3 and only outcome 5 observed,
  // positions 0-4, 6 and 7 get 0.0.
  py::list l(std::size_t{1} << k);
  for (std::size_t j = 0; j < (std::size_t{1} << k); ++j) {
    auto it = counts.find(j);
    l[j] = py::float_(it == counts.end() ? 0.0 : static_cast<double>(it->second) / shots);
  }
  return l;
}

// Measured runs give the recorded classical-bit counts. Unmeasured runs draw `shots` samples of
// every qubit from the final state.
py::dict counts_dict(QResult& r) {
  py::dict d;
  if (r.out.measured) {
    check_answer(r.out.cbit_hist.size(), dict_entry_bytes(r.out.cbits.size()), "a counts dict" + over(r.out.cbits.size()));
    // Counts are whole numbers, so Python ints rather than floats.
    for (const auto& [rec, c] : r.out.cbit_hist) d[py::str(key_of(rec, r.out.cbits.size()))] = py::int_(c);
    return d;
  }
  // The draw (kept with the result, and its sorting space) and the dict.
  check_answer(std::min<long double>(r.shots, sim::entries(r.num_qubits)),
               3 * sizeof(sim::IndexHistogram::value_type) + dict_entry_bytes(r.num_qubits),
               "a counts dict of " + std::to_string(r.shots) + " shots" + over(r.num_qubits));
  // Holds the draw outside the lock, so the dict can be built after the mutex and the GIL are
  // back.
  std::shared_ptr<const sim::IndexHistogram> sampled;
  {
    py::gil_scoped_release release;
    std::lock_guard lock(r.cache_mutex);
    // The draw is made once per result and cached, so repeated calls return identical counts. Its
    // generator is seeded from the run's seed alone. If sampling throws (for example on Ctrl-C),
    // nothing is cached and the next call draws again.
    if (!r.sampled_all) {
      sim::Rng rng(r.seed ^ 0x5bd1e9955bd1e995ULL);
      r.sampled_all = std::make_shared<const sim::IndexHistogram>(
          sim::sample(r.out.state, r.shots, rng, r.threads, signal_poll()));
    }
    sampled = r.sampled_all;
  }
  // Keys span every qubit of the run, highest qubit first.
  for (const auto& [x, c] : *sampled) d[py::str(key_of(x, static_cast<std::size_t>(r.num_qubits)))] = py::int_(c);
  return d;
}

}  // namespace

// Called before get_state_vector allocates its numpy copy. The estimate is twice the bytes of the
// state's amplitudes.
void check_copy(const sim::StateVector& state) {
  sim::check_memory(2 * sizeof(sim::cplx) * sim::entries(state.num_qubits()),
                    "a copy of a state of " + std::to_string(state.num_qubits()) + " qubits");
}

// Lets Ctrl-C (or any pending signal handler that raises) stop a long simulation.
const std::function<void()>* signal_poll() {
  // Built once, so the pointer handed to the simulator stays valid for the life of the module. The
  // simulator calls it with the GIL released, so it takes the GIL back. A handler that raises
  // (KeyboardInterrupt) becomes error_already_set, thrown out of the simulation.
  static const std::function<void()> poll = [] {
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
  return &poll;
}

namespace {

// Order matters: the program is read and shots and state size are checked before any state exists.
// A bad argument therefore leaves vm.last untouched.
std::shared_ptr<QResult> run_on(CPUQVM& vm, py::handle prog, py::handle shots_h) {
  ProgramView pv = program_of(prog, "run");
  const std::uint64_t shots = shots_of(shots_h);
  sim::check_state_size(pv.width);
  auto r = std::make_shared<QResult>();
  r->num_qubits = static_cast<int>(pv.width);
  r->shots = shots;
  // Small states never reach the threading threshold: skip the load check for them.
  r->threads = pv.width >= kMinThreadedQubits ? vm.effective_threads() : 1;
  // Each run takes a new seed, so two runs of the same program sample independently.
  r->seed = sim::next_run_seed();
  // The previous result, when nobody else holds it, is dropped before the new state exists
  // (its buffer reused): a run never keeps two states alive.
  sim::StateVector recycled;
  // use_count() == 1 means only the simulator holds the last result. If Python still holds it, its
  // state is kept and the new run allocates its own buffer.
  if (vm.last && vm.last.use_count() == 1) {
    // The state is moved out before the result is dropped; otherwise dropping the result would
    // free the buffer.
    recycled = std::move(vm.last->out.state);
    vm.last.reset();
  }
  {
    py::gil_scoped_release release;
    sim::SimOptions opt{r->threads, vm.fuse};
    opt.poll = signal_poll();
    // The simulator may reuse this buffer; it is empty when nothing was recycled.
    opt.recycle = &recycled;
    // If the run throws (Ctrl-C, memory), r is discarded. When the old result was recycled,
    // vm.last is already reset, and result() then reports that there is no result.
    r->out = sim::run_program(pv.ops, r->num_qubits, shots, r->seed, opt);
  }
  // Stored only after a run that succeeded.
  vm.last = r;
  return r;
}

// Example: "<QResult: 2 qubits, 1000 shots, measured classical bits [0, 1]>"; unmeasured runs stop
// after the shots.
std::string result_repr(const QResult& r) {
  std::string s = "<QResult: " + std::to_string(r.num_qubits) + " qubits, " + std::to_string(r.shots) + " shots";
  if (r.out.measured) {
    s += ", measured classical bits [";
    for (std::size_t i = 0; i < r.out.cbits.size(); ++i) s += (i ? ", " : "") + std::to_string(r.out.cbits[i]);
    s += "]";
  }
  return s + ">";
}

// At most 2000 operations are listed: 2500 operations give 2000 lines and then "... (500 more)".
std::string circuit_text(const sim::OpList& ops, const std::string& header) {
  std::string s = header;
  const std::size_t limit = 2000;
  for (std::size_t i = 0; i < ops.size() && i < limit; ++i) s += "\n  " + sim::op_text(ops[i]);
  if (ops.size() > limit) s += "\n  ... (" + std::to_string(ops.size() - limit) + " more)";
  return s;
}

// plural(1, "qubit") is "1 qubit", plural(0, "qubit") is "0 qubits".
std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

// The largest of the three. Example: QProg(3) holding a gate on qubit 5 has width 6; an empty
// QProg() has width 0.
std::uint64_t QProg::width() const {
  return std::max({declared, min_width, static_cast<std::uint64_t>(max_qubit(ops) + 1)});
}

bool QProg::has_measurements() const {
  return std::any_of(ops.begin(), ops.end(), [](const sim::Op& op) { return op.is_measure(); });
}

// threads == 0 means automatic, so the count is asked for again at every call and follows the free
// cores at that moment.
int CPUQVM::effective_threads() const { return threads > 0 ? threads : sim::default_threads(); }

// Everything is collected into `tmp` first. If any item fails, `dst` and `*min_width` stay exactly
// as they were, so a bad item in a list appends nothing.
void append_object(sim::OpList& dst, py::handle x, bool allow_measure, const char* target_name,
                   std::uint64_t* min_width) {
  sim::OpList tmp;
  std::uint64_t width = min_width ? *min_width : 0;
  collect(tmp, x, allow_measure, target_name, 0, &width);
  if (min_width) *min_width = width;
  dst.insert(dst.end(), std::make_move_iterator(tmp.begin()), std::make_move_iterator(tmp.end()));
}

// Registers every class and function of the core module on `m`.
void register_core(py::module_& m) {
  // ---- QGate ----
  py::class_<QGate>(m, "QGate", "One quantum gate on given qubits (built by H, CNOT, RX, ...).")
      .def("control", [](const QGate& g, py::handle qs) {
            // Works on a copy, so the original gate keeps its controls.
            QGate r = g;
            sim::add_controls(r.op, to_qubits(qs, "control qubit"));
            return r;
          }, py::arg("qubits"),
          "A new gate that acts only when every listed qubit is 1 (an empty list gives a copy).")
      .def("dagger", [](const QGate& g) {
            QGate r = g;
            sim::invert(r.op);
            return r;
          }, "The inverse gate (a new object).")
      .def_property_readonly("name", [](const QGate& g) { return sim::gate_info(g.op.kind).name; })
      .def_property_readonly("qubits", [](const QGate& g) {
            // Operations with a payload keep their qubit list there; others hold `nq` qubits
            // inline.
            if (g.op.payload) return to_pylist(g.op.payload->qubits);
            return to_pylist(std::vector<sim::qubit_t>(g.op.q.begin(), g.op.q.begin() + g.op.nq));
          }, "The gate's own qubits (controls of CNOT, CZ, CR, TOFFOLI first).")
      .def_property_readonly("targets", [](const QGate& g) { return to_pylist(g.op.targets()); })
      .def_property_readonly("controls", [](const QGate& g) { return to_pylist(g.op.all_controls()); },
                             "Every control qubit, built-in and added, ascending.")
      .def_property_readonly("params", [](const QGate& g) {
            // Only the parameters the kind declares are returned, so unused slots of `p` never
            // appear.
            const int k = sim::gate_info(g.op.kind).num_params;
            return std::vector<double>(g.op.p.begin(), g.op.p.begin() + k);
          })
      .def_property_readonly("is_dagger", [](const QGate& g) { return g.op.dagger; })
      .def("__copy__", [](const QGate& g) { return g; })
      .def("__deepcopy__", [](const QGate& g, py::handle) { return g; })
      .def("__repr__", [](const QGate& g) { return sim::op_text(g.op); });

  // ---- gate constructors ----
  using A = py::arg;
  // Every constructor goes through gate(), so qubit conversion, finite angles and the matrix check
  // apply to each one; qubits are passed controls first.
  m.def("I", [](py::handle q) { return gate(GateKind::I, {q}, {}); }, A("qubit"), "Identity.");
  m.def("H", [](py::handle q) { return gate(GateKind::H, {q}, {}); }, A("qubit"), "Hadamard.");
  m.def("X", [](py::handle q) { return gate(GateKind::X, {q}, {}); }, A("qubit"), "Pauli X.");
  m.def("Y", [](py::handle q) { return gate(GateKind::Y, {q}, {}); }, A("qubit"), "Pauli Y.");
  m.def("Z", [](py::handle q) { return gate(GateKind::Z, {q}, {}); }, A("qubit"), "Pauli Z.");
  m.def("S", [](py::handle q) { return gate(GateKind::S, {q}, {}); }, A("qubit"), "diag(1, i).");
  m.def("T", [](py::handle q) { return gate(GateKind::T, {q}, {}); }, A("qubit"), "diag(1, e^{i pi/4}).");
  m.def("RX", [](py::handle q, py::handle t) { return gate(GateKind::RX, {q}, {t}); }, A("qubit"), A("theta"),
        "exp(-i theta X / 2); RX(q, 2*pi) is minus the identity.");
  m.def("RY", [](py::handle q, py::handle t) { return gate(GateKind::RY, {q}, {t}); }, A("qubit"), A("theta"),
        "exp(-i theta Y / 2).");
  m.def("RZ", [](py::handle q, py::handle t) { return gate(GateKind::RZ, {q}, {t}); }, A("qubit"), A("theta"),
        "exp(-i theta Z / 2).");
  m.def("U1", [](py::handle q, py::handle l) { return gate(GateKind::U1, {q}, {l}); }, A("qubit"), A("lam"),
        "diag(1, e^{i lam}).");
  m.def("U2", [](py::handle q, py::handle p, py::handle l) { return gate(GateKind::U2, {q}, {p, l}); },
        A("qubit"), A("phi"), A("lam"), "U3(pi/2, phi, lam).");
  m.def("U3", [](py::handle q, py::handle t, py::handle p, py::handle l) {
          return gate(GateKind::U3, {q}, {t, p, l});
        }, A("qubit"), A("theta"), A("phi"), A("lam"),
        "[[cos(t/2), -e^{i lam} sin(t/2)], [e^{i phi} sin(t/2), e^{i(phi+lam)} cos(t/2)]].");
  m.def("CNOT", [](py::handle c, py::handle t) { return gate(GateKind::CNOT, {c, t}, {}); }, A("control"), A("target"));
  m.def("CZ", [](py::handle c, py::handle t) { return gate(GateKind::CZ, {c, t}, {}); }, A("control"), A("target"));
  m.def("CR", [](py::handle c, py::handle t, py::handle a) { return gate(GateKind::CR, {c, t}, {a}); },
        A("control"), A("target"), A("theta"), "Controlled phase diag(1, 1, 1, e^{i theta}).");
  m.def("SWAP", [](py::handle a, py::handle b) { return gate(GateKind::SWAP, {a, b}, {}); }, A("qubit1"), A("qubit2"));
  m.def("TOFFOLI", [](py::handle c1, py::handle c2, py::handle t) {
          return gate(GateKind::TOFFOLI, {c1, c2, t}, {});
        }, A("control1"), A("control2"), A("target"));
  // Takes a list, skips gate() and carries no angles, so only the qubit conversion applies.
  m.def("BARRIER", [](py::handle qs) { return QGate{sim::make_barrier(to_qubits(qs))}; }, A("qubits"),
        "A barrier over the listed qubits (no effect on the state).");

  // ---- QCircuit ----
  py::class_<QCircuit>(m, "QCircuit", "An ordered list of gates; `c << g` appends in place and returns c.")
      .def(py::init<>())
      .def("__lshift__", [](py::object self, py::handle x) {
            // Returns the same object, so `c << a << b` appends both into c.
            append_object(self.cast<QCircuit&>().ops, x, false, "QCircuit");
            return self;
          })
      .def("insert", [](py::object self, py::handle x) {
            append_object(self.cast<QCircuit&>().ops, x, false, "QCircuit");
            return self;
          }, py::arg("item"), "Same as `self << item`.")
      .def("dagger", [](const QCircuit& c) { return QCircuit{sim::inverse(c.ops)}; }, "The inverse circuit (new).")
      .def("control", [](const QCircuit& c, py::handle qs) {
            // The copy gets the controls; the original circuit is unchanged.
            QCircuit r{c.ops};
            sim::add_controls(r.ops, to_qubits(qs, "control qubit"));
            return r;
          }, py::arg("qubits"), "A new circuit acting only when every listed qubit is 1.")
      .def("size", [](const QCircuit& c) { return sim::count_gates(c.ops); }, "Number of gates (barriers excluded).")
      .def("depth", [](const QCircuit& c) { return sim::depth(c.ops); })
      .def("qubits", [](const QCircuit& c) {
            // Every qubit touched by any operation, sorted and with repeats removed.
            std::vector<sim::qubit_t> qs;
            for (const auto& op : c.ops)
              for (auto q : op.touched()) qs.push_back(q);
            std::sort(qs.begin(), qs.end());
            qs.erase(std::unique(qs.begin(), qs.end()), qs.end());
            return to_pylist(qs);
          }, "The qubits the gates use, ascending.")
      .def("gates", [](const QCircuit& c) {
            std::vector<QGate> g;
            // Each operation is copied into a new QGate; changing one does not change the circuit.
            for (const auto& op : c.ops) g.push_back(QGate{op});
            return g;
          }, "The operations as a list of QGate.")
      .def("__len__", [](const QCircuit& c) { return c.ops.size(); })
      .def("__copy__", [](const QCircuit& c) { return c; })
      .def("__deepcopy__", [](const QCircuit& c, py::handle) { return c; })
      .def("__str__", [](const QCircuit& c) {
            // The final character of the text is dropped, unless the text is empty.
            std::string s = sim::ops_text(c.ops);
            if (!s.empty()) s.pop_back();
            return s;
          })
      .def("__repr__", [](const QCircuit& c) {
            return circuit_text(c.ops, "<QCircuit: " + plural(c.ops.size(), "operation") + ">");
          });

  // ---- QMeasure / measure ----
  py::class_<QMeasure>(m, "QMeasure", "Measurements of qubits into classical bits; append to a QProg.")
      .def("__repr__", [](const QMeasure& q) {
        // Two parallel lists, so the text reads back as a measure() call with matching positions.
        std::string a, b;
        for (std::size_t i = 0; i < q.pairs.size(); ++i) {
          if (i) a += ", ", b += ", ";
          a += std::to_string(q.pairs[i].first);
          b += std::to_string(q.pairs[i].second);
        }
        return "measure([" + a + "], [" + b + "])";
      });
  m.def("measure", [](py::handle qubits, py::handle cbits) {
        // The two lists are paired by position, so their lengths must be equal.
        const auto qs = to_qubits(qubits), cs = to_qubits(cbits, "classical bit");
        if (qs.size() != cs.size())
          throw py::value_error("measure: " + plural(qs.size(), "qubit") + " but " + plural(cs.size(), "classical bit"));
        QMeasure r;
        for (std::size_t i = 0; i < qs.size(); ++i) r.pairs.emplace_back(qs[i], cs[i]);
        return r;
      }, py::arg("qubits"), py::arg("cbits"),
      "Measure qubit(s) into classical bit(s): measure(q, c) or measure([q...], [c...]).");

  // ---- QProg ----
  py::class_<QProg>(m, "QProg", "A program: gates, circuits and measurements, run by a simulator.")
      .def(py::init([](py::handle n) {
             // Without an argument, declared stays 0 and the width comes only from the qubits
             // used.
             QProg p;
             if (!n.is_none()) p.declared = to_count(n, "number of qubits");
             // Far beyond any simulable width; keeps qubits() from building giant lists.
             if (p.declared > kMaxDeclaredQubits)
               throw py::value_error("QProg(n): n must be at most " + std::to_string(kMaxDeclaredQubits) +
                                     ", got " + std::to_string(p.declared));
             return p;
           }), py::arg("num_qubits") = py::none())
      .def("qubits", [](const QProg& p) {
            // Lists only the declared addresses, not every address the program uses.
            py::list l(p.declared);
            for (std::uint64_t i = 0; i < p.declared; ++i) l[i] = py::int_(i);
            return l;
          }, "The allocated qubit addresses 0 .. n-1 of QProg(n).")
      .def("cbits", [](const QProg& p) {
            // Classical bits are counted the same way as qubits: one per declared qubit.
            py::list l(p.declared);
            for (std::uint64_t i = 0; i < p.declared; ++i) l[i] = py::int_(i);
            return l;
          }, "The allocated classical bits 0 .. n-1 of QProg(n).")
      .def("__lshift__", [](py::object self, py::handle x) {
            auto& p = self.cast<QProg&>();
            // Passing min_width lets an appended program widen this one.
            append_object(p.ops, x, true, "QProg", &p.min_width);
            return self;
          })
      .def("insert", [](py::object self, py::handle x) {
            auto& p = self.cast<QProg&>();
            append_object(p.ops, x, true, "QProg", &p.min_width);
            return self;
          }, py::arg("item"), "Same as `self << item`.")
      .def("num_qubits", &QProg::width, "Simulated width: allocated qubits and every address used.")
      .def("size", [](const QProg& p) { return sim::count_gates(p.ops); }, "Number of gates.")
      .def("depth", [](const QProg& p) { return sim::depth(p.ops); })
      .def("__len__", [](const QProg& p) { return p.ops.size(); })
      .def("__copy__", [](const QProg& p) { return p; })
      .def("__deepcopy__", [](const QProg& p, py::handle) { return p; })
      .def("__str__", [](const QProg& p) {
            return circuit_text(p.ops, "QProg(" + plural(p.width(), "qubit") + "):");
          })
      .def("__repr__", [](const QProg& p) {
            return circuit_text(p.ops, "<QProg: " + plural(p.width(), "qubit") + ", " +
                                           plural(p.ops.size(), "operation") + ">");
          });

  // ---- results ----
  py::class_<QResult, std::shared_ptr<QResult>>(m, "QResult", "Outcome of one run.")
      .def("get_prob_dict", [](QResult& r, py::handle q) { return prob_dict(r, q); },
           py::arg("qubits") = py::none(),
           "Probabilities keyed by bit strings (last character = first listed qubit). Unmeasured program: "
           "exact, every key. Measured program: shot frequencies of the observed keys (no argument: of the "
           "measured classical bits).")
      .def("get_prob_list", [](QResult& r, py::handle q) { return prob_list(r, q); },
           py::arg("qubits") = py::none(), "Probabilities in index order (list position i weighs 2^i).")
      .def("get_counts", [](QResult& r) { return counts_dict(r); },
           "Counts of the observed keys of the measured classical bits (highest bit first). For a program "
           "without measurements every qubit is sampled with the run's shots.")
      .def("get_state_vector", [](const QResult& r) {
            // The memory check comes before the numpy array is allocated.
            check_copy(r.out.state);
            py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(r.out.state.size()));
            std::copy(r.out.state.data(), r.out.state.data() + r.out.state.size(), a.mutable_data());
            return a;
          }, "Copy of the final state (for per-shot runs: that of the last shot).")
      .def_property_readonly("shots", [](const QResult& r) { return r.shots; })
      .def_property_readonly("num_qubits", [](const QResult& r) { return r.num_qubits; })
      .def_property_readonly("measured_cbits", [](const QResult& r) { return to_pylist(r.out.cbits); })
      .def("__repr__", &result_repr);

  // ---- simulators ----
  py::class_<CPUQVM>(m, "CPUQVM", "State-vector simulator on the CPU.")
      .def(py::init([](py::handle threads, bool fuse) {
             CPUQVM vm;
             // Clamped to 4096; 0 means automatic, as does None.
             if (!threads.is_none()) vm.threads = static_cast<int>(std::min<std::uint64_t>(to_count(threads, "threads"), 4096));
             vm.fuse = fuse;
             return vm;
           }), py::arg("threads") = py::none(), py::arg("fuse") = true,
           "threads: threads to use (None or 0: every free core, decided at each run); fuse: merge neighbouring gates "
           "into larger kernels before simulating (same results, fewer passes over the state).")
      .def("run", [](CPUQVM& vm, py::handle prog, py::handle shots) { return run_on(vm, prog, shots); },
           py::arg("prog"), py::arg("shots") = 1000,
           "Simulates the program; returns its result (also kept for result()).")
      .def("result", [](const CPUQVM& vm) {
            // Also raised after a failed run that had dropped the previous result.
            if (!vm.last) throw std::runtime_error("no result yet: call run() first");
            return vm.last;
          }, "The result of the last run.")
      .def_property("threads", [](const CPUQVM& vm) { return vm.threads > 0 ? vm.threads : sim::max_threads(); },
                    [](CPUQVM& vm, py::handle t) { vm.threads = static_cast<int>(std::min<std::uint64_t>(to_count(t, "threads"), 4096)); })
      .def("__repr__", [](const CPUQVM& vm) {
        return vm.threads > 0 ? "<CPUQVM: " + plural(static_cast<std::size_t>(vm.threads), "thread") + ">"
                              : "<CPUQVM: up to " + plural(static_cast<std::size_t>(sim::max_threads()), "thread") +
                                    " (the free cores at each run)>";
      });

  py::class_<SkerryQVM, CPUQVM>(m, "SkerryQVM",
                                "Local stand-in of the remote full-amplitude machine \"Skerry\".")
      .def(py::init<>())
      .def("full_amplitude_measure", [](SkerryQVM& vm, py::handle prog, py::handle shots) {
            // Gives exact probabilities over the classical bits that are measured, with no
            // sampling. Bit i of each key is the i-th smallest classical bit. With no
            // measurements, keys cover every qubit.
            ProgramView pv = program_of(prog, "full_amplitude_measure");
            // Shots are validated but play no part in the result.
            shots_of(shots);
            sim::check_state_size(pv.width);
            std::vector<double> p;
            std::vector<sim::qubit_t> cbits;
            for (const auto& o : pv.ops)
              if (o.is_measure()) cbits.push_back(o.q[1]);
            std::sort(cbits.begin(), cbits.end());
            const bool any_measure = !cbits.empty();
            // A bit measured more than once counts once.
            const std::size_t k = any_measure ? static_cast<std::size_t>(std::unique(cbits.begin(), cbits.end()) - cbits.begin())
                                              : pv.width;
            check_table(k);
            // One estimate covers the state's amplitudes and the dict of 2^k entries.
            sim::check_memory(sizeof(sim::cplx) * sim::entries(pv.width) + (sizeof(double) + dict_entry_bytes(k)) * sim::entries(k),
                              "the probabilities of " + plural(pv.width, "qubit") + over(k));
            {
              py::gil_scoped_release release;
              sim::SimOptions opt{pv.width >= kMinThreadedQubits ? vm.effective_threads() : 1, vm.fuse};
              opt.poll = signal_poll();
              if (any_measure) {
                // With measurements, the distribution comes from the operations themselves, so no
                // state is kept here.
                p = sim::exact_cbit_distribution(pv.ops, static_cast<int>(pv.width), opt, cbits);
              } else {
                // Without measurements, a fresh state is evolved and its marginal over every qubit
                // becomes the table.
                sim::StateVector st(static_cast<int>(pv.width), opt.threads);
                sim::evolve(st, pv.ops, opt);
                std::vector<sim::qubit_t> all;
                for (std::uint64_t i = 0; i < pv.width; ++i) all.push_back(static_cast<sim::qubit_t>(i));
                p = sim::marginal(st, all, opt.threads);
                cbits = all;
              }
            }
            py::dict d;
            // Keys use cbits.size() characters, so every key has the length of the sorted bit
            // list.
            for (index_t j = 0; j < p.size(); ++j) d[py::str(key_of(j, cbits.size()))] = py::float_(p[j]);
            return d;
          }, py::arg("prog"), py::arg("shots") = 1000,
          "Exact probability of every key of the measured classical bits (of every qubit when nothing is "
          "measured).");

  // ---- encoding ----
  py::class_<Encode>(m, "Encode", "State preparation: amplitude_encode(qubits, vector), then get_circuit().")
      .def(py::init<>())
      .def("amplitude_encode", [](Encode& e, py::handle qubits, py::handle vector) {
            const auto qs = to_qubits(qubits);
            // forcecast converts ints, floats and complex values to complex doubles; ensure
            // returns a null array when conversion fails, which becomes a TypeError.
            auto arr = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(vector);
            if (!arr) throw py::type_error("amplitude_encode: the vector must be a sequence of numbers, got " + type_name(vector));
            if (arr.ndim() != 1) throw py::value_error("amplitude_encode: the vector must be one-dimensional");
            const std::size_t len = static_cast<std::size_t>(arr.size());
            // n qubits need exactly 2^n entries: 3 qubits need 8. Refusing 40 or more qubits keeps
            // the shift well inside 64 bits.
            if (qs.size() >= 40 || len != (std::size_t{1} << qs.size()))
              throw py::value_error("amplitude_encode: " + plural(qs.size(), "qubit") + " need a vector of 2^" +
                                    std::to_string(qs.size()) + " entries, got " + std::to_string(len));
            std::vector<std::complex<double>> v(arr.data(), arr.data() + len);
            double n2 = 0;
            for (const auto& z : v) n2 += std::norm(z);
            // An inf or nan entry makes the norm non-finite, which is refused before the tolerance
            // test.
            const double norm = std::sqrt(n2);
            if (!std::isfinite(norm)) throw py::value_error("amplitude_encode: the vector holds nan or inf");
            if (norm == 0) throw py::value_error("amplitude_encode: the vector is zero");
            // A vector within 1e-6 of unit norm is then divided by its norm, so the stored
            // amplitudes are normalised exactly.
            if (std::abs(norm - 1.0) > 1e-6)
              throw py::value_error("amplitude_encode: the vector must have unit norm (its norm is " +
                                    sim::format_double(norm) + ")");
            for (auto& z : v) z /= norm;
            // Each call adds one preparation; get_circuit returns all of them in the order they
            // were added.
            e.ops.push_back(sim::make_encode(qs, v));
          }, py::arg("qubits"), py::arg("vector"),
          "Adds the preparation of `vector` (2^len(qubits) entries, index order over `qubits`, unit norm "
          "within 1e-6, renormalised) from all zeros on `qubits`.")
      .def("get_circuit", [](const Encode& e) { return QCircuit{e.ops}; }, "The preparation circuit (new).")
      .def("__repr__", [](const Encode& e) { return "<Encode: " + plural(e.ops.size(), "encoding") + ">"; });

  // ---- misc ----
  m.def("draw_qprog", [](py::handle prog) {
        ProgramView pv = program_of(prog, "draw_qprog");
        // A circuit has no declared size, so 0 is passed.
        const std::uint64_t declared = py::isinstance<QProg>(prog) ? prog.cast<const QProg&>().declared : 0;
        return sim::draw(pv.ops, declared);
      }, py::arg("prog"), "A text drawing of a program or circuit (returned, not printed).");
  m.def("set_random_seed", [](py::handle seed) {
        // The same type checks as counts, but with no sign check.
        if (seed.is_none() || PyBool_Check(seed.ptr()) || PyFloat_Check(seed.ptr()) || !PyIndex_Check(seed.ptr()))
          throw py::type_error("seed must be an integer, got " + type_name(seed));
        py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(seed.ptr()));
        if (!idx) throw py::error_already_set();  // the seed's own __index__ error
        // The mask takes the value modulo 2^64, so negative and huge seeds wrap: -1 becomes 2^64 -
        // 1.
        const unsigned long long v = PyLong_AsUnsignedLongLongMask(idx.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        sim::seed_framework_rng(v);
      }, py::arg("seed"), "Seeds the framework's sampling generator (numpy's generator is never used).");
}

}  // namespace tamarin::py3
