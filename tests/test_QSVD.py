"""Variational singular value decomposition: attributes, the layered circuit, the loss and its
state matrix, training by SLSQP, singular values and vectors."""
import inspect
import re

import numpy as np
import pandas
import pytest

import tamarin3.core as core
import tamarin3.quantum_info as quantum_info
import tamarin_alg.QSVD as package
import tamarin_alg.plugin as plugin
from scipy import optimize
from tamarin_alg.QSVD import QSVD as module
from tamarin_alg.QSVD import SVD
from recording import Reads, watching
from simulation import unitary


# ---------------------------------------------------------------------------------------
# a numpy model of the circuits (index order: qubit j weighs 2**j)
# ---------------------------------------------------------------------------------------

def ry(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -s], [s, c]])


def on_qubit(gate, j, n):
    m = np.eye(1)
    for q in reversed(range(n)):
        m = np.kron(m, gate if q == j else np.eye(2))
    return m


def cnot(control, target, n):
    m = np.zeros((1 << n, 1 << n))
    for b in range(1 << n):
        m[b ^ (1 << target) if b >> control & 1 else b, b] = 1
    return m


def layered(n, depth, angles):
    """The unitary of SVD.cir on n qubits: per layer RY on each qubit, then the CNOT ladder."""
    u = np.eye(1 << n)
    for i in range(depth):
        for j in range(n):
            u = on_qubit(ry(angles[j + n * i]), j, n) @ u
        for j in range(n - 1):
            u = cnot(j, j + 1, n) @ u
    return u


def model(matrix, depth, angles):
    """(row unitary, column unitary, padded matrix, norm, Phi) with Phi = U0 M U1^T / norm:
    Phi[k0, k1] is the amplitude of row index k0 and column index k1 after both circuits."""
    m = np.array(matrix, dtype=float)
    q0, q1 = int(np.ceil(np.log2(m.shape[0]))), int(np.ceil(np.log2(m.shape[1])))
    padded = np.zeros((1 << q0, 1 << q1))
    padded[:m.shape[0], :m.shape[1]] = m
    norm = np.linalg.norm(m)
    u0 = layered(q0, depth, angles[:q0 * depth])
    u1 = layered(q1, depth, angles[q0 * depth:(q0 + q1) * depth])
    return u0, u1, padded, norm, u0 @ padded @ u1.T / norm


def gates(circuit):
    return [repr(g) for g in circuit.gates()]


# ---------------------------------------------------------------------------------------
# loading and signatures
# ---------------------------------------------------------------------------------------

def test_load_binds_names_in_order():
    names = [k for k in vars(module) if not k.startswith("__")]
    assert names == ["np", "pd", "CPUQVM", "QCircuit", "QProg", "RY", "X", "minimize", "StateVector",
                     *plugin.__all__, "Encode", "SVD"]
    assert module.np is np and module.pd is pandas and module.minimize is optimize.minimize
    for name in ["CPUQVM", "QCircuit", "QProg", "RY", "X", "Encode"]:
        assert getattr(module, name) is getattr(core, name)
    assert module.StateVector is quantum_info.StateVector
    assert module.parse_quantum_result_list is plugin.parse_quantum_result_list
    assert package.__all__ == ["SVD"] and package.SVD is module.SVD
    assert SVD.__bases__ == (object,)
    assert [k for k in vars(SVD) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "cir", "loss", "QSVD_min", "return_diag", "max_eig"]


E = inspect.Parameter.empty


@pytest.mark.parametrize("method, parameters", [
    (SVD.__init__, [("self", E), ("matrix_in", None), ("depth", 8)]),
    (SVD.cir, [("self", E), ("qlist", E), ("para", E)]),
    (SVD.loss, [("self", E), ("ls", E), ("return_type", True)]),
    (SVD.QSVD_min, [("self", E)]),
    (SVD.return_diag, [("self", E), ("par", E)]),
    (SVD.max_eig, [("self", E), ("return_mat", "0"), ("par", None), ("max_index", 0)]),
])
def test_signatures(method, parameters):
    got = inspect.signature(method).parameters.values()
    assert [(p.name, p.default) for p in got] == parameters
    assert method.__annotations__ == {}


# ---------------------------------------------------------------------------------------
# constructor
# ---------------------------------------------------------------------------------------

