"""Quantum k-means: the swap test against the overlap of the two prepared states, the angle map
and argument order of the distances, the clustering loop (draws, redraws, stop rules) against
a model of it, seeded runs on real swap tests, and the inputs that would never finish."""
import importlib
import inspect
import subprocess
import sys

import numpy as np
import pytest

import tamarin3.core as core
import tamarin_alg.QKmeans as package
from tamarin3.core import set_random_seed
from tamarin_alg.QKmeans.Lodestar import Lodestar, _LodestarCircuit, _point_centroid_distances
from child import run_child
from recording import Reads, watching

# The package offers the class under the module's own name, so reach the module by its full name.
L = importlib.import_module("tamarin_alg.QKmeans.Lodestar")

SHOTS = 1024
REQUIRED = inspect.Parameter.empty
REDRAW = "CALCULATE ERROR!RECALCULATE!"


def state(theta, phi):
    """U3(theta, phi, 0) applied to |0>."""
    return np.array([np.cos(theta / 2), np.exp(1j * phi) * np.sin(theta / 2)])


def angle(v):
    return (v + 1) * np.pi / 2


def exact_distance(point, centre):
    a = state(angle(point[1]), angle(point[0]))
    b = state(angle(centre[1]), angle(centre[0]))
    return (1 - abs(np.vdot(a, b)) ** 2) / 2


def exact_swap_test(theta0, phi0, theta, phi):
    """A stand-in for _LodestarCircuit with the exact ancilla probabilities."""
    d = (1 - abs(np.vdot(state(theta0, phi0), state(theta, phi))) ** 2) / 2
    return {"0": 1 - d, "1": d}


def shot_tolerance(p):
    return 5 * np.sqrt(p * (1 - p) / SHOTS) + 1e-9


def two_blobs(seed, per_blob=5, columns=2):
    rng = np.random.default_rng(seed)
    a = rng.normal(0.6, 0.08, (per_blob, columns))
    b = rng.normal(-0.6, 0.08, (per_blob, columns))
    return np.vstack([a, b])


# ---------------------------------------------------------------------------------------------
# Loading, signatures, constructor
# ---------------------------------------------------------------------------------------------

def test_module_binds_its_names_in_order_and_the_package_offers_the_class():
    names = [k for k in vars(L) if not k.startswith("__")]
    assert names == ["np", "deepcopy", "pi", "CPUQVM", "QCircuit", "QProg", "SWAP", "U3", "H", "measure",
                     "draw_qprog", "_LodestarCircuit", "_point_centroid_distances", "Lodestar"]
    import copy
    assert L.np is np and L.deepcopy is copy.deepcopy and L.pi == np.pi
    for name in ["CPUQVM", "QCircuit", "QProg", "SWAP", "U3", "H", "measure", "draw_qprog"]:
        assert getattr(L, name) is getattr(core, name)
    assert package.__all__ == ["Lodestar"] and package.Lodestar is Lodestar
    assert [k for k in vars(Lodestar) if not k.startswith("__") or k == "__init__"] == ["__init__", "fit"]
    assert Lodestar.__bases__ == (object,)


@pytest.mark.parametrize("function, parameters", [
    (_LodestarCircuit, [("theta0", REQUIRED), ("phi0", REQUIRED), ("theta", REQUIRED), ("phi", REQUIRED)]),
    (_point_centroid_distances, [("point", REQUIRED), ("centroids", REQUIRED), ("k", REQUIRED)]),
    (Lodestar.__init__, [("self", REQUIRED), ("k", 2), ("tol", 0.01)]),
    (Lodestar.fit, [("self", REQUIRED), ("data", REQUIRED)]),
])
def test_signatures(function, parameters):
    assert [(p.name, p.default) for p in inspect.signature(function).parameters.values()] == parameters
    assert function.__annotations__ == {}


