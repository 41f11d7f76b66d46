"""Support-vector regression with a quantum fidelity kernel: preprocessing, the encoding
circuit, kernel values and matrices, regression and its plot, the example run."""
import inspect
import json
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")  # before pyplot is imported, so that no figure blocks

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from mpl_toolkits.mplot3d import Axes3D  # noqa: E402
from sklearn.decomposition import PCA  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.svm import SVR  # noqa: E402

import tamarin3.core as core  # noqa: E402
import tamarin_alg.plugin as plugin  # noqa: E402
import tamarin_alg.QSVR as package  # noqa: E402
from tamarin3.quantum_info import StateVector  # noqa: E402
from tamarin_alg.QSVR import QSVR, Quantum_SVR  # noqa: E402
from recording import Reads  # noqa: E402

# ---------------------------------------------------------------------------------------
# numpy reference of the encoding and the kernel
# ---------------------------------------------------------------------------------------

H1 = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
CZ2 = np.diag([1, 1, 1, -1]).astype(complex)


def ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def rx(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def encoded(s0, s1):
    """The state cir_real prepares on qubits [0, 1]: qubit 0 is the low bit of the index."""
    u = np.kron(rx(s0), rx(s1)) @ CZ2 @ np.kron(ry(s1), ry(s0)) @ np.kron(H1, H1)
    return u[:, 0]


def fidelity(a, b):
    return abs(np.vdot(encoded(*b[:2]), encoded(*a[:2]))) ** 2


def fidelity_matrix(A, B):
    return np.array([[fidelity(a, b) for b in B] for a in A])


def reference_two_columns(x):
    s = StandardScaler().fit_transform(x)
    if s.shape[1] == 1:
        return np.hstack((s, np.zeros((len(s), 1))))
    return PCA(n_components=2).fit_transform(s)


@pytest.fixture
def shown(monkeypatch):
    """Replaces plt.show by a recorder of the figure it would have shown."""
    figures = []
    monkeypatch.setattr(QSVR.plt, "show", lambda *a, **k: figures.append(plt.gcf()))
    yield figures
    plt.close("all")


@pytest.fixture
def surfaces(monkeypatch):
    """Records the arguments of every plot_surface call (and still draws it)."""
    calls = []
    original = Axes3D.plot_surface

    def recording(self, X, Y, Z, *args, **kwargs):
        calls.append((np.array(X), np.array(Y), np.array(Z), kwargs))
        return original(self, X, Y, Z, *args, **kwargs)

    monkeypatch.setattr(Axes3D, "plot_surface", recording)
    return calls


def kernel_recorder(model):
    """Shadows the object's kernel by a recorder of the shapes it is called with."""
    calls = []
    method = model.k_kernel

    def k_kernel(X, Y):
        calls.append((np.shape(X), np.shape(Y)))
        return method(X, Y)

    model.k_kernel = k_kernel
    return calls


RNG = np.random.default_rng(7)
SAMPLES_3x1 = np.array([[1.0], [2.0], [4.0]])
SAMPLES_6x2 = RNG.normal(size=(6, 2)) * [1.0, 3.0] + [2.0, -1.0]
SAMPLES_7x5 = RNG.normal(size=(7, 5))


# ---------------------------------------------------------------------------------------
# loading and signatures
# ---------------------------------------------------------------------------------------

def test_load_binds_names_in_order():
    names = [k for k in vars(QSVR) if not k.startswith("__")]
    assert names == ["CPUQVM", "QCircuit", "QProg", "RX", "RY", "CZ", "H", "np", "train_test_split",
                     "StandardScaler", "SVR", "mean_squared_error", "r2_score", "plt", "PCA",
                     *plugin.__all__, "Quantum_SVR"]
    for name in ["CPUQVM", "QCircuit", "QProg", "RX", "RY", "CZ", "H"]:
        assert getattr(QSVR, name) is getattr(core, name)
    import sklearn.metrics
    import sklearn.model_selection
    assert QSVR.np is np and QSVR.plt is plt
    assert (QSVR.StandardScaler, QSVR.SVR, QSVR.PCA) == (StandardScaler, SVR, PCA)
    assert QSVR.train_test_split is sklearn.model_selection.train_test_split
    assert (QSVR.mean_squared_error, QSVR.r2_score) == (sklearn.metrics.mean_squared_error,
                                                         sklearn.metrics.r2_score)
    assert package.Quantum_SVR is Quantum_SVR
    members = [k for k in vars(Quantum_SVR) if not k.startswith("__") or k == "__init__"]
    assert members == ["__init__", "cir_real", "dist", "k_kernel", "get_res", "show_res"]
    assert isinstance(vars(Quantum_SVR)["cir_real"], staticmethod)


@pytest.mark.parametrize("function, parameters", [
    (Quantum_SVR.__init__, ["self", "x", "y"]),
    (Quantum_SVR.cir_real, ["qb", "cs"]),
    (Quantum_SVR.dist, ["self", "x", "y"]),
    (Quantum_SVR.k_kernel, ["self", "X", "Y"]),
    (Quantum_SVR.get_res, ["self"]),
    (Quantum_SVR.show_res, ["self"]),
])
def test_signatures(function, parameters):
    got = inspect.signature(function).parameters.values()
    assert [(p.name, p.default) for p in got] == [(name, inspect.Parameter.empty) for name in parameters]
    assert function.__annotations__ == {}


def test_argument_errors_use_the_interpreter_texts():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 3 positional arguments \(2 given\)$"):
        Quantum_SVR(SAMPLES_3x1)
    with pytest.raises(TypeError, match=r"^cir_real\(\) got an unexpected keyword argument 'qubits'$"):
        Quantum_SVR.cir_real([0, 1], cs=[0, 0], qubits=[0, 1])


def test_import_runs_nothing():
    # A fresh process: the numpy stream is untouched and no figure exists after the import.
    script = (
        "import numpy as np\n"
        "np.random.seed(5)\n"
        "state = np.random.get_state()[1].copy()\n"
        "import tamarin_alg.QSVR.QSVR as m\n"
        "import matplotlib.pyplot as plt\n"
        "assert (np.random.get_state()[1] == state).all()\n"
        "assert plt.get_fignums() == []\n"
        "assert not {'n_samples', 'n_features', 'X', 'y'} & set(vars(m))\n"
    )
    env = dict(os.environ, MPLBACKEND="Agg")
    subprocess.run([sys.executable, "-c", script], check=True, env=env)


# ---------------------------------------------------------------------------------------
# preprocessing
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("samples", [SAMPLES_3x1, SAMPLES_6x2, SAMPLES_7x5], ids=["1", "2", "5"])
def test_samples_are_standardised_and_brought_to_two_columns(samples):
    targets = list(range(len(samples)))
    model = Quantum_SVR(samples, targets)
    assert model.y is targets
    assert model.x.dtype == np.float64 and model.x.shape == (len(samples), 2)
    np.testing.assert_allclose(model.x, reference_two_columns(samples), atol=1e-12)
    np.testing.assert_allclose(model.x.mean(axis=0), 0, atol=1e-12)
    assert list(vars(model)) == ["x", "y"]


def test_one_feature_gets_a_zero_column():
    model = Quantum_SVR(SAMPLES_3x1, [0, 1, 2])
    np.testing.assert_allclose(model.x[:, 0], (SAMPLES_3x1[:, 0] - 7 / 3) / np.std(SAMPLES_3x1[:, 0]))
    assert (model.x[:, 1] == 0).all()


def test_two_features_are_rotated_onto_their_principal_axes():
    model = Quantum_SVR(SAMPLES_6x2, np.zeros(6))
    standardised = StandardScaler().fit_transform(SAMPLES_6x2)
    assert not np.allclose(np.abs(model.x), np.abs(standardised))
    # A rotation: the same distances between samples, uncorrelated columns.
    gram = lambda a: a @ a.T
    np.testing.assert_allclose(gram(model.x), gram(standardised), atol=1e-12)
    assert abs(np.cov(model.x.T)[0, 1]) < 1e-12


@pytest.mark.parametrize("x, y, error", [
    (np.array([1.0, 2.0, 3.0]), [1, 2, 3], ValueError),          # one-dimensional
    (np.zeros((0, 2)), [], ValueError),                          # no sample
    (np.array([[1.0, 2.0]]), [1], ValueError),                   # principal axes of one sample
    ([["a", "b"], ["c", "d"]], [1, 2], ValueError),              # not numerical
])
def test_refused_samples_fail_in_the_constructor(x, y, error):
    with pytest.raises(error):
        Quantum_SVR(x, y)


# ---------------------------------------------------------------------------------------
# encoding circuit
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("qb, cs, expected", [
    ([0, 1], [0.5, -1.0], ["H(0)", "H(1)", "RY(0, 0.5)", "RY(1, -1.0)", "CZ(0, 1)", "RX(0, -1.0)", "RX(1, 0.5)"]),
    ([3, 1, 2], [0.1, 0.2, 0.3, 9.0],
     ["H(3)", "H(1)", "H(2)", "RY(3, 0.1)", "RY(1, 0.2)", "RY(2, 0.3)", "CZ(3, 1)",
      "RX(3, 0.3)", "RX(1, 0.2)", "RX(2, 0.1)"]),
])
def test_cir_real_gates(qb, cs, expected):
    circuit = Quantum_SVR.cir_real(qb, cs)
    assert isinstance(circuit, core.QCircuit)
    assert [repr(g) for g in circuit.gates()] == expected


@pytest.mark.parametrize("qb", [[0, 1], [1, 0]])
@pytest.mark.parametrize("s", [(0.0, 0.0), (0.5, -1.0), (np.pi / 2, 2.3), (-1.7, 0.4)])
def test_cir_real_prepares_the_encoded_state(qb, s):
    state = StateVector(2).evolve(Quantum_SVR.cir_real(qb, s)).ndarray()
    want = encoded(*s)
    if qb == [1, 0]:  # qubit 1 holds the first angle: swap the bits of the index
        want = want[[0, 2, 1, 3]]
    np.testing.assert_allclose(state, want, atol=1e-12)


@pytest.mark.parametrize("qb, cs", [([0], [0.1, 0.2]), ([0, 1, 2], [0.1, 0.2]), ([], [])])
def test_cir_real_short_lists_raise_index_error(qb, cs):
    with pytest.raises(IndexError):
        Quantum_SVR.cir_real(qb, cs)


@pytest.mark.parametrize("n", [2, 3])
def test_cir_real_reads_each_qubit_before_its_angle(n):
    log = []
    Quantum_SVR.cir_real(Reads(range(n), log, name="q"), Reads(np.linspace(0.1, 0.5, n), log, name="c"))
    ry = [e for i in range(n) for e in (("q", i), ("c", i))]
    rx = [e for i in range(n) for e in (("q", i), ("c", n - 1 - i))]
    want = ry + [("q", 0), ("q", 1)] + rx
    assert log[-len(want):] == want


def test_cir_real_on_no_qubits_fails_at_the_first_qubit_of_the_cz():
    with pytest.raises(IndexError, match="^index 0 is out of bounds"):
        Quantum_SVR.cir_real(np.array([], dtype=int), [])


# ---------------------------------------------------------------------------------------
# kernel values
# ---------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def model():
    return Quantum_SVR(SAMPLES_6x2, np.sin(SAMPLES_6x2[:, 0]))


@pytest.mark.parametrize("a, b, value", [
    ((np.pi / 2, 0), (0, 0), 0.5),
    ((1, 0), (0, 0), 0.6459633),
    ((0.5, -1.0), (1.2, 0.3), 0.3668570),
])
def test_dist_known_values(model, a, b, value):
    assert model.dist(a, b) == pytest.approx(value, abs=1e-7)
    assert model.dist(b, a) == pytest.approx(value, abs=1e-7)


def test_dist_is_the_squared_overlap(model):
    points = np.random.default_rng(3).uniform(-3, 3, size=(6, 2))
    for a in points:
        assert model.dist(a, a) == pytest.approx(1.0, abs=1e-12)
        for b in points:
            got = model.dist(a, b)
            assert got == pytest.approx(fidelity(a, b), abs=1e-12)
            assert got == pytest.approx(model.dist(b, a), abs=1e-12)
    # Only the first two values of a sample are read.
    assert model.dist([0.3, 0.7, 5.0], [1.1, -0.2]) == pytest.approx(fidelity((0.3, 0.7), (1.1, -0.2)))


def test_dist_runs_one_new_simulator_per_call(model, monkeypatch):
    machines, parsed = [], []

    class Machine(core.CPUQVM):
        def __init__(self):
            super().__init__()
            self.runs = []
            machines.append(self)

        def run(self, *args, **kwargs):
            self.runs.append((args[1:], kwargs, args[0].size()))
            return super().run(*args, **kwargs)

    def parse(*args, **kwargs):
        parsed.append((args[1], kwargs))
        return plugin.parse_quantum_result_dict(*args, **kwargs)

    monkeypatch.setattr(QSVR, "CPUQVM", Machine)
    monkeypatch.setattr(QSVR, "parse_quantum_result_dict", parse)
    first = model.dist((0.5, -1.0), (1.2, 0.3))
    second = model.dist((0.5, -1.0), (1.2, 0.3))
    assert first == second
    assert len(machines) == 2
    assert [m.runs for m in machines] == [[((1000,), {}, 14)]] * 2   # two encodings, no measurement
    assert parsed == [([0, 1], {"select_max": -1})] * 2


def test_dist_without_key_00_raises_key_error(model, monkeypatch):
    monkeypatch.setattr(QSVR, "parse_quantum_result_dict", lambda *a, **k: {"11": 1.0})
    with pytest.raises(KeyError):
        model.dist((0, 0), (0, 0))


# ---------------------------------------------------------------------------------------
# kernel matrix
# ---------------------------------------------------------------------------------------

def test_k_kernel_computes_every_entry_row_by_row(model, monkeypatch):
    X = np.random.default_rng(11).normal(size=(3, 2))
    Y = [tuple(p) for p in np.random.default_rng(12).normal(size=(5, 2))]
    calls = []
    dist = Quantum_SVR.dist

    def counting(self, x, y):
        calls.append((tuple(x), tuple(y)))
        return dist(self, x, y)

    monkeypatch.setattr(Quantum_SVR, "dist", counting)
    K = model.k_kernel(X, Y)
    assert K.dtype == np.float64 and K.shape == (3, 5)
    np.testing.assert_allclose(K, fidelity_matrix(X, Y), atol=1e-12)
    assert calls == [(tuple(X[i]), Y[j]) for i in range(3) for j in range(5)]


def test_k_kernel_reads_the_row_of_X_before_the_row_of_Y(model):
    log = []
    X = Reads([(0.1, 0.2), (0.3, 0.4)], log, name="X")
    Y = Reads([(0.5, 0.6), (0.7, 0.8), (0.9, 1.0)], log, name="Y")
    model.k_kernel(X, Y)
    assert log == [e for i in range(2) for j in range(3) for e in (("X", i), ("Y", j))]


def test_k_kernel_of_a_set_with_itself(model):
    K = model.k_kernel(model.x, model.x)
    np.testing.assert_allclose(K, K.T, atol=1e-12)
    np.testing.assert_allclose(np.diag(K), 1.0, atol=1e-12)
    assert ((K >= -1e-12) & (K <= 1 + 1e-12)).all()


@pytest.mark.parametrize("X, Y, shape", [([], [(0, 0)], (0, 1)), ([(0, 0)], [], (1, 0))])
def test_k_kernel_empty_sets(model, X, Y, shape):
    assert model.k_kernel(X, Y).shape == shape


# ---------------------------------------------------------------------------------------
# regression
# ---------------------------------------------------------------------------------------

def reference_regressor(model):
    """A regressor on the precomputed kernel matrices.  They come from the object's own kernel
    (checked against numpy above): the solver stops at a tolerance, so rounding-level changes
    of the matrix move its answer by far more than rounding."""
    kernel = Quantum_SVR.k_kernel.__get__(model)
    svr = SVR(kernel="precomputed").fit(kernel(model.x, model.x), model.y)
    return lambda points: svr.predict(kernel(points, model.x))


@pytest.mark.parametrize("samples", [SAMPLES_3x1, SAMPLES_6x2, SAMPLES_7x5], ids=["1", "2", "5"])
def test_get_res_fits_and_predicts_on_the_training_samples(samples):
    targets = 2 * np.sin(samples[:, 0]) + 0.5
    model = Quantum_SVR(samples, targets)
    calls = kernel_recorder(model)
    predictions, y = model.get_res()
    assert y is targets
    assert predictions.dtype == np.float64 and predictions.shape == (len(samples),)
    np.testing.assert_allclose(predictions, reference_regressor(model)(model.x), atol=1e-9)
    n = len(samples)
    assert calls == [((n, 2), (n, 2)), ((n, 2), (n, 2))]
    # Every call fits a new regressor.
    again, _ = model.get_res()
    np.testing.assert_array_equal(again, predictions)
    assert len(calls) == 4


def test_get_res_with_a_target_count_that_differs_fails_in_scikit_learn():
    with pytest.raises(ValueError):
        Quantum_SVR(SAMPLES_6x2, [1.0, 2.0]).get_res()


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, None, "nan", "-inf"])
def test_non_finite_targets_are_refused_before_fitting(bad):
    # scikit-learn's SVR does not check the targets of a callable kernel: it used to fit them,
    # None and the text "nan" included (it fits them as float NaN).
    targets = list(np.sin(SAMPLES_6x2[:, 0]))
    targets[2] = bad
    model = Quantum_SVR(SAMPLES_6x2, targets)
    calls = kernel_recorder(model)
    for method in (model.get_res, model.show_res):
        with pytest.raises(ValueError, match=r"^y must hold finite numbers \(it holds NaN or infinity\)$"):
            method()
    assert calls == []