DIMENSION = "please input data with 2 dimension !"
DEPTH = "please input integer number in 2~10 !"


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {}, TypeError, DIMENSION),                       # None is a zero-dimensional array
    (([1, 2],), {"depth": 1}, TypeError, DIMENSION),      # the shape is checked before the depth
    (([[[1]]],), {}, TypeError, DIMENSION),
    (([[1, 2]],), {"depth": True}, ValueError, DEPTH),
    (([[1, 2]],), {"depth": 1}, ValueError, DEPTH),
    (([[1, 2]],), {"depth": 11}, ValueError, DEPTH),
    (([[1, 2]],), {"depth": None}, ValueError, DEPTH),
    (([[1, 2]],), {"depth": "8"}, ValueError, DEPTH),
    (([[1, 2]],), {"depth": 8.5}, ValueError, DEPTH),
    # Equal to an accepted depth but no integer: refused here, by name, not by numpy's draw.
    (([[1, 2]],), {"depth": 8.0}, ValueError, DEPTH + " (depth must be an integer, got 8.0)"),
])
def test_constructor_refuses(args, kwargs, error, text):
    with pytest.raises(error, match="^" + re.escape(text) + "$"):
        SVD(*args, **kwargs)


@pytest.mark.parametrize("depth", [2, 10, np.int64(8)])
def test_constructor_accepts_the_depths_two_to_ten(depth):
    s = SVD([[1.0, 2.0], [3.0, 4.0]], depth)
    assert list(vars(s)) == ["matrix", "q0", "q1", "q_matrix", "normal_value", "iter_depth", "parameter"]
    assert s.iter_depth is depth
    assert s.parameter.shape == (2 * depth,)


def test_attributes_of_a_three_by_five_matrix():
    matrix = np.arange(1, 16).reshape(3, 5) - 7.5
    np.random.seed(5)
    s = SVD(matrix.tolist())
    np.random.seed(5)
    expected_angles = 0.5 * np.pi * np.random.random(40)
    assert (type(s.q0), s.q0, type(s.q1), s.q1) == (int, 2, int, 3)
    assert isinstance(s.matrix, np.ndarray) and np.array_equal(s.matrix, matrix)
    assert s.q_matrix.shape == (4, 8)
    np.testing.assert_array_equal(s.q_matrix[:3, :5], matrix)
    assert not s.q_matrix[3].any() and not s.q_matrix[:, 5:].any()
    assert s.normal_value == pytest.approx(np.linalg.norm(matrix), rel=1e-15)
    assert s.iter_depth == 8
    np.testing.assert_array_equal(s.parameter, expected_angles)
    assert ((0 <= s.parameter) & (s.parameter < np.pi / 2)).all()


# ---------------------------------------------------------------------------------------
# the layered circuit
# ---------------------------------------------------------------------------------------

def test_cir_layout_on_two_qubits_two_layers():
    s = SVD(np.ones((4, 2)), depth=2)
    got = s.cir([0, 1], [0.1, 0.2, 0.3, 0.4, 9.0])
    assert gates(got) == ["RY(0, 0.1)", "RY(1, 0.2)", "X(1).control([0])",
                          "RY(0, 0.3)", "RY(1, 0.4)", "X(1).control([0])"]


@pytest.mark.parametrize("qlist, depth, expected", [
    ([3], 3, ["RY(3, 0.1)", "RY(3, 0.2)", "RY(3, 0.3)"]),
    ([], 4, []),
    ([6, 2, 4], 2, ["RY(6, 0.1)", "RY(2, 0.2)", "RY(4, 0.3)", "X(2).control([6])", "X(4).control([2])",
                    "RY(6, 0.4)", "RY(2, 0.5)", "RY(4, 0.6)", "X(2).control([6])", "X(4).control([2])"]),
])
def test_cir_follows_the_given_qubit_list(qlist, depth, expected):
    s = SVD(np.ones((2, 2)), depth=depth)
    assert gates(s.cir(qlist, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6])) == expected


@pytest.mark.parametrize("n, depth", [(1, 2), (2, 3), (3, 2)])
def test_cir_simulates_to_the_layered_unitary(n, depth):
    angles = np.random.default_rng(n).uniform(-np.pi, np.pi, n * depth)
    s = SVD(np.ones((2, 2)), depth=depth)
    np.testing.assert_allclose(unitary(s.cir(list(range(n)), angles), n), layered(n, depth, angles), atol=1e-12)


def test_cir_reads_angles_by_position_and_fails_on_a_short_vector():
    s = SVD(np.ones((2, 2)), depth=3)
    with pytest.raises(IndexError):
        s.cir([0, 1], [0.1] * 5)


