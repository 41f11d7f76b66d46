// tamarin_alg.QAE.QAE: amplitude estimation.
//
// QAE estimates a by phase estimation over a Grover operator that it builds itself; IQAE
// estimates it iteratively over the amplification operator of tamarin_alg.Grover, narrowing a
// confidence interval for the angle round by round.  Every value that a caller can see or
// replace (attributes, operators, the simulator) stays a Python object and every operation on
// it goes through the interpreter, so results, types and errors are Python's.
#include <tamarin_rt/runtime.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace py = pybind11;

namespace {

// float(x) as a parameter annotated `float` takes it: any real number, else the
// interpreter's TypeError.
py::float_ as_float(py::handle value) {
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) rt::throw_pending();
    return py::float_(d);
}

double as_double(py::handle value) { return as_float(value).cast<double>(); }

// int(x) of a float, truncating toward zero, with the interpreter's errors for NaN and infinity.
double truncate(double x) {
    if (std::isnan(x)) rt::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(x)) rt::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return std::trunc(x);
}

// ---------------------------------------------------------------------------------------
// QAE
// ---------------------------------------------------------------------------------------

struct Targets {
    py::list q_target;  // target work qubits, ascending position, each once
    py::list q1;        // reflection controls: every other work qubit (when asked for)
};

// Reads res_index (each entry r names position list(range(qnumber))[r]) and sorts the work
// qubits of q_operator into targets and, when asked, reflection controls.  The controls leave
// out the highest target, the qubit that the reflection's Z acts on, whatever order res_index
// lists the targets in: a qubit must never control its own gate.
Targets targets_of(const rt::Frame& f, py::handle res_index, py::handle qnumber, py::handle q_operator,
                   bool with_controls) {
    py::list positions(f.g("list")(f.g("range")(qnumber)));
    std::vector<Py_ssize_t> index;
    for (py::handle r : res_index) index.push_back(rt::item(positions, r).cast<Py_ssize_t>());

    const Py_ssize_t n = static_cast<Py_ssize_t>(positions.size());
    Py_ssize_t top = -1;
    if (with_controls && n > 0) {
        if (index.empty()) rt::raise(PyExc_IndexError, "list index out of range");
        top = *std::max_element(index.begin(), index.end());
    }
    Targets t;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (std::find(index.begin(), index.end(), i) != index.end())
            t.q_target.append(rt::item(q_operator, i));
        if (with_controls && i != top) t.q1.append(rt::item(q_operator, i));
    }
    return t;
}

// X on every target qubit whose character of the pattern is "0"; character k belongs to
// q_target[-1 - k], so the pattern reads like a key (its last character is the lowest target).
void append_pattern_flips(const rt::Frame& f, py::handle circuit, py::handle target_state,
                          py::handle q_target) {
    py::object X = f.g("X");
    py::str zero("0");
    const Py_ssize_t n = rt::len(target_state);
    for (Py_ssize_t k = 0; k < n; ++k)
        if (rt::eq(rt::item(target_state, k), zero)) circuit << X(rt::item(q_target, -1 - k));
}

py::object qae_init(
    rt::Params<"self, operator_in=None, qnumber: int = 0, res_index: Union[int, List[int]] = -1, "
               "epsilon: float = 1e-3, target_state: str = '1'">& f) {
    py::handle self = f["self"];
    py::float_ epsilon = as_float(f["epsilon"]);
    rt::check_exact_type(f["qnumber"], &PyLong_Type, "qnumber", false);
    rt::check_exact_type(f["target_state"], &PyUnicode_Type, "target_state", false);

    self.attr("operator") = f["operator_in"];
    self.attr("epsilon") = epsilon;
    self.attr("qnumber") = f["qnumber"];
    self.attr("machine_type") = py::str("CPU");
    self.attr("machine") = f.g("CPUQVM")();
    py::object np = f.g("np");
    // Zero gives infinity, a negative precision NaN: int() of either raises, as intended.
    self.attr("n_anc") = -py::int_(rt::call({np.attr("floor"), rt::call({np.attr("log2"), epsilon})}));
    self.attr("max_anc_qubits") = py::int_(14);
    py::object res_index = f.arg("res_index");
    if (!PyList_CheckExact(res_index.ptr())) res_index = rt::list_of({res_index});
    self.attr("res_index") = res_index;
    self.attr("target_state") = f["target_state"];

    py::object max_anc_qubits = self.attr("max_anc_qubits");
    if (rt::lt(max_anc_qubits, self.attr("n_anc"))) throw py::value_error("Require lower epsilon");
    const Py_ssize_t n_res_index = rt::len(self.attr("res_index"));
    if (n_res_index != rt::len(self.attr("target_state")))
        throw py::value_error("the length of res_index and target_state not equal");
    return rt::none();
}

