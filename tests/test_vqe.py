"""Eigensolver front (tamarin_alg.VQE.vqe) and the package's native eigensolver behind it
(tamarin_alg.VQE._vqe): forwarding, the hardware-efficient ansatz, the variational minimum."""
import inspect
import re

import numpy as np
import pytest

import tamarin3.core as core
import tamarin_alg.VQE as package
from scipy import optimize
from tamarin_alg.VQE import _vqe as native
from tamarin_alg.VQE import vqe as module
from tamarin_alg.VQE import hardware_efficient_circuit, vqe_solver
from child import run_child
from simulation import unitary


# ---------------------------------------------------------------------------------------
# a numpy model of the ansatz (index order: qubit j weighs 2**j)
# ---------------------------------------------------------------------------------------

def rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def rx(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def single(gate, q, n):
    m = np.eye(1)
    for k in reversed(range(n)):
        m = np.kron(m, gate if k == q else np.eye(2))
    return m


def controlled(gate, control, target, n):
    m = np.eye(1 << n, dtype=complex)
    for b in range(1 << n):
        if b >> control & 1 and not b >> target & 1:
            pair = [b, b | 1 << target]
            m[np.ix_(pair, pair)] = gate
    return m


def ansatz_unitary(n, angles):
    per_layer = 3 if n == 1 else 4 * n
    u = np.eye(1 << n, dtype=complex)
    for o in range(0, len(angles), per_layer):
        p = angles[o:o + per_layer]
        for q in range(n):
            u = single(rz(p[3 * q + 2]), q, n) @ single(rx(p[3 * q + 1]), q, n) @ single(rz(p[3 * q]), q, n) @ u
        if n > 1:
            for q in range(n):
                u = controlled(ry(p[3 * n + q]), q, (q + 1) % n, n) @ u
    return u


def symmetric(size, seed):
    b = np.random.default_rng(seed).normal(size=(size, size))
    return b + b.T


# ---------------------------------------------------------------------------------------
# the front
# ---------------------------------------------------------------------------------------

def test_load_binds_the_two_native_names_then_the_two_functions():
    assert [k for k in vars(module) if not k.startswith("__")] == [
        "_vqe_solver", "_HardwareEfficientCircuit", "vqe_solver", "hardware_efficient_circuit"]
    assert module._vqe_solver is native._vqe_solver
    assert module._HardwareEfficientCircuit is native._HardwareEfficientCircuit
    assert package.__all__ == ["vqe_solver", "hardware_efficient_circuit"]
    assert package.vqe_solver is module.vqe_solver
    assert package.hardware_efficient_circuit is module.hardware_efficient_circuit


@pytest.mark.parametrize("function, names", [
    (vqe_solver, ["matrix", "para"]),
    (hardware_efficient_circuit, ["qubit_num", "para_list"]),
    (native._vqe_solver, ["matrix", "para"]),
    (native._HardwareEfficientCircuit, ["qubit_num", "para_list"]),
])
def test_signatures_have_two_required_parameters(function, names):
    parameters = inspect.signature(function).parameters.values()
    assert [(p.name, p.default, p.kind) for p in parameters] == [
        (name, inspect.Parameter.empty, inspect.Parameter.POSITIONAL_OR_KEYWORD) for name in names]
    assert function.__annotations__ == {}


@pytest.mark.parametrize("front, native_name, first, second", [
    (vqe_solver, "_vqe_solver", "matrix", "para"),
    (hardware_efficient_circuit, "_HardwareEfficientCircuit", "qubit_num", "para_list"),
])
def test_the_front_forwards_both_arguments_by_position_and_returns_the_result(monkeypatch, front, native_name,
                                                                              first, second):
    calls, answer = [], object()

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return answer

    monkeypatch.setattr(module, native_name, fake)
    a, b = object(), object()
    assert front(a, b) is answer
    assert front(**{first: a, second: b}) is answer
    assert front(**{second: b, first: a}) is answer
    assert front(a, **{second: b}) is answer
    assert calls == [((a, b), {})] * 4


@pytest.mark.parametrize("front, native_name", [
    (vqe_solver, "_vqe_solver"), (hardware_efficient_circuit, "_HardwareEfficientCircuit")])
def test_the_front_lets_the_native_exception_through(monkeypatch, front, native_name):
    error = LookupError("from the native side")

    def fake(*args):
        raise error

    monkeypatch.setattr(module, native_name, fake)
    with pytest.raises(LookupError) as caught:
        front(1, 2)
    assert caught.value is error


def test_the_front_checks_nothing_itself():
    with pytest.raises(TypeError, match=r"^vqe_solver\(\) takes exactly 2 positional arguments \(1 given\)$"):
        vqe_solver([[1.0]])
    with pytest.raises(ValueError, match="^_HardwareEfficientCircuit: "):
        hardware_efficient_circuit(2, [0.0])


# ---------------------------------------------------------------------------------------
# the hardware-efficient ansatz
# ---------------------------------------------------------------------------------------

def test_two_qubits_eight_angles_layout():
    got = hardware_efficient_circuit(2, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8])
    assert isinstance(got, core.QCircuit)
    assert [repr(g) for g in got.gates()] == [
        "RZ(0, 0.1)", "RX(0, 0.2)", "RZ(0, 0.3)", "RZ(1, 0.4)", "RX(1, 0.5)", "RZ(1, 0.6)",
        "RY(1, 0.7).control([0])", "RY(0, 0.8).control([1])"]