# ---------------------------------------------------------------------------------------
# plot
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("samples", [SAMPLES_3x1, SAMPLES_6x2], ids=["1", "2"])
def test_show_res_draws_the_samples_and_the_fitted_surface(samples, shown, surfaces):
    targets = np.cos(samples[:, 0])
    model = Quantum_SVR(samples, targets)
    calls = kernel_recorder(model)
    assert model.show_res() is None
    n = len(samples)
    assert calls == [((n, 2), (n, 2)), ((900, 2), (n, 2))]   # a new fit, then the grid

    assert len(shown) == 1
    figure = shown[0]
    assert tuple(figure.get_size_inches()) == (10, 7)
    (ax,) = figure.axes
    assert ax.name == "3d"
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_zlabel(), ax.get_title()) == (
        "X[:, 0]", "X[:, 1]", "y", "SVR with 2-Dimensional Input")
    assert ax.get_legend() is None

    scatter, surface = ax.collections
    assert scatter.get_label() == "data" and surface.get_label() == "SVR prediction"
    np.testing.assert_allclose(scatter.get_facecolor()[0][:3], matplotlib.colors.to_rgb("darkorange"))
    xs, ys, zs = scatter._offsets3d
    np.testing.assert_array_equal(np.asarray(xs), model.x[:, 0])
    np.testing.assert_array_equal(np.asarray(ys), model.x[:, 1])
    np.testing.assert_array_equal(np.asarray(zs), targets)

    (X0, X1, Z, options), = surfaces
    assert options == {"color": "navy", "alpha": 0.5, "label": "SVR prediction"}
    assert X0.shape == X1.shape == Z.shape == (30, 30)
    np.testing.assert_array_equal(X0[0], np.linspace(model.x[:, 0].min(), model.x[:, 0].max(), 30))
    np.testing.assert_array_equal(X1[:, 0], np.linspace(model.x[:, 1].min(), model.x[:, 1].max(), 30))
    assert (X0 == X0[0]).all() and (X1.T == X1[:, 0]).all()
    if samples.shape[1] == 1:
        assert (X1 == 0).all()
    grid = np.c_[X0.ravel(), X1.ravel()]
    np.testing.assert_allclose(Z.ravel(), reference_regressor(model)(grid), atol=1e-9)


