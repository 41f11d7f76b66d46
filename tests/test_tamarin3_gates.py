"""Gate matrices, controls, inverses and amplitude encoding, checked against numpy."""
import cmath
import math

import numpy as np
import pytest

from tamarin3.core import (CNOT, CR, CZ, H, I, RX, RY, RZ, S, SWAP, T, TOFFOLI, U1, U2, U3, X, Y, Z,
                           CPUQVM, Encode, QCircuit, QProg)
from tamarin3.quantum_info import StateVector
from simulation import unitary


# ---- numpy reference ------------------------------------------------------------------------

def embed(n, u, qubits, controls=()):
    """2^n matrix of `u` (index order over `qubits`, position i weighs 2^i) acting when every
    control is 1."""
    dim = 1 << n
    k = len(qubits)
    m = np.zeros((dim, dim), complex)
    qmask = sum(1 << q for q in qubits)
    for x in range(dim):
        if not all(x >> c & 1 for c in controls):
            m[x, x] = 1
            continue
        j = sum(((x >> q) & 1) << i for i, q in enumerate(qubits))
        base = x & ~qmask
        for jj in range(1 << k):
            y = base | sum(((jj >> i) & 1) << q for i, q in enumerate(qubits))
            m[y, x] += u[jj, j]
    return m


def rx(t):
    return np.array([[math.cos(t / 2), -1j * math.sin(t / 2)], [-1j * math.sin(t / 2), math.cos(t / 2)]])


def ry(t):
    return np.array([[math.cos(t / 2), -math.sin(t / 2)], [math.sin(t / 2), math.cos(t / 2)]])


def rz(t):
    return np.diag([cmath.exp(-0.5j * t), cmath.exp(0.5j * t)])


def u3(t, p, l):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return np.array([[c, -cmath.exp(1j * l) * s], [cmath.exp(1j * p) * s, cmath.exp(1j * (p + l)) * c]])


A, B, C = 0.7, -1.3, 2.9
ONE_QUBIT = [
    (lambda q: I(q), np.eye(2)),
    (lambda q: H(q), np.array([[1, 1], [1, -1]]) / math.sqrt(2)),
    (lambda q: X(q), np.array([[0, 1], [1, 0]])),
    (lambda q: Y(q), np.array([[0, -1j], [1j, 0]])),
    (lambda q: Z(q), np.diag([1, -1])),
    (lambda q: S(q), np.diag([1, 1j])),
    (lambda q: T(q), np.diag([1, cmath.exp(0.25j * math.pi)])),
    (lambda q: RX(q, A), rx(A)),
    (lambda q: RY(q, A), ry(A)),
    (lambda q: RZ(q, A), rz(A)),
    (lambda q: U1(q, B), np.diag([1, cmath.exp(1j * B)])),
    (lambda q: U2(q, A, B), u3(math.pi / 2, A, B)),
    (lambda q: U3(q, A, B, C), u3(A, B, C)),
]
ONE_QUBIT_IDS = ["I", "H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "U1", "U2", "U3"]


@pytest.mark.parametrize("make,u", ONE_QUBIT, ids=ONE_QUBIT_IDS)
def test_single_qubit_gates_plain_controlled_and_inverted(make, u):
    n = 3
    np.testing.assert_allclose(unitary(make(1), n), embed(n, u, [1]), atol=1e-12)
    np.testing.assert_allclose(unitary(make(1).dagger(), n), embed(n, u.conj().T, [1]), atol=1e-12)
    np.testing.assert_allclose(unitary(make(1).control([2, 0]), n), embed(n, u, [1], [0, 2]), atol=1e-12)
    np.testing.assert_allclose(unitary(make(0).control(2).dagger(), n), embed(n, u.conj().T, [0], [2]),
                               atol=1e-12)


CX = np.array([[1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0], [0, 1, 0, 0]])  # control = list position 0
SW = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]])


