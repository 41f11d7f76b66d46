"""Quantum kernel matrix: the kernel circuit against the feature states computed with numpy,
shot estimates against the exact fidelity, the index pairs that run, batching, the
projection of the symmetric case, and the input errors."""
import inspect

import numpy as np
import pytest

import tamarin3.core as core
import tamarin_alg.QSVM as package
import tamarin_alg.QSVM.Fennick as F
import tamarin_alg.plugin as plugin
from tamarin3.core import set_random_seed
from tamarin3.quantum_info import StateVector
from tamarin_alg.QSVM.Fennick import QuantumKernel_corvid, _build_circuit, _run_circuit

from child import MEMORY_BUDGET, run_child
from recording import Reads

SHOTS = 1024
REQUIRED = inspect.Parameter.empty


# ---------------------------------------------------------------------------------------------
# The feature map in numpy
# ---------------------------------------------------------------------------------------------

def feature_layer(z, n):
    """One layer: Hadamards, U1(2 z_i) on every qubit, then the phase 2(pi - z0)(pi - z1) on the
    states where qubits 0 and 1 differ (CNOT, U1 on qubit 1, CNOT).  Qubit i weighs 2**i."""
    h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    hadamards = np.eye(1)
    for _ in range(n):
        hadamards = np.kron(h, hadamards)
    b = (np.arange(2 ** n)[:, None] >> np.arange(n)) & 1
    phase = 2.0 * (b * np.asarray(z[:n], dtype=float)).sum(axis=1)
    phase += 2.0 * (np.pi - z[0]) * (np.pi - z[1]) * (b[:, 0] ^ b[:, 1])
    return np.diag(np.exp(1j * phase)) @ hadamards


def feature_state(z, n):
    layer = feature_layer(z, n)
    zero = np.zeros(2 ** n)
    zero[0] = 1
    return layer @ layer @ zero


def exact_kernel(xs, ys, n):
    xs, ys = np.atleast_2d(xs), np.atleast_2d(ys)
    return np.array([[abs(np.vdot(feature_state(y, n), feature_state(x, n))) ** 2 for y in ys] for x in xs])


def shot_tolerance(p):
    """Five standard deviations of a 1024-shot frequency, plus a little room for the projection."""
    return 5 * np.sqrt(p * (1 - p) / SHOTS) + 0.01


class FakeRuns:
    """Stands in for _run_circuit: records each call and answers with counts from `answer`."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, n_qbits, weights_x, weights_y):
        self.calls.append((n_qbits, np.array(weights_x), np.array(weights_y)))
        return self.answer(weights_x, weights_y)


def counts_for(p):
    """Counts whose all-zero frequency is p to the nearest shot; outcomes that did not occur are
    absent, as in the framework's counts."""
    zeros = round(p * SHOTS)
    return {key: count for key, count in (("00", zeros), ("11", SHOTS - zeros)) if count}


@pytest.fixture
def fake_runs(monkeypatch):
    def install(answer):
        fake = FakeRuns(answer)
        monkeypatch.setattr(F, "_run_circuit", fake)
        return fake
    return install


# ---------------------------------------------------------------------------------------------
# Loading, signatures, constructor
# ---------------------------------------------------------------------------------------------

def test_module_binds_its_names_in_order_and_the_package_offers_the_class():
    names = [k for k in vars(F) if not k.startswith("__")]
    assert names == ["np", "CPUQVM", "QCircuit", "QProg", "CNOT", "U1", "U2", "measure", *plugin.__all__,
                     "_build_circuit", "_run_circuit", "QuantumKernel_corvid"]
    assert F.np is np
    for name in ["CPUQVM", "QCircuit", "QProg", "CNOT", "U1", "U2", "measure"]:
        assert getattr(F, name) is getattr(core, name)
    assert package.__all__ == ["QuantumKernel_corvid"]
    assert package.QuantumKernel_corvid is QuantumKernel_corvid
    assert [k for k in vars(QuantumKernel_corvid) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "evaluate"]
    assert QuantumKernel_corvid.__bases__ == (object,)