py::object noop(rt::Params<"self">&) { return rt::none(); }

// The Grover operator -B S_0 B^dagger S_chi on the work qubits q_operator, B being the
// preparation followed by the pattern flips.  The RX(2 pi) factors are minus the identity: a
// global phase for the circuit alone, a relative one once it is controlled, which is what
// makes phase estimation read a and not 1 - a.
py::object qae_q_cir(rt::Params<"self, q_operator">& f) {
    py::handle self = f["self"], q_operator = f["q_operator"];
    py::object res_index = self.attr("res_index");
    if (!PyList_CheckExact(res_index.ptr())) {
        res_index = rt::list_of({res_index});
        self.attr("res_index") = res_index;
    }
    Targets t = targets_of(f, res_index, self.attr("qnumber"), q_operator, true);

    py::object X = f.g("X"), Z = f.g("Z"), RX = f.g("RX");
    py::object full_turn = py::int_(2) * f.g("pi");
    py::object circuit = f.g("QCircuit")();

    // S_chi: sign flip of the states with every target qubit 1.
    const std::size_t n_targets = t.q_target.size();
    if (n_targets == 1) {
        circuit << Z(t.q_target[0]);
        circuit << RX(t.q_target[0], full_turn);
    } else if (n_targets >= 2) {
        py::object last = t.q_target[n_targets - 1];
        circuit << rt::call({Z(last).attr("control"), rt::slice(t.q_target, {}, -1)});
        circuit << RX(last, full_turn);
    }
    append_pattern_flips(f, circuit, self.attr("target_state"), t.q_target);
    circuit << self.attr("operator")(q_operator).attr("dagger")();
    // S_0: sign flip of the all-zero state of the work qubits.
    for (py::handle q : t.q1) circuit << X(q);
    py::object last = rt::item(t.q_target, -1);
    circuit << Z(last).attr("control")(t.q1);
    circuit << RX(last, full_turn).attr("control")(t.q1);
    for (py::handle q : t.q1) circuit << X(q);
    circuit << self.attr("operator")(q_operator);
    append_pattern_flips(f, circuit, self.attr("target_state"), t.q_target);
    return circuit;
}

py::object qae_run(rt::Params<"self">& f) {
    py::handle self = f["self"];
    py::object qnumber = self.attr("qnumber");
    py::object n_anc = self.attr("n_anc");
    // Phase estimation without a counting qubit has nothing to read.
    if (rt::lt(n_anc, py::int_(1))) throw py::value_error("no counting qubit: epsilon must be below 1");
    py::object q_operator = f.g("QProg")(qnumber + n_anc).attr("qubits")();
    Targets t = targets_of(f, self.attr("res_index"), qnumber, q_operator, false);
    const Py_ssize_t n_work = qnumber.cast<Py_ssize_t>();
    const Py_ssize_t n_counting = n_anc.cast<Py_ssize_t>();
    auto work = [&] { return rt::slice(q_operator, {}, n_work); };
    auto counting = [&] { return rt::slice(q_operator, n_work, {}); };

    py::object prog = f.g("QProg")();
    prog << rt::call({self.attr("operator"), work()});
    append_pattern_flips(f, prog, self.attr("target_state"), t.q_target);
    py::object H = f.g("H");
    for (py::handle q : counting()) prog << H(q);
    // Counting qubit i controls 2^i Grover operators, each built afresh.
    for (Py_ssize_t i = 0; i < n_counting; ++i) {
        py::object control_qubit = rt::item(counting(), i);
        const unsigned long long repeats = i < 64 ? 1ULL << i : ~0ULL;
        for (unsigned long long j = 0; j < repeats; ++j)
            prog << rt::call(
                {rt::call({self.attr("_Q_cir"), work()}).attr("control"), rt::list_of({control_qubit})});
    }
    prog << f.g("QFT")(counting()).attr("dagger")();

    self.attr("machine").attr("run")(prog, 1000);
    py::object result = rt::call({self.attr("machine").attr("result")().attr("get_prob_dict"), counting()});
    // The most probable counting value; among equals the first key, the smallest value.
    py::object res_state = f.g("max")(result, py::arg("key") = result.attr("get"));
    py::object y = f.g("int")(res_state, 2);
    return rt::pow(rt::call({f.g("np").attr("sin"), y * f.g("pi") / rt::pow(py::int_(2), n_anc)}),
                   py::int_(2));
}

