// tamarin_alg.plugin: circuit helpers (Hadamard layers, one gate on every qubit, measuring
// a register, the quantum Fourier transform) and result parsers shared by the algorithms.
//
// Registers and tables may hold millions of entries, and these loops run no Python code that
// would check for signals: each step calls rt::check_signals, so Ctrl-C stops them.
#include <tamarin_rt/runtime.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace py = pybind11;

namespace {

// A new circuit with gate(q) on every qubit, in list order.
py::object gate_on_each(const rt::Frame& f, py::handle qubits, py::handle gate) {
    py::object circuit = f.g("QCircuit")();
    for (py::handle q : qubits) {
        rt::check_signals();
        circuit << gate(q);
    }
    return circuit;
}

py::object hadamard_circuit(rt::Params<"qubits">& f) { return gate_on_each(f, f["qubits"], f.g("H")); }

py::object apply_QGate(rt::Params<"qubits, gate">& f) { return gate_on_each(f, f["qubits"], f["gate"]); }

py::object measure_all(rt::Params<"qubits, cbits">& f) {
    py::list qubits(f.arg("qubits")), cbits(f.arg("cbits"));
    if (qubits.size() != cbits.size())
        throw py::value_error("measure_all: qubits and cbits must have the same length");
    py::object prog = f.g("QProg")();
    py::object measure = f.g("measure");
    for (std::size_t i = 0; i < qubits.size(); ++i) {
        rt::check_signals();
        prog << measure(qubits[i], cbits[i]);
    }
    return prog;
}

// Basis index y (list position i weighs 2^i) goes to 2^(-n/2) sum_k e^(2 pi i y k / 2^n) |k>.
// The highest position is the most significant: a Hadamard on it, then the conditional phases
// from every lower position, down to position 0; the output then stands in reversed order,
// which the closing swaps undo.
py::object QFT(rt::Params<"qubits">& f) {
    py::list qubits(f.arg("qubits"));
    const Py_ssize_t n = static_cast<Py_ssize_t>(qubits.size());
    py::object circuit = f.g("QCircuit")();
    py::object H = f.g("H"), CR = f.g("CR"), SWAP = f.g("SWAP");
    for (Py_ssize_t j = n - 1; j >= 0; --j) {
        circuit << H(qubits[j]);
        for (Py_ssize_t m = j - 1; m >= 0; --m) {
            rt::check_signals();
            circuit << CR(qubits[m], qubits[j],
                          py::float_(std::ldexp(std::numbers::pi, static_cast<int>(m - j))));
        }
    }
    for (Py_ssize_t i = 0; i < n / 2; ++i) {
        rt::check_signals();
        circuit << SWAP(qubits[i], qubits[n - 1 - i]);
    }
    return circuit;
}

// How many outcomes to keep; negative: every one in the given order. Counts beyond the range
// of Py_ssize_t exceed any table, and keep every outcome the way a large count does.
Py_ssize_t selection_size(py::handle select_max) {
    rt::check_exact_type(select_max, &PyLong_Type, "select_max", false);
    int overflow = 0;
    const long long keep = PyLong_AsLongLongAndOverflow(select_max.ptr(), &overflow);
    if (keep == -1 && PyErr_Occurred()) rt::throw_pending();
    if (overflow > 0 || keep > PY_SSIZE_T_MAX) return PY_SSIZE_T_MAX;
    if (overflow < 0 || keep < 0) return -1;
    return static_cast<Py_ssize_t>(keep);
}

// `items` sorted by key(item), largest first, equal ones in their given order: the interpreter's
// stable reversed sort, which stays sound whatever the values' comparisons answer (a C++ sort
// is undefined, and may run off its range, when a comparison contradicts an earlier one).
py::list most_probable_first(const rt::Frame& f, py::handle items, py::handle key) {
    return f.g("sorted")(items, py::arg("key") = key, py::arg("reverse") = true);
}

py::object parse_quantum_result_dict(rt::Params<"prob_dict, qubits, select_max=-1">& f) {
    py::dict probs(f.arg("prob_dict"));
    const Py_ssize_t width = rt::len(f["qubits"]);
    const Py_ssize_t keep = selection_size(f["select_max"]);
    // The items as they are now, owned: a key's __len__ or a value's comparison may change
    // the caller's dict.  Taken without a tuple per item: millions of new tuples would start
    // the interpreter's cycle collector, which no signal interrupts.
    std::vector<std::pair<py::object, py::object>> items;
    items.reserve(static_cast<std::size_t>(PyDict_Size(probs.ptr())));
    PyObject *key = nullptr, *value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(probs.ptr(), &pos, &key, &value);)
        items.emplace_back(py::reinterpret_borrow<py::object>(key),
                           py::reinterpret_borrow<py::object>(value));
    for (const auto& item : items) {
        rt::check_signals();
        if (rt::len(item.first) != width)
            throw py::value_error("parse_quantum_result_dict: a key does not have one character per qubit");
    }
    py::dict result;
    if (keep < 0) {
        for (auto& [key, value] : items) {
            rt::check_signals();
            result[key] = value;
        }
        return result;
    }
    // The most probable outcomes first; equal ones keep the given order.
    py::list snapshot(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        rt::check_signals();
        snapshot[i] = py::make_tuple(items[i].first, items[i].second);
    }
    py::list ranked = most_probable_first(f, snapshot, py::module_::import("operator").attr("itemgetter")(1));
    for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(keep, static_cast<Py_ssize_t>(ranked.size())); ++i) {
        rt::check_signals();
        const py::tuple kv = ranked[static_cast<std::size_t>(i)];
        result[kv[0]] = kv[1];
    }
    return result;
}