@pytest.mark.parametrize("function, parameters, annotations", [
    (_build_circuit,
     [("qlist", REQUIRED), ("n_qbits", REQUIRED), ("weights_x", REQUIRED), ("weights_y", REQUIRED)], {}),
    (_run_circuit, [("n_qbits", REQUIRED), ("weights_x", REQUIRED), ("weights_y", REQUIRED)], {}),
    (QuantumKernel_corvid.__init__, [("self", REQUIRED), ("batch_size", 100), ("n_qbits", None)],
     {"batch_size": "int"}),
    (QuantumKernel_corvid.evaluate, [("self", REQUIRED), ("x_vec", REQUIRED), ("y_vec", None)], {}),
])
def test_signatures(function, parameters, annotations):
    got = inspect.signature(function).parameters.values()
    assert [(p.name, p.default) for p in got] == parameters
    assert function.__annotations__ == annotations


def test_constructor_stores_both_settings_in_order_and_unchanged():
    marker = object()
    kernel = QuantumKernel_corvid(7, n_qbits=marker)
    assert list(vars(kernel)) == ["_batch_size", "_n_qbits"]
    assert kernel._batch_size == 7 and kernel._n_qbits is marker
    default = QuantumKernel_corvid()
    assert (default._batch_size, default._n_qbits) == (100, None)


