"""Building circuits and programs: appending, control, dagger, text forms and bad input."""
import math

import numpy as np
import pytest

from tamarin3.core import (BARRIER, CNOT, CR, CZ, H, RX, RY, RZ, SWAP, TOFFOLI, U1, U3, X, Y, Z,
                           CPUQVM, Encode, QCircuit, QGate, QProg, draw_qprog, measure)
from tamarin3.quantum_info import StateVector


def state(circuit, n):
    return StateVector(n).evolve(circuit).ndarray()


def random_circuit(n, depth, seed):
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for _ in range(depth):
        q = [int(x) for x in rng.permutation(n)[:3]]
        t = float(rng.uniform(-3, 3))
        c << [H(q[0]), RX(q[1], t), RY(q[0], -t), RZ(q[2], t), U3(q[1], t, 2 * t, -t), CNOT(q[0], q[1]),
              CZ(q[1], q[2]), CR(q[2], q[0], t), SWAP(q[0], q[2]), TOFFOLI(q[0], q[1], q[2]),
              Y(q[2]).control(q[0]), U1(q[0], t).control([q[1], q[2]])][int(rng.integers(12))]
    return c


def test_append_is_in_place_returns_self_and_chains_left_to_right():
    c = QCircuit()
    assert (c << X(0)) is c
    c << H(0) << Z(0)  # X, then H, then Z: |0> -> |1> -> |-> -> |+>
    np.testing.assert_allclose(state(c, 1), [1 / math.sqrt(2), 1 / math.sqrt(2)], atol=1e-12)
    p = QProg(1)
    assert (p << c << measure(0, 0)) is p


def test_append_takes_a_snapshot_and_one_circuit_may_be_appended_many_times():
    inner = QCircuit() << X(0)
    outer = QCircuit()
    outer << inner << inner << inner
    inner << X(1)  # later changes do not show in outer
    np.testing.assert_allclose(state(outer, 2), [0, 1, 0, 0], atol=1e-12)
    outer << outer  # self-append doubles it
    assert outer.size() == 6


def test_dagger_times_circuit_is_identity_and_leaves_the_original():
    c = random_circuit(4, 40, 1)
    e = Encode()
    v = np.arange(1, 9) * np.exp(1j * np.arange(8))
    e.amplitude_encode([3, 1, 0], v / np.linalg.norm(v))
    c << e.get_circuit()
    before = str(c)
    roundtrip = QCircuit() << H(0) << H(1) << H(2) << H(3) << c << c.dagger()
    np.testing.assert_allclose(state(roundtrip, 4), np.full(16, 0.25), atol=1e-12)
    assert str(c) == before


@pytest.mark.parametrize("controls", [
    [0, 1], (1, 0), range(2), np.array([0, 1]), list(range(5))[0:2], [0, 1, 1, 0],
])
def test_control_accepts_any_sequence_and_merges_duplicates(controls):
    c = (QCircuit() << X(2)).control(controls)
    for x in range(4):
        prep = QCircuit() << [X(q) for q in range(2) if x >> q & 1]
        expected = np.zeros(8)
        expected[x | (4 if x == 3 else 0)] = 1
        np.testing.assert_allclose(state(prep << c, 3), expected, atol=1e-12)


def test_empty_control_list_gives_the_plain_operation():
    for op in (X(0), QCircuit() << X(0)):
        np.testing.assert_allclose(state(op.control([]), 1), [0, 1], atol=1e-12)


def test_controls_of_nested_circuits_accumulate():
    inner = QCircuit() << X(2).control([1])
    outer = (QCircuit() << inner).control([0])
    for x in range(4):
        prep = QCircuit() << [X(q) for q in range(2) if x >> q & 1]
        fired = x == 3
        assert abs(state(prep << outer, 3)[x | (4 if fired else 0)]) == pytest.approx(1)


def test_control_and_dagger_return_new_objects():
    g = RX(0, 0.5)
    c = QCircuit() << g
    assert isinstance(g.control(1), QGate) and g.control(1) is not g
    assert str(g) == "RX(0, 0.5)" and str(c) == "RX(0, 0.5)"
    assert c.dagger() is not c and c.control([1]) is not c
    assert str(c) == "RX(0, 0.5)"


@pytest.mark.parametrize("make", [
    lambda: X(0).control(0),
    lambda: CNOT(0, 1).control([2, 1]),
    lambda: SWAP(0, 1).control(1),
    lambda: (QCircuit() << H(0) << X(1)).control([1]),
])
def test_control_equal_to_a_target_is_refused(make):
    with pytest.raises(ValueError):
        make()


def test_control_equal_to_an_existing_control_is_harmless():
    g = CNOT(0, 1).control(0)
    np.testing.assert_allclose(state(QCircuit() << X(0) << g, 2), [0, 0, 0, 1], atol=1e-12)


