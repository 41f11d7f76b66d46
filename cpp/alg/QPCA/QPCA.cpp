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
// four-feature filter is built in full but passes the same two work states whatever the
// samples, so qpca refuses four features.
//
// Caller values go through the interpreter and the module globals are looked up when a
// function runs, as a Python module would; angles are formed from math.pi the same way.
#include <tamarin_rt/runtime.hpp>

#include <array>
#include <vector>

namespace py = pybind11;

namespace {

py::object math_pi(const rt::Frame& f) { return f.g("math").attr("pi"); }

// A builder's gates on positions of its qubit list: on("CNOT", {1, 3}) is CNOT(q[1], q[3]).
class Gates {
  public:
    Gates(const rt::Frame& f, py::handle q_list) : f_(f), q_list_(q_list) {}

    py::object q(Py_ssize_t position) const { return rt::item(q_list_, position); }

    // gate(q[p0], q[p1], ...)
    py::object on(const char* gate, std::initializer_list<Py_ssize_t> positions) const {
        py::object fn = f_.g(gate);
        py::list qubits;
        for (Py_ssize_t position : positions) qubits.append(q(position));
        return fn(*qubits);
    }

    // gate.control(q[control])
    py::object controlled(py::handle gate, Py_ssize_t control) const {
        return rt::call({gate.attr("control"), q(control)});
    }

    // CR(q[control], q[target], sign * pi / divisor)
    py::object cr(Py_ssize_t control, Py_ssize_t target, int sign, int divisor) const {
        return rt::call({f_.g("CR"), q(control), q(target), pi_over(sign, divisor)});
    }

  private:
    py::object pi_over(int sign, int divisor) const {
        py::object pi = math_pi(f_);
        return (sign < 0 ? py::object(-pi) : pi) / py::int_(divisor);
    }

    const rt::Frame& f_;
    py::handle q_list_;
};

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
    {Gate::X, 3, 0},           {Gate::CRPlus, 3, 4},      {Gate::CNOT, 2, 3},
    {Gate::CRMinus, 3, 4},     {Gate::CNOT, 2, 3},        {Gate::CRPlus, 2, 4},
    {Gate::X, 3, 0},           {Gate::ControlledY, 3, 4}, {Gate::CNOT, 3, 4},
    {Gate::CNOT, 2, 3},        {Gate::CNOT, 3, 4},        {Gate::ControlledY, 3, 4},
    {Gate::CNOT, 2, 3},        {Gate::ControlledY, 2, 4}, {Gate::CNOT, 2, 4},
    {Gate::CRPlus, 3, 4},      {Gate::CNOT, 2, 3},        {Gate::CRMinus, 3, 4},
    {Gate::CNOT, 2, 3},        {Gate::CRPlus, 2, 4},      {Gate::ControlledY, 1, 3},
    {Gate::CNOT, 1, 3},        {Gate::CNOT, 4, 1},        {Gate::CNOT, 1, 3},
    {Gate::ControlledY, 1, 3}, {Gate::CNOT, 4, 1},        {Gate::ControlledY, 4, 3},
    {Gate::CNOT, 4, 3},
}};

// One step of the table; `inverse` negates the CR angles (every other gate is its own inverse).
py::object four_feature_gate(const Gates& g, const Step& s, bool inverse) {
    switch (s.gate) {
        case Gate::X:
            return g.on("X", {s.a});
        case Gate::CNOT:
            return g.on("CNOT", {s.a, s.b});
        case Gate::ControlledY:
            return g.controlled(g.on("Y", {s.b}), s.a);
        case Gate::CRPlus:
        case Gate::CRMinus:
            return g.cr(s.a, s.b, (s.gate == Gate::CRPlus) != inverse ? 1 : -1, 4);
    }
    return rt::none();  // not reached
}

// ---------------------------------------------------------------------------------------
// Simulator holder and preparatory run
// ---------------------------------------------------------------------------------------

// c_bit_count is accepted and not used: measurements write the classical bits of the qubits'
// own addresses.
py::object qmachine_init(rt::Params<"self, q_bit_count, c_bit_count">& f) {
    py::handle self = f["self"];
    self.attr("machine") = f.g("CPUQVM")();
    self.attr("q_list") = f.g("QProg")(f["q_bit_count"]).attr("qubits")();
    return rt::none();
}

py::object qmachine_del(rt::Params<"self">&) { return rt::none(); }