@pytest.mark.parametrize("batch_size, type_name", [
    (True, "bool"), (100.0, "float"), (np.int64(5), "numpy.int64"), (None, "NoneType"), ("3", "str"),
])
def test_batch_size_must_be_exactly_an_int(batch_size, type_name):
    message = f"Argument 'batch_size' has incorrect type (expected int, got {type_name})"
    with pytest.raises(TypeError, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        QuantumKernel_corvid(batch_size=batch_size, n_qbits=2)


# ---------------------------------------------------------------------------------------------
# Kernel circuit
# ---------------------------------------------------------------------------------------------

def expected_gates(q, n, x, y):
    pi = np.pi
    phase_x = 2.0 * (pi - x[0]) * (pi - x[1])
    phase_y = -2.0 * (pi - y[0]) * (pi - y[1])
    encode = [g for i in range(n) for g in (("U2", [q[i]], [0, pi]), ("U1", [q[i]], [2.0 * x[i]]))]
    decode = [g for i in range(n) for g in (("U1", [q[i]], [-2.0 * y[i]]), ("U2", [q[i]], [0, pi]))]
    cnot = ("CNOT", [q[0], q[1]], [])
    return (encode + [cnot, ("U1", [q[1]], [phase_x]), cnot] + encode + [cnot, ("U1", [q[1]], [phase_x]),
            ("U1", [q[1]], [phase_y]), cnot] + decode + [cnot, ("U1", [q[1]], [phase_y]), cnot] + decode)


@pytest.mark.parametrize("qlist, n", [([0, 1], 2), ([0, 1, 2], 3), ([4, 2, 7, 1], 3), ([3, 0, 5, 1], 4)])
def test_build_circuit_gates(qlist, n):
    rng = np.random.default_rng(n)
    x, y = rng.uniform(-1, 2, 5), rng.uniform(-1, 2, 5)
    circuit = _build_circuit(qlist, n, x, y)
    got = [(g.name, g.qubits, g.params) for g in circuit.gates()]
    want = expected_gates(qlist, n, x, y)
    assert len(got) == 8 * n + 10 and sum(g[0] == "CNOT" for g in got) == 6
    assert [g[:2] for g in got] == [g[:2] for g in want]
    for (_, _, params), (_, _, expected) in zip(got, want):
        assert params == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("n", [2, 3, 4])
def test_build_circuit_is_the_inverse_feature_map_after_the_feature_map(n):
    rng = np.random.default_rng(10 + n)
    for _ in range(3):
        x, y = rng.uniform(0, 2 * np.pi, n + 1), rng.uniform(0, 2 * np.pi, n + 1)
        amplitudes = StateVector(n).evolve(_build_circuit(list(range(n)), n, x, y)).ndarray()
        want = (feature_layer(y, n) @ feature_layer(y, n)).conj().T @ feature_state(x, n)
        np.testing.assert_allclose(amplitudes, want, atol=1e-10)
        assert abs(amplitudes[0]) ** 2 == pytest.approx(exact_kernel(x, y, n)[0, 0], abs=1e-10)


def test_build_circuit_of_equal_rows_is_the_identity():
    x = np.array([0.3, -1.2, 0.8])
    amplitudes = StateVector(3).evolve(_build_circuit([0, 1, 2], 3, x, x)).ndarray()
    np.testing.assert_allclose(np.abs(amplitudes), np.eye(8)[0], atol=1e-10)


def contains_run(log, run):
    return any(log[k:k + len(run)] == run for k in range(len(log) - len(run) + 1))


@pytest.mark.parametrize("n", [2, 3])
def test_build_circuit_reads_qubits_and_features_left_to_right(n):
    log = []
    q = Reads(range(n), log, name="q")
    x, y = Reads(np.linspace(0.1, 0.9, n), log, name="x"), Reads(np.linspace(1.1, 0.2, n), log, name="y")
    _build_circuit(q, n, x, y)
    rows = [entry for entry in log if entry[0] != "q"]
    layer = lambda r: [(r, i) for i in range(n)]
    pair = lambda r: [(r, 0), (r, 1)]
    assert rows == layer("x") + pair("x") + layer("x") + pair("x") + pair("y") + layer("y") + pair("y") + layer("y")
    # CNOT, the phases of x and y, CNOT: control before target, the target before its angle
    assert contains_run(log, [("q", 0), ("q", 1), ("q", 1), ("x", 0), ("x", 1), ("q", 1), ("y", 0), ("y", 1),
                              ("q", 0), ("q", 1)])


def test_build_circuit_on_no_qubits_fails_at_the_control_of_the_first_cnot():
    with pytest.raises(IndexError, match="^index 0 is out of bounds"):
        _build_circuit(np.array([], dtype=int), 0, [0.1, 0.2], [0.3, 0.4])


def test_run_circuit_counts_every_qubit_over_1024_shots():
    set_random_seed(5)
    x, y = np.array([0.4, 1.1, -0.3]), np.array([0.9, 0.2, 0.5])
    counts = _run_circuit(3, x, y)
    assert type(counts) is dict and sum(counts.values()) == SHOTS
    assert all(len(key) == 3 and set(key) <= {"0", "1"} for key in counts)
    p = exact_kernel(x, y, 3)[0, 0]
    assert counts.get("000", 0) / SHOTS == pytest.approx(p, abs=shot_tolerance(p))
    set_random_seed(5)
    assert _run_circuit(n_qbits=3, weights_x=x, weights_y=y) == counts


# ---------------------------------------------------------------------------------------------
# evaluate: values against the exact fidelity
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n_qbits, columns, rows_x, rows_y", [
    (2, 2, 5, None),
    (3, 3, 4, None),
    (2, 4, 3, 4),
    (3, 3, 3, 2),
])
def test_evaluate_matches_the_exact_fidelity(n_qbits, columns, rows_x, rows_y):
    set_random_seed(11)
    rng = np.random.default_rng(rows_x + columns)
    x = rng.uniform(0, 1.5, (rows_x, columns))
    y = None if rows_y is None else rng.uniform(0, 1.5, (rows_y, columns))
    got = QuantumKernel_corvid(n_qbits=n_qbits).evaluate(x, y)
    want = exact_kernel(x, x if y is None else y, n_qbits)
    assert got.dtype == np.float64 and got.shape == want.shape
    assert np.all(np.abs(got - want) <= shot_tolerance(want))
    if y is None:
        np.testing.assert_allclose(got, got.T, atol=1e-12)
        assert np.linalg.eigvalsh(got).min() >= -1e-10


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_a_non_finite_feature_is_refused_not_scored(value):
    with pytest.raises(ValueError):
        QuantumKernel_corvid(n_qbits=2).evaluate([[value, 0.2]], [[0.1, 0.3]])