// ---------------------------------------------------------------------------------------
// IQAE
// ---------------------------------------------------------------------------------------

py::object iqae_init(
    rt::Params<"self, operator_in=None, qnumber: int = 0, res_index: int = -1, epsilon: float = 0.001">& f) {
    py::handle self = f["self"];
    py::float_ epsilon = as_float(f["epsilon"]);
    rt::check_exact_type(f["qnumber"], &PyLong_Type, "qnumber", false);
    rt::check_exact_type(f["res_index"], &PyLong_Type, "res_index", false);

    self.attr("epsilon") = epsilon;
    self.attr("alpha") = py::float_(0.05);
    self.attr("method") = py::str("cher");
    self.attr("ratio") = py::float_(2.0);
    self.attr("qnumber") = f["qnumber"];
    self.attr("res_index") = f["res_index"];
    self.attr("machine_type") = py::str("CPU");
    self.attr("n_sum") = py::int_(0);
    self.attr("machine") = f.g("CPUQVM")();
    self.attr("qlist") = f.g("QProg")(self.attr("qnumber")).attr("qubits")();
    self.attr("clist") = f.g("QProg")(self.attr("qnumber")).attr("cbits")();
    self.attr("operatorA") = f["operator_in"];
    self.attr("a_l") = py::int_(0);
    self.attr("a_u") = py::int_(0);

    // The shot limit of one round.
    py::object np = f.g("np");
    py::object pi = np.attr("pi"), sin = np.attr("sin"), log = np.attr("log");
    py::object spread = rt::pow(py::int_(1) - py::int_(2) * sin(pi / py::int_(14)), py::int_(2));
    py::object alpha_share = py::int_(2) / self.attr("alpha");
    py::object rounds = alpha_share * log(pi / py::int_(4) / self.attr("epsilon"));
    self.attr("N_max") = py::int_(32) / spread * log(rounds / log(self.attr("ratio")));
    self.attr("draw") = py::bool_(false);
    return rt::none();
}