py::object init_cir(rt::Params<"qm, state_vector, n=2">& f) {
    py::object prog = f.g("QProg")();
    prog << f.g("I")(rt::item(f["qm"].attr("q_list"), 0));
    return f["qm"].attr("machine").attr("run")(prog, py::int_(1000));
}

// ---------------------------------------------------------------------------------------
// Eigenvalue-filter circuits
// ---------------------------------------------------------------------------------------

py::object phase_estimation_cir(rt::Params<"q_list, m, tao, n=2">& f) {
    py::handle m = f["m"], tao = f["tao"], n = f["n"];
    const Gates g(f, f["q_list"]);
    const py::int_ two(2), four(4);
    py::object cir = f.g("QCircuit")();
    cir << g.on("H", {1});
    cir << g.on("H", {2});
    py::object pi = math_pi(f);
    if (rt::eq(n, two)) {
        cir << g.controlled(rt::call({f.g("U3"), g.q(3), -pi / two, -pi / two, pi / two}), 2);
        // Below every eigenvalue, then within their range: the two tests exclude each other
        // for real numbers but are made separately.
        if (rt::lt(tao, f.g("min")(m))) {
            cir << rt::call({f.g("U1"), g.q(2), py::int_(5) * pi / four});
            cir << g.on("CNOT", {1, 3});
            cir << rt::call({f.g("U1"), g.q(1), pi});
        }
        if (rt::ge(tao, f.g("min")(m)) && rt::lt(tao, f.g("max")(m))) {
            cir << rt::call({f.g("U1"), g.q(2), py::int_(3) * pi / four});
            cir << g.on("CNOT", {1, 3});
        }
    }
    if (rt::eq(n, four))
        for (const Step& s : kFourFeatureSteps) cir << four_feature_gate(g, s, false);
    // Inverse Fourier transform of the phase register.
    cir << g.on("SWAP", {1, 2});
    cir << g.on("H", {2});
    cir << g.cr(1, 2, -1, 2);
    cir << g.on("H", {1});
    return cir;
}

py::object phase_estimation_reverse_cir(rt::Params<"q_list, m, tao, n=2">& f) {
    py::handle m = f["m"], tao = f["tao"], n = f["n"];
    const Gates g(f, f["q_list"]);
    const py::int_ two(2), four(4);
    py::object cir = f.g("QCircuit")();
    py::object pi = math_pi(f);
    cir << g.on("H", {1});
    cir << g.controlled(rt::call({f.g("U1"), g.q(2), pi / two}), 1);
    cir << g.on("H", {2});
    cir << g.on("SWAP", {1, 2});
    if (rt::eq(n, two)) {
        if (rt::lt(tao, f.g("min")(m))) {
            cir << rt::call({f.g("U1"), g.q(1), -pi});
            cir << g.on("CNOT", {1, 3});
            cir << rt::call({f.g("U1"), g.q(2), py::int_(-5) * pi / four});
        }
        if (rt::ge(tao, f.g("min")(m)) && rt::lt(tao, f.g("max")(m))) {
            cir << g.on("CNOT", {1, 3});
            cir << rt::call({f.g("U1"), g.q(2), py::int_(-3) * pi / four});
        }
        cir << g.controlled(rt::call({f.g("U3"), g.q(3), -pi / two, pi / two, -pi / two}), 2);
    }
    if (rt::eq(n, four))
        for (auto it = kFourFeatureSteps.rbegin(); it != kFourFeatureSteps.rend(); ++it)
            cir << four_feature_gate(g, *it, true);
    cir << g.on("H", {1});
    cir << g.on("H", {2});
    return cir;
}

py::object transition_cir(rt::Params<"q_list, n=2">& f) {
    py::handle n = f["n"];
    const Gates g(f, f["q_list"]);
    py::object cir = f.g("QCircuit")();
    cir << g.on("X", {2});
    if (rt::eq(n, py::int_(2))) cir << g.on("CNOT", {2, 1});
    if (rt::eq(n, py::int_(4))) {
        cir << g.on("TOFFOLI", {1, 2, 7});
        cir << g.on("X", {2});
        cir << g.on("CNOT", {7, 1});
    }
    return cir;
}

py::object transition_reverse_cir(rt::Params<"q_list, n=2">& f) {
    py::handle n = f["n"];
    const Gates g(f, f["q_list"]);
    py::object cir = f.g("QCircuit")();
    if (rt::eq(n, py::int_(2))) cir << g.on("CNOT", {2, 1});
    if (rt::eq(n, py::int_(4))) {
        cir << g.on("CNOT", {7, 1});
        cir << g.on("X", {2});
        cir << g.on("TOFFOLI", {1, 2, 7});
    }
    cir << g.on("X", {2});
    return cir;
}

