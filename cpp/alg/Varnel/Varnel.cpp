// tamarin_alg.Varnel.Varnel: comparator circuits.  Each builder returns a new circuit that
// flips a result qubit for the basis states of a register that compare as asked with a
// classical number, a real number or a second register; nothing is allocated or run here.
//
// Registers are least significant qubit first.  The ripple-carry comparators carry the
// comparison of the low bits up an ancilla chain, the Fourier-basis comparators subtract in
// the Fourier basis and read the borrow on a qubit standing above the register.
#include <tamarin_rt/runtime.hpp>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The relation a ripple chain computes; "s", "seq" and "neq" are the complements of
// "geq", "g" and "eq", built by an X on the result qubit ahead of the chain.
enum class Chain { Greater, GreaterEq, Equal };

struct Mode {
    Chain chain;
    bool complement;
};

bool is_word(py::handle function, const char* word) { return rt::eq(function, py::str(word)); }

// The mode of a ripple comparator, tested in the order "s", "seq", "neq", "g", "geq", "eq".
Mode ripple_mode(py::handle function, const char* refusal) {
    if (is_word(function, "s")) return {Chain::GreaterEq, true};
    if (is_word(function, "seq")) return {Chain::Greater, true};
    if (is_word(function, "neq")) return {Chain::Equal, true};
    if (is_word(function, "g")) return {Chain::Greater, false};
    if (is_word(function, "geq")) return {Chain::GreaterEq, false};
    if (is_word(function, "eq")) return {Chain::Equal, false};
    rt::raise(PyExc_NameError, refusal);
}

// Whether `value` lies at or below the top state of an n-qubit register: 2**n - 1 - value >= 0,
// worked in double precision (exact up to 53 qubits).  NaN counts as out of range.
bool within_register(py::handle value, Py_ssize_t n) {
    py::object top = py::float_(rt::pow(rt::int_(2), rt::int_(n)) - rt::int_(1));
    return rt::ge(top - value, rt::int_(0));
}

// The bits of a non-negative integer, lowest first, at least n of them ("{:b}" padded to n).
std::vector<int> value_bits(py::handle value, Py_ssize_t n) {
    py::object twos = py::str("{:b}").attr("format")(value).attr("rjust")(n, "0");
    const std::string text = twos.cast<std::string>();
    std::vector<int> bits;
    for (auto it = text.rbegin(); it != text.rend(); ++it) bits.push_back(*it == '1' ? 1 : 0);
    return bits;
}

// Target of the chain's bit i: ancilla i below the top bit, the result qubit for the top one
// (bit 0 always lands on ancilla 0).
py::object chain_target(py::handle q_anc_cmp, py::handle q_cmp, Py_ssize_t i, Py_ssize_t n) {
    if (i == 0 || i < n - 1) return rt::item(q_anc_cmp, i);
    return py::reinterpret_borrow<py::object>(q_cmp);
}

// Gate of bit 0 of int_comparator; a null object when the bit needs none.
py::object lowest_bit_gate(const rt::Frame& f, Chain chain, int bit, py::handle q0, py::handle a0) {
    if (bit == 1) {
        if (chain == Chain::Greater) return py::object();  // q_0 > 1 never holds
        return f.g("CNOT")(q0, a0);
    }
    switch (chain) {
        case Chain::Greater:
            return f.g("CNOT")(q0, a0);
        case Chain::GreaterEq:
            return f.g("X")(a0);
        case Chain::Equal:
            return f.g("_zero_control")(q0, f.g("X")(a0));
    }
    return py::object();
}

// Gate of bit i >= 1: the low part compares above the value's when q_i beats v_i, or when the
// bits tie and the part below already does (q_i OR c for v_i = 0, q_i AND c for v_i = 1);
// equality needs q_i = v_i and equality below.  Every one of these is its own inverse.
py::object upper_bit_gate(const rt::Frame& f, Chain chain, int bit, py::handle q, py::handle c,
                          py::handle t) {
    if (bit == 1) return f.g("TOFFOLI")(q, c, t);
    if (chain == Chain::Equal) return f.g("_zero_control")(q, f.g("CNOT")(c, t));
    return f.g("_qor")(q, c, t);
}