py::object iqae_run(rt::Params<"self">& f) {
    py::handle self = f["self"];
    py::object np = f.g("np");
    py::object pi = np.attr("pi"), log = np.attr("log"), minimum = np.attr("minimum");
    py::object builtin_min = f.g("min");

    long long i_count = 0;
    py::list k = rt::list_of({0});
    py::object up = py::bool_(true);
    py::object theta_l = py::int_(0), theta_u = py::float_(0.25);

    py::object log_precision = log(pi / py::int_(8) / self.attr("epsilon"));
    py::object rounds_m = py::int_(log_precision / log(self.attr("ratio"))) + py::int_(1);
    py::object l_max = py::int_(0);
    py::object method = self.attr("method");
    if (rt::eq(method, py::str("cher"))) {
        py::object shots_share = py::int_(2) / self.attr("N_max");
        py::object base = shots_share * log(py::int_(2) * rounds_m / self.attr("alpha"));
        l_max = rt::call({np.attr("arcsin"), rt::pow(base, py::float_(0.25))});
    } else if (rt::eq(method, py::str("clop"))) {
        // "未完成" printed verbatim: pinned by tests/test_QAE.py::test_iqae_clop_prints_and_refuses.
        rt::print(py::str("未完成"));
        // The Clopper-Pearson interval is not there: going on would spend shots for an
        // estimate with no valid interval.
        rt::raise(PyExc_NotImplementedError, "method 'clop' is not implemented; use 'cher'");
    } else {
        rt::raisef(PyExc_ValueError, "unknown method %R; use 'cher'", method.ptr());
    }

    py::object m_add = py::int_(0), n_add = py::int_(0);
    // The shots of this run's rounds so far. n_sum goes on counting every run of the object, but
    // the intervals take only this run's: given the capped total of earlier runs (or of other
    // threads sharing the object), the first rounds drew intervals far too narrow for their few
    // shots, and some reused runs ended 0.05 to 0.3 away from a at epsilon 0.01.
    py::object run_shots = py::int_(0);
    auto another_round = [&] {
        py::object width = theta_u - theta_l;
        return rt::gt(width, py::object(self.attr("epsilon")) / pi) && i_count <= 19;
    };
    while (another_round()) {
        py::object epsilon_r = (theta_u - theta_l) * pi / py::int_(2);
        py::object floor_eps = builtin_min(epsilon_r, pi / py::int_(8));
        py::object depth = log(pi / (py::int_(4) * floor_eps)) / log(self.attr("ratio"));
        py::object n_shots =
            py::int_(py::float_(1.5) * rounds_m * log(depth * (py::int_(2) / self.attr("alpha"))));
        n_shots = minimum(n_shots, py::int_(self.attr("N_max")));

        std::vector<py::object> next =
            rt::unpack(rt::call({self.attr("_findnextk"), rt::item(k, i_count), theta_l, theta_u, up}), 2);
        py::object k_next = next[0];
        up = next[1];
        k.append(k_next);
        py::object bigk = py::int_(4) * k_next + py::int_(2);

        // Large powers need fewer shots for the same angle precision.
        py::object n_round;
        if (rt::gt(bigk, py::int_(l_max / self.attr("epsilon")) + py::int_(1)))
            n_round = py::int_(n_shots * l_max / self.attr("epsilon") / bigk / py::int_(10)) + py::int_(1);
        else
            n_round = py::int_(n_shots);
        self.attr("n_sum") = rt::iadd(self.attr("n_sum"), n_round);
        run_shots = run_shots + n_round;
        py::object k_count = rt::call({self.attr("_measure"), k_next, n_round});
        self.attr("draw") = py::bool_(false);

        py::object scaller;
        if (rt::eq(rt::item(k, i_count + 1), rt::item(k, i_count))) {
            m_add = rt::iadd(m_add, k_count);
            n_add = rt::iadd(n_add, n_round);
            scaller = m_add / n_add;
        } else {
            m_add = py::int_(0);
            n_add = py::int_(0);
            scaller = k_count / n_round;
        }
        py::object shots = py::int_(rt::call({minimum, run_shots, self.attr("N_max")}));
        std::vector<py::object> interval =
            rt::unpack(rt::call({self.attr("_chernoff_confint"), scaller, shots, rounds_m}), 2);
        const py::object &ai_min = interval[0], &ai_max = interval[1];

        py::object arccos = np.attr("arccos");
        py::object one = py::int_(1), two = py::int_(2);
        py::object thetai_min, thetai_max;
        if (rt::truth(up)) {
            thetai_min = arccos(one - two * ai_min) / two / pi;
            thetai_max = arccos(one - two * ai_max) / two / pi;
        } else {
            thetai_min = one - arccos(one - two * ai_max) / two / pi;
            thetai_max = one - arccos(one - two * ai_min) / two / pi;
        }
        theta_u = (py::int_(bigk * theta_u) + thetai_max) / bigk;
        theta_l = (py::int_(bigk * theta_l) + thetai_min) / bigk;
        ++i_count;
    }

    py::object sin = np.attr("sin");
    py::object two_pi = py::int_(2) * pi;
    py::object a_l = rt::pow(sin(two_pi * theta_l), py::int_(2));
    py::object a_u = rt::pow(sin(two_pi * theta_u), py::int_(2));
    self.attr("a_l") = a_l;
    self.attr("a_u") = a_u;
    return (a_l + a_u) / py::int_(2);
}