# ---------------------------------------------------------------------------------------
# loss
# ---------------------------------------------------------------------------------------

class RecordingSVD(SVD):
    def cir(self, *args, **kwargs):
        self.calls = getattr(self, "calls", []) + [(args, kwargs)]
        return super().cir(*args, **kwargs)


def test_loss_hands_each_register_its_angles_by_keyword():
    s = RecordingSVD(np.ones((4, 2)), depth=2)       # q0 = 2, q1 = 1
    angles = np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 7.0, 8.0])
    s.loss(angles)
    (args0, kw0), (args1, kw1) = s.calls
    assert args0 == () and args1 == () and list(kw0) == ["qlist", "para"] and list(kw1) == ["qlist", "para"]
    assert kw0["qlist"] == [0, 1] and kw1["qlist"] == [2]
    np.testing.assert_array_equal(kw0["para"], [0.1, 0.2, 0.3, 0.4])
    np.testing.assert_array_equal(kw1["para"], [0.5, 0.6])
    assert s.loss(angles) == s.loss(angles[:6])       # entries beyond the two blocks are ignored


@pytest.mark.parametrize("matrix, state, index, loss", [
    ([[3, 0], [0, 4]], [[0.6, 0], [0, 0.8]], 3, 0.0),
    ([[0, 3], [0, 0]], [[0, 0], [1, 0]], 2, 1.0),     # the state matrix is the matrix transposed
    ([[1, 2], [2, 1]], np.array([[1, 2], [2, 1]]) / np.sqrt(10), 1, 0.8),  # ties: the first one
])
def test_zero_angles_on_one_qubit_registers(matrix, state, index, loss):
    s = SVD(matrix, depth=2)
    zeros = np.zeros(4)
    assert s.loss(zeros) == pytest.approx(loss, abs=1e-12)
    got_state, got_index = s.loss(zeros, return_type=False)
    np.testing.assert_allclose(got_state, state, atol=1e-12)
    assert got_index == index and isinstance(got_index, np.integer)


def test_zero_angles_on_a_diagonal_matrix_give_its_values_and_basis_vectors():
    s = SVD([[3, 0], [0, 4]], depth=2)
    zeros = np.zeros(4)
    np.testing.assert_allclose(s.return_diag(zeros), [[3, 0], [0, 4]], atol=1e-12)
    for return_mat in ["0", "1"]:
        np.testing.assert_allclose(s.max_eig(return_mat, zeros, 3), [0, 1], atol=1e-12)


@pytest.mark.parametrize("shape, depth, seed", [((2, 2), 2, 0), ((3, 5), 2, 1), ((4, 2), 3, 2), ((8, 4), 2, 3)])
def test_loss_and_state_matrix_follow_the_circuits_on_the_encoded_matrix(shape, depth, seed):
    rng = np.random.default_rng(seed)
    matrix = rng.normal(size=shape)
    s = SVD(matrix, depth=depth)
    angles = rng.uniform(-np.pi, np.pi, (s.q0 + s.q1) * depth)
    *_, norm, phi = model(matrix, depth, angles)
    state, index = s.loss(angles, return_type=False)
    assert state.shape == (1 << s.q1, 1 << s.q0) and state.dtype == np.float64
    np.testing.assert_allclose(state, phi.T, atol=1e-12)      # element [k1][k0]
    assert index == np.argmax(np.abs(phi.T))
    same_index = sum(phi[k, k] ** 2 for k in range(min(phi.shape)))
    assert s.loss(angles) == pytest.approx(1 - same_index, abs=1e-12)
    np.testing.assert_allclose(s.return_diag(angles), np.abs(norm * phi.T), atol=1e-12)


@pytest.mark.parametrize("return_type, scalar", [
    (None, False), (0, False), (False, False), ([], False), (1, True), ("no", True), (True, True),
])
def test_loss_return_type_by_truth_value(return_type, scalar):
    s = SVD([[1, 2], [3, 4]], depth=2)
    got = s.loss(np.full(4, 0.3), return_type)
    assert isinstance(got, tuple) != scalar