def test_constructor_stores_k_and_tol_unchanged_and_fit_adds_nothing():
    k, tol = 1, [0.5]
    model = Lodestar(k, tol=tol)
    assert list(vars(model)) == ["K", "tol"] and model.K is k and model.tol is tol
    model = Lodestar(k=1, tol=0.5)
    np.random.seed(0)
    set_random_seed(0)
    model.fit(two_blobs(1))
    assert vars(model) == {"K": 1, "tol": 0.5}


# ---------------------------------------------------------------------------------------------
# The swap test
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("angles", [
    (0.0, 0.0, np.pi, 0.0),             # |0> and |1>: orthogonal
    (np.pi / 2, 0.0, np.pi / 2, np.pi),  # |+> and |->
    (1.0, 0.3, 2.0, -0.7),
    (0.4, 2.5, 0.9, 2.5),
    (2.8, 0.0, 0.2, 1.0),
])
def test_swap_test_reads_one_with_half_the_missing_overlap(angles):
    set_random_seed(4)
    got = _LodestarCircuit(*angles)
    assert type(got) is dict and set(got) <= {"0", "1"}
    assert sum(got.values()) == pytest.approx(1.0, abs=1e-12)
    want = exact_swap_test(*angles)["1"]
    assert got.get("1", 0) == pytest.approx(want, abs=shot_tolerance(want))
    assert got.get("1", 0) * SHOTS == pytest.approx(round(got.get("1", 0) * SHOTS), abs=1e-9)  # shot frequencies


@pytest.mark.parametrize("angles", [(0.7, 1.3, 0.7, 1.3), (0.0, 2.0, 0.0, -1.0), (np.pi, 0.5, np.pi, 0.5)])
def test_swap_test_of_equal_states_never_reads_one(angles):
    assert _LodestarCircuit(*angles) == {"0": 1.0}


def test_swap_test_draws_its_program_then_runs_it_with_1024_shots(monkeypatch):
    events = []

    class RecordingQVM(core.CPUQVM):
        def __init__(self, *args):
            events.append(("new", args))
            super().__init__(*args)

        def run(self, *args, **kwargs):
            events.append(("run", args[1:], kwargs))
            return super().run(*args, **kwargs)

    def draw(*args, **kwargs):
        events.append(("draw", args[0].num_qubits(), len(args), kwargs))
        return "a drawing"

    monkeypatch.setattr(L, "CPUQVM", RecordingQVM)
    monkeypatch.setattr(L, "draw_qprog", draw)
    _LodestarCircuit(1.0, 0.2, 2.0, 0.4)
    _LodestarCircuit(1.0, 0.2, 2.0, 0.4)
    one = [("new", ()), ("draw", 3, 1, {}), ("run", (SHOTS,), {})]
    assert events == one + one


# ---------------------------------------------------------------------------------------------
# Distances of one row
# ---------------------------------------------------------------------------------------------

def test_distances_map_the_coordinates_to_angles_in_order(monkeypatch):
    reads, calls = [], []

    def swap_test(*args, **kwargs):
        calls.append((args, kwargs))
        return {"0": 0.75, "1": 0.25}

    monkeypatch.setattr(L, "_LodestarCircuit", swap_test)
    point = Reads([0.2, -0.4], reads, name="p")
    centroids = [Reads([0.1 * i, 0.3 - 0.2 * i], reads, name=f"c{i}") for i in range(4)]
    got = _point_centroid_distances(point, centroids, 3)
    assert type(got) is list and got == [0.25, 0.25, 0.25]
    assert reads == [("p", 0), ("c0", 0), ("c1", 0), ("c2", 0), ("p", 1), ("c0", 1), ("c1", 1), ("c2", 1)]
    # theta from the second coordinate, phi from the first, the row's pair first
    want = [((angle(-0.4), angle(0.2), angle(0.3 - 0.2 * j), angle(0.1 * j)), {}) for j in range(3)]
    assert len(calls) == 3
    for (args, kwargs), (want_args, want_kwargs) in zip(calls, want):
        assert args == pytest.approx(want_args, abs=1e-15) and kwargs == want_kwargs


