"""Comparator circuits: every comparator swept over its mode words, values and the basis states
of small registers by simulation, plus the gate sequences, errors and wrapping rules."""
import numpy as np
import pytest

import tamarin_alg.Varnel as package
import tamarin_alg.Varnel.Varnel as V
from tamarin3.core import CNOT, RY, TOFFOLI, U1, H, QCircuit, X
from tamarin3.quantum_info import StateVector
from tamarin_alg.plugin import QFT, apply_QGate
from tamarin_alg.Varnel.Varnel import (
    _qor,
    _zero_control,
    int_comparator,
    interpolation_comparator,
    qft_comparator,
    qft_qubit_comparator,
    qubit_comparator,
)

RELATIONS = {
    "geq": np.greater_equal,
    "g": np.greater,
    "seq": np.less_equal,
    "s": np.less,
    "eq": np.equal,
    "neq": np.not_equal,
}
ORDER_WORDS = ["geq", "g", "seq", "s"]


# ---------------------------------------------------------------------------------------------
# Simulation helpers
# ---------------------------------------------------------------------------------------------

def outcomes(circuit, inputs, n_used):
    """P[y, x]: probability that qubits 0 .. n_used-1 read x after `circuit`, given that the
    `inputs` (list position j weighing 2**j) started in basis state y and every other qubit in 0.

    All basis states run in one simulation: each input qubit is entangled with a witness qubit
    above n_used, which keeps the branches apart and records the starting value."""
    m = len(inputs)
    prep = QCircuit()
    for j, q in enumerate(inputs):
        prep << H(n_used + j) << CNOT(n_used + j, q)
    prep << circuit
    amplitudes = StateVector(n_used + m).evolve(prep).ndarray()
    return (np.abs(amplitudes) ** 2).reshape(2 ** m, 2 ** n_used) * 2 ** m


def bit(x, q):
    return (x >> q) & 1


def register_value(x, qubits):
    return sum(bit(x, q) << i for i, q in enumerate(qubits))


def assert_comparison(P, inputs, result, expected, zero_qubits=(), context=""):
    """The inputs keep their values, `result` reads 1 with the expected probability for every
    starting state, and the `zero_qubits` end in 0."""
    x = np.arange(P.shape[1])
    y = np.arange(P.shape[0])
    assert np.allclose(P.sum(axis=1), 1.0), context
    moved = register_value(x, inputs)[None, :] != y[:, None]
    assert np.allclose(P[moved], 0.0, atol=1e-9), f"register changed: {context}"
    p_one = P[:, bit(x, result) == 1].sum(axis=1)
    np.testing.assert_allclose(p_one, expected, atol=1e-9, err_msg=context)
    for q in zero_qubits:
        assert np.allclose(P[:, bit(x, q) == 1], 0.0, atol=1e-9), f"qubit {q} not returned to 0: {context}"


class Recorded(list):
    """A qubit list that logs every item read into a shared log."""

    def __init__(self, name, qubits, log):
        super().__init__(qubits)
        self.name, self.log = name, log

    def __getitem__(self, i):
        self.log.append((self.name, i))
        return super().__getitem__(i)


def same_gates(built, *items):
    expected = QCircuit()
    for item in items:
        expected << item
    assert str(built) == str(expected)


# ---------------------------------------------------------------------------------------------
# Module
# ---------------------------------------------------------------------------------------------

def test_module_binds_its_names_in_order():
    names = [k for k in vars(V) if not k.startswith("__")]
    own = ["QCircuit", "TOFFOLI", "CNOT", "RY", "U1", "X", "np"]
    functions = ["int_comparator", "interpolation_comparator", "qubit_comparator", "_qor",
                 "_zero_control", "qft_comparator", "qft_qubit_comparator"]
    assert names[:7] == own and names[-7:] == functions
    assert {"apply_QGate", "QFT"} <= set(names[7:-7])
    assert V.np is np and V.X is X and V.QFT is QFT
    assert sorted(package.__all__) == sorted(f for f in functions if not f.startswith("_"))
    assert all(getattr(package, f) is getattr(V, f) for f in package.__all__)