def test_loss_runs_one_thousand_shot_program_then_evolves_a_state_vector(monkeypatch):
    events = []

    class Machine(core.CPUQVM):
        def __init__(self):
            events.append("CPUQVM")
            super().__init__()

        def run(self, prog, shots):
            events.append(("run", shots))
            return super().run(prog, shots)

        def result(self):
            events.append("result")
            return super().result()

    def state_vector(n):
        events.append(("StateVector", n))
        return quantum_info.StateVector(n)

    monkeypatch.setattr(module, "CPUQVM", Machine)
    monkeypatch.setattr(module, "StateVector", state_vector)
    s = SVD(np.ones((4, 2)), depth=2)
    s.loss(np.zeros(6))
    assert events == ["CPUQVM", ("run", 1000), "result", ("StateVector", 3)]
    events.clear()
    s.max_eig("1", np.zeros(6), 1)
    assert events == [("StateVector", 1)]                      # no program is run


def test_constructor_reads_its_register_sizes_left_to_right():
    log = []
    watching(SVD, {"q0", "q1", "iter_depth"}, log)(np.ones((4, 2)), depth=2)
    assert log == ["q0", "q1", "q0", "q1", "iter_depth"]       # pad widths, then the angle count


class Found:
    x = np.zeros(6)


@pytest.mark.parametrize("names, call, reads", [
    # per layer RY(qlist[j], para[j + n*i]), then X(qlist[j + 1]).control(qlist[j])
    (set(), lambda s, log: s.cir(Reads([0, 1], log, name="q"), Reads(range(4), log, name="p")),
     [("q", 0), ("p", 0), ("q", 1), ("p", 1), ("q", 1), ("q", 0),
      ("q", 0), ("p", 2), ("q", 1), ("p", 3), ("q", 1), ("q", 0)]),
    ({"cir"}, lambda s, log: s.loss(Reads(np.zeros(6), log, name="ls")),
     ["cir", ("ls", slice(None, 4)), "cir", ("ls", slice(4, 6))]),
    ({"cir"}, lambda s, log: s.max_eig("0", Reads(np.zeros(6), log, name="par")), ["cir", ("par", slice(None, 4))]),
    ({"cir"}, lambda s, log: s.max_eig("1", Reads(np.zeros(6), log, name="par")), ["cir", ("par", slice(4, 6))]),
    ({"loss", "parameter"}, lambda s, log: s.QSVD_min(), ["loss", "parameter"]),
    # the last read is loss's own
    ({"normal_value", "loss"}, lambda s, log: s.return_diag(np.zeros(6)), ["normal_value", "loss", "normal_value"]),
])
def test_methods_read_left_to_right(monkeypatch, names, call, reads):
    monkeypatch.setattr(module, "minimize", lambda *args, **kwargs: Found())
    log = []
    s = watching(SVD, names, log)(np.ones((4, 2)), depth=2)      # q0 = 2, q1 = 1
    log.clear()
    call(s, log)
    assert log == reads


# ---------------------------------------------------------------------------------------
# singular vectors
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("shape, return_mat, max_index, basis", [
    ((3, 5), "1", 6, 2),     # ss = 6 mod 4 = 2: X on the column register's qubit 1 only
    ((3, 5), "0", 6, 2),
    ((4, 2), "0", 5, 1),
    ((4, 2), "1", 3, 1),     # ss = 3, but a one-qubit column register reads only its lowest bit
    ((2, 8), "1", 3, 1),     # q1 > q0: the higher bits of ss are 0
    ((2, 8), "0", np.int64(2), 0),
])
def test_max_eig_is_the_inverse_register_circuit_on_basis_state_ss(shape, return_mat, max_index, basis):
    rng = np.random.default_rng(7)
    matrix = rng.normal(size=shape)
    s = SVD(matrix, depth=3)
    angles = rng.uniform(-np.pi, np.pi, (s.q0 + s.q1) * 3 + 2)
    u0, u1, *_ = model(matrix, 3, angles)
    u = u0 if return_mat == "0" else u1
    got = s.max_eig(return_mat, angles, max_index)
    assert isinstance(got, np.ndarray) and got.dtype == np.float64
    np.testing.assert_allclose(got, u.T[:, basis], atol=1e-12)


@pytest.mark.parametrize("return_mat", [0, "2", None, "01"])
def test_max_eig_other_selectors_give_none_without_reading_the_angles(return_mat):
    s = SVD([[1, 2], [3, 4]], depth=2)
    assert s.max_eig(return_mat, None, 1) is None


@pytest.mark.parametrize("return_mat", ["0", "1"])
def test_max_eig_without_an_angle_vector_is_refused_by_name(return_mat):
    s = SVD([[1, 2], [3, 4]], depth=2)
    with pytest.raises(TypeError, match=r"max_eig needs par, the trained angle vector \(from QSVD_min\(\)\)"):
        s.max_eig(return_mat)


