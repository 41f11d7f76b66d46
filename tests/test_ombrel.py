"""tamarin_alg.QAOA.ombrel: Dicke and linear W state circuits."""
import inspect
import math
from fractions import Fraction
from math import comb

import numpy as np
import pytest
import scipy.special

import tamarin_alg.QAOA as qaoa_pkg
from tamarin3.core import QCircuit, X
from tamarin3.quantum_info import StateVector
from tamarin_alg.QAOA import ombrel
from tamarin_alg.QAOA.ombrel import (
    _cal_left,
    _distribute_weight,
    _generate_ry_angles,
    _grow_wbd_tree,
    _ladder_plus,
    _padded_to_one_hot,
    _rotation_swap,
    _smooth_block,
    _weight_distribution_block,
    linear_w_state,
    prepare_dicke_state,
)
from recording import Reads


# --- helpers ---------------------------------------------------------------------------


def gate_texts(circuit):
    """Each operation as text, e.g. 'RY(3, 0.927295) c[2]' (c[...]: controls added by control())."""
    out = []
    for g in circuit.gates():
        args = [str(q) for q in g.qubits] + [f"{p:.6f}" for p in g.params]
        text = f"{g.name}({', '.join(args)})"
        added = [q for q in g.controls if q not in g.qubits]
        out.append(text + (f" c{added}" if added else ""))
    return out


def run(circuit, n, set_qubits=()):
    """Amplitudes of `circuit` applied to the basis state with `set_qubits` set."""
    prep = QCircuit()
    for q in set_qubits:
        prep << X(q)
    return StateVector(n).evolve(prep << circuit).ndarray()


def basis(n, set_qubits):
    return sum(1 << q for q in set_qubits)


def dicke_vector(n, qubits, k):
    """D(len(qubits), k) on `qubits` of an n-qubit register, every other qubit 0."""
    v = np.zeros(2**n)
    for index in range(2**n):
        on = [q for q in range(n) if index >> q & 1]
        if set(on) <= set(qubits) and len(on) == k:
            v[index] = 1.0
    return v / math.sqrt(comb(len(qubits), k))


def assert_real_state(state, expected):
    assert np.max(np.abs(state.imag)) < 1e-12
    np.testing.assert_allclose(state.real, expected, atol=1e-12)


# --- module -----------------------------------------------------------------------------

FUNCTIONS = [
    ("_control_ry", "(q1, q2, ang, ctrl_q=None, compress=True)"),
    ("_rotation_swap", "(q1, q2, ang, ctrl_q=None, compress=True)"),
    ("_padded_to_one_hot", "(qb, reverse=False)"),
    ("_generate_ry_angles", "(n, m, nl)"),
    ("_distribute_weight", "(qb1, qb2, n, m, k, classic=None, compress=True)"),
    ("_ladder_plus", "(qts, qc)"),
    ("_weight_reduction", "(qb1, qb2, k, classic=None)"),
    ("_weight_distribution_block", "(q_list, n, m, k, classic=None, compress=True)"),
    ("_cal_left", "(n, k)"),
    ("_grow_wbd_tree", "(n, k)"),
    ("_movement_block", "(q_list, compress=True)"),
    ("_smooth_block", "(q_list, compress=True)"),
    ("prepare_dicke_state", "(q_list, k, compress=True)"),
    ("linear_w_state", "(q_list, compress=True)"),
]


def test_module_binds_its_names_in_order():
    names = [k for k in vars(ombrel) if not k.startswith("__")]
    imported = ["ceil", "acos", "comb", "QCircuit", "X", "RY", "CNOT", "SWAP", "TOFFOLI", "BARRIER"]
    assert names == imported + [name for name, _ in FUNCTIONS]
    assert ombrel.ceil is math.ceil and ombrel.acos is math.acos
    assert ombrel.comb is scipy.special.comb
    assert ombrel.QCircuit is QCircuit
    assert qaoa_pkg.prepare_dicke_state is prepare_dicke_state
    assert qaoa_pkg.linear_w_state is linear_w_state