py::object int_comparator(rt::Params<"value, q_state, q_anc_cmp, function='geq', reuse=False">& f) {
    py::object value = f.arg("value");
    py::object q_state = rt::wrap_list(f["q_state"]);
    py::object q_anc_cmp = rt::wrap_list(f["q_anc_cmp"]);
    py::object q_cmp = rt::item(q_anc_cmp, -1);
    py::object circuit = f.g("QCircuit")();
    const Mode mode = ripple_mode(f["function"], "method is not recognized");
    if (mode.complement) circuit << f.g("X")(q_cmp);

    // Out of range the answer is the same for every state: set it without a chain.
    if (rt::lt(value, rt::int_(0))) {
        if (mode.chain != Chain::Equal) circuit << f.g("X")(q_cmp);
        return circuit;
    }
    const Py_ssize_t n = rt::len(q_state);
    if (!within_register(value, n)) return circuit;  // every state lies below value

    const std::vector<int> bits = value_bits(value, n);
    auto gate_of_bit = [&](Py_ssize_t i) {
        const int v = bits[static_cast<std::size_t>(i)];
        py::object q = rt::item(q_state, i);
        if (i == 0) return lowest_bit_gate(f, mode.chain, v, q, rt::item(q_anc_cmp, 0));
        py::object c = rt::item(q_anc_cmp, i - 1);
        return upper_bit_gate(f, mode.chain, v, q, c, chain_target(q_anc_cmp, q_cmp, i, n));
    };
    auto append = [&](py::object gate) {
        if (gate) circuit << gate;
    };
    for (Py_ssize_t i = 0; i < n; ++i) append(gate_of_bit(i));
    // Undo the ancillas from the top down; the top bit stays so the result keeps its answer.
    if (rt::truth(f["reuse"]) && n >= 2) {
        for (Py_ssize_t i = n - 2; i >= 1; --i) append(gate_of_bit(i));
        append(gate_of_bit(0));
    }
    return circuit;
}

py::object interpolation_comparator(rt::Params<"value, q_state, q_anc_cmp, function='g', reuse=False">& f) {
    py::object value = f.arg("value");
    py::object q_state = rt::wrap_list(f["q_state"]);
    py::object q_anc_cmp = rt::wrap_list(f["q_anc_cmp"]);
    py::object q_cmp = rt::item(q_anc_cmp, -1);
    py::object circuit = f.g("QCircuit")();
    // "s" is the complement of "g", as in the other ripple comparators.
    if (is_word(f["function"], "s")) {
        circuit << f.g("X")(q_cmp);
    } else if (!is_word(f["function"], "g")) {
        rt::raise(PyExc_NameError, "method is not recognized");
    }
    if (rt::lt(value, rt::int_(0))) throw py::value_error("Negative input");

    // The nearest integer state stands for [value_int - 0.5, value_int + 0.5); value_res is where
    // value falls inside it.  The 1e-10 sends a value on (or just under) a half to the upper one.
    py::object value_int = f.g("int")(f.g("round")(value + py::float_(1e-10)));
    py::object value_res = value - value_int + py::float_(0.5);
    if (rt::lt(value_res, rt::int_(0))) value_res = rt::int_(0);
    py::object angle =
        rt::int_(2) * rt::call({f.g("np").attr("arcsin"), rt::pow(value_res, py::float_(0.5))});

    const Py_ssize_t n = rt::len(q_state);
    if (!within_register(value_int, n)) return circuit;
    const std::vector<int> bits = value_bits(value_int, n);

    // Ancilla 0 carries the lowest bit's verdict "the state is the larger one": 1 where
    // q_0 > v_0, 0 where q_0 < v_0, and 1 with probability 1 - value_res where they tie, so only
    // the state value_int itself (whose upper bits tie too) gets a fractional answer.
    // An empty register has no bit 0 and so no chain at all.
    if (n > 0) {
        py::object q0 = rt::item(q_state, 0);
        py::object a0 = rt::item(q_anc_cmp, 0);
        py::object X = f.g("X"), RY = f.g("RY");
        if (bits[0] == 0) {
            circuit << X(a0);                                    // q_0 = 1 beats v_0 = 0
            circuit << f.g("_zero_control")(q0, RY(a0, angle));  // |1> turns to 1 w.p. 1 - value_res
        } else {
            circuit << f.g("CNOT")(q0, a0);  // q_0 = 0 loses to v_0 = 1
            circuit << RY(a0, angle).attr("control")(q0);
        }
    }
    auto gate_of_bit = [&](Py_ssize_t i) {
        py::object q = rt::item(q_state, i);
        py::object c = rt::item(q_anc_cmp, i - 1);
        py::object t = chain_target(q_anc_cmp, q_cmp, i, n);
        return upper_bit_gate(f, Chain::Greater, bits[static_cast<std::size_t>(i)], q, c, t);
    };
    for (Py_ssize_t i = 1; i < n; ++i) circuit << gate_of_bit(i);
    // Ancilla 0 holds a superposition, so only ancillas 1 .. n-2 are undone.
    if (rt::truth(f["reuse"]))
        for (Py_ssize_t i = n - 2; i >= 1; --i) circuit << gate_of_bit(i);
    return circuit;
}