@pytest.mark.parametrize("n, layers", [(1, 1), (1, 3), (2, 1), (2, 2), (3, 1), (3, 2)])
def test_ansatz_simulates_to_the_model(n, layers):
    per_layer = 3 if n == 1 else 4 * n
    angles = np.random.default_rng(10 * n + layers).uniform(-np.pi, np.pi, per_layer * layers)
    got = hardware_efficient_circuit(np.int64(n), angles)
    assert len(got.gates()) == layers * (per_layer if n == 1 else 4 * n)
    np.testing.assert_allclose(unitary(got, n), ansatz_unitary(n, angles), atol=1e-12)


@pytest.mark.parametrize("qubit_num, para_list, error, text", [
    (2, [0.0] * 7, ValueError, "2 qubits takes 8 angles per layer of the ansatz, so a positive multiple of 8 "
                               "angles; got 7"),
    (2, [0.0] * 12, ValueError, "got 12"),
    (2, [], ValueError, "got 0"),
    (1, [0.0] * 4, ValueError, "1 qubit takes 3 angles per layer"),
    (3, [0.0] * 8, ValueError, "positive multiple of 12"),
    (0, [], ValueError, "qubit_num must be at least 1, got 0"),
    (-2, [0.0] * 8, ValueError, "qubit_num must be at least 1, got -2"),
    (10 ** 30, [0.0] * 8, ValueError, "qubits take at least"),
    (2.0, [0.0] * 8, TypeError, "integer"),
    (2, [0.0] * 7 + ["x"], TypeError, "angle must be a real number"),   # the framework's own check
])
def test_ansatz_refuses(qubit_num, para_list, error, text):
    with pytest.raises(error, match=re.escape(text)):
        hardware_efficient_circuit(qubit_num, para_list)


# ---------------------------------------------------------------------------------------
# the eigensolver
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("matrix, angles_per_layer, layers", [
    ([[1, 2], [2, -3]], 3, 1),                               # a 2 x 2 matrix takes three angles
    ([[2.5]], 3, 1),                                         # padded to one qubit
    (np.diag([3.0, 1.0, 2.0]) + 0.5, 8, 1),                  # positive definite: padding must not add 0
    (symmetric(3, 1), 8, 1),
    (symmetric(4, 2), 8, 1),
    (symmetric(4, 3), 8, 2),
    (symmetric(5, 4), 12, 2),
    (symmetric(8, 5), 12, 3),
    (np.zeros((4, 4)), 8, 1),
])
def test_solver_finds_the_minimum_eigenvalue(matrix, angles_per_layer, layers):
    start = np.random.default_rng(len(matrix)).uniform(0.1, np.pi, angles_per_layer * layers)
    got = vqe_solver(matrix, list(start))
    assert type(got) is float
    expected = np.linalg.eigvalsh(np.array(matrix, dtype=float))[0]
    assert got == pytest.approx(expected, abs=1e-9)
    assert got >= expected - 1e-12                            # never below: it is an energy
    assert vqe_solver(matrix, start) == got                    # deterministic, list or array alike


def test_solver_minimises_the_exact_energy_with_its_exact_gradient(monkeypatch):
    calls = []

    def spy(fun, x0, **kwargs):
        calls.append(dict(fun=fun, x0=np.array(x0), kwargs=kwargs))
        return optimize.minimize(fun, x0, **kwargs)

    monkeypatch.setattr(native, "minimize", spy)
    matrix = symmetric(3, 9)
    start = [0.3, 1.0, -0.4, 2.0, 0.5, 0.1, 1.1, -0.7]
    vqe_solver(matrix, start)
    # the search starts from the given angles, then from three fixed offsets of them
    assert len(calls) == 4
    np.testing.assert_array_equal(calls[0]["x0"], start)
    assert all(not np.array_equal(c["x0"], start) for c in calls[1:])
    seen = calls[0]
    assert all(c["kwargs"]["method"] == "BFGS" for c in calls)
    padded = np.zeros((4, 4))
    padded[:3, :3] = matrix
    padded[3, 3] = np.abs(matrix).sum(axis=1).max()
    fun, jac = seen["fun"], seen["kwargs"]["jac"]
    for x in np.random.default_rng(0).uniform(-np.pi, np.pi, (3, 8)):
        psi = ansatz_unitary(2, x)[:, 0]
        assert fun(x) == pytest.approx(np.vdot(psi, padded @ psi).real, abs=1e-12)
        h = 1e-6
        central = [(fun(x + h * e) - fun(x - h * e)) / (2 * h) for e in np.eye(8)]
        np.testing.assert_allclose(jac(x), central, atol=1e-7)