# ---------------------------------------------------------------------------------------
# the example run of the module as the main program
# ---------------------------------------------------------------------------------------

MAIN_SCRIPT = r"""
import ctypes, importlib.util, json, sys, types
import numpy as np
import matplotlib.pyplot as plt

shown = []
plt.show = lambda *a, **k: shown.append(plt.gcf())
np.random.seed(2024)

# Found without importing the package, whose initialiser would load the module normally.
import importlib.machinery, os
folder = importlib.util.find_spec("tamarin_alg.QSVR").submodule_search_locations[0]
(path,) = [p for p in (os.path.join(folder, "QSVR" + s) for s in importlib.machinery.EXTENSION_SUFFIXES)
           if os.path.exists(p)]
init = ctypes.PyDLL(path).PyInit_QSVR
init.restype = ctypes.c_void_p
definition = init()
from_def = ctypes.pythonapi.PyModule_FromDefAndSpec2
from_def.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
from_def.restype = ctypes.py_object
exec_def = ctypes.pythonapi.PyModule_ExecDef
exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
exec_def.restype = ctypes.c_int
# As for a module run as the main program: named "__main__", in its own package.
spec = types.SimpleNamespace(name="__main__", parent="tamarin_alg.QSVR", origin=path, loader=None)
module = from_def(definition, spec, 1013)
assert exec_def(module, definition) == 0

(figure,) = shown
ax = figure.axes[0]
print(json.dumps({
    "name": module.__name__,
    "globals": [k for k in vars(module) if not k.startswith("__")][-5:],
    "n_samples": module.n_samples, "n_features": module.n_features,
    "X": module.X.tolist(), "y": module.y.tolist(), "x": ax.collections[0]._offsets3d[0].tolist(),
    "title": ax.get_title(), "figures": plt.get_fignums(),
}))
"""


def test_example_runs_as_the_main_program():
    env = dict(os.environ, MPLBACKEND="Agg")
    out = subprocess.run([sys.executable, "-c", MAIN_SCRIPT], check=True, env=env,
                         capture_output=True, text=True).stdout
    got = json.loads(out.strip().splitlines()[-1])
    assert got["name"] == "__main__"
    assert got["globals"] == ["Quantum_SVR", "n_samples", "n_features", "X", "y"]
    assert (got["n_samples"], got["n_features"]) == (100, 2)
    X = np.random.RandomState(2024).rand(100, 2) * 10
    np.testing.assert_array_equal(got["X"], X)
    np.testing.assert_array_equal(got["y"], 2 * np.sin(X[:, 0]) + 1.5 * np.cos(X[:, 1]))
    np.testing.assert_allclose(got["x"], reference_two_columns(X)[:, 0], atol=1e-12)
    assert got["title"] == "SVR with 2-Dimensional Input"
    assert got["figures"] == [1]