// One round: the preparation, k amplification operators, and n_round shots of the estimated
// qubit; returns how many read 1.
py::object iqae_measure(rt::Params<"self, k: int, n_round: int">& f) {
    py::handle self = f["self"], n_round = f["n_round"];
    rt::check_exact_type(f["k"], &PyLong_Type, "k", false);
    rt::check_exact_type(n_round, &PyLong_Type, "n_round", false);
    py::object machine = self.attr("machine");
    py::object qlist = self.attr("qlist");

    // The oracle marks the qubit that is measured, wherever res_index puts it.
    py::list q_flip = rt::list_of({rt::item(qlist, self.attr("res_index"))});
    py::object operator_g = f.g("amp_operator")(py::arg("in_operator") = self.attr("operatorA"),
                                                py::arg("q_input") = qlist, py::arg("q_flip") = q_flip);
    py::object prog = f.g("QProg")();
    prog << self.attr("operatorA")(qlist);
    const long long repeats = f["k"].cast<long long>();
    for (long long i = 0; i < repeats; ++i) {
        prog << operator_g;
        // A tiny epsilon asks for millions of copies: stay interruptible while they are appended.
        rt::check_signals();
    }
    if (rt::truth(self.attr("draw"))) rt::print(prog);
    // The classical bit is numbered like the last qubit.
    prog << rt::call({f.g("measure_all"), rt::list_of({rt::item(qlist, self.attr("res_index"))}),
                      rt::list_of({rt::item(qlist, rt::attr(self, "qnumber") - py::int_(1))})});

    py::object m;
    py::object machine_type = self.attr("machine_type");
    if (rt::eq(machine_type, py::str("CPU"))) {
        machine.attr("run")(prog, n_round);
        m = machine.attr("result")().attr("get_counts")().attr("get")(py::str("1"));
    } else if (rt::eq(machine_type, py::str("Skerry"))) {
        py::object probs = machine.attr("full_amplitude_measure")(prog, n_round);
        m = py::int_(rt::item(probs, py::str("1")) * n_round);
    } else {
        // Python's unset-local error, kept verbatim: pinned by tests/test_QAE.py::test_measure_errors.
        rt::raise(PyExc_UnboundLocalError, "local variable 'm' referenced before assignment");
    }
    if (m.is_none()) m = py::int_(0);
    if (!PyLong_CheckExact(m.ptr()))
        rt::raisef(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(m.ptr())->tp_name);
    return m;
}

// The next power: the largest K = 4j + 2 between ratio * (4 k_i + 2) and 1 / (2 width) for
// which K times the angle interval lies, modulo one turn, inside one half turn.
py::object iqae_findnextk(rt::Params<"self, k_i: int, theta_l: float, theta_u: float, up: bool">& f) {
    py::handle self = f["self"];
    const double theta_l = as_double(f["theta_l"]);
    const double theta_u = as_double(f["theta_u"]);
    rt::check_exact_type(f["k_i"], &PyLong_Type, "k_i", false);
    py::object ratio = self.attr("ratio");
    if (rt::le(ratio, py::int_(1))) throw py::value_error("ratio must be larger than 1");
    py::object bigk_i = py::int_(4) * f["k_i"] + py::int_(2);

    const double doubled_width = (theta_u - theta_l) * 2;
    // "float division" kept verbatim: pinned by tests/test_QAE.py::test_findnextk_errors.
    if (doubled_width == 0.0) rt::raise(PyExc_ZeroDivisionError, "float division");
    // K stays an exact integer of any size: a very narrow interval gives a very large power.
    py::object k_max = rt::checked(PyLong_FromDouble(truncate(1 / doubled_width)));
    const py::int_ two(2), four(4);
    py::object bigk = k_max - rt::mod(k_max - two, four);
    py::object lowest = ratio * bigk_i;
    auto frac = [](double x) { return x - truncate(x); };
    for (unsigned long step = 1; rt::ge(bigk, lowest); ++step) {
        const double scale = PyLong_AsDouble(bigk.ptr());  // rounded like int * float
        if (scale == -1.0 && PyErr_Occurred()) rt::throw_pending();
        const double theta_min = frac(scale * theta_l);
        const double theta_max = frac(scale * theta_u);
        const bool lower_half = theta_min <= theta_max && theta_max <= 0.5;
        const bool upper_half = !lower_half && theta_max >= theta_min && theta_min >= 0.5;
        if (lower_half || upper_half) return rt::tuple_of({f.g("int")((bigk - two) / four), lower_half});
        bigk = bigk - four;
        // The search may be long when floating point cannot resolve the scaled interval; stay
        // interruptible.
        if (step % 65536 == 0) rt::check_signals();
    }
    return rt::tuple_of({f["k_i"], f["up"]});
}