py::object qubit_comparator(rt::Params<"q_state_1, q_state_2, q_anc_cmp, function='geq'">& f) {
    py::object q_state_1 = rt::wrap_list(f["q_state_1"]);
    py::object q_state_2 = rt::wrap_list(f["q_state_2"]);
    py::object q_anc_cmp = rt::wrap_list(f["q_anc_cmp"]);
    py::object q_cmp = rt::item(q_anc_cmp, -1);
    py::object circuit = f.g("QCircuit")();
    py::handle function = f["function"];
    // "Distribution" kept verbatim: pinned by tests/test_Varnel.py::test_errors.
    const Mode mode = ripple_mode(function, "Distribution is not recognized");
    py::object X = f.g("X"), CNOT = f.g("CNOT"), TOFFOLI = f.g("TOFFOLI");
    py::object qor = f.g("_qor"), zero_control = f.g("_zero_control"), apply_QGate = f.g("apply_QGate");
    if (mode.complement) circuit << X(q_cmp);

    // The shorter register x drives the chain against the longer one y.  With the first register
    // the longer, the chain compares B with A and an X on the result turns that into the
    // relation asked of A and B.
    py::object q_state, q_ctr;
    bool flag = false;  // the chain computes x > y when true, x >= y when false
    const Py_ssize_t n_1 = rt::len(q_state_1);
    if (n_1 > rt::len(q_state_2)) {
        q_state = q_state_1;
        q_ctr = q_state_2;
        if (mode.chain != Chain::Equal) circuit << X(q_cmp);
        flag = is_word(function, "s") || is_word(function, "geq");
    } else {
        q_state = q_state_2;
        q_ctr = q_state_1;
        flag = is_word(function, "g") || is_word(function, "seq");
    }
    const bool equality = mode.chain == Chain::Equal;

    const Py_ssize_t n_state = rt::len(q_ctr);
    for (Py_ssize_t i = 0; i < n_state; ++i) {
        py::object x = rt::item(q_ctr, i), y = rt::item(q_state, i), a = rt::item(q_anc_cmp, i);
        if (i == 0) {
            std::vector<py::object> step;
            if (equality) {
                step.push_back(CNOT(x, a).attr("control")(y));
                step.push_back(zero_control(rt::list_of({x, y}), X(a)));
            } else if (flag) {
                step.push_back(zero_control(y, CNOT(x, a)));
            } else {
                step.push_back(X(a));
                step.push_back(zero_control(x, CNOT(y, a)));
            }
            if (n_state == 1 && rt::len(q_state) > 1) {
                // The only step is also the top one: it counts only while the longer register's
                // upper qubits are all 0, since y then exceeds anything x can hold.
                py::object upper = rt::slice(q_state, 1, {});
                circuit << apply_QGate(upper, X);
                for (const py::object& gate : step) circuit << gate.attr("control")(upper);
                circuit << apply_QGate(upper, X);
            } else {
                for (const py::object& gate : step) circuit << gate;
            }
            continue;
        }
        py::object c = rt::item(q_anc_cmp, i - 1);
        if (i < n_state - 1) {
            // Bits 1, 1 copy the verdict from below; otherwise (y_i = 0) a[i] gets x_i OR c,
            // which is 1 for x_i > y_i and the verdict from below when both are 0.
            circuit << CNOT(c, a).attr("control")(rt::list_of({x, y}));
            if (equality)
                circuit << zero_control(rt::list_of({x, y}), CNOT(c, a));
            else
                circuit << zero_control(y, qor(x, c, a));
            continue;
        }
        // Top step: the middle rule, but only while y's qubits above i are all 0.  The X layer
        // turns "all 0" into "all 1" for the control; y_i alone is restored for the second gate,
        // which acts for y_i = 1.
        py::object top = rt::slice(q_state, i, {});
        circuit << apply_QGate(top, X);
        if (equality)
            circuit << zero_control(x, CNOT(c, a)).attr("control")(top);
        else
            circuit << qor(x, c, a).attr("control")(top);
        circuit << X(y);
        circuit << TOFFOLI(x, c, a).attr("control")(top);
        circuit << X(y);
        circuit << apply_QGate(top, X);
    }
    return circuit;
}