# ---------------------------------------------------------------------------------------------
# Gadgets
# ---------------------------------------------------------------------------------------------

def test_qor_adds_or_into_the_target_and_keeps_the_inputs():
    P = outcomes(_qor(0, 1, 2), [0, 1, 2], 3)
    y = np.arange(8)
    target = bit(y, 2) ^ (bit(y, 0) | bit(y, 1))
    np.testing.assert_allclose(P, np.eye(8)[(y & 3) | (target << 2)], atol=1e-9)


@pytest.mark.parametrize("q_ctr,controls", [(4, [4]), ([3, 4], [3, 4]), ([4], [4])])
def test_zero_control_acts_only_where_every_control_is_zero(q_ctr, controls):
    P = outcomes(_zero_control(q_ctr, X(5)), controls, 6)
    y = np.arange(2 ** len(controls))
    assert_comparison(P, controls, 5, (y == 0).astype(float))
    same_gates(_zero_control(q_ctr, X(5)), apply_QGate(controls, X), X(5).control(controls),
               apply_QGate(controls, X))


# ---------------------------------------------------------------------------------------------
# int_comparator
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("reuse", [False, True])
@pytest.mark.parametrize("n", [1, 2, 3, 4])
@pytest.mark.parametrize("function", list(RELATIONS))
def test_int_comparator_sweep(function, n, reuse):
    q_state, q_anc = list(range(n)), list(range(n, 2 * n))
    y = np.arange(2 ** n)
    for value in range(-2, 2 ** n + 2):
        circuit = int_comparator(value, q_state, q_anc, function, reuse)
        expected = RELATIONS[function](y, value).astype(float)
        assert_comparison(outcomes(circuit, q_state, 2 * n), q_state, q_anc[-1], expected,
                          q_anc[:-1] if reuse else (), f"{function} {value}")


@pytest.mark.parametrize("function,value,gates", [
    ("g", 2, lambda: [CNOT(0, 2), TOFFOLI(1, 2, 3), CNOT(0, 2)]),  # with reuse
    ("s", 5, lambda: [X(5), CNOT(0, 3), _qor(1, 3, 4), TOFFOLI(2, 4, 5)]),
    ("eq", 1, lambda: [CNOT(0, 2), _zero_control(1, CNOT(2, 3))]),
    ("geq", 0, lambda: [X(2), _qor(1, 2, 3)]),
    ("g", 3, lambda: [TOFFOLI(1, 2, 3)]),
    ("geq", 4, lambda: []),
    ("eq", 9, lambda: []),
    ("neq", 4, lambda: [X(3)]),
    ("seq", 4, lambda: [X(3)]),
    ("g", -1, lambda: [X(3)]),
    ("neq", -1, lambda: [X(3)]),
    ("s", -3, lambda: [X(3), X(3)]),
    ("eq", -1, lambda: []),
])
def test_int_comparator_gates(function, value, gates):
    n = 3 if function == "s" and value == 5 else 2
    q_state, q_anc = list(range(n)), list(range(n, 2 * n))
    reuse = function == "g" and value == 2
    same_gates(int_comparator(value, q_state, q_anc, function=function, reuse=reuse), *gates())


def test_int_comparator_wraps_single_qubits_and_reuse_repeats_only_lower_bits():
    same_gates(int_comparator(0, 7, 8, function="g"), CNOT(7, 8))
    same_gates(int_comparator(0, 7, 8, "g", True), CNOT(7, 8))
    same_gates(int_comparator(1, [0, 1], [2, 3], "geq", reuse=1), CNOT(0, 2), _qor(1, 2, 3), CNOT(0, 2))


def test_int_comparator_reads_the_callers_registers_only():
    q_state, q_anc = [0, 1, 2], [3, 4, 5]
    int_comparator(5, q_state, q_anc, "neq", True)
    assert q_state == [0, 1, 2] and q_anc == [3, 4, 5]


