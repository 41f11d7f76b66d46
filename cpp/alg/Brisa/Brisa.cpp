// tamarin_alg.Brisa.Brisa: sparse state encoding.
//
// QSpare_Code approximates a probability distribution by a state that is sparse in the
// Walsh-Hadamard or the Fourier basis: the square roots of the probabilities are transformed,
// only the `cut` coefficients of largest magnitude are kept, and a circuit amplitude-encodes
// them (renormalised) and turns them back into the computational basis with a Hadamard gate on
// every qubit or with the quantum Fourier transform.
//
// Caller values stay Python objects and all arithmetic on them goes through numpy and the
// interpreter, so their results and errors are numpy's.  Methods reach each other and the
// attributes through the object, and module names (np, fwht, fft, Encode, QFT, ...) are looked
// up when a method runs, so a subclass or a rebound global is honoured.
#include <tamarin_rt/runtime.hpp>

namespace py = pybind11;

namespace {

const char* const kModeError = "mode only support walsh or fourier";

bool mode_is(py::handle self, const char* word) { return rt::eq(self.attr("mode"), py::str(word)); }

py::object init(rt::Params<"self, prob_list=None, cut_length=None, mode='walsh'">& f) {
    py::handle self = f["self"], prob_list = f["prob_list"];
    py::object np = f.g("np");

    if (prob_list.is_none()) throw py::value_error("prob list should be supported");
    py::object accepted =
        py::make_tuple(np.attr("ndarray"), py::handle(reinterpret_cast<PyObject*>(&PyList_Type)));
    const int is_accepted = PyObject_IsInstance(prob_list.ptr(), accepted.ptr());
    if (is_accepted < 0) rt::throw_pending();
    if (!is_accepted) throw py::value_error("prob_list should be np.ndarray or list");
    // The trailing blank kept verbatim: pinned by tests/test_Brisa.py::test_constructor_refusals.
    if (rt::len(prob_list) == 0) throw py::value_error("at least one number in the prob_list ");
    for (py::handle element : prob_list)
        if (!PyFloat_Check(element.ptr()))
            throw py::value_error("elements of prob_list should be float type");
    // "> 0" kept verbatim although zeros pass: pinned by tests/test_Brisa.py::test_constructor_refusals.
    if (rt::lt(f.g("min")(prob_list), py::int_(0))) throw py::value_error("prob must > 0");
    // Written as "not within 0.001" so that a NaN or infinite entry, whose sum is NaN or
    // infinite, fails here like any other bad sum instead of reaching the transforms.
    py::object deviation = f.g("abs")(np.attr("sum")(prob_list) - py::int_(1));
    // Warning raised as an error, kept: pinned by tests/test_Brisa.py::test_constructor_refusals.
    if (!rt::le(deviation, py::float_(0.001))) rt::raise(PyExc_Warning, "sum of prob list should be 1");

    // A renormalised copy: the caller's list stays as it was.
    py::object copy = np.attr("array")(prob_list);
    self.attr("prob") = copy / np.attr("sum")(np.attr("array")(prob_list));
    py::object length = py::int_(rt::len(self.attr("prob")));
    self.attr("qubits_num") = f.g("int")(np.attr("ceil")(np.attr("log2")(length)));
    // [0] * (2 ** qubits_num - len(prob)): integer zeros up to the next power of two, which
    // stay floats once appended to the float array.
    auto padding = [&] {
        py::object size = rt::pow(py::int_(2), self.attr("qubits_num"));
        return rt::list_of({0}) * (size - py::int_(rt::len(self.attr("prob"))));
    };
    self.attr("prob") = rt::call({np.attr("append"), self.attr("prob"), np.attr("array")(padding())});
    self.attr("amp") = rt::pow(self.attr("prob"), py::float_(0.5));
    py::object cut = f.arg("cut_length");
    if (cut.is_none()) cut = py::int_(2) * py::object(self.attr("qubits_num"));
    self.attr("cut") = cut;
    self.attr("mode") = f["mode"];
    return rt::none();
}

py::object select_top_n(rt::Params<"self, arr, n">& f) {
    py::handle arr = f["arr"], n = f["n"];
    if (Py_TYPE(n.ptr()) != &PyLong_Type || rt::le(n, py::int_(0)))
        throw py::value_error("n must > 0 and with class int");
    py::object np = f.g("np");
    py::object magnitudes = np.attr("abs")(arr);
    // numpy's default (unstable) sort decides between equal magnitudes at the boundary.
    py::object order = np.attr("argsort")(magnitudes);
    py::object survivors = rt::slice(order, -f.arg("n"), {});
    py::object selected = np.attr("zeros_like")(arr, py::arg("dtype") = arr.attr("dtype"));
    rt::set_item(selected, survivors, rt::item(arr, survivors));
    return np.attr("array")(selected);
}

// Orthonormal Walsh-Hadamard coefficients (sympy numbers, dtype object) or the unnormalised
// discrete Fourier transform (complex).
py::object transform(rt::Params<"self, amp">& f) {
    py::handle self = f["self"];
    py::object np = f.g("np");
    py::object coefficients;
    if (mode_is(self, "walsh")) {
        py::object walsh = np.attr("array")(f.g("fwht")(f["amp"]));
        coefficients = walsh / np.attr("sqrt")(rt::pow(py::int_(2), self.attr("qubits_num")));
    } else if (mode_is(self, "fourier")) {
        coefficients = f.g("fft")(f["amp"]);
    } else {
        throw py::value_error(kModeError);
    }
    return np.attr("array")(coefficients);
}

// The circuit that prepares the sparse approximation from the all-zero state.
py::object quantum_cir(rt::Params<"self, qubits">& f) {
    py::handle self = f["self"], qubits = f["qubits"];
    py::object np = f.g("np");

    py::object spare_sel = rt::call({self.attr("select_top_n_complex_numbers"),
                                     rt::call({self.attr("Transform"), self.attr("amp")}), self.attr("cut")});
    if (mode_is(self, "walsh")) spare_sel = spare_sel.attr("astype")(f.g("float"));
    py::object selected = np.attr("array")(spare_sel);
    spare_sel = selected / np.attr("linalg").attr("norm")(spare_sel);

    py::object circuit = f.g("QCircuit")();
    py::object encoder = f.g("Encode")();
    encoder.attr("amplitude_encode")(qubits, spare_sel);
    circuit << encoder.attr("get_circuit")();
    // Back to the computational basis: a Hadamard layer is its own inverse, and the QFT
    // undoes the Fourier coefficients scaled by 1/sqrt(N).
    if (mode_is(self, "walsh")) {
        py::object H = f.g("H");
        for (py::handle q : qubits) circuit << H(q);
    } else if (mode_is(self, "fourier")) {
        circuit << f.g("QFT")(qubits);
    } else {
        throw py::value_error(kModeError);
    }
    return circuit;
}

// The exact probabilities of the prepared state, in index order.
py::object quantum_res(rt::Params<"self">& f) {
    py::handle self = f["self"];
    py::object machine = f.g("CPUQVM")();
    py::object prog = f.g("QProg")(self.attr("qubits_num"));
    py::object qubits = prog.attr("qubits")();
    prog << self.attr("quantum_cir")(qubits);
    machine.attr("run")(prog, py::int_(1000));
    py::object probabilities = machine.attr("result")().attr("get_prob_list")(qubits);
    return f.g("parse_quantum_result_list")(probabilities, qubits, py::arg("select_max") = py::int_(-1));
}

}  // namespace