// q_res ^= q1 OR q2: NOT q_res ^ (NOT q1 AND NOT q2) after the inputs are restored.
py::object qor(rt::Params<"qbit1, qbit2, q_res">& f) {
    py::handle qbit1 = f["qbit1"], qbit2 = f["qbit2"], q_res = f["q_res"];
    py::object X = f.g("X"), apply_QGate = f.g("apply_QGate");
    py::object circuit = f.g("QCircuit")();
    circuit << apply_QGate(rt::list_of({qbit1, qbit2, q_res}), X);
    circuit << f.g("TOFFOLI")(qbit1, qbit2, q_res);
    circuit << apply_QGate(rt::list_of({qbit1, qbit2}), X);
    return circuit;
}

// circuit_input, acting only where every qubit of q_ctr is 0.
py::object zero_control(rt::Params<"q_ctr, circuit_input">& f) {
    py::object circuit = f.g("QCircuit")();
    py::object q_ctr = f.arg("q_ctr");
    if (!PyList_Check(q_ctr.ptr())) q_ctr = rt::list_of({q_ctr});
    py::object X = f.g("X"), apply_QGate = f.g("apply_QGate");
    circuit << apply_QGate(q_ctr, X);
    circuit << f["circuit_input"].attr("control")(q_ctr);
    circuit << apply_QGate(q_ctr, X);
    return circuit;
}

// In a register held in the Fourier basis (list position i weighing 2**i), U1 on position i
// with the angle factor * 2**i * weight shifts the value by factor * weight * 2**N / (2 pi);
// with a control qubit the whole layer is controlled on it.
void phase_layer(const rt::Frame& f, py::object& circuit, py::handle qubits, py::handle factor,
                 py::handle weight, py::handle control = py::handle()) {
    py::object U1 = f.g("U1");
    Py_ssize_t i = 0;
    for (py::handle q : qubits) {
        py::object angle = factor * rt::pow(rt::int_(2), rt::int_(i)) * weight;
        py::object gate = U1(q, angle);
        circuit << (control ? gate.attr("control")(control) : gate);
        ++i;
    }
}

py::object qft_comparator(rt::Params<"value, q_state, q_cmp, function='geq'">& f) {
    py::object value = f.arg("value");
    py::object q_state = f.arg("q_state");
    py::handle function = f["function"];
    py::object circuit = f.g("QCircuit")();
    // y <= v is y < v + 1, and y > v is not (y < v + 1).  A new object: a caller's array keeps
    // its value.
    py::object subtrahend = value;
    if (is_word(function, "seq") || is_word(function, "g")) subtrahend = value + rt::int_(1);
    py::object q_cmp = rt::wrap_list(f["q_cmp"]);
    py::object qlist = q_state + q_cmp;
    const Py_ssize_t n_list = rt::len(qlist);
    py::object pi = f.g("np").attr("pi");
    py::object factor_all = pi * rt::pow(rt::int_(2), rt::int_(1 - n_list));
    const Py_ssize_t n = rt::len(q_state);
    py::object factor_remain = pi * rt::pow(rt::int_(2), rt::int_(1 - n));
    py::object X = f.g("X"), QFT = f.g("QFT");

    // The result qubits first take the borrow, y < subtrahend.  Outside the register's range the
    // borrow is the same for every state and is written classically; the subtraction would wrap.
    if (rt::lt(value, rt::int_(0))) {
        // no state lies below value: the borrow stays 0
    } else if (!within_register(value, n)) {
        for (py::handle q : q_cmp) circuit << X(q);
    } else {
        // Subtract over the register extended by the result qubits, whose top bits then hold
        // the borrow; add back on the register alone, which restores it.
        circuit << QFT(qlist);
        phase_layer(f, circuit, qlist, -factor_all, subtrahend);
        circuit << QFT(qlist).attr("dagger")();
        circuit << QFT(q_state);
        phase_layer(f, circuit, q_state, factor_remain, subtrahend);
        circuit << QFT(q_state).attr("dagger")();
    }

    if (is_word(function, "s") || is_word(function, "seq")) return circuit;
    if (is_word(function, "g") || is_word(function, "geq")) {
        for (py::handle q : q_cmp) circuit << X(q);
        return circuit;
    }
    rt::raise(PyExc_NameError, "method is not recognized");
}