@pytest.mark.parametrize("x, y, name", [
    ([[np.nan, 0.2]], None, "x_vec"),                          # the diagonal is never run
    ([[np.inf, 0.2], [np.inf, 0.2]], None, "x_vec"),           # equal rows are never run
    ([[0.1, 0.2]], [[0.1, -np.inf]], "y_vec"),
    (np.array([[0.5, np.nan]], dtype=object), None, "x_vec"),
])
def test_a_non_finite_feature_is_refused_where_no_pair_runs(fake_runs, x, y, name):
    runs = fake_runs(lambda x, y: counts_for(0.5))
    with pytest.raises(ValueError, match=rf"^{name} must hold finite features \(it holds NaN or infinity\)$"):
        QuantumKernel_corvid(n_qbits=2).evaluate(x, y)
    assert runs.calls == []


def test_columns_beyond_the_encoded_ones_are_not_checked():
    np.testing.assert_array_equal(QuantumKernel_corvid(n_qbits=2).evaluate([[0.1, 0.2, np.nan]]), [[1.0]])


@pytest.mark.parametrize("x, y, shape, runs", [
    ([0.1, 0.2, 0.3], [[0.1, 0.2, 0.4], [0.5, 0.6, 0.7]], (1, 2), 2),   # 1D x is one sample
    ([[0.1, 0.2, 0.3]], [0.4, 0.5, 0.6], (1, 1), 1),                     # 1D y is one sample
    ([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], [[0.9, 0.8]], (3, 1), 3),
])
def test_non_symmetric_shapes_and_every_pair_runs_unprojected(fake_runs, x, y, shape, runs):
    fake = fake_runs(lambda wx, wy: counts_for(0.25))
    got = QuantumKernel_corvid(n_qbits=2).evaluate(x, y)
    assert got.shape == shape and len(fake.calls) == runs
    np.testing.assert_array_equal(got, np.full(shape, 0.25))


def test_non_symmetric_pairs_run_row_by_row_and_equal_rows_do_not_run(fake_runs):
    x = np.array([[0.1, 0.2], [0.3, 0.4]])
    y = np.array([[0.3, 0.4], [0.5, 0.6], [0.1, 0.2]])
    fake = fake_runs(lambda wx, wy: counts_for(0.5))
    got = QuantumKernel_corvid(n_qbits=2).evaluate(x, y)
    ran = [(tuple(wx), tuple(wy)) for _, wx, wy in fake.calls]
    assert ran == [(tuple(x[0]), tuple(y[0])), (tuple(x[0]), tuple(y[1])),
                   (tuple(x[1]), tuple(y[1])), (tuple(x[1]), tuple(y[2]))]
    np.testing.assert_array_equal(got, [[0.5, 0.5, 1.0], [1.0, 0.5, 0.5]])
    assert all(n == 2 for n, _, _ in fake.calls)


def test_symmetric_runs_the_strict_upper_triangle_once_per_pair(fake_runs):
    x = np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6], [0.7, 0.8]])
    fake = fake_runs(lambda wx, wy: counts_for(0.5))
    QuantumKernel_corvid(n_qbits=2).evaluate(x)
    ran = [(int(round(wx[0] * 5 - 0.5)), int(round(wy[0] * 5 - 0.5))) for _, wx, wy in fake.calls]
    assert ran == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]