// Chernoff-Hoeffding interval of an estimated probability, clipped to [0, 1].
py::object iqae_chernoff_confint(rt::Params<"self, value: float, shots: int, max_rounds: int">& f) {
    py::handle self = f["self"];
    py::float_ value = as_float(f["value"]);
    rt::check_exact_type(f["shots"], &PyLong_Type, "shots", false);
    rt::check_exact_type(f["max_rounds"], &PyLong_Type, "max_rounds", false);
    py::object np = f.g("np");
    py::object two = py::int_(2);
    py::object eps =
        rt::call({np.attr("sqrt"), rt::call({np.attr("log"), two * f["max_rounds"] / self.attr("alpha")}) /
                                       (two * f["shots"])});
    py::object lower = value - eps;
    if (rt::lt(value - eps, py::int_(0))) lower = py::int_(0);
    py::object upper = value + eps;
    if (rt::gt(value + eps, py::int_(1))) upper = py::int_(1);
    return rt::tuple_of({lower, upper});
}

}  // namespace

TAMARIN_MODULE(QAE, m,
               "Amplitude estimation of the probability that a preparation operator leaves target qubits\n"
               "in a given pattern: QAE (canonical, by phase estimation over a Grover operator) and IQAE\n"
               "(iterative, with Chernoff confidence intervals, over the amplification operator of\n"
               "tamarin_alg.Grover). Re-exported by tamarin_alg.QAE.") {
    m.imports(
        "from tamarin3.core import CPUQVM, QCircuit, QProg, X, H, Z, RX\n"
        "import numpy as np\n"
        "from numpy import pi\n"
        "from tamarin_alg.Grover import Grover, amp_operator\n"
        "from typing import Union, List\n"
        "from ..plugin import *");

    m.cls("QAE", {},
          "Canonical amplitude estimation: phase estimation over a Grover operator.\n\n"
          "Estimates the probability a that operator_in, applied to the all-zero state of\n"
          "qnumber work qubits, leaves the target qubits in the pattern target_state.\n\n"
          "operator_in: a callable that takes the list of work-qubit addresses and returns a\n"
          "    new QCircuit (a function such as lambda q: QCircuit() << RY(q[0], t)); a circuit\n"
          "    itself is not accepted: run() calls it. It is called 2**(m + 1) - 1 times a run.\n"
          "qnumber: the number of work qubits, exactly an int (else TypeError).\n"
          "res_index: the position of the target qubit among the work qubits, or a list of\n"
          "    positions (negative positions count from the end).\n"
          "epsilon: the precision; it gives m = -floor(log2(epsilon)) counting qubits (0.001:\n"
          "    10, 0.01: 7). Below 2**-14 (m > 14) raises ValueError 'Require lower epsilon'.\n"
          "target_state: exactly a str (else TypeError) with one character per entry of\n"
          "    res_index (else ValueError in run()); read like a key: its last character belongs\n"
          "    to the target of lowest position; '0' asks for 0, any other character for 1.\n"
          "The simulator is made here and reused by every run().\n\n"
          "Errors:\n"
          "- qnumber not exactly an int: TypeError\n"
          "  \"Argument 'qnumber' has incorrect type (expected int, got float)\".\n"
          "- target_state not exactly a str: TypeError\n"
          "  \"Argument 'target_state' has incorrect type (expected str, got int)\".\n"
          "- epsilon that is no real number: TypeError \"must be real number, not str\".\n"
          "- epsilon below 2**-14: ValueError \"Require lower epsilon\".\n"
          "- epsilon 1 or more: ValueError \"no counting qubit: epsilon must be below 1\" in run().\n"
          "- epsilon 0: OverflowError \"cannot convert float infinity to integer\";\n"
          "  epsilon negative or NaN: ValueError \"cannot convert float NaN to integer\".\n"
          "- run() with target_state not one character per entry of res_index: ValueError\n"
          "  \"the length of res_index and target_state not equal\".\n"
          "- run() with a res_index outside the work qubits: IndexError \"list index out of range\".\n"
          "- run() with an operator_in that is a circuit, not a callable: TypeError\n"
          "  \"'tamarin3.core.QCircuit' object is not callable\".",
          {
              {"__init__", qae_init},
              {"__del__", noop},
              {"_Q_cir", qae_q_cir, "The Grover operator of the estimation on the work qubits q_operator."},
              {"run", qae_run,
               "Build and simulate the phase-estimation program; return the estimate of a.\n\n"
               "Returns a numpy float64, sin(pi * y / 2**m)**2 for the most probable counting value y:\n"
               "a point of that grid, so its error is of the order of pi / 2**m. The probabilities are\n"
               "exact, so repeated runs agree. An entry of res_index outside the work qubits raises\n"
               "IndexError; an operator_in that is not callable raises TypeError."},
          });

    m.cls("IQAE", {},
          "Iterative amplitude estimation with Chernoff confidence intervals.\n\n"
          "Estimates the probability a that qubit res_index reads 1 after operator_in has\n"
          "acted on the all-zero state of qnumber qubits, without a counting register: each\n"
          "round appends k copies of the amplification operator (oracle: Z on that qubit)\n"
          "and measures the qubit for a computed number of shots.\n\n"
          "operator_in: a callable that takes the list of qubit addresses 0 .. qnumber - 1\n"
          "    and returns a new QCircuit; a circuit itself is not accepted (run() calls it).\n"
          "qnumber: the number of qubits, exactly an int (else TypeError).\n"
          "res_index: the position of the estimated qubit, exactly an int (else TypeError).\n"
          "epsilon: the precision of the estimate, a real number; 0 raises ZeroDivisionError.\n"
          "After run(): a_l and a_u hold the final interval and n_sum the shots of every run\n"
          "so far (the intervals of a run count only its own shots). Setting draw = True\n"
          "prints the first round's program. The interval is narrower than the confidence\n"
          "1 - alpha (alpha = 0.05) names: in seeded runs it held a in 28.5 to 50 % of them\n"
          "(see the README); the estimate itself was within epsilon in 69 to 95 %.\n\n"
          "Errors:\n"
          "- qnumber or res_index not exactly an int: TypeError\n"
          "  \"Argument 'qnumber' has incorrect type (expected int, got bool)\".\n"
          "- epsilon that is no real number: TypeError \"must be real number, not str\".\n"
          "- epsilon 0: ZeroDivisionError \"float division by zero\";\n"
          "  epsilon negative or NaN: ValueError \"cannot convert float NaN to integer\" in run().\n"
          "- run() with a res_index outside the qubits: IndexError \"list index out of range\".\n"
          "- run() with an operator_in that is a circuit, not a callable: TypeError\n"
          "  \"'tamarin3.core.QCircuit' object is not callable\".",
          {
              {"__init__", iqae_init},
              {"__del__", noop},
              {"run", iqae_run,
               "Run the rounds (at most 20) until the angle interval is narrower than epsilon / pi;\n"
               "store the final amplitude interval in a_l, a_u and return its midpoint, a numpy float64.\n"
               "The shots are sampled, so results vary from run to run (seed the framework's\n"
               "generator with tamarin3.core.set_random_seed to repeat one). An operator_in that is\n"
               "not callable raises TypeError; res_index outside the qubits raises IndexError."},
              {"_measure", iqae_measure,
               rt::returns("int",
                           "Run one round with k amplification operators for n_round shots; return the\n"
                           "number of shots in which the estimated qubit read 1.")},
              {"_findnextk", iqae_findnextk,
               rt::returns("(int, bool)", "The power and orientation of the next round.")},
              {"_chernoff_confint", iqae_chernoff_confint,
               "The confidence interval (lower, upper) of an estimated probability."},
          });
}
