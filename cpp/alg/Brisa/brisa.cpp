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

// QSpare_Code.__init__(self, prob_list=None, cut_length=None, mode='walsh')
py::object init(rt::Frame& f) {
    py::handle self = f[0];
    py::handle prob_list = f[1];
    py::object np = f.g("np");

    if (prob_list.is_none()) throw py::value_error("prob list should be supported");
    py::object accepted = py::make_tuple(np.attr("ndarray"), py::handle(reinterpret_cast<PyObject*>(&PyList_Type)));
    const int is_accepted = PyObject_IsInstance(prob_list.ptr(), accepted.ptr());
    if (is_accepted < 0) rt::throw_pending();
    if (!is_accepted) throw py::value_error("prob_list should be np.ndarray or list");
    if (rt::len(prob_list) == 0) throw py::value_error("at least one number in the prob_list ");
    for (py::handle element : prob_list)
        if (!PyFloat_Check(element.ptr())) throw py::value_error("elements of prob_list should be float type");
    if (rt::lt(f.g("min")(prob_list), py::int_(0))) throw py::value_error("prob must > 0");
    // Written as "not within 0.001" so that a NaN or infinite entry, whose sum is NaN or
    // infinite, fails here like any other bad sum instead of reaching the transforms.
    py::object deviation = f.g("abs")(np.attr("sum")(prob_list) - py::int_(1));
    if (!rt::le(deviation, py::float_(0.001))) rt::raise(PyExc_Warning, "sum of prob list should be 1");

    // A renormalised copy: the caller's list stays as it was.  Operands and arguments are
    // formed left to right in named steps, as the interpreter does (C++ leaves their order open).
    py::object copy = np.attr("array")(prob_list);
    self.attr("prob") = copy / np.attr("sum")(np.attr("array")(prob_list));
    py::object length = py::int_(rt::len(self.attr("prob")));
    self.attr("qubits_num") = f.g("int")(np.attr("ceil")(np.attr("log2")(length)));
    // Integer zeros up to the next power of two; appended to a float array they stay floats.
    // np.append(prob, np.array([0] * (2 ** qubits_num - len(prob)))): prob, then qubits_num.
    py::object append = np.attr("append");
    py::object prob = self.attr("prob");
    py::object size = rt::pow(py::int_(2), self.attr("qubits_num"));
    py::object missing = size - py::int_(rt::len(self.attr("prob")));
    py::object zeros = py::list(py::make_tuple(py::int_(0))) * missing;
    self.attr("prob") = append(prob, np.attr("array")(zeros));
    self.attr("amp") = rt::pow(self.attr("prob"), py::float_(0.5));
    py::object cut = f.arg(2);
    if (cut.is_none()) cut = py::int_(2) * py::object(self.attr("qubits_num"));
    self.attr("cut") = cut;
    self.attr("mode") = f[3];
    return rt::none();
}

// QSpare_Code.select_top_n_complex_numbers(self, arr, n)
py::object select_top_n(rt::Frame& f) {
    py::handle arr = f[1];
    py::handle n = f[2];
    if (Py_TYPE(n.ptr()) != &PyLong_Type || rt::le(n, py::int_(0)))
        throw py::value_error("n must > 0 and with class int");
    py::object np = f.g("np");
    py::object magnitudes = np.attr("abs")(arr);
    // numpy's default (unstable) sort decides between equal magnitudes at the boundary.
    py::object order = np.attr("argsort")(magnitudes);
    py::object survivors = rt::item(order, py::slice(-f.arg(2), py::none(), py::none()));
    py::object selected = np.attr("zeros_like")(arr, py::arg("dtype") = arr.attr("dtype"));
    rt::set_item(selected, survivors, rt::item(arr, survivors));
    return np.attr("array")(selected);
}