@pytest.mark.parametrize("y", [
    None,
    np.array([[1, 2], [3, 1], [0, 2]]),                 # equal in value, another dtype
    [[1.0, 2.0], [3.0, 1.0], [0.0, 2.0]],              # a plain list equal in value
])
def test_a_y_vec_equal_in_value_counts_as_symmetric(fake_runs, y):
    x = np.array([[1.0, 2.0], [3.0, 1.0], [0.0, 2.0]])
    # Entries 0.9, 0.1, 0.9 make a matrix with a negative eigenvalue, so the projection shows.
    values = {(1.0, 3.0): 0.9, (1.0, 0.0): 0.1, (3.0, 0.0): 0.9}
    fake = fake_runs(lambda wx, wy: counts_for(values[(wx[0], wy[0])]))
    got = QuantumKernel_corvid(n_qbits=2).evaluate(x, y)
    assert len(fake.calls) == 3
    filled = np.array([[1, 0.9, 0.1], [0.9, 1, 0.9], [0.1, 0.9, 1]])
    filled[filled == 0.9] = round(0.9 * SHOTS) / SHOTS
    filled[filled == 0.1] = round(0.1 * SHOTS) / SHOTS
    w, v = np.linalg.eigh(filled)
    assert w.min() < -0.1
    np.testing.assert_allclose(got, v @ np.diag(np.maximum(w, 0)) @ v.T, atol=1e-12)
    assert np.all(np.abs(np.diag(got) - 1) > 0.01)          # the diagonal moved too
    assert np.linalg.eigvalsh(got).min() >= -1e-12


@pytest.mark.parametrize("filled", [
    [[1, 0.5, 0.25], [0.5, 1, 0.125], [0.25, 0.125, 1]],                   # distinct eigenvalues
    [[1, 0.5, 0.5, 0.5], [0.5, 1, 0.5, 0.5], [0.5, 0.5, 1, 0.5], [0.5, 0.5, 0.5, 1]],  # a repeated one
    [[1, 0.0001, 0.0001], [0.0001, 1, 0.0001], [0.0001, 0.0001, 1]],       # every pair at the floor
    [[1, 1, 0.5], [1, 1, 0.5], [0.5, 0.5, 1]],                             # two equal rows
])
def test_projection_leaves_a_positive_semidefinite_matrix_unchanged(fake_runs, filled):
    filled = np.array(filled)
    x = np.array([[0.1 * i, 0.2 * i] for i in range(len(filled))])
    if np.array_equal(filled[0], filled[1]):
        x[1] = x[0]
    index = {tuple(row): i for i, row in enumerate(x)}
    fake = fake_runs(lambda wx, wy: counts_for(filled[index[tuple(wx)], index[tuple(wy)]]))
    got = QuantumKernel_corvid(n_qbits=2).evaluate(x)
    assert len(fake.calls) == len(filled) * (len(filled) - 1) // 2 - (1 if np.array_equal(x[0], x[1]) else 0)
    np.testing.assert_allclose(got, filled, atol=1e-12)
    assert got.dtype == np.float64


def test_a_pair_with_no_all_zero_shot_gets_the_floor_value(fake_runs):
    fake_runs(lambda wx, wy: {"01": 600, "11": 424})
    got = QuantumKernel_corvid(n_qbits=2).evaluate([[0.1, 0.2]], [[0.3, 0.4], [0.5, 0.6]])
    np.testing.assert_array_equal(got, [[0.0001, 0.0001]])


@pytest.mark.parametrize("counts", [{}, {"11": 3}, {"000": 5}])
def test_unreadable_counts_give_the_floor_value(fake_runs, counts):
    fake_runs(lambda wx, wy: counts)
    got = QuantumKernel_corvid(n_qbits=2).evaluate([[0.1, 0.2]], [[0.3, 0.4]])
    assert got[0, 0] == 0.0001


@pytest.mark.parametrize("counts, reads, estimate", [
    ({"00": 3, "11": 1}, [("get", "00"), "values"], 0.75),
    ({"11": 4}, [("get", "00")], 0.0001),         # the missing key ends it before any sum
])
def test_the_all_zero_count_is_looked_up_before_the_counts_are_summed(fake_runs, counts, reads, estimate):
    log = []

    class Counts(dict):
        def __getitem__(self, key):
            log.append(("get", key))
            return super().__getitem__(key)

        def values(self):
            log.append("values")
            return super().values()

    fake_runs(lambda wx, wy: Counts(counts))
    got = QuantumKernel_corvid(n_qbits=2).evaluate([[0.1, 0.2]], [[0.3, 0.4]])
    assert log == reads and got[0, 0] == estimate


def test_errors_of_a_run_propagate(fake_runs):
    def broken(wx, wy):
        raise RuntimeError("simulator broke")
    fake_runs(broken)
    with pytest.raises(RuntimeError, match="simulator broke"):
        QuantumKernel_corvid(n_qbits=2).evaluate([[0.1, 0.2]], [[0.3, 0.4]])


