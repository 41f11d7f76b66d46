// tamarin3.core: the simulators (CPUQVM, SkerryQVM) and the framework's sampling seed.
#include <pybind11/stl.h>

#include <algorithm>

#include "convert.hpp"
#include "doc.hpp"
#include "objects.hpp"
#include "sim/parallel.hpp"
#include "sim/rng.hpp"

namespace tamarin::py3 {

using sim::index_t;

namespace {

std::uint64_t shots_of(py::handle h) {
    const std::uint64_t shots = to_count(h, "shots");
    // Zero is refused here, so every caller gets at least one shot.
    if (shots == 0) throw py::value_error("shots must be at least 1");
    return shots;
}

// A thread count asked for, at most what the pool can use.
int threads_of(py::handle h) {
    // A request above kMaxThreads is cut to kMaxThreads; 0 is kept and later read as "use
    // default_threads()".
    return static_cast<int>(std::min<std::uint64_t>(to_count(h, "threads"), sim::kMaxThreads));
}

// "a program of 12 operations on 3 qubits".
std::string program_text(const ProgramView& pv) {
    return "a program of " + plural(pv.ops.size(), "operation") + " on " + plural(pv.width, "qubit");
}

std::shared_ptr<QResult> run_on(CPUQVM& vm, py::handle prog, py::handle shots_h) {
    ProgramView pv = program_of(prog, "run");
    const std::uint64_t shots = shots_of(shots_h);
    // The program, the shots and the state size are all checked before the result exists, so a
    // refused call leaves vm.last as it was.
    sim::check_state_size(pv.width);
    auto r = std::make_shared<QResult>();
    r->num_qubits = static_cast<int>(pv.width);
    r->shots = shots;
    // Small states never reach the threading threshold: skip the load check for them.
    r->threads = pv.width >= kMinThreadedQubits ? vm.effective_threads() : 1;
    // The seed is taken once per run and kept in the result with the thread count and shots.
    r->seed = sim::next_run_seed();
    // The previous result, when nobody else holds it, is dropped before the new state exists
    // (its buffer reused): a run never keeps two states alive.
    sim::StateVector recycled;
    // A use count of 1 means only vm holds the old result; if Python still refers to it, its state
    // is kept and the run allocates a new one.
    if (vm.last && vm.last.use_count() == 1) {
        recycled = std::move(vm.last->out.state);
        vm.last.reset();
    }
    {
        // The GIL is released for the whole simulation; signal_poll takes it back only while it
        // checks for signals.
        ReleasedGil release;
        sim::SimOptions opt{r->threads, vm.fuse};
        opt.poll = signal_poll();
        // recycled is declared outside this block, so the pointer stays valid for the whole run.
        opt.recycle = &recycled;
        building([&] { return "a run of " + program_text(pv); },
                 [&] { r->out = sim::run_program(pv.ops, r->num_qubits, shots, r->seed, opt); });
    }
    // Set only after a successful run; when the old result was dropped for recycling and the run
    // throws, vm.last is empty and result() raises RuntimeError.
    vm.last = r;
    return r;
}

py::dict full_amplitude_measure(SkerryQVM& vm, py::handle prog, py::handle shots) {
    ProgramView pv = program_of(prog, "full_amplitude_measure");
    // The shots are only validated; the answer is exact and does not use them.
    shots_of(shots);
    sim::check_state_size(pv.width);
    std::vector<double> p;
    std::vector<sim::qubit_t> cbits;
    for (const auto& o : pv.ops)
        if (o.is_measure()) cbits.push_back(o.q[1]);
    std::sort(cbits.begin(), cbits.end());
    const bool any_measure = !cbits.empty();
    // k counts the distinct classical bits; with no measurement every qubit is a bit, so k equals
    // the width.
    const std::size_t k =
        any_measure ? static_cast<std::size_t>(std::unique(cbits.begin(), cbits.end()) - cbits.begin())
                    : pv.width;
    check_table(k);
    sim::check_memory(
        sizeof(sim::cplx) * sim::entries(pv.width) + (sizeof(double) + dict_entry_bytes(k)) * sim::entries(k),
        "the probabilities of " + plural(pv.width, "qubit") + over(k));
    {
        ReleasedGil release;
        sim::SimOptions opt{pv.width >= kMinThreadedQubits ? vm.effective_threads() : 1, vm.fuse};
        opt.poll = signal_poll();
        building([&] { return "the probabilities of " + program_text(pv); },
                 [&] {
                     if (any_measure) {
                         p = sim::exact_cbit_distribution(pv.ops, static_cast<int>(pv.width), opt, cbits);
                     } else {
                         sim::StateVector st(static_cast<int>(pv.width), opt.threads, opt.poll);
                         sim::evolve(st, pv.ops, opt);
                         // Without measurements the qubits 0 to width-1 in order stand in for the
                         // bits, and cbits takes that list so every key has width characters.
                         std::vector<sim::qubit_t> all;
                         for (std::uint64_t i = 0; i < pv.width; ++i)
                             all.push_back(static_cast<sim::qubit_t>(i));
                         p = sim::marginal(st, all, opt.threads);
                         cbits = all;
                     }
                 });
    }
    py::dict d;
    // The dict is built with the GIL held, one key per basis index, and signals are polled along
    // the way.
    for (index_t j = 0; j < p.size(); ++j) {
        d[py::str(key_of(j, cbits.size()))] = py::float_(p[j]);
        poll_signals_at(j);
    }
    return d;
}

void set_random_seed(py::handle seed) {
    // bool is refused explicitly because it passes PyIndex_Check as an int subclass; a float
    // already fails that check.
    if (seed.is_none() || PyBool_Check(seed.ptr()) || PyFloat_Check(seed.ptr()) || !PyIndex_Check(seed.ptr()))
        throw py::type_error("seed must be an integer, got " + type_name(seed));
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(seed.ptr()));
    if (!idx) throw py::error_already_set();  // the seed's own __index__ error
    // The mask keeps the low 64 bits, so -1 seeds with 2^64-1; it returns an error value without
    // raising for too large an int, so only a real error is caught by the check below.
    const unsigned long long v = PyLong_AsUnsignedLongLongMask(idx.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    sim::seed_framework_rng(v);
}

}  // namespace

void check_copy(const sim::StateVector& state) {
    // Twice a state's amplitudes: the original and its copy are held at once.
    sim::check_memory(2 * sizeof(sim::cplx) * sim::entries(state.num_qubits()),
                      "a copy of a state of " + std::to_string(state.num_qubits()) + " qubits");
}

const std::function<void()>* signal_poll() {
    // The static is built once and lives for the whole program, so the returned pointer stays
    // valid for every run; a pending Ctrl-C surfaces as KeyboardInterrupt through
    // error_already_set.
    static const std::function<void()> poll = [] {
        wait_out_interpreter_exit();
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
    return &poll;
}

// Zero or unset means the default pool size at each call.
int CPUQVM::effective_threads() const { return threads > 0 ? threads : sim::default_threads(); }

void register_machines(py::module_& m) {
    const std::string max_threads = std::to_string(sim::kMaxThreads);
    const std::string prog_arg =
        "prog: QProg or QCircuit, the program (a circuit is as wide as its highest qubit + 1).\n";
    const std::string memory =
        "\nMemoryError for a state of more than " + std::to_string(sim::kMaxStateQubits) +
        " qubits or one beyond the machine's memory;\n"
        "KeyboardInterrupt when Ctrl-C stops it (the GIL is released while it simulates).";
    const std::string text =
        "A state-vector simulator on the CPU.\n\n"
        "threads: int or None, the threads a run may use (above " +
        max_threads + ": " + max_threads +
        "); None or 0: the\n"
        "    free cores at each run, at most OMP_NUM_THREADS when it is set.\n"
        "fuse: bool, merge neighbouring gates into larger kernels before simulating (the same\n"
        "    results, fewer passes over the state); a number or None counts as its truth value.\n"
        "Raises TypeError for a threads that is not an integer or a fuse that is neither a bool, a\n"
        "number nor None; ValueError for a negative threads.";
    const py::arg_v threads_arg = py::arg("threads") = py::none(), fuse_arg = py::arg("fuse") = true;
    py::class_<CPUQVM> cpu(m, "CPUQVM", class_doc("CPUQVM", text, threads_arg, fuse_arg).c_str());
    def_init(cpu, py::init([](py::handle threads, bool fuse) {
                 CPUQVM vm;
                 // With None the machine keeps its default threads of 0, the free cores at each
                 // run.
                 if (!threads.is_none()) vm.threads = threads_of(threads);
                 vm.fuse = fuse;
                 return vm;
             }),
             text, threads_arg, fuse_arg);
    def_method(
        cpu, "run", [](CPUQVM& vm, py::handle prog, py::handle shots) { return run_on(vm, prog, shots); },
        "Simulates prog from all zeros and returns its QResult (also kept for result()). The shots\n"
        "sample the measurements (all at once when they come at the end, shot by shot when a\n"
        "measured qubit is used again), and the keys of get_counts() for a program without them.\n\n" +
            prog_arg +
            "shots: int >= 1, the number of shots.\n"
            "Raises TypeError for another prog or a shots that is not an integer; ValueError for\n"
            "shots < 1 or more than 64 measured classical bits;" +
            memory,
        py::arg("prog"), py::arg("shots") = 1000);
    def_method(
        cpu, "result",
        [](const CPUQVM& vm) {
            // pybind11 turns std::runtime_error into Python's RuntimeError.
            if (!vm.last) throw std::runtime_error("no result yet: call run() first");
            return vm.last;
        },
        "The QResult of the last run. Raises RuntimeError before the first run.");
    const std::string threads_doc =
        "int: the threads a run may use: the number set, or when none was (None or 0) the most a\n"
        "run may take, of which it uses the free ones. Set an int >= 0 (0: the free cores at each\n"
        "run; above " +
        max_threads + ": " + max_threads + ").";
    cpu.def_property(
           "threads", [](const CPUQVM& vm) { return vm.threads > 0 ? vm.threads : sim::max_threads(); },
           [](CPUQVM& vm, py::handle t) { vm.threads = threads_of(t); }, threads_doc.c_str())
        .def("__repr__", [](const CPUQVM& vm) {
            return vm.threads > 0
                       ? "<CPUQVM: " + plural(static_cast<std::size_t>(vm.threads), "thread") + ">"
                       : "<CPUQVM: up to " + plural(static_cast<std::size_t>(sim::max_threads()), "thread") +
                             " (the free cores at each run)>";
        });

    const std::string skerry_text =
        "A local stand-in of the remote full-amplitude machine \"Skerry\": a CPUQVM (every free core,\n"
        "fusion on) that also gives exact outcome probabilities (full_amplitude_measure).";
    // CPUQVM is the base in the binding, so run, result and threads are inherited; the default
    // constructor keeps the base's defaults.
    py::class_<SkerryQVM, CPUQVM> skerry(m, "SkerryQVM", class_doc("SkerryQVM", skerry_text).c_str());
    def_init(skerry, py::init<>(), skerry_text);
    def_method(
        skerry, "full_amplitude_measure", &full_amplitude_measure,
        "The exact probability of every key of the measured classical bits (of every qubit when\n"
        "nothing is measured), a dict from str to float; nothing is sampled.\n\n" +
            prog_arg +
            "shots: int >= 1, checked as by run(); the answer does not depend on it.\n"
            "Keys: the last character for the lowest classical bit (or qubit 0); int(key, 2) is the\n"
            "basis index.\n"
            "Raises TypeError for another prog or a shots that is not an integer; ValueError for\n"
            "shots < 1, a measured qubit used again after its measurement, or a table over more than\n" +
            std::to_string(kMaxTableQubits) + " bits;" + memory,
        py::arg("prog"), py::arg("shots") = 1000);

    def_function(m, "set_random_seed", &set_random_seed,
                 "Seeds the framework's sampling generator: the runs that follow draw the same samples\n"
                 "again. numpy's generator is neither read nor changed.\n\n"
                 "seed: int, any integer (taken modulo 2**64).\n"
                 "Raises TypeError for a seed that is not an integer (bool, float and None included).",
                 py::arg("seed"));
}

}  // namespace tamarin::py3