# ---------------------------------------------------------------------------------------------
# interpolation_comparator
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("reuse", [False, True])
@pytest.mark.parametrize("n", [1, 2, 3, 4])
@pytest.mark.parametrize("function", ["s", "g"])
def test_interpolation_comparator_sweep(function, n, reuse):
    q_state, q_anc = list(range(n)), list(range(n, 2 * n))
    top = 2 ** n - 1
    y = np.arange(2 ** n)
    values = [0, 0.3, 0.5, 0.7, 1, 1.5, 2.49999999995, 3.3, top - 0.6, top, top + 0.4, top + 0.5, top + 3.2]
    for value in values:
        circuit = interpolation_comparator(value, q_state, q_anc, function, reuse)
        # Each state stands for the unit interval around it; "s" holds for the part below value.
        below = np.clip(value - y + 0.5, 0.0, 1.0)
        expected = below if function == "s" else 1.0 - below
        assert_comparison(outcomes(circuit, q_state, 2 * n), q_state, q_anc[-1], expected,
                          q_anc[1:-1] if reuse else (), f"{function} {value}")


@pytest.mark.parametrize("value,value_res", [
    (3.3, 0.8), (3.0, 0.5), (3, 0.5), (3.5, 0.0), (2.5, 0.0), (2.49999999995, 0.0), (0.3, 0.8), (7.4, 0.9),
])
def test_interpolation_comparator_fraction_at_the_nearest_state(value, value_res):
    n = 3
    P = outcomes(interpolation_comparator(value, [0, 1, 2], [3, 4, 5], "s"), [0, 1, 2], 6)
    nearest = int(np.floor(value + 0.5 + 1e-10))
    assert P[nearest, bit(np.arange(2 ** (2 * n)), 5) == 1].sum() == pytest.approx(value_res, abs=1e-9)


def test_interpolation_comparator_reads_each_chain_gate_left_to_right():
    # 7.4 on three qubits: v = 1, 1, 1; bits 1 and 2 are TOFFOLI(q_state[i], a[i - 1], target)
    log = []
    interpolation_comparator(7.4, Recorded("q", [0, 1, 2], log), Recorded("a", [3, 4, 5], log), "g")
    assert log == [
        ("a", -1), ("q", 0), ("a", 0), ("q", 1), ("a", 0), ("a", 1), ("q", 2), ("a", 1)]


def test_interpolation_comparator_gates():
    angle = 2 * np.arcsin((3.3 - 3 + 0.5) ** 0.5)
    # value_int 3: bit 0 is 1, bits 1 and 2 go through the chain; reuse repeats bit 1 only.
    same_gates(interpolation_comparator(3.3, [0, 1, 2], [3, 4, 5], "g", True),
               CNOT(0, 3), RY(3, angle).control(0), TOFFOLI(1, 3, 4), _qor(2, 4, 5), TOFFOLI(1, 3, 4))
    same_gates(interpolation_comparator(2.0, [0, 1], [2, 3], "s", True),
               X(3), X(2), _zero_control(0, RY(2, 2 * np.arcsin(0.5 ** 0.5))), TOFFOLI(1, 2, 3))
    # beyond the register: only the mode's own gate
    same_gates(interpolation_comparator(7.5, [0, 1, 2], [3, 4, 5], "s"), X(5))
    same_gates(interpolation_comparator(7.5, [0, 1, 2], [3, 4, 5], "g"))
    # one state qubit: ancilla 0 is the result; 0.5 rounds up to 1
    same_gates(interpolation_comparator(0.5, 0, 1, "g"), CNOT(0, 1), RY(1, 0.0).control(0))
    # an empty register (it holds 0) has no bits to chain: only the mode's own gate
    same_gates(interpolation_comparator(0.3, [], [5], "s", True), X(5))
    same_gates(interpolation_comparator(0.3, [], [5], "g"))


# ---------------------------------------------------------------------------------------------
# qubit_comparator
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("k1,k2", [(1, 1), (1, 2), (2, 1), (2, 2), (1, 3), (3, 1), (2, 3), (3, 2), (3, 3),
                                   (4, 1), (2, 4)])