@pytest.mark.parametrize("answer, expected", [
    ({"0": 1.0}, 0),
    ({}, 0),
    ({"1": 1.0}, 1.0),
    ({"0": 0.5, "1": 0.5}, 0.5),
])
def test_a_missing_key_one_is_distance_zero(monkeypatch, answer, expected):
    monkeypatch.setattr(L, "_LodestarCircuit", lambda *args: answer)
    got = _point_centroid_distances([0.1, 0.2], [[0.3, 0.4], [0.5, 0.6]], 2)
    assert got == [expected, expected] and type(got[0]) is type(expected)


@pytest.mark.parametrize("point, centres, expected", [
    ([0.3, -0.2], [[0.3, -0.2], [0.9, 0.5]], [0, None]),       # equal first coordinates: distance 0
    ([0.0, -1.0], [[1.0, -1.0]], [0]),                          # second coordinate -1 gives |0> always
    ([-1.0, 0.0], [[1.0, 0.0]], [0.5]),                         # (|0>+|1>)/sqrt2 and (|0>-|1>)/sqrt2
    ([0.3, 0.5, 9.0], [[0.1, -0.7, -4.0], [0.6, 0.2, 3.0]], [None, None]),  # later columns unused
])
def test_distances_by_simulation(point, centres, expected):
    set_random_seed(9)
    got = _point_centroid_distances(np.array(point), np.array(centres), len(centres))
    assert len(got) == len(centres)
    for d, want, centre in zip(got, expected, centres):
        exact = exact_distance(point, centre)
        if want is not None:
            assert exact == pytest.approx(want, abs=1e-12)
        if exact < 1e-12:
            assert d == 0 and type(d) is int
        else:
            assert d == pytest.approx(exact, abs=shot_tolerance(exact))


def test_coordinates_four_apart_give_the_same_distances(monkeypatch):
    monkeypatch.setattr(L, "_LodestarCircuit", exact_swap_test)
    point, centres = np.array([0.3, -0.6]), np.array([[0.5, 0.2], [-0.9, 0.8]])
    base = _point_centroid_distances(point, centres, 2)
    for shift in [np.array([4.0, 0.0]), np.array([0.0, -4.0]), np.array([8.0, 4.0])]:
        np.testing.assert_allclose(_point_centroid_distances(point + shift, centres, 2), base, atol=1e-12)
        np.testing.assert_allclose(_point_centroid_distances(point, centres - shift, 2), base, atol=1e-12)


# ---------------------------------------------------------------------------------------------
# Clustering
# ---------------------------------------------------------------------------------------------

def model_fit(data, K, tol, distances):
    """The clustering loop as a plain model: returns the centres, the assignment, the number of
    redraws and the centres handed to each pass."""
    c = data.shape[1]
    mean, std = data.mean(axis=0), data.std(axis=0)
    new = np.random.randn(K, c) * std + mean
    old = np.zeros(new.shape)
    error = np.linalg.norm(new - old)
    upper = error + 1
    clusters, redraws, seen = None, 0, []
    while abs(error - upper) > tol:
        seen.append(new.copy())
        clusters = np.argmin(np.array([distances(p, new, K) for p in data]), axis=1)
        if len(set(clusters.tolist())) != K:
            redraws += 1
            new = np.random.randn(K, c) * std + mean
            continue
        old = new.copy()
        for i in range(K):
            new[i] = data[clusters == i].mean(axis=0)
        upper, error = error, np.linalg.norm(new - old)
        if error < tol:
            break
    return new, clusters, redraws, seen


def planar_distances(point, centroids, k):
    """A deterministic distance on the first two coordinates."""
    return [float((point[0] - centroids[i][0]) ** 2 + (point[1] - centroids[i][1]) ** 2) for i in range(k)]