py::object qft_qubit_comparator(rt::Params<"q_state_1, q_state_2, q_cmp, function='geq'">& f) {
    py::object q_state_1 = f.arg("q_state_1");
    py::object q_state_2 = f.arg("q_state_2");
    py::handle function = f["function"];
    py::object circuit = f.g("QCircuit")();
    py::object q_cmp = rt::wrap_list(f["q_cmp"]);
    py::object qlist = q_state_2 + q_cmp;
    const Py_ssize_t n_list = rt::len(qlist);
    py::object pi = f.g("np").attr("pi");
    py::object factor_all = pi * rt::pow(rt::int_(2), rt::int_(1 - n_list));
    py::object factor_remain = pi * rt::pow(rt::int_(2), rt::int_(1 - rt::len(q_state_2)));
    q_cmp = rt::item(q_cmp, 0);
    py::object QFT = f.g("QFT");

    // The borrow of B - A is A > B.  "geq" and "s" subtract A + 1 instead, whose borrow is
    // A >= B, so that equal values fall on the right side for them too.
    const bool plus_one = is_word(function, "geq") || is_word(function, "s");
    const Py_ssize_t k = rt::len(q_state_1);
    std::vector<py::object> bit_weights;
    for (Py_ssize_t j = 0; j < k; ++j) bit_weights.push_back(rt::pow(rt::int_(2), rt::int_(j)));

    circuit << QFT(qlist);
    if (plus_one) phase_layer(f, circuit, qlist, -factor_all, rt::int_(1));
    for (Py_ssize_t j = 0; j < k; ++j)
        phase_layer(f, circuit, qlist, -factor_all, bit_weights[static_cast<std::size_t>(j)],
                    rt::item(q_state_1, j));
    circuit << QFT(qlist).attr("dagger")();
    circuit << QFT(q_state_2);
    if (plus_one) phase_layer(f, circuit, q_state_2, factor_remain, rt::int_(1));
    for (Py_ssize_t j = 0; j < k; ++j)
        phase_layer(f, circuit, q_state_2, factor_remain, bit_weights[static_cast<std::size_t>(j)],
                    rt::item(q_state_1, j));
    circuit << QFT(q_state_2).attr("dagger")();

    if (is_word(function, "seq") || is_word(function, "s")) {
        circuit << f.g("X")(q_cmp);
        return circuit;
    }
    if (is_word(function, "g") || is_word(function, "geq")) return circuit;
    rt::raise(PyExc_NameError, "method is not recognized");
}

}  // namespace