py::object parse_quantum_result_list(rt::Params<"prob_list, qubits, select_max=-1">& f) {
    // Our own copy: the caller's list may change while the values are compared.
    py::list probs = py::reinterpret_steal<py::list>(PySequence_List(f["prob_list"].ptr()));
    if (!probs) rt::throw_pending();
    const Py_ssize_t width = rt::len(f["qubits"]);
    const Py_ssize_t keep = selection_size(f["select_max"]);
    if (width >= 63 || probs.size() != (std::size_t{1} << width))
        throw py::value_error("parse_quantum_result_list: expected 2**len(qubits) probabilities");
    // A new list either way: the caller keeps the one it passed.
    if (keep < 0 || static_cast<std::size_t>(keep) >= probs.size()) return rt::slice(probs, {}, {});
    // Only the `keep` most probable outcomes keep their value; the others read 0.0.
    py::list order = most_probable_first(f, f.g("range")(probs.size()), probs.attr("__getitem__"));
    py::list result;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        rt::check_signals();
        result.append(py::float_(0.0));
    }
    for (Py_ssize_t r = 0; r < keep; ++r) {
        rt::check_signals();
        py::object index = order[static_cast<std::size_t>(r)];
        rt::set_item(result, index, rt::item(probs, index));
    }
    return result;
}

}  // namespace

TAMARIN_MODULE(plugin, m,
               "Circuit helpers and result parsers that the algorithm modules share: hadamard_circuit (H\n"
               "on every qubit), apply_QGate (one gate constructor on every qubit), measure_all (a\n"
               "register measured into classical bits), QFT (the quantum Fourier transform) and\n"
               "parse_quantum_result_dict / parse_quantum_result_list (probability dictionaries and\n"
               "lists, optionally cut to the most probable outcomes). The algorithm modules star-import\n"
               "it; no package re-exports it: import tamarin_alg.plugin.") {
    m.imports("from tamarin3.core import QCircuit, QProg, H, CR, SWAP, measure");
    m.set("__all__", py::make_tuple("hadamard_circuit", "apply_QGate", "measure_all", "QFT",
                                    "parse_quantum_result_dict", "parse_quantum_result_list"));
    m.defs({
        {"hadamard_circuit", hadamard_circuit,
         "A new QCircuit with a Hadamard gate on every qubit of the list qubits (addresses)."},
        {"apply_QGate", apply_QGate,
         "A new QCircuit with gate(q) on every qubit of the list qubits, in list order; gate is\n"
         "a one-qubit gate constructor passed uncalled, such as H, X or Z."},
        {"measure_all", measure_all,
         "A new QProg measuring qubits[i] into classical bit cbits[i], to append to a program;\n"
         "lists of different lengths raise ValueError.\n\n"
         "Errors:\n"
         "- lists of different lengths: ValueError \"measure_all: qubits and cbits must have the same length\"."},
        {"QFT", QFT,
         "The quantum Fourier transform on the list qubits, as a new QCircuit: with list position\n"
         "i weighing 2**i, basis index y goes to 2**(-n/2) * sum_k exp(2 pi i y k / 2**n) |k>.\n"
         "dagger() gives the inverse."},
        {"parse_quantum_result_dict", parse_quantum_result_dict,
         "A new dict of the outcomes of prob_dict, a probability dictionary (key -> probability)\n"
         "of the listed qubits: with select_max -1 every one in the given order, with select_max k >= 0\n"
         "the k most probable, most probable first. select_max must be exactly an int; a key\n"
         "without one character per qubit raises ValueError.\n\n"
         "Errors:\n"
         "- a key without one character per qubit: ValueError\n"
         "  \"parse_quantum_result_dict: a key does not have one character per qubit\".\n"
         "- select_max not exactly an int: TypeError\n"
         "  \"Argument 'select_max' has incorrect type (expected int, got float)\"."},
        {"parse_quantum_result_list", parse_quantum_result_list,
         "A new list of prob_list, the 2**n probabilities of the n listed qubits in index order; with\n"
         "select_max k >= 0 only the k most probable keep their value and the others read 0.0.\n"
         "A list of another length raises ValueError; select_max must be exactly an int.\n\n"
         "Errors:\n"
         "- a list of another length: ValueError\n"
         "  \"parse_quantum_result_list: expected 2**len(qubits) probabilities\".\n"
         "- select_max not exactly an int: TypeError\n"
         "  \"Argument 'select_max' has incorrect type (expected int, got float)\"."},
    });
}