@pytest.mark.parametrize("data_seed, rows, columns, K, tol", [
    (1, 10, 2, 2, 0.01),
    (2, 12, 3, 3, 0.01),
    (3, 9, 4, 3, 0.2),
    (4, 20, 2, 4, 0.0),
    (5, 6, 2, 2, 0.9),
    (6, 8, 3, 1, 0.5),
    (9, 6, 2, 4, 0.01),      # five redraws on the way
    (11, 8, 3, 5, 0.05),     # seven redraws on the way
])
def test_fit_follows_the_loop_draws_redraws_and_stop_rules(monkeypatch, capsys, data_seed, rows, columns, K, tol):
    data = np.random.default_rng(data_seed).uniform(-1, 1, (rows, columns))
    np.random.seed(data_seed)
    want_centres, want_clusters, redraws, seen = model_fit(data, K, tol, planar_distances)

    handed = []

    def recording(point, centroids, k):
        if not handed or handed[-1][1] == len(data):
            handed.append([np.array(centroids, copy=True), 0])
        handed[-1][1] += 1
        assert k is K
        return planar_distances(point, centroids, k)

    monkeypatch.setattr(L, "_point_centroid_distances", recording)
    np.random.seed(data_seed)
    centres, clusters = Lodestar(K, tol).fit(data)
    np.testing.assert_array_equal(centres, want_centres)
    np.testing.assert_array_equal(clusters, want_clusters)
    assert capsys.readouterr().out == f"{REDRAW}\n" * redraws
    assert len(handed) == len(seen)
    for (given, _), expected in zip(handed, seen):
        np.testing.assert_array_equal(given, expected)
    # every centre is the mean of its rows, and every centre has rows
    assert sorted(set(clusters.tolist())) == list(range(K))
    for i in range(K):
        np.testing.assert_allclose(centres[i], data[clusters == i].mean(axis=0), rtol=0, atol=1e-15)


def test_a_row_at_equal_distances_goes_to_the_lower_centre(monkeypatch, capsys):
    # Column 0 names the row; its distances do not depend on the centres, so the same
    # assignment comes back every pass.
    by_row = [[0.3, 0.3, 0.3], [0.9, 0.1, 0.1], [0.9, 0.9, 0.1], [0.2, 0.2, 0.9], [0.8, 0.4, 0.4]]
    monkeypatch.setattr(L, "_point_centroid_distances", lambda point, centroids, k: by_row[int(point[0])])
    data = np.array([[float(i), 0.5 * i] for i in range(len(by_row))])
    np.random.seed(3)
    centres, clusters = Lodestar(3, 0.01).fit(data)
    assert clusters.tolist() == [0, 1, 2, 0, 1] and capsys.readouterr().out == ""
    np.testing.assert_allclose(centres, [data[[0, 3]].mean(axis=0), data[[1, 4]].mean(axis=0), data[2]], atol=1e-15)


def test_a_redraw_prints_once_and_draws_fresh_centres(monkeypatch, capsys):
    data = two_blobs(2, columns=3)
    passes = []

    def first_pass_empty(point, centroids, k):
        passes.append(np.array(centroids, copy=True))
        if len(passes) <= len(data):
            return [0.0] + [1.0] * (k - 1)          # every row to centre 0
        return planar_distances(point, centroids, k)

    monkeypatch.setattr(L, "_point_centroid_distances", first_pass_empty)
    np.random.seed(13)
    mean, std = data.mean(axis=0), data.std(axis=0)
    first, second = np.random.randn(2, 3) * std + mean, np.random.randn(2, 3) * std + mean
    np.random.seed(13)
    Lodestar(2, 0.01).fit(data)
    assert capsys.readouterr().out.splitlines()[0] == REDRAW
    np.testing.assert_allclose(passes[0], first, atol=1e-15)
    np.testing.assert_allclose(passes[len(data)], second, atol=1e-15)


def test_a_tol_above_one_runs_no_pass(monkeypatch, capsys):
    def never(*args):
        raise AssertionError("no swap test may run")

    monkeypatch.setattr(L, "_point_centroid_distances", never)
    monkeypatch.setattr(L, "_LodestarCircuit", never)
    data = two_blobs(3, columns=3)
    np.random.seed(5)
    want = np.random.randn(3, 3) * data.std(axis=0) + data.mean(axis=0)
    np.random.seed(5)
    centres, clusters = Lodestar(k=3, tol=2).fit(data)
    assert clusters is None and capsys.readouterr().out == ""
    np.testing.assert_allclose(centres, want, atol=1e-15)