py::object cnot_cir(rt::Params<"q_list">& f) {
    const Gates g(f, f["q_list"]);
    py::object cir = f.g("QCircuit")();
    cir << g.on("X", {1});
    cir << g.on("X", {2});
    cir << g.on("TOFFOLI", {1, 2, 0});
    cir << g.on("X", {1});
    cir << g.on("X", {2});
    cir << g.on("X", {0});
    return cir;
}

py::object measure_cir(rt::Params<"prog, q_list, c_list">& f) {
    py::object prog = f.g("QProg")();
    prog << f.g("measure")(f["q_list"], f["c_list"]);
    return prog;
}

// ---------------------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------------------

py::object preprocessing(rt::Params<"x">& f) {
    py::handle x = f["x"];
    std::vector<py::object> shape = rt::unpack(x.attr("shape"), 2);
    py::object np = f.g("np");
    py::list column_means;
    for (py::handle i : f.g("range")(shape[1])) column_means.append(np.attr("mean")(rt::column(x, i)));
    py::object norm_x = x - np.attr("array")(column_means);
    py::object covariance_matrix = np.attr("dot")(np.attr("transpose")(norm_x), norm_x);
    return rt::tuple_of({norm_x, covariance_matrix});
}

// "The K Error!", then sys.exit(): its SystemExit ends the process unless the caller catches it.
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
    if (rt::truth(np.attr("iscomplexobj")(sample_A)))
        throw py::value_error("sample_A must hold real numbers");
    if (!rt::truth(np.attr("all")(np.attr("isfinite")(sample_A))))
        throw py::value_error("sample_A must hold finite numbers (it holds NaN or infinity)");
}

// The key of the kept outcome whose work register (q3, the column) and loading register (q4,
// the row) both hold `index`, with the phase register back at 0 and the flag at 1.
const char* diagonal_key(int index) { return index == 0 ? "00001" : "11001"; }

py::object qpca(rt::Params<"sample_A, k">& f) {
    py::handle k = f["k"];
    py::object np = f.g("np");
    check_samples(f, f["sample_A"]);
    std::vector<py::object> pre = rt::unpack(f.g("_preprocessing")(f["sample_A"]), 2);
    py::object norm_x = pre[0], A = pre[1];
    if (!rt::truth(np.attr("all")(np.attr("isfinite")(A))))
        throw py::value_error("sample_A is too large: its scatter matrix overflows");
    if (!rt::truth(np.attr("any")(A)) && rt::truth(np.attr("any")(norm_x)))
        throw py::value_error("sample_A varies too little: its scatter matrix underflows to zero");
    std::vector<py::object> eig = rt::unpack(np.attr("linalg").attr("eig")(A), 2);
    py::object lambda_A = eig[0];
    py::object n = rt::item(A.attr("shape"), 0);
    // n * n entries as 2**n: only two and four features pass.
    py::object A1 = rt::item(rt::call({A.attr("reshape"), 1, rt::pow(py::int_(2), n)}), 0);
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
        encoder.attr("amplitude_encode")(rt::slice(rt::attr(qm, "q_list"), 3, py::int_(3) + n), loaded);
        prog << encoder.attr("get_circuit")();
    }
    prog << cir;
    prog << rt::call({f.g("_measure_cir"), prog, qm.attr("q_list"), qm.attr("q_list")});
    qm.attr("machine").attr("run")(prog, py::int_(8192));
    py::object prob =
        rt::call({qm.attr("machine").attr("result")().attr("get_prob_dict"), qm.attr("q_list")});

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
        rt::raise(PyExc_RuntimeError,
                  "no measured outcome passed the eigenvalue filter: there is no vector to read");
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

