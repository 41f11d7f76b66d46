// tamarin_alg.QPCA.QPCA: quantum principal component analysis.
//
// The samples are centred and their scatter matrix is formed; its eigenvalues choose a
// threshold, and an eigenvalue filter (phase estimation on a two-qubit phase register, a
// remapping of that register, a flag qubit set from it, and the exact inverses of the first
// two) runs on the simulator.  The outcomes whose flag is 1 give the vector on which the
// centred samples are projected.
//
// Qubit roles, by position in the qubit list: q0 the flag, q1 and q2 the phase register,
// q3 (and q4 for four features) the work register, q7 the transition ancilla for four
// features.  qpca answers for two features: the scatter matrix, flattened, is loaded on q3
// and q4, so the work register q3 holds its column index and q4 its row index (a
// purification of the scatter matrix squared, which has the same eigenvectors).  The
// four-feature filter is built as specified but passes the same two work states whatever
// the samples, so qpca refuses four features.
//
// Caller values go through the interpreter and the module globals are looked up when a
// function runs, as a Python module would; angles are formed from math.pi the same way.
#include <tamarin_rt/runtime.hpp>

#include <array>
#include <vector>

namespace py = pybind11;

namespace {

// q_list[position], read when the gate that needs it is built, so that a list too short
// fails at the first missing position.
py::object q(py::handle q_list, Py_ssize_t position) { return rt::item(q_list, position); }

py::object math_pi(const rt::Frame& f) { return f.g("math").attr("pi"); }

// gate(q_list[p0], q_list[p1], ...): the gate is looked up, then its qubits are read left to
// right, as the interpreter evaluates a call (C++ leaves the order of call arguments open).
py::object gate_on(const rt::Frame& f, const char* gate, py::handle q_list,
                   std::initializer_list<Py_ssize_t> positions) {
    py::object fn = f.g(gate);
    py::list qubits;
    for (Py_ssize_t position : positions) qubits.append(q(q_list, position));
    return fn(*qubits);
}

// CR(q_list[control], q_list[target], sign * pi / divisor): both qubits are read before the
// angle is formed.
py::object cr_on(const rt::Frame& f, py::handle q_list, Py_ssize_t control, Py_ssize_t target, bool negative,
                 int divisor) {
    py::object fn = f.g("CR");
    py::object c = q(q_list, control);
    py::object t = q(q_list, target);
    py::object pi = math_pi(f);
    py::object angle = (negative ? py::object(-pi) : pi) / py::int_(divisor);
    return fn(c, t, angle);
}

// ---------------------------------------------------------------------------------------
// The fixed controlled operations of the four-feature phase estimation
// ---------------------------------------------------------------------------------------

enum class Gate { X, CRPlus, CRMinus, CNOT, ControlledY };

struct Step {
    Gate gate;
    int a;  // the qubit of X, the control otherwise
    int b;  // the target (unused for X)
};

// In order; CRPlus/CRMinus carry +pi/4 and -pi/4.  ControlledY is Y on b controlled by a.
constexpr std::array<Step, 28> kFourFeatureSteps{{
    {Gate::X, 3, 0},           {Gate::CRPlus, 3, 4},      {Gate::CNOT, 2, 3},        {Gate::CRMinus, 3, 4},
    {Gate::CNOT, 2, 3},        {Gate::CRPlus, 2, 4},      {Gate::X, 3, 0},           {Gate::ControlledY, 3, 4},
    {Gate::CNOT, 3, 4},        {Gate::CNOT, 2, 3},        {Gate::CNOT, 3, 4},        {Gate::ControlledY, 3, 4},
    {Gate::CNOT, 2, 3},        {Gate::ControlledY, 2, 4}, {Gate::CNOT, 2, 4},        {Gate::CRPlus, 3, 4},
    {Gate::CNOT, 2, 3},        {Gate::CRMinus, 3, 4},     {Gate::CNOT, 2, 3},        {Gate::CRPlus, 2, 4},
    {Gate::ControlledY, 1, 3}, {Gate::CNOT, 1, 3},        {Gate::CNOT, 4, 1},        {Gate::CNOT, 1, 3},
    {Gate::ControlledY, 1, 3}, {Gate::CNOT, 4, 1},        {Gate::ControlledY, 4, 3}, {Gate::CNOT, 4, 3},
}};

// One step of the table; `inverse` negates the CR angles (every other gate is its own inverse).
py::object four_feature_gate(const rt::Frame& f, py::handle q_list, const Step& s, bool inverse) {
    switch (s.gate) {
        case Gate::X:
            return f.g("X")(q(q_list, s.a));
        case Gate::CNOT:
            return gate_on(f, "CNOT", q_list, {s.a, s.b});
        case Gate::ControlledY:
            return f.g("Y")(q(q_list, s.b)).attr("control")(q(q_list, s.a));
        case Gate::CRPlus:
        case Gate::CRMinus: {
            const bool positive = (s.gate == Gate::CRPlus) != inverse;
            return cr_on(f, q_list, s.a, s.b, !positive, 4);
        }
    }
    return rt::none();  // not reached
}

// ---------------------------------------------------------------------------------------
// Simulator holder and preparatory run
// ---------------------------------------------------------------------------------------

// _QMachine.__init__(self, q_bit_count, c_bit_count): c_bit_count is accepted and not used;
// measurements write the classical bits of the qubits' own addresses.
py::object qmachine_init(rt::Frame& f) {
    py::handle self = f[0];
    self.attr("machine") = f.g("CPUQVM")();
    self.attr("q_list") = f.g("QProg")(f[1]).attr("qubits")();
    return rt::none();
}

py::object qmachine_del(rt::Frame&) { return rt::none(); }

// _init_cir(qm, state_vector, n=2): runs the identity on the first qubit, 1000 shots.
py::object init_cir(rt::Frame& f) {
    py::object prog = f.g("QProg")();
    prog << f.g("I")(q(f[0].attr("q_list"), 0));
    return f[0].attr("machine").attr("run")(prog, py::int_(1000));
}

// ---------------------------------------------------------------------------------------
// Eigenvalue-filter circuits
// ---------------------------------------------------------------------------------------

// _phase_estimation_cir(q_list, m, tao, n=2)
py::object phase_estimation_cir(rt::Frame& f) {
    py::handle q_list = f[0], m = f[1], tao = f[2], n = f[3];
    py::object cir = f.g("QCircuit")();
    cir << f.g("H")(q(q_list, 1));
    cir << f.g("H")(q(q_list, 2));
    py::object pi = math_pi(f);
    if (rt::eq(n, py::int_(2))) {
        cir << f.g("U3")(q(q_list, 3), py::object(-pi) / py::int_(2), py::object(-pi) / py::int_(2), pi / py::int_(2))
                   .attr("control")(q(q_list, 2));
        // Below every eigenvalue, then within their range: the two tests exclude each other
        // for real numbers but are made separately.
        if (rt::lt(tao, f.g("min")(m))) {
            cir << f.g("U1")(q(q_list, 2), py::int_(5) * pi / py::int_(4));
            cir << gate_on(f, "CNOT", q_list, {1, 3});
            cir << f.g("U1")(q(q_list, 1), pi);
        }
        if (rt::ge(tao, f.g("min")(m)) && rt::lt(tao, f.g("max")(m))) {
            cir << f.g("U1")(q(q_list, 2), py::int_(3) * pi / py::int_(4));
            cir << gate_on(f, "CNOT", q_list, {1, 3});
        }
    }
    if (rt::eq(n, py::int_(4))) {
        for (const Step& s : kFourFeatureSteps) cir << four_feature_gate(f, q_list, s, false);
    }
    // Inverse Fourier transform of the phase register.
    cir << gate_on(f, "SWAP", q_list, {1, 2});
    cir << f.g("H")(q(q_list, 2));
    cir << cr_on(f, q_list, 1, 2, true, 2);
    cir << f.g("H")(q(q_list, 1));
    return cir;
}

// _phase_estimation_reverse_cir(q_list, m, tao, n=2): the exact inverse of the above.
py::object phase_estimation_reverse_cir(rt::Frame& f) {
    py::handle q_list = f[0], m = f[1], tao = f[2], n = f[3];
    py::object cir = f.g("QCircuit")();
    py::object pi = math_pi(f);
    cir << f.g("H")(q(q_list, 1));
    cir << f.g("U1")(q(q_list, 2), pi / py::int_(2)).attr("control")(q(q_list, 1));
    cir << f.g("H")(q(q_list, 2));
    cir << gate_on(f, "SWAP", q_list, {1, 2});
    if (rt::eq(n, py::int_(2))) {
        if (rt::lt(tao, f.g("min")(m))) {
            cir << f.g("U1")(q(q_list, 1), -pi);
            cir << gate_on(f, "CNOT", q_list, {1, 3});
            cir << f.g("U1")(q(q_list, 2), py::int_(-5) * pi / py::int_(4));
        }
        if (rt::ge(tao, f.g("min")(m)) && rt::lt(tao, f.g("max")(m))) {
            cir << gate_on(f, "CNOT", q_list, {1, 3});
            cir << f.g("U1")(q(q_list, 2), py::int_(-3) * pi / py::int_(4));
        }
        cir << f.g("U3")(q(q_list, 3), py::object(-pi) / py::int_(2), pi / py::int_(2), py::object(-pi) / py::int_(2))
                   .attr("control")(q(q_list, 2));
    }
    if (rt::eq(n, py::int_(4))) {
        for (auto it = kFourFeatureSteps.rbegin(); it != kFourFeatureSteps.rend(); ++it)
            cir << four_feature_gate(f, q_list, *it, true);
    }
    cir << f.g("H")(q(q_list, 1));
    cir << f.g("H")(q(q_list, 2));
    return cir;
}

// _transition_cir(q_list, n=2): remaps the phase register before the flag is set.
py::object transition_cir(rt::Frame& f) {
    py::handle q_list = f[0], n = f[1];
    py::object cir = f.g("QCircuit")();
    cir << f.g("X")(q(q_list, 2));
    if (rt::eq(n, py::int_(2))) cir << gate_on(f, "CNOT", q_list, {2, 1});
    if (rt::eq(n, py::int_(4))) {
        cir << gate_on(f, "TOFFOLI", q_list, {1, 2, 7});
        cir << f.g("X")(q(q_list, 2));
        cir << gate_on(f, "CNOT", q_list, {7, 1});
    }
    return cir;
}

// _transition_reverse_cir(q_list, n=2)
py::object transition_reverse_cir(rt::Frame& f) {
    py::handle q_list = f[0], n = f[1];
    py::object cir = f.g("QCircuit")();
    if (rt::eq(n, py::int_(2))) cir << gate_on(f, "CNOT", q_list, {2, 1});
    if (rt::eq(n, py::int_(4))) {
        cir << gate_on(f, "CNOT", q_list, {7, 1});
        cir << f.g("X")(q(q_list, 2));
        cir << gate_on(f, "TOFFOLI", q_list, {1, 2, 7});
    }
    cir << f.g("X")(q(q_list, 2));
    return cir;
}

// _cnot_cir(q_list): flips q0 unless q1 = q2 = 0.
py::object cnot_cir(rt::Frame& f) {
    py::handle q_list = f[0];
    py::object cir = f.g("QCircuit")();
    cir << f.g("X")(q(q_list, 1));
    cir << f.g("X")(q(q_list, 2));
    cir << gate_on(f, "TOFFOLI", q_list, {1, 2, 0});
    cir << f.g("X")(q(q_list, 1));
    cir << f.g("X")(q(q_list, 2));
    cir << f.g("X")(q(q_list, 0));
    return cir;
}

// _measure_cir(prog, q_list, c_list): a new program of the measurements only; prog is
// left alone (the caller appends the result to it).
py::object measure_cir(rt::Frame& f) {
    py::object prog = f.g("QProg")();
    prog << f.g("measure")(f[1], f[2]);
    return prog;
}

// ---------------------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------------------

// _preprocessing(x) -> (norm_x, covariance_matrix): centred samples and their scatter
// matrix, not divided by the number of samples.
py::object preprocessing(rt::Frame& f) {
    py::handle x = f[0];
    std::vector<py::object> shape = rt::unpack(x.attr("shape"), 2);
    py::object n_features = shape[1];
    py::object np = f.g("np");
    py::list column_means;
    for (py::handle i : f.g("range")(n_features))
        column_means.append(np.attr("mean")(rt::item(x, py::make_tuple(py::slice(py::none(), py::none(), py::none()), i))));
    py::object mean = np.attr("array")(column_means);
    py::object norm_x = x - mean;
    py::object covariance_matrix = np.attr("dot")(np.attr("transpose")(norm_x), norm_x);
    return py::make_tuple(norm_x, covariance_matrix);
}

// "The K Error!" and the process ends; false only when sys.exit returned after all.
void k_error(const rt::Frame& f) {
    rt::print(py::str("The K Error!"));
    f.g("sys").attr("exit")();
}

// Refused before anything is computed: a sample matrix without samples, or with a NaN or an
// infinity, has no principal components, and complex samples have no real scatter matrix.
// Anything that is not a two-dimensional array is left to _preprocessing and its
// interpreter errors.
void check_samples(const rt::Frame& f, py::handle sample_A) {
    py::object shape = sample_A.attr("shape");
    if (rt::len(shape) != 2) return;
    py::object np = f.g("np");
    if (rt::eq(rt::item(shape, 0), py::int_(0))) throw py::value_error("sample_A holds no samples");
    if (rt::truth(np.attr("iscomplexobj")(sample_A))) throw py::value_error("sample_A must hold real numbers");
    if (!rt::truth(np.attr("all")(np.attr("isfinite")(sample_A))))
        throw py::value_error("sample_A must hold finite numbers (it holds NaN or infinity)");
}

// The key of the kept outcome whose work register (q3, the column) and loading register (q4,
// the row) both hold `index`, with the phase register back at 0 and the flag at 1.
const char* diagonal_key(int index) { return index == 0 ? "00001" : "11001"; }

// qpca(sample_A, k)
py::object qpca(rt::Frame& f) {
    py::handle k = f[1];
    py::object np = f.g("np");
    check_samples(f, f[0]);
    std::vector<py::object> pre = rt::unpack(f.g("_preprocessing")(f[0]), 2);
    py::object norm_x = pre[0], A = pre[1];
    if (!rt::truth(np.attr("all")(np.attr("isfinite")(A))))
        throw py::value_error("sample_A is too large: its scatter matrix overflows");
    if (!rt::truth(np.attr("any")(A)) && rt::truth(np.attr("any")(norm_x)))
        throw py::value_error("sample_A varies too little: its scatter matrix underflows to zero");
    std::vector<py::object> eig = rt::unpack(np.attr("linalg").attr("eig")(A), 2);
    py::object lambda_A = eig[0];
    py::object n = rt::item(A.attr("shape"), 0);
    // n * n entries as 2**n: only two and four features pass.
    py::object reshape = A.attr("reshape");  // looked up before its arguments are formed
    py::object A1 = rt::item(reshape(py::int_(1), rt::pow(py::int_(2), n)), 0);
    py::object state_vector = np.attr("sqrt")(py::int_(1) / np.attr("sum")(A1 * A1)) * A1;

    py::object tao = rt::none();
    if (rt::eq(n, py::int_(2))) {
        if (rt::eq(k, py::int_(2))) {
            tao = f.g("min")(lambda_A) - py::int_(1);
        } else if (rt::eq(k, py::int_(1))) {
            tao = np.attr("sum")(lambda_A) / py::int_(2);
        } else {
            k_error(f);
            return rt::none();
        }
    } else {
        // Four features (the reshape lets no other count through).
        if (!rt::eq(k, py::int_(2)) && !rt::eq(k, py::int_(1))) {
            k_error(f);
            return rt::none();
        }
        throw py::value_error(
            "qpca does not support four features: the four-feature filter passes features 2 and 3 whatever the "
            "samples, so what it keeps is not their principal components");
    }
    py::object qm = f.g("_QMachine")(py::int_(5), py::int_(5));

    py::object prog = f.g("QProg")();
    py::object cir = f.g("QCircuit")();
    f.g("_init_cir")(qm, state_vector, n);
    cir << f.g("_phase_estimation_cir")(qm.attr("q_list"), lambda_A, tao, n);
    cir << f.g("_transition_cir")(qm.attr("q_list"), n);
    cir << f.g("_cnot_cir")(qm.attr("q_list"));
    cir << f.g("_transition_reverse_cir")(qm.attr("q_list"), n);
    cir << f.g("_phase_estimation_reverse_cir")(qm.attr("q_list"), lambda_A, tao, n);
    // The filter passes (1, 1)/sqrt(2) and drops (1, -1)/sqrt(2), whatever the samples: a
    // scatter matrix with a negative off-diagonal entry has its principal vector along the
    // dropped direction, so it is loaded as D A D, D = diag(1, -1) (its off-diagonal entries
    // negated), and the second element of the vector read back is negated again.
    const bool mirrored = rt::lt(rt::item(A, py::make_tuple(0, 1)), py::int_(0));
    // The scatter matrix enters through the register from q3 on; identical samples leave
    // nothing to load (their scatter matrix is zero) and the register starts at 0.
    if (rt::truth(np.attr("any")(A))) {
        // Scaled by the largest entry before the norm is taken, so that no square overflows.
        py::object scaled = A1 / np.attr("max")(np.attr("abs")(A1));
        py::object loaded = scaled / np.attr("linalg").attr("norm")(scaled);
        if (mirrored) loaded = loaded * np.attr("array")(py::make_tuple(1, -1, -1, 1));
        py::object encoder = py::module_::import("tamarin3.core").attr("Encode")();
        py::object register_qubits = qm.attr("q_list");
        py::object load_qubits = rt::item(register_qubits, py::slice(py::int_(3), py::int_(3) + n, py::none()));
        encoder.attr("amplitude_encode")(load_qubits, loaded);
        prog << encoder.attr("get_circuit")();
    }
    prog << cir;
    {
        // Each argument is read in its turn, left to right.
        py::object measure_cir = f.g("_measure_cir");
        py::object measured = qm.attr("q_list");
        py::object bits = qm.attr("q_list");
        prog << measure_cir(prog, measured, bits);
    }
    qm.attr("machine").attr("run")(prog, py::int_(8192));
    py::object get_prob_dict = qm.attr("machine").attr("result")().attr("get_prob_dict");
    py::object prob = get_prob_dict(qm.attr("q_list"));

    // Outcomes whose flag (the last character, q0) is 1, rounded to four places.
    py::object as_int = f.g("int"), as_float = f.g("float");
    const py::str four_places("%.4f");
    auto rounded = [&](py::handle key) { return as_float(rt::mod(four_places, rt::item(prob, key))); };
    py::list a;
    for (py::handle key : prob) {
        if (rt::eq(as_int(rt::item(key, -1)), py::int_(1))) a.append(rounded(key));
    }
    py::object sum_A = np.attr("sum")(np.attr("array")(a));
    if (!rt::eq(k, py::int_(1))) {
        // k == 2 keeps both dimensions of two features: the projection on the whole plane is
        // the centred samples themselves.
        return norm_x;
    }
    if (!rt::gt(sum_A, py::int_(0)))
        rt::raise(PyExc_RuntimeError, "no measured outcome passed the eigenvalue filter: there is no vector to read");
    // The kept state is |+> (x) A|+> (column on q3, row on q4).  When the principal vector v
    // is (1, 1)/sqrt(2) that is v (x) v up to a factor, and the outcomes with row = column = i
    // hold v_i^4 once normalised: two square roots give |v_i|.  Other samples get a vector
    // near v, not on it.  Each element is read from its own outcome, an outcome that was
    // never observed counting 0: reading the first and last kept outcomes instead would
    // take an off-diagonal one whenever a diagonal outcome is missing (samples spread along
    // one feature), and turn the vector by 45 degrees.
    py::list elements;
    for (int i = 0; i < 2; ++i) {
        const py::str key(diagonal_key(i));
        py::object value = rt::contains(prob, key) ? rounded(key) : py::object(py::float_(0.0));
        py::object element = np.attr("sqrt")(np.attr("sqrt")(value / sum_A));
        elements.append(mirrored && i == 1 ? py::object(-element) : element);
    }
    py::object vector_qpca = np.attr("array")(elements).attr("reshape")(py::int_(1), py::int_(2));
    return np.attr("dot")(norm_x, np.attr("transpose")(vector_qpca));
}

}  // namespace