TAMARIN_MODULE(Varnel, m,
               "Comparator circuits that flip a result qubit for the basis states of a register that\n"
               "compare as asked: int_comparator (ripple-carry, against an integer),\n"
               "interpolation_comparator (against a real number), qubit_comparator (ripple-carry,\n"
               "register against register), qft_comparator and qft_qubit_comparator (in the Fourier\n"
               "basis, without carry ancillas). Re-exported by tamarin_alg.Varnel.") {
    m.imports(
        "from tamarin3.core import QCircuit, TOFFOLI, CNOT, RY, U1, X\n"
        "import numpy as np\n"
        "from ..plugin import *");
    m.defs({
        {"int_comparator", int_comparator,
         "Ripple-carry comparator of a register with a classical integer, as a new QCircuit.\n\n"
         "value: the integer compared with (a float raises ValueError); values below 0 or above\n"
         "    2**n - 1 are settled without a chain.\n"
         "q_state: the register, a list of n qubit addresses, least significant first\n"
         "    (q_state[i] weighs 2**i); a single address is wrapped.\n"
         "q_anc_cmp: n ancilla qubits, all 0 on entry; the last one is the result qubit.\n"
         "function: 'geq' (>=), 'g' (>), 'seq' (<=), 's' (<), 'eq' (==) or 'neq' (!=); any other\n"
         "    value raises NameError 'method is not recognized'.\n"
         "reuse: when true, the ancillas other than the result return to 0.\n"
         "The result qubit ends in 1 for exactly the basis states whose number stands in that\n"
         "relation to value; q_state is left unchanged. Nothing is run.\n\n"
         "Errors:\n"
         "- value a float within 0 .. 2**n - 1 (2.5): ValueError\n"
         "  \"Unknown format code 'b' for object of type 'float'\" (give an int).\n"
         "- function not one of the six words: NameError \"method is not recognized\".\n"
         "- q_anc_cmp shorter than n - 1 qubits, or empty: IndexError \"list index out of range\"."},
        {"interpolation_comparator", interpolation_comparator,
         "Comparator of a register with a non-negative real number, as a new QCircuit.\n\n"
         "value: a real number >= 0 (a negative one raises ValueError 'Negative input').\n"
         "q_state, q_anc_cmp: as for int_comparator (n state qubits, least significant first;\n"
         "    n ancillas at 0, the last one the result).\n"
         "function: 'g' (state > value) or 's' (state < value); any other word raises NameError.\n"
         "reuse: when true, the ancillas between the first and the result return to 0 (the first\n"
         "    keeps a superposition).\n"
         "The state v nearest to value stands for the interval [v - 0.5, v + 0.5) and reads 1 with\n"
         "the probability of the part of that interval on the asked side of value; every other\n"
         "state gets the plain comparison. Nothing is run.\n\n"
         "Errors:\n"
         "- value negative: ValueError \"Negative input\".\n"
         "- function neither 'g' nor 's': NameError \"method is not recognized\".\n"
         "- value NaN: ValueError \"cannot convert float NaN to integer\"."},
        {"qubit_comparator", qubit_comparator,
         "Ripple-carry comparator of two registers A = q_state_1 and B = q_state_2, as a new\n"
         "QCircuit.\n\n"
         "q_state_1, q_state_2: lists of qubit addresses, least significant first; they may\n"
         "    differ in length (a single address is wrapped).\n"
         "q_anc_cmp: one ancilla per qubit of the shorter register, all 0 on entry; the last one\n"
         "    is the result qubit, which ends in 1 exactly when A stands in the relation function\n"
         "    to B. The other ancillas keep intermediate values (no reverse pass).\n"
         "function: 'geq', 'g', 'seq', 's', 'eq' or 'neq' (as for int_comparator); any other\n"
         "    value raises NameError 'Distribution is not recognized'.\n"
         "Both registers are left unchanged. Nothing is run.\n\n"
         "Errors:\n"
         "- function not one of the six words: NameError \"Distribution is not recognized\".\n"
         "- q_anc_cmp shorter than the shorter register: IndexError \"list index out of range\"."},
        {"_qor", qor, "q_res ^= qbit1 OR qbit2; the inputs are left as they were."},
        {"_zero_control", zero_control, "circuit_input applied only where every qubit of q_ctr is 0."},
        {"qft_comparator", qft_comparator,
         "Fourier-basis comparator of a register with a classical integer, as a new QCircuit:\n"
         "subtraction in the Fourier basis, no carry ancillas.\n\n"
         "value: an integer (a non-integer gives a circuit that does not hold the comparison).\n"
         "q_state: the register, a list of qubit addresses, least significant first (it must be\n"
         "    a list: a single address raises TypeError).\n"
         "q_cmp: the result qubit, or a list of result qubits, all 0 on entry; each ends in 1 for\n"
         "    the states that meet function.\n"
         "function: 'geq', 'g', 'seq' or 's'; any other word ('eq' included) raises NameError\n"
         "    'method is not recognized'.\n"
         "q_state is left unchanged. Nothing is run.\n\n"
         "Errors:\n"
         "- function not 'geq', 'g', 'seq' or 's': NameError \"method is not recognized\".\n"
         "- q_state a single address: TypeError\n"
         "  \"unsupported operand type(s) for +: 'int' and 'list'\"."},
        {"qft_qubit_comparator", qft_qubit_comparator,
         "Fourier-basis comparator of two registers A = q_state_1 and B = q_state_2, as a new\n"
         "QCircuit.\n\n"
         "q_state_1, q_state_2: lists of qubit addresses, least significant first; exact when\n"
         "    q_state_1 is no longer than q_state_2.\n"
         "q_cmp: the result qubit (or a list whose first qubit is the result), 0 on entry; it\n"
         "    ends in 1 when A stands in the relation function to B.\n"
         "function: 'geq', 'g', 'seq' or 's'; any other word raises NameError.\n"
         "Both registers are left unchanged. Nothing is run.\n\n"
         "Errors:\n"
         "- function not 'geq', 'g', 'seq' or 's': NameError \"method is not recognized\".\n"
         "- a register given as a single address: TypeError \"object of type 'int' has no len()\"."},
    });
}