def test_one_cluster_is_the_column_means():
    data = two_blobs(4, per_blob=4, columns=3)
    np.random.seed(1)
    set_random_seed(1)
    centres, clusters = Lodestar(k=1, tol=0.5).fit(data)
    np.testing.assert_allclose(centres, [data.mean(axis=0)], atol=1e-15)
    assert clusters.tolist() == [0] * len(data)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_seeded_swap_test_clustering_separates_two_blobs(capsys, seed):
    data = two_blobs(10 + seed, per_blob=5, columns=3)
    np.random.seed(seed)
    set_random_seed(seed)
    centres, clusters = Lodestar(2, 0.01).fit(data)
    assert centres.shape == (2, 3)
    first, second = clusters[:5], clusters[5:]
    assert len(set(first.tolist())) == 1 and len(set(second.tolist())) == 1 and first[0] != second[0]
    for i in range(2):
        np.testing.assert_allclose(centres[i], data[clusters == i].mean(axis=0), rtol=0, atol=1e-15)
    out = capsys.readouterr().out
    assert set(out.splitlines()) <= {REDRAW}
    # the same seeds give the same answer
    np.random.seed(seed)
    set_random_seed(seed)
    again = Lodestar(2, 0.01).fit(data)
    np.testing.assert_array_equal(again[0], centres)
    np.testing.assert_array_equal(again[1], clusters)


@pytest.mark.parametrize("data, error", [
    (np.array([0.1, 0.2, 0.3]), IndexError),          # one-dimensional: no column count
    (np.array([[0.1], [0.2], [0.3]]), IndexError),    # one column: no second coordinate
    ([[0.1, 0.2], [0.3, 0.4]], AttributeError),      # not an array
])
def test_unchecked_inputs_fail_with_numpy_and_interpreter_errors(data, error):
    with pytest.raises(error):
        Lodestar(2, 0.01).fit(data)


@pytest.mark.parametrize("k, tol, rows, message", [
    (3, 0.01, 2, "data must have at least as many rows as there are clusters (K)"),
    (2, 0.01, 1, "data must have at least as many rows as there are clusters (K)"),
    (2, -0.01, 6, "tol must not be negative"),
    (2, -5, 6, "tol must not be negative"),
    (0, 0.01, 3, "K must be at least 1"),
])
def test_inputs_that_could_never_finish_are_refused(monkeypatch, capsys, k, tol, rows, message):
    def never(*args):
        raise AssertionError("no swap test may run")

    monkeypatch.setattr(L, "_point_centroid_distances", never)
    data = np.random.default_rng(0).uniform(-1, 1, (rows, 2))
    with pytest.raises(ValueError) as info:
        Lodestar(k, tol).fit(data)
    assert str(info.value) == message
    assert capsys.readouterr().out == ""


def no_swap_test(*args):
    raise AssertionError("no swap test may run")


# Rows whose first two coordinates give fewer distinct states than K: no pass could give every
# centre a row, and the redraws would never end.
@pytest.mark.parametrize("k, rows, states", [
    (2, np.ones((5, 2)), 1),
    (3, np.column_stack([np.full(6, 0.3), np.full(6, -0.2), np.arange(6.0)]), 1),  # a third column varies
    (2, [[0.1, -1.0], [0.5, -1.0], [0.9, -1.0], [-0.4, -1.0]], 1),   # a second coordinate of -1 is |0> always
    (2, [[0.3, 1.0], [-0.8, 1.0], [0.6, 5.0]], 1),                   # 1 and 5 are |1> up to a phase
    (2, [[0.3, 0.2], [4.3, 0.2], [0.3, -3.8], [2.3, -2.2]], 1),      # coordinates 4 apart, and the reflection
    (3, [[0.1, -1.0], [0.5, -1.0], [0.2, 1.0], [0.7, 1.0]], 2),
    (4, [[0.1, 0.2], [0.1, 0.2], [0.5, 0.5], [-0.3, 0.4], [4.1, 0.2]], 3),
])
def test_data_with_fewer_distinct_states_than_clusters_is_refused(monkeypatch, capsys, k, rows, states):
    monkeypatch.setattr(L, "_point_centroid_distances", no_swap_test)
    with pytest.raises(ValueError) as info:
        Lodestar(k, 0.01).fit(np.array(rows))
    assert str(info.value) == (f"data cannot form {k} clusters: its rows give the swap test only {states} "
                               "distinct state(s) (from their first two columns)")
    assert capsys.readouterr().out == ""