@pytest.mark.parametrize("name, signature", FUNCTIONS)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(ombrel, name))) == signature


# --- target states by simulation ---------------------------------------------------------


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("n", range(1, 11))
def test_prepare_dicke_state_gives_the_dicke_state(n, compress):
    qubits = list(range(n))
    for k in range(n + 1):
        state = run(prepare_dicke_state(qubits, k, compress=compress), n)
        assert_real_state(state, dicke_vector(n, qubits, k))


@pytest.mark.parametrize("compress", [True, False])
def test_dicke_and_w_states_on_a_permuted_part_of_a_register(compress):
    qubits = [5, 2, 7, 0, 3]
    for k in range(len(qubits) + 1):
        state = run(prepare_dicke_state(qubits, k, compress), 8)
        assert_real_state(state, dicke_vector(8, qubits, k))
    assert_real_state(run(linear_w_state(qubits, compress), 8), dicke_vector(8, qubits, 1))


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("n", range(1, 11))
def test_linear_w_state_gives_the_w_state(n, compress):
    qubits = list(range(n))[::-1] if n % 2 else list(range(n))
    assert_real_state(run(linear_w_state(qubits, compress), n), dicke_vector(n, qubits, 1))


@pytest.mark.parametrize("compress, per_step", [(True, {"RY": 1, "CNOT": 1}), (False, {"RY": 2, "CNOT": 3})])
def test_linear_w_state_uses_neighbouring_pairs_only(compress, per_step):
    qubits = [4, 0, 6, 1, 3, 2, 5]
    circuit = linear_w_state(qubits, compress)
    neighbours = [{qubits[i - 1], qubits[i]} for i in range(1, len(qubits))]
    names = [g.name for g in circuit.gates()]
    for g in circuit.gates()[1:]:
        assert any(set(g.qubits) | set(g.controls) <= pair for pair in neighbours)
    assert names.count("X") == 1
    for name, count in per_step.items():
        assert names.count(name) == count * (len(qubits) - 1)


def test_booleans_and_numpy_integers_as_k():
    # a numpy integer k is taken by value: the same circuit as the built-in int
    for k in range(7):
        for kind in (np.int64, np.int32, np.uint8):
            assert gate_texts(prepare_dicke_state(list(range(6)), kind(k))) == gate_texts(
                prepare_dicke_state(list(range(6)), k)
            )
    state = run(prepare_dicke_state(list(range(6)), np.int64(3)), 6)
    assert_real_state(state, dicke_vector(6, list(range(6)), 3))
    for k in (True, False):
        assert_real_state(run(prepare_dicke_state([0, 1, 2, 3], k), 4), dicke_vector(4, [0, 1, 2, 3], int(k)))
    with pytest.raises(TypeError):
        prepare_dicke_state([0, 1, 2], 1.0)


# --- fixed gate sequences -----------------------------------------------------------------