@pytest.mark.parametrize("symmetric", [True, False])
def test_equal_rows_give_exactly_one_without_a_run(fake_runs, symmetric):
    x = np.array([[0.1, 0.2], [0.5, 0.6], [0.1, 0.2]])
    fake = fake_runs(lambda wx, wy: counts_for(0.5))
    got = QuantumKernel_corvid(n_qbits=2).evaluate(x, None if symmetric else x[[1, 0, 2]])
    if symmetric:
        assert len(fake.calls) == 2       # (0, 1) and (1, 2); (0, 2) are equal rows
        # before the projection rows 0 and 2 are equal, so the matrix is [[1,.5,1],[.5,1,.5],[1,.5,1]]
        filled = np.array([[1, 0.5, 1], [0.5, 1, 0.5], [1, 0.5, 1]])
        w, v = np.linalg.eigh(filled)
        np.testing.assert_allclose(got, v @ np.diag(np.maximum(w, 0)) @ v.T, atol=1e-12)
        np.testing.assert_allclose(got, filled, atol=1e-12)   # already positive semidefinite
    else:
        # y = rows 1, 0, 2 of x: the pairs of equal rows are (0,1), (0,2), (1,0), (2,1), (2,2)
        assert len(fake.calls) == 4
        np.testing.assert_array_equal(got, [[0.5, 1, 1], [1, 0.5, 0.5], [0.5, 1, 1]])


def test_one_sample_against_itself_runs_nothing(fake_runs):
    fake = fake_runs(lambda wx, wy: counts_for(0.5))
    got = QuantumKernel_corvid(n_qbits=2).evaluate([[0.3, 0.7]])
    assert fake.calls == []
    np.testing.assert_allclose(got, [[1.0]], atol=1e-12)


def test_features_beyond_n_qbits_are_not_encoded_but_still_run(monkeypatch):
    runs = []

    def recording(n_qbits, weights_x, weights_y):
        runs.append((list(weights_x), list(weights_y)))
        return _run_circuit(n_qbits, weights_x, weights_y)

    monkeypatch.setattr(F, "_run_circuit", recording)
    set_random_seed(3)
    x = np.array([[0.3, 0.9, 0.0, 0.0], [1.2, 0.1, 0.0, 0.0]])
    y = np.array([[0.3, 0.9, 2.0, -1.0], [1.2, 0.1, 5.0, 5.0]])
    got = QuantumKernel_corvid(n_qbits=2).evaluate(x, y)
    assert len(runs) == 4
    assert got[0, 0] == got[1, 1] == 1.0      # ran, and every shot read all zeros
    want = exact_kernel(x[0], x[1], 2)[0, 0]
    assert got[0, 1] == pytest.approx(want, abs=shot_tolerance(want))
    assert got[1, 0] == pytest.approx(want, abs=shot_tolerance(want))


def test_batch_size_changes_nothing_but_the_grouping():
    rng = np.random.default_rng(7)
    x, y = rng.uniform(0, 1, (4, 2)), rng.uniform(0, 1, (3, 2))
    results = []
    for batch_size in [1, 2, 5, 1000]:
        set_random_seed(21)
        results.append((QuantumKernel_corvid(batch_size, 2).evaluate(x),
                        QuantumKernel_corvid(batch_size, 2).evaluate(x, y)))
    for sym, non_sym in results[1:]:
        np.testing.assert_array_equal(sym, results[0][0])
        np.testing.assert_array_equal(non_sym, results[0][1])