def test_as_many_distinct_states_as_clusters_is_enough(capsys):
    # |0> (second coordinate -1) and |1> (second coordinate 1): the swap test tells them apart.
    data = np.array([[0.1, -1.0], [0.5, -1.0], [0.2, 1.0], [-0.7, 1.0], [0.9, -1.0]])
    np.random.seed(3)
    set_random_seed(3)
    centres, clusters = Lodestar(2, 0.01).fit(data)
    assert len(set(clusters[[0, 1, 4]].tolist())) == 1 and len(set(clusters[[2, 3]].tolist())) == 1
    assert clusters[0] != clusters[2]
    for i in range(2):
        np.testing.assert_allclose(centres[i], data[clusters == i].mean(axis=0), rtol=0, atol=1e-15)
    assert set(capsys.readouterr().out.splitlines()) <= {REDRAW}


def test_redraws_are_bounded(monkeypatch, capsys):
    # Distinct states, but distances that send every row to centre 0 whatever the centres.
    data = two_blobs(5, per_blob=3)
    calls = []

    def all_to_the_first(point, centroids, k):
        calls.append(1)
        if len(calls) > 1010 * len(data):
            raise AssertionError("the redraws are not bounded")
        return [0.0] + [0.5] * (k - 1)

    monkeypatch.setattr(L, "_point_centroid_distances", all_to_the_first)
    with pytest.raises(ValueError) as info:
        Lodestar(2, 0.01).fit(data)
    assert str(info.value) == ("no draw of 2 centres gave every centre a row in 1000 redraws: the swap test does not "
                               "tell the rows apart well enough to form 2 clusters")
    assert capsys.readouterr().out == f"{REDRAW}\n" * 1000
    assert len(calls) == 1001 * len(data)


FIT_IN_A_CHILD = """
import sys
import numpy as np
from tamarin_alg.QKmeans import Lodestar
try:
    Lodestar(k=int(sys.argv[1])).fit(np.array(eval(sys.argv[2])))
except ValueError as error:
    print("ValueError:", error)
"""