@pytest.mark.parametrize("function", list(RELATIONS))
def test_qubit_comparator_sweep(function, k1, k2):
    q1 = list(range(k1))
    q2 = list(range(k1, k1 + k2))
    anc = list(range(k1 + k2, k1 + k2 + min(k1, k2)))
    y = np.arange(2 ** (k1 + k2))
    A, B = y % 2 ** k1, y >> k1
    P = outcomes(qubit_comparator(q1, q2, anc, function), q1 + q2, anc[-1] + 1)
    assert_comparison(P, q1 + q2, anc[-1], RELATIONS[function](A, B).astype(float), context=function)


def test_qubit_comparator_gates():
    same_gates(qubit_comparator([0, 1, 2], [3, 4], [5, 6]),
               X(6), _zero_control(0, CNOT(3, 5)), apply_QGate([1, 2], X), _qor(4, 5, 6).control([1, 2]),
               X(1), TOFFOLI(4, 5, 6).control([1, 2]), X(1), apply_QGate([1, 2], X))
    # equal lengths: the first register drives the chain, no role gate
    same_gates(qubit_comparator([0], [1], [2], "geq"), X(2), _zero_control(0, CNOT(1, 2)))
    # first register longer with "s": the mode's X and the roles' X, not merged
    assert [repr(g) for g in qubit_comparator([0, 1, 2], [3, 4], [5, 6], "s").gates()[:3]] == ["X(6)", "X(6)", "X(0)"]
    # one step against a longer register: every gate of the step is controlled on its upper zeros
    same_gates(qubit_comparator([0], [1, 2, 3], [4], "g"),
               apply_QGate([2, 3], X), _zero_control(1, CNOT(0, 4)).control([2, 3]), apply_QGate([2, 3], X))
    # an empty shorter register leaves only the mode and role gates
    same_gates(qubit_comparator([0, 1], [], [2], "s"), X(2), X(2))


def test_qubit_comparator_wraps_single_qubits():
    same_gates(qubit_comparator(0, 1, 2, "g"), _zero_control(1, CNOT(0, 2)))
    P = outcomes(qubit_comparator(0, 1, 2, "g"), [0, 1], 3)
    assert_comparison(P, [0, 1], 2, [0, 1, 0, 0])


# ---------------------------------------------------------------------------------------------
# Fourier-basis comparators
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n_cmp", [1, 2])
@pytest.mark.parametrize("n", [1, 2, 3, 4])
@pytest.mark.parametrize("function", ORDER_WORDS)
def test_qft_comparator_sweep(function, n, n_cmp):
    q_state, q_cmp = list(range(n)), list(range(n, n + n_cmp))
    y = np.arange(2 ** n)
    for value in range(-2, 2 ** n + 2):
        circuit = qft_comparator(value, q_state, q_cmp if n_cmp > 1 else q_cmp[0], function)
        P = outcomes(circuit, q_state, n + n_cmp)
        expected = RELATIONS[function](y, value).astype(float)
        for q in q_cmp:
            assert_comparison(P, q_state, q, expected, context=f"{function} {value}")


@pytest.mark.parametrize("value,function,gates", [
    (-1, "geq", lambda: [X(2)]),
    (-1, "s", lambda: []),
    (4, "seq", lambda: [X(2)]),
    (4, "g", lambda: [X(2), X(2)]),
    (5, "geq", lambda: [X(2), X(2)]),
    (9, "s", lambda: [X(2)]),
])
def test_qft_comparator_settles_out_of_range_values_with_x_gates(value, function, gates):
    same_gates(qft_comparator(value, [0, 1], 2, function), *gates())


def test_qft_comparator_gates():
    same_gates(qft_comparator(1, [0, 1], [2]),
               QFT([0, 1, 2]), U1(0, -np.pi / 4), U1(1, -np.pi / 2), U1(2, -np.pi), QFT([0, 1, 2]).dagger(),
               QFT([0, 1]), U1(0, np.pi / 2), U1(1, np.pi), QFT([0, 1]).dagger(), X(2))


def test_qft_comparator_leaves_a_callers_array_unchanged():
    value = np.array(2)
    circuit = qft_comparator(value, [0, 1], [2], "g")
    assert value == 2
    assert_comparison(outcomes(circuit, [0, 1], 3), [0, 1], 2, [0, 0, 0, 1])