PI_2 = "1.570796"
SEQUENCES = [
    (
        "linear_w_state([0, 1, 2])",
        ["X(0)", "RY(1, 1.910633) c[0]", "CNOT(1, 0)", f"RY(2, {PI_2}) c[1]", "CNOT(2, 1)"],
    ),
    (
        "linear_w_state([0, 1, 2], compress=False)",
        ["X(0)", "RY(1, 0.955317)", "CNOT(0, 1)", "RY(1, -0.955317)", "CNOT(0, 1)", "CNOT(1, 0)",
         "RY(2, 0.785398)", "CNOT(1, 2)", "RY(2, -0.785398)", "CNOT(1, 2)", "CNOT(2, 1)"],
    ),
    ("linear_w_state([3])", ["X(3)"]),
    ("_control_ry(0, 1, 0.8, ctrl_q=2, compress=False)",
     ["RY(1, 0.400000)", "TOFFOLI(0, 2, 1)", "RY(1, -0.400000)", "TOFFOLI(0, 2, 1)"]),
    # address 0 is a real extra control (identity test with None)
    ("_control_ry(3, 1, 0.8, ctrl_q=0)", ["RY(1, 0.800000) c[0, 3]"]),
    # compress is a truth test; an integer angle still halves to a float
    ("_control_ry(1, 2, 1, compress=0)", ["RY(2, 0.500000)", "CNOT(1, 2)", "RY(2, -0.500000)", "CNOT(1, 2)"]),
    ("_rotation_swap(0, 1, 0.6)", ["CNOT(1, 0)", "RY(1, 0.600000) c[0]", "CNOT(1, 0)"]),
    ("_rotation_swap(0, 1, 0.6, ctrl_q=2, compress=False)",
     ["CNOT(1, 0)", "RY(1, 0.300000)", "TOFFOLI(0, 2, 1)", "RY(1, -0.300000)", "TOFFOLI(0, 2, 1)", "CNOT(1, 0)"]),
    ("_padded_to_one_hot([4, 5, 6])", ["CNOT(5, 4)", "CNOT(6, 5)"]),
    ("_padded_to_one_hot([4, 5, 6], reverse=True)", ["CNOT(6, 5)", "CNOT(5, 4)"]),
    ("_padded_to_one_hot([4])", []),
    ("_padded_to_one_hot([])", []),
    ("_ladder_plus([0, 1, 2], 3)", ["SWAP(0, 1) c[3]", "SWAP(1, 2) c[3]"]),
    ("_weight_reduction([0, 1, 2], [3, 4], 3)",
     ["SWAP(1, 2) c[4]", "CNOT(4, 2)", "SWAP(0, 1) c[3]", "SWAP(1, 2) c[3]", "CNOT(3, 2)"]),
    ("_weight_reduction([0, 1, 2], [3, 4], 3, classic=3)", ["CNOT(3, 2)", "CNOT(4, 1)"]),
    ("_weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=2)",
     ["RY(2, 2.300524)", "RY(3, 0.927295) c[2]", "CNOT(2, 1)", "CNOT(3, 0)"]),
    ("_weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=2, compress=False)",
     ["RY(2, 2.300524)", "RY(3, 0.463648)", "CNOT(2, 3)", "RY(3, -0.463648)", "CNOT(2, 3)", "CNOT(2, 1)",
      "CNOT(3, 0)"]),
    ("_weight_distribution_block([0, 1, 2], 3, 2, 2)",
     ["CNOT(1, 0)", "RY(2, 1.910633) c[1]", "RY(2, 1.230959) c[0]", "CNOT(1, 0)", "SWAP(0, 1) c[2]",
      "CNOT(2, 1)"]),
    # a Boolean classic skips the encoding conversions but takes the quantum route inside
    ("_weight_distribution_block([0, 1, 2], 3, 2, 1, classic=True)", ["RY(2, 1.230959) c[0]", "CNOT(2, 0)"]),
    ("_movement_block([0, 1, 2])",
     ["CNOT(1, 0)", "RY(1, 1.910633) c[0]", "CNOT(1, 0)", "CNOT(2, 0)", "RY(2, 1.230959) c[0, 1]", "CNOT(2, 0)"]),
    ("_movement_block([0, 1])", ["CNOT(1, 0)", f"RY(1, {PI_2}) c[0]", "CNOT(1, 0)"]),
    ("_movement_block([5])", []),
    ("_smooth_block([0, 1, 2])",
     ["CNOT(1, 0)", "RY(1, 1.910633) c[0]", "CNOT(1, 0)", "CNOT(2, 0)", "RY(2, 1.230959) c[0, 1]", "CNOT(2, 0)",
      "CNOT(2, 1)", f"RY(2, {PI_2}) c[1]", "CNOT(2, 1)"]),
    ("_smooth_block([7])", []),
    ("prepare_dicke_state([0, 1, 2, 3], 2)",
     ["X(0)", "X(1)", "BARRIER(0, 1, 2, 3)", "RY(2, 2.300524)", "RY(3, 0.927295) c[2]", "CNOT(2, 1)",
      "CNOT(3, 0)", "CNOT(1, 0)", f"RY(1, {PI_2}) c[0]", "CNOT(1, 0)", "CNOT(3, 2)", f"RY(3, {PI_2}) c[2]",
      "CNOT(3, 2)"]),
    ("prepare_dicke_state([0, 1, 2], 3)", ["X(0)", "X(1)", "X(2)"]),
    ("prepare_dicke_state([0, 1, 2], 0)", []),
]