@pytest.mark.parametrize("call,error", [
    (lambda: H(None), TypeError),
    (lambda: H(1.0), TypeError),
    (lambda: H(True), TypeError),
    (lambda: H("0"), TypeError),
    (lambda: H(-1), ValueError),
    (lambda: CNOT(1, 1), ValueError),
    (lambda: TOFFOLI(0, 0, 1), ValueError),
    (lambda: SWAP(2, 2), ValueError),
    (lambda: RX(0, "a"), TypeError),
    (lambda: RX(0, None), TypeError),
    (lambda: RX(0, 1j), TypeError),
    (lambda: measure([0, 1], [0]), ValueError),
    (lambda: measure(None, 0), TypeError),
    (lambda: X(0).control("01"), TypeError),
    (lambda: X(0).control([0.5]), TypeError),
    (lambda: QCircuit() << measure(0, 0), TypeError),
    (lambda: QCircuit() << (QProg() << measure(0, 0)), TypeError),
    (lambda: QCircuit() << 3, TypeError),
    (lambda: QProg() << "H(0)", TypeError),
    (lambda: QProg(-1), ValueError),
    (lambda: QProg(2.0), TypeError),
    (lambda: QProg(10 ** 9), ValueError),
])
def test_bad_input_raises_a_clear_exception(call, error):
    with pytest.raises(error):
        call()


def test_numpy_integers_are_qubits_and_numpy_floats_are_angles():
    c = QCircuit() << RY(np.int64(1), np.float64(math.pi)) << CNOT(np.int32(1), np.uint8(0))
    np.testing.assert_allclose(np.abs(state(c, 2)), [0, 0, 0, 1], atol=1e-12)


@pytest.mark.parametrize("n", [0, 1, 5])
def test_qprog_qubits_and_cbits_are_plain_int_lists(n):
    p = QProg(n)
    for lst in (p.qubits(), p.cbits()):
        assert type(lst) is list and lst == list(range(n))
        assert all(type(q) is int for q in lst)
    assert QProg().qubits() == []


def test_qprog_accepts_programs_circuits_gates_and_measurements():
    sub = QProg() << X(1)
    p = QProg()
    p << sub << (QCircuit() << CNOT(1, 0)) << measure([0, 1], [0, 1]) << QProg(3)
    assert p.num_qubits() == 3 and p.qubits() == []
    vm = CPUQVM()
    vm.run(p, 5)
    assert vm.result().get_counts() == {"11": 5}
    assert len(vm.result().get_prob_dict()) == 1 and vm.result().num_qubits == 3


def test_barrier_has_no_effect_and_accepts_a_list_or_a_qubit():
    c = QCircuit() << H(0) << BARRIER([0, 1]) << BARRIER(1) << CNOT(0, 1) << BARRIER([])
    c2 = c.control([2]).dagger()
    assert isinstance(c2, QCircuit)
    np.testing.assert_allclose(state(c, 2), [2 ** -0.5, 0, 0, 2 ** -0.5], atol=1e-12)
    assert c.size() == 2 and c.depth() == 2


def test_size_and_depth():
    c = QCircuit() << H(0) << H(1) << H(2) << CNOT(0, 1) << X(2) << TOFFOLI(0, 1, 2)
    assert c.size() == 6 and c.depth() == 3


def test_text_forms_are_readable_and_drawing_prints_nothing(capsys):
    p = QProg(3)
    p << H(0) << RX(1, 2 * math.pi).control([0]) << CR(0, 2, 0.5).dagger() << measure([0, 2], [0, 2])
    text = str(p)
    lines = text.splitlines()
    assert "H(0)" in lines[1] and "RX(1, 6.283185307179586).control([0])" in lines[2]
    assert "CR(0, 2, 0.5).dagger()" in lines[3] and "MEASURE(0 -> c0)" in lines[4]
    drawing = draw_qprog(p)
    assert isinstance(drawing, str) and drawing.count("\n") >= 3 and "q_2" in drawing
    assert draw_qprog(QCircuit() << H(0)).strip()
    assert capsys.readouterr().out == ""
    assert "CNOT(0, 1)" in repr(QCircuit() << CNOT(0, 1))


# One row per qubit (declared ones too), each gate in the earliest column free on every row it
# spans; controls "*", links "|", swaps "x", barriers "||", measurements "M->c".
DRAWING = """\
q_0: --H------*----------*------------------||---------------------Z--M->c0--
              |          |                                         |
q_1: -----RX(3.142)------|-------x----------||----------ENC^-1[0]--|---------
                         |       |                          |      |
q_2: ----------------CR(0.5)^-1--|--U3(0.1,0.2,0.3333)--ENC^-1[1]--|---------
                                 |                                 |
q_3: ----------------------------x---------------------------------*---------

q_4: ------------------------------------------------------------------------
"""


def every_kind_of_cell():
    e = Encode()
    e.amplitude_encode([1, 2], [0.5, 0.5, 0.5, 0.5])
    prog = QProg(5)
    prog << H(0) << RX(1, math.pi).control([0]) << CR(0, 2, 0.5).dagger() << SWAP(1, 3) << BARRIER([0, 1])
    return prog << U3(2, 0.1, 0.2, 1 / 3) << e.get_circuit().dagger() << CZ(3, 0) << measure(0, 0)


@pytest.mark.parametrize("build, drawing", [
    (every_kind_of_cell, DRAWING),
    (QProg, "(empty)\n"),
    (lambda: QCircuit() << TOFFOLI(2, 0, 1), "q_0: --*--\n       |\nq_1: --X--\n       |\nq_2: --*--\n"),
])
def test_drawing_text(build, drawing):
    prog = build()
    assert draw_qprog(prog) == drawing