@pytest.mark.parametrize("n_cmp", [1, 2])
@pytest.mark.parametrize("k,n", [(1, 1), (1, 2), (2, 2), (1, 3), (2, 3), (3, 3)])
@pytest.mark.parametrize("function", ORDER_WORDS)
def test_qft_qubit_comparator_sweep(function, k, n, n_cmp):
    q1 = list(range(k))
    q2 = list(range(k, k + n))
    q_cmp = list(range(k + n, k + n + n_cmp))
    y = np.arange(2 ** (k + n))
    A, B = y % 2 ** k, y >> k
    circuit = qft_qubit_comparator(q1, q2, q_cmp if n_cmp > 1 else q_cmp[0], function)
    P = outcomes(circuit, q1 + q2, k + n + n_cmp)
    assert_comparison(P, q1 + q2, q_cmp[0], RELATIONS[function](A, B).astype(float), context=function)
    if n_cmp > 1:  # the further result qubit keeps the raw borrow
        borrow = A >= B if function in ("geq", "s") else A > B
        assert_comparison(P, q1 + q2, q_cmp[1], borrow.astype(float), context=function)


def test_qft_qubit_comparator_gates():
    same_gates(qft_qubit_comparator([0], [1], [2], function="g"),
               QFT([1, 2]), U1(1, -np.pi / 2).control(0), U1(2, -np.pi).control(0), QFT([1, 2]).dagger(),
               QFT([1]), U1(1, np.pi).control(0), QFT([1]).dagger())
    # "geq" and "s" subtract one more, without a control, and add it back
    same_gates(qft_qubit_comparator([0], [1], 2, "s"),
               QFT([1, 2]), U1(1, -np.pi / 2), U1(2, -np.pi), U1(1, -np.pi / 2).control(0),
               U1(2, -np.pi).control(0), QFT([1, 2]).dagger(),
               QFT([1]), U1(1, np.pi), U1(1, np.pi).control(0), QFT([1]).dagger(), X(2))


# ---------------------------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("call,error,message", [
    (lambda: int_comparator(1, [0, 1], [2, 3], "GEQ"), NameError, "method is not recognized"),
    (lambda: int_comparator(-1, [0, 1], [2, 3], "ge"), NameError, "method is not recognized"),
    (lambda: int_comparator(1, [0, 1], [2, 3], None), NameError, "method is not recognized"),
    (lambda: interpolation_comparator(1.2, [0, 1], [2, 3], "geq"), NameError, "method is not recognized"),
    (lambda: interpolation_comparator(-0.2, [0, 1], [2, 3], "eq"), NameError, "method is not recognized"),
    (lambda: interpolation_comparator(-0.2, [0, 1], [2, 3], "s"), ValueError, "Negative input"),
    (lambda: qubit_comparator([0], [1], [2], "GEQ"), NameError, "Distribution is not recognized"),
    (lambda: qft_comparator(1, [0, 1], [2], "eq"), NameError, "method is not recognized"),
    (lambda: qft_comparator(9, [0, 1], [2], "neq"), NameError, "method is not recognized"),
    (lambda: qft_qubit_comparator([0], [1], [2], "eq"), NameError, "method is not recognized"),
    (lambda: int_comparator(1.5, [0, 1], [2, 3]), ValueError, "format code 'b'"),
    (lambda: int_comparator(1, [0, 1], []), IndexError, None),
    (lambda: qubit_comparator([0], [1], []), IndexError, None),
    (lambda: qft_comparator(1, 0, [1]), TypeError, None),
    (lambda: qft_qubit_comparator([0], [1], []), IndexError, None),
    (lambda: int_comparator(1, [0]), TypeError,
     r"int_comparator\(\) takes at least 3 positional arguments \(2 given\)"),
    (lambda: _qor(0, 1), TypeError, r"_qor\(\) takes exactly 3 positional arguments \(2 given\)"),
    (lambda: qubit_comparator([0], [1], [2], reuse=True), TypeError,
     "qubit_comparator\\(\\) got an unexpected keyword argument 'reuse'"),
    (lambda: qft_comparator(1, [0], [1], "g", "x"), TypeError,
     r"qft_comparator\(\) takes at most 4 positional arguments \(5 given\)"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()