TAMARIN_MODULE(Brisa, m,
               "Sparse state encoding: QSpare_Code keeps the largest Walsh-Hadamard or Fourier\n"
               "coefficients of the square roots of a probability list, prepares the renormalised sparse\n"
               "state (quantum_cir) and returns its simulated probabilities (Quantum_Res). Re-exported\n"
               "by tamarin_alg.Brisa.") {
    m.imports(
        "import matplotlib.pyplot as plt\n"
        "import numpy as np\n"
        "from tamarin3.core import CPUQVM, QCircuit, QProg, Encode, H\n"
        "from scipy.fft import fft\n"
        "from sympy import fwht\n"
        "from ..plugin import *");

    m.cls("QSpare_Code", {},
          "Sparse state encoding of a probability list.\n\n"
          "The square roots of the probabilities (padded with zeros to 2**qubits_num entries)\n"
          "are transformed into the Walsh-Hadamard basis (mode 'walsh') or the Fourier basis\n"
          "(mode 'fourier'); only the cut_length coefficients of largest magnitude are kept\n"
          "(2 * qubits_num by default). quantum_cir(qubits) prepares the renormalised sparse\n"
          "state and Quantum_Res() returns its simulated probabilities in index order.\n\n"
          "Errors:\n"
          "- prob_list None or omitted: ValueError \"prob list should be supported\".\n"
          "- prob_list neither a list nor a numpy array (a tuple): ValueError\n"
          "  \"prob_list should be np.ndarray or list\".\n"
          "- an empty prob_list: ValueError \"at least one number in the prob_list \".\n"
          "- an entry that is no float (1, a float32, a nested list): ValueError\n"
          "  \"elements of prob_list should be float type\".\n"
          "- a negative entry: ValueError \"prob must > 0\".\n"
          "- a sum further than 0.001 from 1, or a NaN or infinite entry: the built-in Warning\n"
          "  raised as an exception, \"sum of prob list should be 1\" (catch Warning).\n"
          "- cut_length anything but an int of at least 1 (2.0, 0, True; None on a one-entry\n"
          "  list): accepted here, then quantum_cir and Quantum_Res raise ValueError\n"
          "  \"n must > 0 and with class int\".\n"
          "- mode neither 'walsh' nor 'fourier': accepted here, then Transform, quantum_cir and\n"
          "  Quantum_Res raise ValueError \"mode only support walsh or fourier\".\n"
          "- quantum_cir with another count of qubits than qubits_num: ValueError\n"
          "  \"amplitude_encode: 1 qubit need a vector of 2^1 entries, got 4\".",
          {
              {"__init__", init,
               "Check the probability list and store the encoding's settings.\n\n"
               "prob_list: the probabilities, a list or a one-dimensional numpy array of floats\n"
               "    (Python floats or numpy float64: an int such as 1, or a float32, raises ValueError),\n"
               "    none negative (zeros pass), summing to 1 within 0.001. None, a tuple, an empty list\n"
               "    or a negative entry raise ValueError. A sum further from 1, or a NaN or infinite\n"
               "    entry, fails the sum check: the built-in Warning class is raised as an exception,\n"
               "    \"sum of prob list should be 1\" (not issued as a warning, so warning filters do\n"
               "    not silence it; catch Warning). A copy renormalised to sum 1 and padded with zeros\n"
               "    to 2**qubits_num entries is kept as prob, its square roots as amp; qubits_num is\n"
               "    ceil(log2(len(prob_list))).\n"
               "cut_length: how many coefficients to keep (attribute cut); None: 2 * qubits_num, which\n"
               "    is 0 for a one-entry list. Anything but an int of at least 1 is stored, and\n"
               "    quantum_cir then raises ValueError \"n must > 0 and with class int\".\n"
               "mode: 'walsh' or 'fourier' (attribute mode); another value is stored, and Transform\n"
               "    then raises ValueError \"mode only support walsh or fourier\"."},
              {"select_top_n_complex_numbers", select_top_n,
               "A new array of the shape and dtype of arr holding its n entries of largest magnitude\n"
               "at their positions and 0 elsewhere; n must be an int of at least 1.\n\n"
               "arr: a one-dimensional numpy array (real, complex or of dtype object).\n"
               "n: exactly an int (a bool, a float or a numpy integer, like 0 or less, raises\n"
               "    ValueError \"n must > 0 and with class int\"). Between equal magnitudes at the\n"
               "    boundary numpy's sort decides."},
              {"Transform", transform,
               "The coefficients of amp in the basis that mode names: orthonormal Walsh-Hadamard\n"
               "(dtype object) or the unnormalised discrete Fourier transform (complex).\n\n"
               "amp: an amplitude vector of 2**qubits_num entries (normally the attribute amp).\n"
               "Another mode raises ValueError \"mode only support walsh or fourier\"."},
              {"quantum_cir", quantum_cir,
               "A new circuit that prepares the sparse approximation on qubits (qubits_num of them)\n"
               "from the all-zero state; nothing is run.\n\n"
               "qubits: a list of exactly qubits_num qubit addresses (another count raises ValueError\n"
               "    from the amplitude encoder).\n"
               "A cut that is not an int of at least 1 raises ValueError\n"
               "\"n must > 0 and with class int\", another mode ValueError\n"
               "\"mode only support walsh or fourier\"."},
              {"Quantum_Res", quantum_res,
               "The probabilities of the prepared state, 2**qubits_num of them in index order, as a\n"
               "list of floats: exact, not sampled, so repeated calls agree. Compare them with prob.\n"
               "Raises what quantum_cir raises."},
          });
}