@pytest.mark.parametrize("call, expected", SEQUENCES, ids=[call for call, _ in SEQUENCES])
def test_gate_sequences(call, expected):
    assert gate_texts(eval(call, vars(ombrel))) == expected


@pytest.mark.parametrize("build, n, reads", [
    # X(q[0]); per step _control_ry(q[i-1], q[i], acos(...)) then CNOT(q[i], q[i-1])
    (linear_w_state, 3, [0, 0, 1, "acos", 1, 0, 1, 2, "acos", 2, 1]),
    # _rotation_swap(q[0], q[i], acos(...), ctrl_q=q[i-1]), q[0] read again at every step
    (ombrel._movement_block, 4, [0, 1, "acos", 0, 2, "acos", 1, 0, 3, "acos", 2]),
])
def test_qubits_are_read_left_to_right_and_before_their_angle(monkeypatch, build, n, reads):
    log = []
    monkeypatch.setattr(ombrel, "acos", lambda x: log.append("acos") or math.acos(x))
    build(Reads(range(n), log))
    assert log == reads


def test_weight_above_half_is_built_as_its_complement():
    texts = gate_texts(prepare_dicke_state([0, 1, 2, 3, 4], 4))
    assert texts[:2] == ["X(0)", "BARRIER(0, 1, 2, 3, 4)"]
    assert texts[-5:] == [f"X({q})" for q in range(5)]
    assert texts.count("BARRIER(0, 1, 2, 3, 4)") == 1
    # ceil(5/2) = 3 is built directly
    assert gate_texts(prepare_dicke_state([0, 1, 2, 3, 4], 3))[:4] == ["X(0)", "X(1)", "X(2)", "BARRIER(0, 1, 2, 3, 4)"]


# --- tables ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        ((4, 2, 2), [math.acos(2 * 1 / 6 - 1), math.acos(2 * 4 / 5 - 1)]),
        ((7, 4, 3), [math.acos(2 * 4 / 35 - 1), math.acos(2 * 18 / 31 - 1), math.acos(2 * 12 / 13 - 1)]),
        ((3, 2, 2), [math.acos(-1 / 3)]),
        ((3, 2, 1), [math.acos(1 / 3)]),
        ((5, 3, 0), []),
        ((3, 5, 1), []),
    ],
)
def test_generate_ry_angles(args, expected):
    angles = _generate_ry_angles(*args)
    assert angles == expected and all(type(a) is float for a in angles)


def float_count_angles(n, m, nl):
    """The rotation angles from floating-point binomial counts."""
    ctrl_size = min(nl, n - m)
    ttw = scipy.special.comb(n, nl)
    pw = [scipy.special.comb(m, nl - i) * scipy.special.comb(n - m, i) for i in range(ctrl_size + 1)]
    acc_w = [ttw - sum(pw[:i]) for i in range(ctrl_size)]
    return [math.acos(2 * p / a - 1) for p, a in zip(pw, acc_w)]