@pytest.mark.parametrize("k, rows, message", [
    # every row is |0>: the redraws never ended
    (2, [[0.1, -1.0], [0.5, -1.0], [0.9, -1.0], [-0.4, -1.0]], "data cannot form 2 clusters"),
    # two states for three clusters: thousands of redraws, then two identical centres
    (3, [[0.1, -1.0], [0.5, -1.0], [0.2, 1.0], [0.7, 1.0]], "data cannot form 3 clusters"),
    # distinct states, but closer than 1024 shots can tell apart
    (2, [[0.1, -0.9999], [0.5, -0.9999], [0.9, -0.9999], [-0.4, -0.9999]], "no draw of 2 centres"),
])
def test_degenerate_data_ends_with_a_value_error(k, rows, message):
    done = subprocess.run([sys.executable, "-c", FIT_IN_A_CHILD, str(k), repr(rows)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    *redraws, last = done.stdout.splitlines()
    assert last.startswith("ValueError: " + message)
    assert set(redraws) <= {REDRAW} and len(redraws) <= 1000


@pytest.mark.parametrize("data, tol, message", [
    (np.array([[np.nan, 0.2], [0.1, 0.3], [0.5, 0.5]]), 0.01,
     "data must hold finite numbers (it holds NaN or infinity)"),
    (np.array([[0.1, 0.2, 0.0], [0.1, 0.3, np.inf], [0.5, 0.5, 1.0]]), 0.01,   # a column no distance reads
     "data must hold finite numbers (it holds NaN or infinity)"),
    (np.array([[0.1, -np.inf], [0.1, 0.3], [0.5, 0.5]]), 2, "data must hold finite numbers (it holds NaN or infinity)"),
    (np.zeros((0, 2)), 0.01, "data holds no rows"),
    (np.array([[1e160, 0.2], [-1e160, 0.3], [0.5, 0.5]]), 0.01,
     "data is too large: the norm of the centres drawn around it overflows"),
    (np.array([[0.1, 0.2], [0.1, 0.3], [0.5, 0.5]]), np.nan, "tol must not be NaN"),
    (np.zeros((3, 2, 2)), 0.01, "data must be a two-dimensional array (one sample per row)"),
])
def test_non_finite_empty_or_huge_input_is_refused_before_any_pass(monkeypatch, capsys, data, tol, message):
    monkeypatch.setattr(L, "_point_centroid_distances", no_swap_test)
    np.random.seed(0)
    with np.errstate(over="ignore"), pytest.raises(ValueError) as info:
        Lodestar(2, tol).fit(data)
    assert str(info.value) == message
    assert capsys.readouterr().out == ""


def test_constant_data_forms_one_cluster():
    np.random.seed(0)
    centres, clusters = Lodestar(1, 0.01).fit(np.ones((4, 2)))
    np.testing.assert_allclose(centres, [[1.0, 1.0]])
    assert list(clusters) == [0, 0, 0, 0]


def test_fewer_rows_than_clusters_still_returns_when_no_pass_runs():
    np.random.seed(2)
    centres, clusters = Lodestar(4, 1.5).fit(np.array([[0.1, 0.2], [0.3, 0.4]]))
    assert centres.shape == (4, 2) and clusters is None


class LoggedNumpy:
    """numpy as the module sees it, with unique() calls logged."""

    def __init__(self, log):
        self.log = log

    def __getattr__(self, name):
        return getattr(np, name)

    def unique(self, *args, **kwargs):
        self.log.append("unique")
        return np.unique(*args, **kwargs)


@pytest.mark.parametrize("k, tol", [(1, 0.5), (2, 0.01), (3, 0.05)])
def test_comparisons_form_their_left_side_before_reading_k_or_tol(monkeypatch, capsys, k, tol):
    # while abs(error - upper_error) > self.tol / if len(np.unique(clusters)) != self.K
    log = []

    monkeypatch.setattr(L, "_point_centroid_distances", planar_distances)
    monkeypatch.setattr(L, "np", LoggedNumpy(log))
    monkeypatch.setattr(L, "abs", lambda x: log.append("abs") or abs(x), raising=False)
    np.random.seed(4)
    watching(Lodestar, ("K", "tol"), log)(k, tol).fit(np.random.default_rng(7).uniform(-1, 1, (9, 3)))
    pairs = [log[i:i + 2] for i, name in enumerate(log) if name in ("abs", "unique")]
    assert pairs and ["unique", "K"] in pairs
    assert all(pair in (["abs", "tol"], ["unique", "K"]) for pair in pairs)


def test_a_signal_stops_a_long_pass():
    # A pass over a million rows runs two million swap tests in compiled code; Ctrl-C used to
    # wait for its end.
    run_child("""
import numpy as np
from interrupt import Stop, stop_signal_due
from tamarin_alg.QKmeans import Lodestar
np.random.seed(0)
try:
    with stop_signal_due(0.5):
        Lodestar(k=2).fit(np.random.default_rng(0).uniform(-1, 1, (1_000_000, 2)))
except Stop:
    pass
else:
    raise AssertionError("the pass ran to its end")
""", timeout=60)