TAMARIN_MODULE(QPCA, m,
               "Quantum principal component analysis: qpca(sample_A, k) centres two-feature samples,\n"
               "builds the eigenvalue-filter circuit of their scatter matrix by phase estimation and\n"
               "projects the samples on the principal direction read back from the measured\n"
               "probabilities. Re-exported by tamarin_alg.QPCA.") {
    m.imports(
        "from tamarin3.core import CPUQVM, QCircuit, QProg, TOFFOLI, SWAP, CNOT, U1, U3, CR, I, H, X, Y, "
        "measure\n"
        "import numpy as np\n"
        "import math\n"
        "import sys\n"
        "from ..plugin import *");

    m.cls(
        "_QMachine", {},
        {
            {"__init__", qmachine_init, "A simulator and the addresses 0 .. q_bit_count - 1 of its qubits."},
            {"__del__", qmachine_del},
        });
    m.defs({
        {"_init_cir", init_cir, "The preparatory run: the identity on the first qubit of qm, 1000 shots."},
        {"_phase_estimation_cir", phase_estimation_cir,
         "Phase estimation on the phase register q_list[1], q_list[2], as a new QCircuit: for\n"
         "n == 2 the gate group that tao chooses against min(m) and max(m), for n == 4 a fixed table."},
        {"_transition_cir", transition_cir,
         "Remaps the phase register before the flag is set, as a new QCircuit."},
        {"_cnot_cir", cnot_cir,
         "Flips the flag q_list[0] unless q_list[1] and q_list[2] are both 0, as a new QCircuit."},
        {"_transition_reverse_cir", transition_reverse_cir,
         "The inverse of _transition_cir, as a new QCircuit."},
        {"_phase_estimation_reverse_cir", phase_estimation_reverse_cir,
         "The exact inverse of _phase_estimation_cir for the same arguments, as a new QCircuit."},
        {"_measure_cir", measure_cir,
         "A new program that measures q_list[i] into classical bit c_list[i]; prog is left alone."},
        {"_preprocessing", preprocessing,
         "(norm_x, covariance_matrix): the samples minus their column means, and their scatter\n"
         "matrix transpose(norm_x) @ norm_x, not divided by the number of samples."},
        {"qpca", qpca,
         "Project the samples (one per row) on k principal components read back from the\n"
         "eigenvalue-filter circuit; two features (four are refused with ValueError).\n\n"
         "sample_A: a two-dimensional numpy array of real, finite numbers, one sample per row,\n"
         "    with exactly two feature columns. Four columns are refused with ValueError (once k\n"
         "    is accepted): the fixed four-feature filter keeps features 2 and 3 whatever the\n"
         "    samples, so what it keeps is not their principal components. Other column counts\n"
         "    raise numpy's reshape ValueError. No samples, NaN, infinity, complex numbers, or a\n"
         "    scatter matrix that overflows or underflows to zero: ValueError.\n"
         "k: 1 or 2, compared by value (1.0 counts as 1). Any other k prints \"The K Error!\"\n"
         "    and calls sys.exit(): the SystemExit it raises ends the process, with status 0,\n"
         "    unless the caller catches it. Nothing has been simulated by then.\n"
         "k == 1 returns a float array of shape (samples, 1): the centred samples (sample_A minus\n"
         "    its column means) projected on a direction read back from 8192 sampled shots\n"
         "    (tamarin3.core's set_random_seed repeats them); its first element is never negative.\n"
         "    The direction is exact, but for shot noise, when the principal axis lies at +45 or\n"
         "    -45 degrees to the features; along one feature it is exact but the scores come out\n"
         "    0.84 times PCA's; elsewhere it is approximate, keeping at worst about 0.83 of the\n"
         "    variance along PCA's first component (uncorrelated features with standard\n"
         "    deviations about 0.65 and 1). RuntimeError when no outcome passes the filter.\n"
         "k == 2 keeps both dimensions: it returns the centred samples themselves, shape\n"
         "    (samples, 2) (the circuit still runs).\n\n"
         "Errors:\n"
         "- k other than 1 and 2: prints \"The K Error!\" and raises SystemExit (status 0).\n"
         "- sample_A without shape (a list): AttributeError \"'list' object has no attribute 'shape'\";\n"
         "  one-dimensional: ValueError \"not enough values to unpack (expected 2, got 1)\".\n"
         "- four features: ValueError \"qpca does not support four features: ...\".\n"
         "- another count of features (3): ValueError \"cannot reshape array of size 9 into shape (1,8)\".\n"
         "- no samples: ValueError \"sample_A holds no samples\".\n"
         "- NaN or infinity: ValueError \"sample_A must hold finite numbers (it holds NaN or infinity)\".\n"
         "- complex numbers: ValueError \"sample_A must hold real numbers\".\n"
         "- a scatter matrix beyond the float range: ValueError\n"
         "  \"sample_A is too large: its scatter matrix overflows\" (or underflows to zero: too small)."},
    });
}