@pytest.mark.parametrize("gate,u,qubits,controls", [
    (CNOT(0, 2), np.array([[0, 1], [1, 0]]), [2], [0]),
    (CNOT(2, 0), CX, [2, 0], []),
    (CZ(1, 2), np.diag([1, 1, 1, -1]), [1, 2], []),
    (CR(2, 0, A), np.diag([1, 1, 1, cmath.exp(1j * A)]), [2, 0], []),
    (CR(2, 0, A).dagger(), np.diag([1, 1, 1, cmath.exp(-1j * A)]), [2, 0], []),
    (SWAP(0, 2), SW, [0, 2], []),
    (SWAP(2, 1).control(0), SW, [1, 2], [0]),
    (TOFFOLI(2, 0, 1), np.array([[0, 1], [1, 0]]), [1], [0, 2]),
    (TOFFOLI(0, 1, 2).control(3), np.array([[0, 1], [1, 0]]), [2], [0, 1, 3]),
], ids=["CNOT", "CNOT-reversed", "CZ", "CR", "CR-dagger", "SWAP", "SWAP-controlled", "TOFFOLI",
        "TOFFOLI-controlled"])
def test_multi_qubit_gates(gate, u, qubits, controls):
    n = 4
    np.testing.assert_allclose(unitary(gate, n), embed(n, u, qubits, controls), atol=1e-12)


def test_rx_two_pi_is_minus_identity_and_matters_once_controlled():
    np.testing.assert_allclose(unitary(RX(0, 2 * math.pi), 1), -np.eye(2), atol=1e-12)
    prog = QProg(2)
    prog << H(0) << RX(1, 2 * math.pi).control([0]) << H(0)
    vm = CPUQVM()
    vm.run(prog, 1)
    probs = vm.result().get_prob_dict([0, 1])
    assert probs["01"] == pytest.approx(1.0)


@pytest.mark.parametrize("theta", [0.0, 0.4, math.pi / 3, math.pi, 5.0])
def test_ry_and_u3_rotate_zero_as_documented(theta):
    np.testing.assert_allclose(StateVector(1).evolve(RY(0, theta)).ndarray(),
                               [math.cos(theta / 2), math.sin(theta / 2)], atol=1e-12)
    np.testing.assert_allclose(StateVector(1).evolve(U3(0, theta, 0.3, 1.1)).ndarray(),
                               [math.cos(theta / 2), cmath.exp(0.3j) * math.sin(theta / 2)], atol=1e-12)


def test_u2_zero_pi_is_hadamard_up_to_phase():
    u = unitary(U2(0, 0, math.pi), 1)
    h = np.array([[1, 1], [1, -1]]) / math.sqrt(2)
    phase = u[0, 0] / h[0, 0]
    assert abs(phase) == pytest.approx(1)
    np.testing.assert_allclose(u, phase * h, atol=1e-12)


def qft_matrix(n):
    dim = 1 << n
    return np.array([[cmath.exp(2j * math.pi * y * k / dim) for y in range(dim)] for k in range(dim)]) / math.sqrt(dim)