// QSpare_Code.Transform(self, amp): orthonormal Walsh-Hadamard coefficients (sympy numbers,
// dtype object) or the unnormalised discrete Fourier transform (complex).
py::object transform(rt::Frame& f) {
    py::handle self = f[0];
    py::object np = f.g("np");
    py::object coefficients;
    if (mode_is(self, "walsh")) {
        // The transform first, then the divisor, read from the object.
        py::object walsh = np.attr("array")(f.g("fwht")(f[1]));
        coefficients = walsh / np.attr("sqrt")(rt::pow(py::int_(2), self.attr("qubits_num")));
    } else if (mode_is(self, "fourier")) {
        coefficients = f.g("fft")(f[1]);
    } else {
        throw py::value_error(kModeError);
    }
    return np.attr("array")(coefficients);
}

// QSpare_Code.quantum_cir(self, qubits): the circuit that prepares the sparse approximation
// from the all-zero state.
py::object quantum_cir(rt::Frame& f) {
    py::handle self = f[0];
    py::handle qubits = f[1];
    py::object np = f.g("np");

    py::object select = self.attr("select_top_n_complex_numbers");
    py::object transform = self.attr("Transform");  // looked up before amp is read
    py::object coefficients = transform(self.attr("amp"));
    py::object spare_sel = select(coefficients, self.attr("cut"));
    if (mode_is(self, "walsh")) spare_sel = spare_sel.attr("astype")(f.g("float"));
    py::object selected = np.attr("array")(spare_sel);  // before the norm, as Python divides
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

// QSpare_Code.Quantum_Res(self): the exact probabilities of the prepared state, in index order.
py::object quantum_res(rt::Frame& f) {
    py::handle self = f[0];
    py::object machine = f.g("CPUQVM")();
    py::object prog = f.g("QProg")(self.attr("qubits_num"));
    py::object qubits = prog.attr("qubits")();
    prog << self.attr("quantum_cir")(qubits);
    machine.attr("run")(prog, py::int_(1000));
    py::object probabilities = machine.attr("result")().attr("get_prob_list")(qubits);
    return f.g("parse_quantum_result_list")(probabilities, qubits, py::arg("select_max") = py::int_(-1));
}

}  // namespace

TAMARIN_MODULE(Brisa, m) {
    m.import_as("matplotlib.pyplot", "plt");
    m.import_as("numpy", "np");
    m.from_import("tamarin3.core", {"CPUQVM", "QCircuit", "QProg", "Encode", "H"});
    m.from_import("scipy.fft", {"fft"});
    m.from_import("sympy", {"fwht"});
    m.star_import("plugin", 2);

    m.cls("QSpare_Code", {}, [](rt::ClassBuilder& c) {
        c.attr("__doc__",
               py::str("Sparse state encoding of a probability list.\n\n"
                       "The square roots of the probabilities (padded with zeros to 2**qubits_num entries)\n"
                       "are transformed into the Walsh-Hadamard basis (mode 'walsh') or the Fourier basis\n"
                       "(mode 'fourier'); only the cut_length coefficients of largest magnitude are kept\n"
                       "(2 * qubits_num by default). quantum_cir(qubits) prepares the renormalised sparse\n"
                       "state and Quantum_Res() returns its simulated probabilities in index order."));
        c.def("__init__", init,
              {rt::arg("self"), rt::arg("prob_list") = rt::none(), rt::arg("cut_length") = rt::none(),
               rt::arg("mode") = py::str("walsh")});
        c.def("select_top_n_complex_numbers", select_top_n, {rt::arg("self"), rt::arg("arr"), rt::arg("n")},
              rt::doc("A new array of the shape and dtype of arr holding its n entries of largest magnitude\n"
                      "at their positions and 0 elsewhere; n must be an int of at least 1."));
        c.def("Transform", transform, {rt::arg("self"), rt::arg("amp")},
              rt::doc("The coefficients of amp in the basis that mode names: orthonormal Walsh-Hadamard\n"
                      "(dtype object) or the unnormalised discrete Fourier transform (complex)."));
        c.def("quantum_cir", quantum_cir, {rt::arg("self"), rt::arg("qubits")},
              rt::doc("A new circuit that prepares the sparse approximation on qubits (qubits_num of them)\n"
                      "from the all-zero state."));
        c.def("Quantum_Res", quantum_res, {rt::arg("self")},
              rt::doc("The probabilities of the prepared state, 2**qubits_num of them in index order."));
    });
}