@pytest.mark.parametrize("return_mat, built", [
    ("0", [("QProg", (2,)), ("QCircuit", ()), ("X", (0,)), ("X", (1,))]),
    ("1", [("QProg", (1,)), ("QCircuit", ()), ("X", (0,))]),
])
def test_max_eig_prepares_the_basis_state_before_it_reads_the_angles(monkeypatch, return_mat, built):
    events = []
    for name in ["QProg", "QCircuit", "X"]:
        real = getattr(module, name)
        monkeypatch.setattr(module, name, lambda *a, _real=real, _name=name: events.append((_name, a)) or _real(*a))
    s = SVD(np.ones((4, 2)), depth=2)                            # q0 = 2, q1 = 1; ss = 3
    with pytest.raises(TypeError, match="max_eig needs par"):
        s.max_eig(return_mat, None, 3)
    assert events == built


# ---------------------------------------------------------------------------------------
# training
# ---------------------------------------------------------------------------------------

def test_qsvd_min_calls_slsqp_from_the_start_angles(monkeypatch):
    calls = []

    class Result:
        x = np.array([1.5])

    def fake_minimize(*args, **kwargs):
        calls.append((args, kwargs))
        return Result()

    monkeypatch.setattr(module, "minimize", fake_minimize)
    s = SVD([[1, 2], [3, 4]], depth=2)
    assert s.QSVD_min() is Result.x
    (args, kwargs), = calls
    assert args == (s.loss,) and list(kwargs) == ["x0", "method", "tol"]
    assert kwargs["x0"] is s.parameter and kwargs["method"] == "SLSQP" and kwargs["tol"] == 1e-10


@pytest.mark.parametrize("shape, depth, seed", [
    ((2, 2), 2, 0), ((2, 4), 4, 1), ((4, 2), 4, 2), ((4, 4), 4, 3), ((3, 3), 8, 4),
])
def test_training_finds_the_singular_values_and_vectors(shape, depth, seed):
    np.random.seed(seed)
    matrix = np.random.randn(*shape)
    s = SVD(matrix, depth=depth)
    start = s.parameter.copy()
    angles = s.QSVD_min()
    np.testing.assert_array_equal(s.parameter, start)          # not stored
    assert angles.shape == ((s.q0 + s.q1) * depth,)
    assert s.loss(angles) < 1e-9

    diagonal = np.diag(s.return_diag(angles))
    expected = np.linalg.svd(matrix, compute_uv=False)
    np.testing.assert_allclose(np.sort(diagonal)[::-1][:len(expected)], expected, atol=1e-6)
    # The padded matrix is the sum of signed value * left vector * right vector over the
    # diagonal; off-diagonal amplitudes of order sqrt(loss) are what the training leaves.
    state, _ = s.loss(angles, return_type=False)
    rebuilt = sum(s.normal_value * state[k, k] * np.outer(s.max_eig("0", angles, k), s.max_eig("1", angles, k))
                  for k in range(len(diagonal)))
    np.testing.assert_allclose(rebuilt, s.q_matrix, atol=1e-4)


def test_angles_trained_on_one_object_serve_another_of_the_same_matrix():
    np.random.seed(11)
    matrix = np.random.randn(2, 4)
    angles = SVD(matrix, depth=3).QSVD_min()
    other = SVD(matrix, depth=3)
    np.testing.assert_allclose(np.sort(np.diag(other.return_diag(angles)))[::-1],
                               np.linalg.svd(matrix, compute_uv=False), atol=1e-6)


@pytest.mark.parametrize("scale", [2.0**600, 2.0**-600])
def test_matrices_of_huge_or_tiny_entries_are_normalised(scale):
    # Their squares overflowed or underflowed: the norm came out inf or 0 and loss() failed in the
    # encoder ("the vector is zero", "holds nan or inf").
    matrix = np.array([[3.0, 1.0], [0.0, 2.0]])
    np.random.seed(4)
    unit = SVD(matrix, 3)
    np.random.seed(4)
    s = SVD(matrix * scale, 3)
    assert s.normal_value / scale == pytest.approx(unit.normal_value, rel=1e-15)
    assert s.loss(s.parameter) == pytest.approx(unit.loss(unit.parameter), abs=1e-12)
    np.testing.assert_allclose(s.return_diag(s.parameter) / scale, unit.return_diag(unit.parameter), rtol=1e-12)