def qft(qubits):
    c = QCircuit()
    n = len(qubits)
    for i in range(n - 1, -1, -1):
        c << H(qubits[i])
        for j in range(i - 1, -1, -1):
            c << CR(qubits[j], qubits[i], math.pi / (1 << (i - j)))
    for i in range(n // 2):
        c << SWAP(qubits[i], qubits[n - 1 - i])
    return c


@pytest.mark.parametrize("n", [1, 2, 4])
def test_qft_phase_circuit_and_its_inverse(n):
    np.testing.assert_allclose(unitary(qft(list(range(n))), n), qft_matrix(n), atol=1e-12)
    np.testing.assert_allclose(unitary(qft(list(range(n))).dagger(), n), qft_matrix(n).conj().T, atol=1e-12)


def test_controlled_phase_estimation_block_against_numpy():
    # U1 phases controlled by pairs of qubits, as a quadratic-form value circuit builds them.
    c = QCircuit()
    c << H(2) << H(3)
    c << U1(2, 0.3).control(0) << U1(3, 0.6).control([0, 1]) << U1(3, -1.1).control(1)
    hadamard = np.array([[1, 1], [1, -1]]) / math.sqrt(2)
    ref = embed(4, np.diag([1, cmath.exp(-1.1j)]), [3], [1]) @ embed(4, np.diag([1, cmath.exp(0.6j)]), [3], [0, 1]) \
        @ embed(4, np.diag([1, cmath.exp(0.3j)]), [2], [0]) @ embed(4, hadamard, [3]) @ embed(4, hadamard, [2])
    np.testing.assert_allclose(unitary(c, 4), ref, atol=1e-12)


# ---- amplitude encoding -----------------------------------------------------------------------

def reorder(vec, qubits, n, others=0):
    """Amplitudes over n qubits of `vec` (index order over `qubits`), the other qubits holding
    the bits of `others`."""
    out = np.zeros(1 << n, complex)
    for j, a in enumerate(vec):
        out[others | sum(((j >> i) & 1) << q for i, q in enumerate(qubits))] = a
    return out


@pytest.mark.parametrize("qubits,kind", [
    ([0], "real"), ([1, 0], "complex"), ([2, 0, 3], "complex"), ([0, 1, 2, 3], "real"),
    ([3, 1], "basis0"), ([1, 2], "basis3"), ([], "real"),
])
def test_amplitude_encode_prepares_the_vector_exactly(qubits, kind):
    rng = np.random.default_rng(len(qubits) + 7)
    dim = 1 << len(qubits)
    if kind == "real":
        v = rng.normal(size=dim)
    elif kind == "complex":
        v = rng.normal(size=dim) + 1j * rng.normal(size=dim)
    else:
        v = np.zeros(dim, complex)
        v[int(kind[-1])] = 1j if kind == "basis3" else -1
    v = v / np.linalg.norm(v)
    e = Encode()
    e.amplitude_encode(qubits, v)
    n = 4
    circ = e.get_circuit()
    np.testing.assert_allclose(StateVector(n).evolve(circ).ndarray(), reorder(v, qubits, n), atol=1e-12)
    u = unitary(circ, n)
    np.testing.assert_allclose(u.conj().T @ u, np.eye(1 << n), atol=1e-12)
    np.testing.assert_allclose(unitary(circ.dagger(), n), u.conj().T, atol=1e-12)


def test_controlled_encoding_acts_only_when_control_is_one():
    v = np.array([0.6, 0.0, 0.0, 0.8j])
    e = Encode()
    e.amplitude_encode([1, 2], v)
    c = e.get_circuit().control([0])
    np.testing.assert_allclose(StateVector(3).evolve(c).ndarray(), np.eye(8)[0], atol=1e-12)
    full = StateVector(3).evolve(QCircuit() << X(0) << c).ndarray()
    np.testing.assert_allclose(full, reorder(v, [1, 2], 3, others=1), atol=1e-12)
    u = unitary(c, 3)
    np.testing.assert_allclose(u.conj().T @ u, np.eye(8), atol=1e-12)


@pytest.mark.parametrize("qubits,vector,error", [
    ([0, 1], [1, 0, 0], ValueError),
    ([0], [0, 0], ValueError),
    ([0], [1.5, 0], ValueError),
    ([0, 0], [1, 0, 0, 0], ValueError),
    ([0], ["a", "b"], (TypeError, ValueError)),
    ([0], [[1, 0]], ValueError),
    ([0], [math.nan, 1], ValueError),
    ([0], [math.inf, 0], ValueError),
])
def test_amplitude_encode_refuses_bad_vectors(qubits, vector, error):
    with pytest.raises(error):
        Encode().amplitude_encode(qubits, vector)


@pytest.mark.parametrize("vector,reason", [
    ([1e200, 0], r"unit norm \(its norm is 1e\+200\)"),
    ([1e-200, 1e-200j], r"unit norm \(its norm is 1.414.*e-200\)"),
    ([3, 4], r"unit norm \(its norm is 5\.0\)"),
    ([0, 0], "is zero"),
    ([math.nan, 0], "nan or inf"),
])
def test_amplitude_encode_says_why_a_vector_is_refused(vector, reason):
    with pytest.raises(ValueError, match=reason):
        Encode().amplitude_encode([0], vector)


ANGLED = {
    "RX": lambda a: RX(0, a), "RY": lambda a: RY(0, a), "RZ": lambda a: RZ(0, a), "U1": lambda a: U1(0, a),
    "CR": lambda a: CR(0, 1, a), "U2 phi": lambda a: U2(0, a, 0), "U2 lam": lambda a: U2(0, 0, a),
    "U3 theta": lambda a: U3(0, a, 0, 0), "U3 phi": lambda a: U3(0, 0, a, 0), "U3 lam": lambda a: U3(0, 0, 0, a),
}


@pytest.mark.parametrize("angle", [math.nan, math.inf, -math.inf, np.float64("nan")])
@pytest.mark.parametrize("make", ANGLED.values(), ids=ANGLED.keys())
def test_non_finite_angles_are_refused(make, angle):
    with pytest.raises(ValueError, match="finite"):
        make(angle)


@pytest.mark.parametrize("make", [lambda: U2(0, 1e308, 1e308), lambda: U3(0, 0.5, -1e308, -1e308)])
def test_angles_whose_sum_overflows_are_refused(make):
    with pytest.raises(ValueError):
        make()


@pytest.mark.parametrize("phi,lam", [(1e10, 0.3), (0.3, -1e10), (1e300, 0.3), (-1e300, 7.0), (1e16, 0.7)])
@pytest.mark.parametrize("theta", [None, 0.8])
def test_large_phases_keep_u2_and_u3_unitary(theta, phi, lam):
    # The corner phase exp(i (phi + lam)) must agree with the other two entries' phases even when
    # phi + lam rounds by whole radians.
    c, s = (math.sqrt(0.5),) * 2 if theta is None else (math.cos(theta / 2), math.sin(theta / 2))
    ep, el = cmath.exp(1j * phi), cmath.exp(1j * lam)
    want = np.array([[c, -s * el], [s * ep, c * ep * el]])
    gate = U2(0, phi, lam) if theta is None else U3(0, theta, phi, lam)
    for g, m in [(gate, want), (gate.dagger(), want.conj().T)]:
        np.testing.assert_allclose(unitary(QCircuit() << g, 1), m, atol=1e-12)


def test_amplitude_encode_renormalises_nearly_unit_vectors():
    v = np.array([0.6, 0.8]) * (1 + 5e-7)
    e = Encode()
    e.amplitude_encode([0], v)
    np.testing.assert_allclose(StateVector(1).evolve(e.get_circuit()).ndarray(), [0.6, 0.8], atol=1e-12)


def test_dagger_of_a_mixed_circuit_is_its_conjugate_transpose():
    rng = np.random.default_rng(4)
    c = QCircuit()
    for _ in range(40):
        a, b, t = (int(x) for x in rng.permutation(4)[:3])
        w = float(rng.uniform(-3, 3))
        c << [U3(a, w, 2 * w, -w), RX(a, w).control(b), CR(a, b, w), SWAP(a, b), TOFFOLI(a, b, t), S(a),
              T(b).control([a, t]), U2(a, w, -w), RZ(t, w), CNOT(b, a)][int(rng.integers(10))]
    e = Encode()
    v = rng.normal(size=4) + 1j * rng.normal(size=4)
    e.amplitude_encode([2, 0], v / np.linalg.norm(v))
    c << e.get_circuit().control(3)
    u = unitary(c, 4)
    np.testing.assert_allclose(u.conj().T @ u, np.eye(16), atol=1e-12)
    np.testing.assert_allclose(unitary(c.dagger(), 4), u.conj().T, atol=1e-12)
    np.testing.assert_allclose(unitary(QCircuit() << c << c.dagger(), 4), np.eye(16), atol=1e-12)