def test_angles_equal_the_float_count_angles_where_those_counts_are_exact():
    for n in range(2, 25):
        for m in range((n + 1) // 2, n):
            for nl in range(m + 1):
                assert _generate_ry_angles(n, m, nl) == float_count_angles(n, m, nl), (n, m, nl)


@pytest.mark.parametrize("n, m, nl", [(60, 30, 30), (100, 50, 50), (128, 64, 64), (200, 100, 100), (301, 160, 90)])
def test_angles_of_large_blocks_give_the_hypergeometric_split(n, m, nl):
    # float counts give wrong angles or a math domain error here
    angles = _generate_ry_angles(n, m, nl)
    total = comb(n, nl)
    remaining = 1.0
    for t, angle in enumerate(angles):
        stay = math.cos(angle / 2) ** 2  # probability that the split ends at t
        exact = Fraction(comb(m, nl - t) * comb(n - m, t), total)
        assert remaining * stay == pytest.approx(float(exact), rel=1e-9, abs=1e-15)
        remaining *= 1 - stay
    assert remaining == pytest.approx(float(Fraction(comb(m, nl - len(angles)) * comb(n - m, len(angles)), total)),
                                      rel=1e-6, abs=1e-15)


def test_large_dicke_circuits_build_with_finite_angles():
    circuit = prepare_dicke_state(list(range(130)), 61)
    params = [p for g in circuit.gates() for p in g.params]
    assert params and all(math.isfinite(p) for p in params)


@pytest.mark.parametrize(
    "n, k, expected",
    [(7, 3, 4), (4, 3, 3), (3, 3, 3), (10, 3, 6), (12, 3, 6), (9, 2, 5), (5, 1, 3), (2, 3, None)],
)
def test_cal_left(n, k, expected):
    assert _cal_left(n, k) == expected


@pytest.mark.parametrize(
    "n, k, tree",
    [
        (4, 2, [[[(0, 4), 2]], [[(0, 2), None], [(2, 4), None]]]),
        (7, 3, [[[(0, 7), 4]], [[(0, 4), 3], [(4, 7), None]], [[(0, 3), None], [(3, 4), None]]]),
        (10, 3, [[[(0, 10), 6]], [[(0, 6), 3], [(6, 10), 3]],
                 [[(0, 3), None], [(3, 6), None], [(6, 9), None], [(9, 10), None]]]),
    ],
)
def test_grow_wbd_tree(n, k, tree):
    assert _grow_wbd_tree(n, k) == tree


def test_weight_one_tree_splits_down_to_single_qubits():
    tree = _grow_wbd_tree(5, 1)
    leaves = [span for layer in tree for span, lw in layer if lw is None]
    assert len(tree) == 4 and sorted(leaves) == [(i, i + 1) for i in range(5)]


# --- gadget and block behaviour by simulation ---------------------------------------------


def test_rotation_swap_and_ladder_by_simulation():
    s = run(_rotation_swap(0, 1, math.pi / 2), 2, [0])
    np.testing.assert_allclose(s, np.array([0, 1, 1, 0]) / math.sqrt(2), atol=1e-12)
    # with its extra control clear it does nothing
    s = run(_rotation_swap(0, 1, 1.0, ctrl_q=2, compress=False), 3, [0])
    np.testing.assert_allclose(np.abs(s), np.eye(8)[basis(3, [0])], atol=1e-12)
    for before, after in [([0], [2]), ([0, 1], [0, 2])]:
        s = run(_ladder_plus([0, 1, 2], 3), 4, before + [3])
        np.testing.assert_allclose(s, np.eye(16)[basis(4, after + [3])], atol=1e-12)


@pytest.mark.parametrize("n", [2, 3, 5])
def test_padded_and_one_hot_encodings_convert_both_ways(n):
    qb = list(range(n))
    for w in range(1, n + 1):
        s = run(_padded_to_one_hot(qb), n, qb[:w])
        np.testing.assert_allclose(s, np.eye(2**n)[basis(n, [w - 1])], atol=1e-12)
        s = run(_padded_to_one_hot(qb, reverse=True), n, [w - 1])
        np.testing.assert_allclose(s, np.eye(2**n)[basis(n, qb[:w])], atol=1e-12)


def block_split(n, m, w, start=0):
    """Expected output of a block fed padded weight w: sum over the moved weight t."""
    v = np.zeros(2**n)
    for t in range(min(w, n - m) + 1):
        amp = math.sqrt(comb(m, w - t) * comb(n - m, t) / comb(n, w))
        v[basis(n, list(range(w - t)) + list(range(m, m + t)))] += amp
    return v


@pytest.mark.parametrize("n, m, k", [(3, 2, 2), (5, 3, 2), (6, 3, 3), (7, 4, 3), (8, 4, 2), (7, 5, 4)])
@pytest.mark.parametrize("compress", [True, False])
def test_weight_distribution_block_splits_every_weight(n, m, k, compress):
    qubits = list(range(n))
    for w in range(k + 1):  # the quantum route takes any padded weight up to k
        s = run(_weight_distribution_block(qubits, n, m, k, compress=compress), n, qubits[:w])
        assert_real_state(s, block_split(n, m, w))
    # the classical route, for the known input of weight k
    s = run(_weight_distribution_block(qubits, n, m, k, classic=k, compress=compress), n, qubits[:k])
    assert_real_state(s, block_split(n, m, k))


@pytest.mark.parametrize("n", [2, 3, 4, 5])
def test_smooth_block_turns_padded_weight_into_dicke(n):
    qubits = list(range(n))
    for w in range(n + 1):
        assert_real_state(run(_smooth_block(qubits), n, qubits[:w]), dicke_vector(n, qubits, w))


def test_distribute_weight_routes():
    # a Boolean or numpy integer classic is not a built-in int: quantum route
    quantum = gate_texts(_distribute_weight([0, 1], [2, 3], 4, 2, 2))
    assert gate_texts(_distribute_weight([0, 1], [2, 3], 4, 2, 2, classic=np.int64(2))) == quantum
    assert gate_texts(_distribute_weight([0, 1], [2, 3], 4, 2, 2, classic=True)) == quantum
    assert gate_texts(_distribute_weight([0, 1], [2, 3], 4, 2, 2, classic=2)) == [
        "RY(2, 2.300524)", "RY(3, 0.927295) c[2]"]


# --- errors ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        ("linear_w_state([])", "Apply on at least one qubit."),
        ("prepare_dicke_state([], 0)", "Invalid Dicke state parameter: k > n"),
        ("prepare_dicke_state([], -1)", "Invalid Dicke state parameter: k > n"),
        ("prepare_dicke_state([0, 1], 3)", "Invalid Dicke state parameter: k > n"),
        ("prepare_dicke_state([0, 1], -1)", "Invalid Dicke state parameter: k > n"),
        ("_weight_distribution_block([0, 1, 2, 3, 4], 5, 2, 2)", "Expect the upper regime is bigger."),
        # the regime check comes before the route's own check
        ("_weight_distribution_block([0, 1, 2, 3, 4], 5, 2, 2, classic=9)", "Expect the upper regime is bigger."),
        ("_weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=3)",
         "The given classic assumption should less than k."),
        ("_distribute_weight([0, 1], [2, 3], 4, 2, 2, classic=3)", "The given classic assumption should less than k."),
    ],
)
def test_error_texts(call, message):
    with pytest.raises(ValueError) as info:
        eval(call, vars(ombrel))
    assert str(info.value) == message


def test_unchecked_arguments_fail_in_the_interpreter():
    with pytest.raises(TypeError):
        prepare_dicke_state([0, 1], "1")
    with pytest.raises(IndexError):
        _distribute_weight([0], [2, 3], 4, 2, 2)  # a list shorter than k
    # a classic value equal to k and equal regimes are accepted
    _weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=2)