TAMARIN_MODULE(QPCA, m) {
    m.from_import("tamarin3.core",
                  {"CPUQVM", "QCircuit", "QProg", "TOFFOLI", "SWAP", "CNOT", "U1", "U3", "CR", "I", "H", "X", "Y",
                   "measure"});
    m.import_as("numpy", "np");
    m.import("math");
    m.import("sys");
    m.star_import("plugin", 2);

    m.cls("_QMachine", {}, [](rt::ClassBuilder& c) {
        c.def("__init__", qmachine_init, {rt::arg("self"), rt::arg("q_bit_count"), rt::arg("c_bit_count")},
              rt::doc("A simulator and the addresses 0 .. q_bit_count - 1 of its qubits."));
        c.def("__del__", qmachine_del, {rt::arg("self")});
    });
    m.def("_init_cir", init_cir, {rt::arg("qm"), rt::arg("state_vector"), rt::arg("n") = py::int_(2)});
    m.def("_phase_estimation_cir", phase_estimation_cir,
          {rt::arg("q_list"), rt::arg("m"), rt::arg("tao"), rt::arg("n") = py::int_(2)});
    m.def("_transition_cir", transition_cir, {rt::arg("q_list"), rt::arg("n") = py::int_(2)});
    m.def("_cnot_cir", cnot_cir, {rt::arg("q_list")});
    m.def("_transition_reverse_cir", transition_reverse_cir, {rt::arg("q_list"), rt::arg("n") = py::int_(2)});
    m.def("_phase_estimation_reverse_cir", phase_estimation_reverse_cir,
          {rt::arg("q_list"), rt::arg("m"), rt::arg("tao"), rt::arg("n") = py::int_(2)});
    m.def("_measure_cir", measure_cir, {rt::arg("prog"), rt::arg("q_list"), rt::arg("c_list")});
    m.def("_preprocessing", preprocessing, {rt::arg("x")});
    m.def("qpca", qpca, {rt::arg("sample_A"), rt::arg("k")},
          rt::doc("Project the samples (one per row) on k principal components read back from the\n"
                  "eigenvalue-filter circuit; two features (four are refused with ValueError)."));
}