def test_a_start_where_the_energy_is_stationary_still_finds_the_minimum():
    # At zero angles the state is |0>, a stationary point of the energy whatever the matrix:
    # a single local search from there would report <0|A|0> = 1.
    matrix = [[1.0, 2.0], [2.0, -3.0]]
    expected = np.linalg.eigvalsh(matrix)[0]
    assert vqe_solver(matrix, [0.0, 0.0, 0.0]) == pytest.approx(expected, abs=1e-9)
    assert vqe_solver(symmetric(4, 1), [0.0] * 8) == pytest.approx(np.linalg.eigvalsh(symmetric(4, 1))[0], abs=1e-9)


def test_solver_leaves_numpys_generator_alone():
    np.random.seed(3)
    before = np.random.get_state()[1].copy()
    vqe_solver(symmetric(4, 0), np.linspace(0.2, 1.6, 8))
    assert np.array_equal(np.random.get_state()[1], before)


@pytest.mark.parametrize("matrix, para, error, text", [
    ([[1, 2, 3], [2, 1, 0]], [0.1] * 8, ValueError, "non-empty square matrix, got shape (2, 3)"),
    (np.zeros((0, 0)), [0.1] * 3, ValueError, "non-empty square matrix, got shape (0, 0)"),
    ([1, 2], [0.1] * 3, ValueError, "non-empty square matrix, got shape (2,)"),
    (np.ones((2, 2, 2)), [0.1] * 3, ValueError, "non-empty square matrix"),
    ([[1, 2], [3, 1]], [0.1] * 3, ValueError, "must be symmetric; entries [0, 1] and [1, 0] differ"),
    ([[1, 1j], [-1j, 1]], [0.1] * 3, ValueError, "must be real"),
    ([[1, np.nan], [np.nan, 1]], [0.1] * 3, ValueError, "matrix holds nan or inf"),
    ([[1, 2], [2, 1]], [0.1] * 4, ValueError,
     "a 2 x 2 matrix on 1 qubit takes 3 angles per layer of the ansatz, so a positive multiple of 3 angles; got 4"),
    (np.eye(3), [0.1] * 3, ValueError, "a 3 x 3 matrix on 2 qubits takes 8 angles per layer"),
    ([[1, 2], [2, 1]], [], ValueError, "got 0"),
    ([[1, 2], [2, 1]], [[0.1] * 3], ValueError, "para must be a flat list of angles"),
    ([[1, 2], [2, 1]], [0.1, np.inf, 0.2], ValueError, "para holds nan or inf"),
    (np.full((2, 2), -1.5e308), [0.1] * 3, ValueError, "minimum eigenvalue of matrix is beyond the range of a float"),
])
def test_solver_refuses(matrix, para, error, text):
    with pytest.raises(error, match="^_vqe_solver: (.* )?" + re.escape(text)):
        vqe_solver(matrix, para)


def test_solver_accepts_a_symmetric_matrix_up_to_rounding():
    matrix = symmetric(4, 6)
    matrix[1, 2] += 1e-13                                        # a rounding error of the caller's
    got = vqe_solver(matrix, np.linspace(0.3, 2.0, 16))
    assert got == pytest.approx(np.linalg.eigvalsh((matrix + matrix.T) / 2)[0], abs=1e-9)


@pytest.mark.parametrize("scale", [1e-300, 1e-12, 1e-8, 1e8, 1e100, 1e306, 1.7e308])
def test_solver_answers_on_any_scale(scale):
    # BFGS's absolute tolerance stopped tiny matrices at their start angles (1e-12: off by 0.48
    # of the scale) and huge ones overflowed (1e308 entries gave inf).
    base = np.array([[0.5, 0.25, 0.0, 0.1], [0.25, -0.5, 0.3, 0.0], [0.0, 0.3, 0.2, 0.45], [0.1, 0.0, 0.45, 0.9]])
    got = vqe_solver(base * scale, np.linspace(0.3, 2.0, 8))
    assert np.isfinite(got)
    assert got / scale == pytest.approx(np.linalg.eigvalsh(base)[0], abs=1e-9)


@pytest.mark.parametrize("offset", [1e9, 1e17, 1e308])
def test_solver_answers_from_start_angles_of_any_size(offset):
    # Angles this large are spaced too coarsely in floats for BFGS to move: 1e17 stopped 4.5
    # above the minimum.
    matrix = [[1.0, 2.0], [2.0, -3.0]]
    got = vqe_solver(matrix, [offset, -0.5 * offset, 0.25 * offset])
    assert got == pytest.approx(np.linalg.eigvalsh(matrix)[0], abs=1e-9)


def test_a_signal_stops_a_long_search():
    # 100,000 layers: each gradient builds the circuit 600,000 times; Ctrl-C used to wait for
    # the whole search.
    run_child("""
import numpy as np
from interrupt import Stop, stop_signal_due
from tamarin_alg.VQE import vqe_solver
try:
    with stop_signal_due(0.5):
        vqe_solver([[1.0, 0.0], [0.0, 2.0]], np.zeros(300_000))
except Stop:
    pass
else:
    raise AssertionError("the search ran to its end")
""", timeout=60)