# ---------------------------------------------------------------------------------------------
# evaluate: errors
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("x, y, message", [
    (np.zeros((2, 2, 2)), None, "x_vec must be a 1D or 2D array"),
    (np.zeros((2, 2, 2)), np.zeros((2, 2, 2)), "x_vec must be a 1D or 2D array"),
    (np.zeros((2, 2)), np.zeros((1, 2, 2)), "y_vec must be a 1D or 2D array"),
    (np.zeros((2, 2)), [[[0.0, 1.0]]], "y_vec must be a 1D or 2D array"),
    (np.float64(0.5), None, "x_vec must be a 1D or 2D array"),
    ([[0.1, 0.2]], 0.5, "y_vec must be a 1D or 2D array"),
    (np.zeros((2, 2)), np.zeros((2, 3)),
     "x_vec and y_vec have incompatible dimensions.\nx_vec has 2 dimensions, but y_vec has 3."),
    ([0.1, 0.2, 0.3], [[0.1, 0.2]],
     "x_vec and y_vec have incompatible dimensions.\nx_vec has 3 dimensions, but y_vec has 2."),
])
def test_evaluate_input_errors(fake_runs, x, y, message):
    fake = fake_runs(lambda wx, wy: counts_for(0.5))
    with pytest.raises(ValueError) as info:
        QuantumKernel_corvid(n_qbits=None).evaluate(x, y)
    assert str(info.value) == message
    assert fake.calls == []


@pytest.mark.parametrize("x", [[[0.1, 0.2]], [[0.1, 0.2], [0.3, 0.4]]])
def test_n_qbits_none_fails_before_any_run(fake_runs, x):
    fake = fake_runs(lambda wx, wy: counts_for(0.5))
    with pytest.raises(TypeError, match="can't multiply sequence by non-int of type 'NoneType'"):
        QuantumKernel_corvid().evaluate(x)
    assert fake.calls == []


@pytest.mark.parametrize("n_qbits, x, error", [
    (1, [[0.1, 0.2], [0.3, 0.4]], IndexError),        # the entangling step needs a second qubit
    (3, [[0.1, 0.2], [0.3, 0.4]], IndexError),        # a third feature is missing
])
def test_n_qbits_out_of_range_fails_at_the_first_run(n_qbits, x, error):
    with pytest.raises(error):
        QuantumKernel_corvid(n_qbits=n_qbits).evaluate(x)


@pytest.mark.parametrize("batch_size, message", [
    (0, "range() arg 3 must not be zero"),
    (-1, "batch_size must be a positive integer"),
    (-100, "batch_size must be a positive integer"),
])
def test_a_batch_size_below_one_is_refused_rather_than_leaving_pairs_unrun(fake_runs, batch_size, message):
    fake = fake_runs(lambda wx, wy: counts_for(0.5))
    for x, y in [([[0.1, 0.2], [0.3, 0.4]], None), ([[0.1, 0.2]], [[0.3, 0.4]])]:
        with pytest.raises(ValueError) as info:
            QuantumKernel_corvid(batch_size, 2).evaluate(x, y)
        assert str(info.value) == message
    assert fake.calls == []


# ---------------------------------------------------------------------------------------------
# As a callable kernel
# ---------------------------------------------------------------------------------------------

def test_a_support_vector_classifier_takes_the_bound_method():
    svm = pytest.importorskip("sklearn.svm")
    set_random_seed(8)
    rng = np.random.default_rng(2)
    x = np.vstack([rng.normal(0.4, 0.05, (4, 2)), rng.normal(1.6, 0.05, (4, 2))])
    labels = np.array([0] * 4 + [1] * 4)
    kernel = QuantumKernel_corvid(n_qbits=2)
    classifier = svm.SVC(kernel=kernel.evaluate).fit(x, labels)
    np.testing.assert_array_equal(classifier.predict(x), labels)
    assert classifier.predict(np.array([[0.42, 0.38], [1.58, 1.63]])).tolist() == [0, 1]


def test_a_qubit_count_beyond_any_program_is_refused_before_its_key_is_made():
    # The all-zero key of 2**34 qubits took 16 GiB before the framework refused the program.
    run_child("""
from tamarin_alg.QSVM import QuantumKernel_corvid
""" + MEMORY_BUDGET + """
try:
    QuantumKernel_corvid(n_qbits=2**34).evaluate([[0.1, 0.2], [0.3, 0.4]])
except ValueError:
    pass
else:
    raise AssertionError("not refused")
""")
