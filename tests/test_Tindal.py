"""Quantum feature selection: SPSA optimiser, weight-preserving circuit, loss, selection, plots."""
import matplotlib

matplotlib.use("Agg")  # before pyplot is imported anywhere: nothing may block on a window

import inspect
import itertools
import re

import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np
import pytest

import tamarin3.core as core
import tamarin_alg.plugin as plugin
import tamarin_alg.QmRMR as package
from tamarin_alg.QmRMR import Feature_Selection, SPSAOptimizer, Tindal, control, plot_bar, plot_loss
from recording import Reads, watching
from child import run_child
from simulation import evolve

EMPTY = inspect.Parameter.empty


# ---------------------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------------------

def gates(circuit):
    return [repr(g) for g in circuit.gates()]


def model_state(n, select_num, qbs, pairs, para):
    """The circuit's state from its definition: start with ones on qbs[:select_num]; block j on
    positions (p, q) takes |p=1,q=0> to cos|p=1,q=0> + sin|p=0,q=1> and |p=0,q=1> to
    cos|p=0,q=1> - sin|p=1,q=0> (half angles)."""
    state = np.zeros(1 << n)
    state[sum(1 << qbs[i] for i in range(select_num))] = 1.0
    for (p, q), t in zip(pairs, para):
        bp, bq = 1 << qbs[p], 1 << qbs[q]
        new = state.copy()
        for idx in range(1 << n):
            if idx & bp and not idx & bq:
                other = idx ^ bp ^ bq
                a, b = state[idx], state[other]
                new[idx] = np.cos(t / 2) * a - np.sin(t / 2) * b
                new[other] = np.sin(t / 2) * a + np.cos(t / 2) * b
        state = new
    return state


def layer_pairs(n):
    """Block positions of the whole circuit, in order (the even pairs, then the odd ones, per layer)."""
    even = [(t, t + 1) for t in range(0, n - 1, 2)]
    odd = [(t + 1, t + 2) for t in range(0, n - 2, 2)]
    return (even + odd) * (n // 2)


def problem(n, seed=7):
    rng = np.random.default_rng(seed)
    q = rng.normal(size=(n, n))
    return (q + q.T) / 2, rng.normal(size=n)


def expected_loss(dist, quadratic, linear):
    lin = sum(p * (np.array([int(ch) for ch in key]) @ np.asarray(linear)) for key, p in dist.items())
    quad = sum(p * (np.array([int(ch) for ch in key]) @ quadratic @ np.array([int(ch) for ch in key]))
               for key, p in dist.items())
    return quad, lin


class Simulators:
    """Stands in for CPUQVM in the module globals and logs every simulator and run."""

    def __init__(self):
        self.runs = []
        self.created = 0
        log = self

        class Counting(core.CPUQVM):
            def __init__(self):
                super().__init__()
                log.created += 1

            def run(self, *args, **kwargs):
                log.runs.append((self, args[1:], kwargs))   # kept alive: ids stay distinct
                return super().run(*args, **kwargs)

        self.cls = Counting


@pytest.fixture
def simulators(monkeypatch):
    sims = Simulators()
    monkeypatch.setattr(Tindal, "CPUQVM", sims.cls)
    return sims


# ---------------------------------------------------------------------------------------
# loading and signatures
# ---------------------------------------------------------------------------------------

def test_load_binds_names_in_order_and_the_package_offers_five():
    names = [k for k in vars(Tindal) if not k.startswith("__")]
    assert names == ["plt", "np", "CPUQVM", "QCircuit", "QProg", "CNOT", "X", "RY", *plugin.__all__,
                     "plot_bar", "plot_loss", "control", "SPSAOptimizer", "Feature_Selection"]
    assert Tindal.plt is plt and Tindal.np is np
    for name in ["CPUQVM", "QCircuit", "QProg", "CNOT", "X", "RY"]:
        assert getattr(Tindal, name) is getattr(core, name)
    assert Tindal.parse_quantum_result_dict is plugin.parse_quantum_result_dict
    public = ["plot_bar", "plot_loss", "control", "SPSAOptimizer", "Feature_Selection"]
    assert package.__all__ == public
    for name in public:
        assert getattr(package, name) is getattr(Tindal, name)
    methods = lambda cls: [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert methods(SPSAOptimizer) == ["__init__", "optimize"]
    assert methods(Feature_Selection) == ["__init__", "Circuit", "get_theory", "cal_loss", "select_key",
                                          "get_his_res"]


@pytest.mark.parametrize("function, parameters", [
    (plot_bar, [("dic", EMPTY)]),
    (plot_loss, [("los", EMPTY)]),
    (control, [("qubits1", EMPTY), ("qubits2", EMPTY), ("theta", EMPTY)]),
    (SPSAOptimizer.__init__, [("self", EMPTY), ("objective_function", EMPTY), ("a", 0.1), ("c", 0.1),
                              ("alpha", 0.602), ("beta", 0.101), ("max_iters", 1000)]),
    (SPSAOptimizer.optimize, [("self", EMPTY), ("initial_params", EMPTY)]),
    (Feature_Selection.__init__, [("self", EMPTY), ("quadratic", EMPTY), ("linear", EMPTY),
                                  ("select_num", EMPTY)]),
    (Feature_Selection.Circuit, [("self", EMPTY), ("qbs", EMPTY), ("para", EMPTY)]),
    (Feature_Selection.get_theory, [("self", EMPTY), ("para", EMPTY)]),
    (Feature_Selection.cal_loss, [("self", EMPTY), ("para", EMPTY)]),
    (Feature_Selection.select_key, [("self", EMPTY), ("dit", EMPTY)]),
    (Feature_Selection.get_his_res, [("self", EMPTY), ("ini_para", EMPTY)]),
])
def test_signatures_without_annotations(function, parameters):
    got = inspect.signature(function).parameters.values()
    assert [(p.name, p.default) for p in got] == parameters
    assert function.__annotations__ == {}


def test_argument_errors_use_the_interpreter_texts():
    with pytest.raises(TypeError, match=r"^control\(\) takes exactly 3 positional arguments \(2 given\)$"):
        control(0, 1)
    with pytest.raises(TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'gamma'$"):
        SPSAOptimizer(abs, gamma=0.1)
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 4 positional arguments \(3 given\)$"):
        Feature_Selection(np.eye(2), [1, 2])


# ---------------------------------------------------------------------------------------
# plots
# ---------------------------------------------------------------------------------------

@pytest.fixture
def shown(monkeypatch):
    """What is on the current figure each time the module shows it."""
    frames = []

    def show():
        fig = plt.gcf()
        fig.canvas.draw()
        ax = fig.axes[0]
        frames.append({
            "labels": [t.get_text() for t in ax.get_xticklabels()],
            "heights": [r.get_height() for r in ax.patches],
            "colors": [mcolors.to_hex(r.get_facecolor()) for r in ax.patches],
            "lines": [(list(l.get_xdata()), list(l.get_ydata())) for l in ax.lines],
            "title": ax.get_title(), "xlabel": ax.get_xlabel(), "legend": ax.get_legend(),
        })

    plt.clf()
    monkeypatch.setattr(plt, "show", show)
    return frames


RED, BLUE = mcolors.to_hex("red"), mcolors.to_hex("blue")


@pytest.mark.parametrize("dic, colors", [
    ({"0011": 0.2, "0101": 0.7, "1001": 0.1}, [BLUE, RED, BLUE]),
    ({"01": 0.4, "10": 0.4, "11": 0.2}, [RED, BLUE, BLUE]),          # only the first of equal largest
    ({"a": 0.1, "b": 0.3, "c": 0.3}, [BLUE, RED, BLUE]),
    ({"only": 1.0}, [RED]),
])
def test_plot_bar_draws_one_bar_per_key_the_first_largest_red_then_clears(shown, dic, colors):
    assert plot_bar(dic) is None
    assert len(shown) == 1
    frame = shown[0]
    assert frame["labels"] == list(dic)
    assert frame["heights"] == list(dic.values())
    assert frame["colors"] == colors
    assert frame["title"] == "" and frame["xlabel"] == "" and frame["legend"] is None
    assert plt.gcf().axes == []


def test_plot_bar_of_an_empty_dictionary_fails_before_drawing(shown):
    with pytest.raises(ValueError, match="empty"):
        plot_bar({})
    assert shown == [] and plt.gcf().axes == []


@pytest.mark.parametrize("los", [[3.0, 2.5, 2.75, 1.0], (0.5,), []])
def test_plot_loss_draws_the_losses_against_one_to_n_then_clears(shown, los):
    assert plot_loss(los) is None
    assert len(shown) == 1
    assert shown[0]["lines"] == [(list(range(1, len(los) + 1)), list(los))]
    assert shown[0]["title"] == "" and shown[0]["legend"] is None
    assert plt.gcf().axes == []


# ---------------------------------------------------------------------------------------
# control
# ---------------------------------------------------------------------------------------

def ry(t):
    return np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]])


@pytest.mark.parametrize("controls, target", [(0, 1), (2, 0), ([0, 2], 1), ([], 0)])
def test_control_is_ry_on_the_target_where_every_control_is_one(controls, target):
    theta = 1.3
    gate = control(controls, target, theta)
    assert gate.name == "RY" and gate.targets == [target] and gate.params == [pytest.approx(theta)]
    wanted = controls if isinstance(controls, list) else [controls]
    assert gate.controls == wanted
    n = 3
    for b in range(1 << n):
        got = evolve(gate, n, b)
        expected = np.zeros(1 << n)
        if all(b >> c & 1 for c in wanted):
            bit = b >> target & 1
            for out in (0, 1):
                expected[(b & ~(1 << target)) | out << target] = ry(theta)[out, bit]
        else:
            expected[b] = 1.0
        np.testing.assert_allclose(got, expected, atol=1e-12)


# ---------------------------------------------------------------------------------------
# SPSAOptimizer
# ---------------------------------------------------------------------------------------

class Recorder:
    """A deterministic objective that logs each argument it receives (the object and a copy)."""

    def __init__(self, fn):
        self.fn = fn
        self.args = []

    def __call__(self, x):
        self.args.append((x, np.array(x, copy=True)))
        return self.fn(x)


def test_spsa_keeps_its_six_settings_unchanged_in_order():
    objective, a, max_iters = Recorder(abs), np.float32(0.5), 7.0
    opt = SPSAOptimizer(objective, a, max_iters=max_iters)
    assert list(vars(opt)) == ["objective_function", "a", "c", "alpha", "beta", "max_iters"]
    assert opt.objective_function is objective and opt.a is a and opt.max_iters is max_iters
    assert (opt.c, opt.alpha, opt.beta) == (0.1, 0.602, 0.101)


def reference_run(fn, x0, iters, a=0.1, c=0.1, alpha=0.602, beta=0.101):
    """Points the update rule visits: per iteration (plus, minus, new), from signs drawn now."""
    x, visits = x0, []
    for k in range(1, iters + 1):
        ak, ck = a / (k + 1) ** alpha, c / (k + 1) ** beta
        delta = np.random.choice([-1, 1], size=len(x0))
        xp, xm = x + ck * delta, x - ck * delta
        x = x - ak * (fn(xp) - fn(xm)) / (2 * ck * delta)
        visits += [xp, xm, x]
    return x, visits


@pytest.mark.parametrize("settings", [{}, {"a": 0.3, "c": 0.05, "alpha": 0.7, "beta": 0.2}])
def test_spsa_follows_the_update_rule_call_by_call(settings):
    fn = lambda x: float(np.sum((x - np.array([1.0, -2.0, 0.5])) ** 2) + x[0] * x[1])
    x0 = np.array([0.2, 0.4, -0.3])
    start = x0.copy()
    np.random.seed(11)
    want_x, want_visits = reference_run(fn, x0, 5, **settings)
    want_state = np.random.get_state()[1].copy()

    objective = Recorder(fn)
    np.random.seed(11)
    params, history = SPSAOptimizer(objective, max_iters=5, **settings).optimize(x0)
    np.testing.assert_array_equal(np.random.get_state()[1], want_state)   # one draw per iteration
    np.testing.assert_array_equal(x0, start)
    assert len(objective.args) == 16
    assert objective.args[0][0] is not x0                                  # a copy of the start
    np.testing.assert_array_equal(objective.args[0][1], start)
    for (_, got), want in zip(objective.args[1:], want_visits):
        np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(params, want_x, rtol=1e-13)
    assert all(type(h) is float for h in history)
    assert history == [fn(objective.args[i][1]) for i in (0, 3, 6, 9, 12, 15)]


def test_spsa_gains_and_call_order_over_200_iterations():
    # The loss is the number of the call: the plus point always scores one less than the minus
    # point, and the history holds calls 1, 4, 7, ..., the last being the loss at the last point.
    calls = []
    objective = Recorder(lambda x: calls.append(1) or len(calls))
    x0 = np.zeros(2)
    np.random.seed(3)
    params, history = SPSAOptimizer(objective, max_iters=200).optimize(x0)
    assert len(objective.args) == 601
    assert history == [float(1 + 3 * k) for k in range(201)]
    points = [objective.args[0][1]] + [objective.args[3 * k][1] for k in range(1, 201)]

    def gains(k):
        before, plus = points[k - 1], objective.args[3 * k - 2][1]
        ck = np.abs(plus - before)
        return np.abs(points[k] - before) * 2 * ck, ck   # |step| = ak / (2 ck)

    ak, ck = gains(1)
    np.testing.assert_allclose(ak, 0.0658840, atol=5e-8)
    np.testing.assert_allclose(ck, 0.0932386, atol=5e-8)
    ak, ck = gains(200)
    np.testing.assert_allclose(ak, 0.0041065, atol=5e-8)
    np.testing.assert_allclose(ck, 0.0585298, atol=5e-8)
    # f_plus - f_minus = -1 moves each coordinate along its sign, away from the lower loss.
    plus, before = objective.args[1][1], points[0]
    np.testing.assert_array_equal(np.sign(points[1] - before), np.sign(plus - before))
    np.testing.assert_array_equal(params, points[-1])


def test_spsa_constant_objective_returns_the_start_value_as_a_new_array():
    objective = Recorder(lambda x: 2.5)
    x0 = np.array([0.1, -0.7, 3.0, 0.0])
    params, history = SPSAOptimizer(objective, max_iters=200).optimize(x0)
    assert len(objective.args) == 601
    assert params is not x0
    np.testing.assert_array_equal(params, x0)
    assert history == [2.5] * 201 and all(type(h) is float for h in history)


def test_spsa_history_evaluations_get_copies_of_the_point():
    # An objective that overwrites its argument changes only the perturbed points it is given
    # and the copies made for the history, never the point the run goes on from.
    def scribbling(x):
        x.fill(7.0)
        return 1.0

    x0 = np.array([0.25, -0.5])
    params, history = SPSAOptimizer(scribbling, max_iters=3).optimize(x0)
    np.testing.assert_array_equal(x0, [0.25, -0.5])
    np.testing.assert_array_equal(params, [0.25, -0.5])
    assert history == [1.0] * 4


@pytest.mark.parametrize("max_iters", [0, -4])
def test_spsa_without_iterations_returns_the_start_object(max_iters):
    objective = Recorder(lambda x: np.float64(np.sum(x)))
    x0 = np.array([1.0, 2.0])
    before = np.random.get_state()[1].copy()
    params, history = SPSAOptimizer(objective, max_iters=max_iters).optimize(x0)
    assert params is x0
    assert history == [3.0] and type(history[0]) is float
    assert len(objective.args) == 1 and objective.args[0][0] is not x0
    np.testing.assert_array_equal(np.random.get_state()[1], before)


def test_spsa_same_seed_same_run_and_runs_keep_no_state():
    fn = lambda x: float(np.cos(x).sum() + x[0] ** 2)
    opt = SPSAOptimizer(fn, a=0.2, max_iters=30)
    x0 = np.array([0.5, 1.5, -1.0])
    results = []
    for _ in range(2):
        np.random.seed(99)
        results.append(opt.optimize(x0))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    assert results[0][1] == results[1][1]
    assert results[0][1][-1] < results[0][1][0]


class Boom(Exception):
    pass


def boom_on(call):
    count = []

    def objective(x):
        count.append(1)
        if len(count) == call:
            raise Boom(call)
        return 0.0
    return objective, count


@pytest.mark.parametrize("max_iters, fail_call, error, calls", [
    (2.0, None, TypeError, 1),     # range() refuses the float after the start is evaluated
    (5, 1, Boom, 1),
    (5, 3, Boom, 3),               # the minus point of the first iteration
    (5, 4, Boom, 4),               # the updated point
])
def test_spsa_failures_reach_the_caller_unchanged(max_iters, fail_call, error, calls):
    objective, count = boom_on(fail_call)
    with pytest.raises(error):
        SPSAOptimizer(objective, max_iters=max_iters).optimize(np.zeros(3))
    assert len(count) == calls


@pytest.mark.parametrize("value, history", [
    ("2.5", [2.5]),                 # the built-in float makes the history entry
    (np.float32(0.75), [0.75]),
    (None, TypeError),
    ("2.5x", ValueError),
])
def test_spsa_history_takes_the_builtin_float_of_the_objective(value, history):
    optimizer = SPSAOptimizer(lambda x: value, max_iters=0)
    if isinstance(history, type):
        with pytest.raises(history):
            optimizer.optimize(np.zeros(1))
    else:
        _, got = optimizer.optimize(np.zeros(1))
        assert got == history and type(got[0]) is float


# ---------------------------------------------------------------------------------------
# Feature_Selection: settings and circuit
# ---------------------------------------------------------------------------------------

def test_feature_selection_keeps_its_arguments_as_given():
    quadratic, linear = np.eye(3), [1, 2, 3]
    fs = Feature_Selection(quadratic, linear, 2)
    assert list(vars(fs)) == ["quadratic", "linear", "qb_num", "select_num", "l1", "l2"]
    assert fs.quadratic is quadratic and fs.linear is linear
    assert (fs.qb_num, fs.select_num, fs.l1, fs.l2) == (3, 2, [], [])
    other = Feature_Selection(quadratic, linear, 2)
    assert other.l1 is not fs.l1


@pytest.mark.parametrize("qbs, select_num, pairs", [
    ([7], 1, []),
    ([3, 1], 1, [(0, 1)]),
    ([4, 1, 6], 2, [(0, 1), (1, 2)]),
    ([5, 2, 0, 3], 2, [(0, 1), (2, 3), (1, 2), (0, 1), (2, 3), (1, 2)]),
    ([0, 1, 2, 3, 4], 3, [(0, 1), (2, 3), (1, 2), (3, 4)] * 2),
])
def test_circuit_gates_in_order(qbs, select_num, pairs):
    para = [0.1 * (j + 1) for j in range(len(pairs))] + [9.0]   # one spare angle, never read
    got = Feature_Selection(np.eye(len(qbs)), [0] * len(qbs), select_num).Circuit(qbs, para)
    expected = [f"X({q})" for q in qbs[:select_num]]
    for j, (p, q) in enumerate(pairs):
        qp, qq = qbs[p], qbs[q]
        expected += [f"CNOT({qq}, {qp})", repr(control(qp, qq, para[j])), f"CNOT({qq}, {qp})"]
    assert gates(got) == expected


@pytest.mark.parametrize("n, angles", [(1, 0), (2, 1), (3, 2), (4, 6), (5, 8), (6, 15), (7, 18), (8, 28)])
def test_circuit_reads_exactly_its_angle_count(n, angles):
    fs = Feature_Selection(np.eye(n), [0] * n, n // 2)
    exact = fs.Circuit(list(range(n)), np.arange(angles) + 0.5)
    assert len(gates(exact)) == n // 2 + 3 * angles
    longer = fs.Circuit(list(range(n)), np.arange(angles + 3) + 0.5)
    assert gates(longer) == gates(exact)
    if angles:
        with pytest.raises(IndexError):
            fs.Circuit(list(range(n)), list(np.arange(angles - 1) + 0.5))


@pytest.mark.parametrize("qbs, select_num", [([0, 1], 1), ([2, 0, 1], 1), ([1, 3, 0, 2], 2),
                                             ([0, 1, 2, 3, 4], 2), ([4, 2, 0, 1, 3, 5], 3)])
def test_circuit_state_matches_its_rotation_blocks(qbs, select_num):
    n = len(qbs)
    para = np.random.default_rng(n).uniform(-np.pi, np.pi, size=40)
    got = evolve(Feature_Selection(np.eye(n), [0] * n, select_num).Circuit(qbs, para), n)
    want = model_state(n, select_num, qbs, layer_pairs(n), para)
    np.testing.assert_allclose(got, want, atol=1e-12)


def test_too_many_selected_fails_before_anything_is_simulated(simulators):
    fs = Feature_Selection(np.eye(3), [0, 0, 0], 4)
    for call in (fs.get_theory, fs.cal_loss):
        with pytest.raises(IndexError):
            call([0.1, 0.2])
    assert simulators.runs == [] and fs.l1 == [] and fs.l2 == []


# ---------------------------------------------------------------------------------------
# Feature_Selection: distribution and loss
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, select_num", [(1, 0), (1, 1), (3, 0), (3, 3), (4, 1), (5, 2), (5, 3), (6, 3)])
def test_get_theory_gives_every_key_with_its_exact_probability(n, select_num):
    para = np.random.default_rng(10 * n + select_num).uniform(-3, 3, size=max(1, (n // 2) * (n - 1)))
    fs = Feature_Selection(np.eye(n), [0] * n, select_num)
    dist = fs.get_theory(para)
    keys = [format(i, f"0{n}b") for i in range(1 << n)]
    assert list(dist) == keys
    state = model_state(n, select_num, list(range(n)), layer_pairs(n), para)
    np.testing.assert_allclose([dist[k] for k in keys], [abs(state[int(k, 2)]) ** 2 for k in keys], atol=1e-12)
    assert all(k.count("1") == select_num for k, p in dist.items() if p > 1e-12)
    if select_num in (0, n):
        assert dist["1" * select_num + "0" * (n - select_num)] == pytest.approx(1.0)
    assert fs.l1 == [] and fs.l2 == []


def test_each_evaluation_builds_its_own_simulator_and_runs_1000_shots(simulators):
    fs = Feature_Selection(np.eye(3), [1, 2, 3], 1)
    fs.get_theory([0.3, 0.4])
    fs.cal_loss([0.3, 0.4])
    fs.cal_loss([0.3, 0.4])
    assert simulators.created == 3
    assert len({id(r[0]) for r in simulators.runs}) == 3
    assert [r[1:] for r in simulators.runs] == [((1000,), {})] * 3


@pytest.mark.parametrize("as_array", [False, True])
def test_zero_angles_select_the_last_features_and_the_loss_adds_the_linear_term(as_array):
    quadratic = np.array([[1.0, 2.0, 0.0, 0.5], [2.0, 3.0, 1.0, 0.0], [0.0, 1.0, 4.0, -1.0], [0.5, 0.0, -1.0, 2.0]])
    linear = [0.5, -1.0, 2.0, -3.0]
    fs = Feature_Selection(quadratic, np.array(linear) if as_array else linear, 2)
    dist = fs.get_theory(np.zeros(6))
    assert {k: p for k, p in dist.items() if p > 1e-12} == {"0011": pytest.approx(1.0)}
    x = np.array([0, 0, 1, 1])
    loss = fs.cal_loss(np.zeros(6))
    assert loss == pytest.approx(x @ quadratic @ x + x @ np.array(linear))   # 4 + 2 - 2 - 1
    assert fs.l1 == [pytest.approx(-(x @ np.array(linear)))]
    assert fs.l2 == [pytest.approx(x @ quadratic @ x)]


@pytest.mark.parametrize("n, select_num", [(3, 1), (4, 2), (5, 2)])
def test_cal_loss_is_the_expected_objective_and_records_its_parts(n, select_num):
    quadratic, linear = problem(n)
    fs = Feature_Selection(quadratic, linear, select_num)
    rng = np.random.default_rng(n)
    for calls in (1, 2):
        para = rng.uniform(-3, 3, size=(n // 2) * (n - 1))
        quad, lin = expected_loss(fs.get_theory(para), quadratic, linear)
        loss = fs.cal_loss(para)
        assert loss == pytest.approx(quad + lin, abs=1e-12)
        assert len(fs.l1) == len(fs.l2) == calls
        assert fs.l1[-1] == pytest.approx(-lin, abs=1e-12) and fs.l2[-1] == pytest.approx(quad, abs=1e-12)
        assert loss == fs.l2[-1] - fs.l1[-1]


def test_cal_loss_with_a_quadratic_of_the_wrong_shape_fails_in_numpy():
    fs = Feature_Selection(np.eye(2), [1.0, 2.0, 3.0], 1)
    with pytest.raises(ValueError):
        fs.cal_loss([0.1, 0.2])
    assert fs.l1 == [] and fs.l2 == []


# ---------------------------------------------------------------------------------------
# Feature_Selection: selection and training
# ---------------------------------------------------------------------------------------

TWELVE = {format(i, "06b"): p for i, p in zip([7, 11, 13, 14, 19, 21, 22, 25, 26, 28, 35, 37],
                                             [0.01, 0.2, 0.05, 0.12, 0.03, 0.07, 0.15, 0.08, 0.04, 0.09, 0.1, 0.06])}


@pytest.mark.parametrize("dit, select_num, best, top", [
    # fewer than ten qualifying keys: all of them, largest first, others dropped
    ({"00": 0.1, "01": 0.3, "10": 0.6, "11": 0.0}, 1, "10", {"10": 0.6, "01": 0.3}),
    # equal values, zeros included, keep the given order
    ({"100": 0.0, "001": 0.5, "010": 0.5, "110": 0.9, "011": 0.0}, 1, "001",
     {"001": 0.5, "010": 0.5, "100": 0.0}),
    # ranking by the unrounded value; rounding to three decimals afterwards
    ({"01": 0.12341, "10": 0.12349, "11": 0.7}, 1, "10", {"10": 0.123, "01": 0.123}),
    ({"0011": 0.25004, "0101": 0.66666, "1000": 0.08}, 2, "0101", {"0101": 0.667, "0011": 0.25}),
    # more than ten qualifying keys: the ten largest
    (TWELVE, 3, "001011",
     {k: v for k, v in sorted(TWELVE.items(), key=lambda kv: -kv[1])[:10]}),
    ({"000": 1.0, "101": 0.0}, 0, "000", {"000": 1.0}),
])
def test_select_key(dit, select_num, best, top):
    got_best, got_top = Feature_Selection(np.eye(2), [0, 0], select_num).select_key(dit)
    assert got_best == best
    assert list(got_top.items()) == list(top.items())
    assert all(type(v) is float for v in got_top.values())


def test_select_key_without_a_qualifying_key_raises_stop_iteration():
    with pytest.raises(StopIteration):
        Feature_Selection(np.eye(2), [0, 0], 2).select_key({"00": 0.5, "01": 0.5})


def test_select_key_survives_comparisons_that_contradict_each_other():
    run_child("""
import random
import numpy as np
from tamarin_alg.QmRMR import Feature_Selection

class Fickle(float):
    def __lt__(self, other):
        return random.random() < 0.5

random.seed(1)
selection = Feature_Selection(np.eye(2), [0, 0], 4)
for _ in range(200):
    best, top = selection.select_key({format(i, "08b"): Fickle(random.random()) for i in range(256)})
    assert len(top) == 10 and best in top
""")


def test_get_his_res_trains_from_the_seeded_generator_and_repeats(simulators):
    quadratic = np.array([[0.0, 2.0, 0.3, 0.1], [2.0, 0.0, 0.2, 0.4], [0.3, 0.2, 0.0, 1.5], [0.1, 0.4, 1.5, 0.0]])
    linear = np.array([-1.0, -0.8, 0.6, 0.4])
    ini = np.array([0.4, -0.2, 0.9, 0.3, -0.5, 0.1])
    start = ini.copy()
    fs = Feature_Selection(quadratic, linear, 2)

    his, choice, dic = fs.get_his_res(ini)
    assert simulators.created == 602
    np.testing.assert_array_equal(ini, start)
    assert len(his) == 201 and all(type(h) is float for h in his)
    assert his[-1] < his[0]
    assert len(fs.l1) == len(fs.l2) == 601
    assert his == [l2 - l1 for l1, l2 in zip(fs.l1[::3], fs.l2[::3])]
    assert isinstance(choice, list) and all(type(b) is int for b in choice)
    assert choice == [int(ch) for ch in next(iter(dic))] and sum(choice) == 2

    # The generator is left where 1234 and one sign draw per iteration leave it.
    after = np.random.random()
    np.random.seed(1234)
    for _ in range(200):
        np.random.choice([-1, 1], size=6)
    assert after == np.random.random()

    # The same training by hand, and a second call on the same object.
    twin = Feature_Selection(quadratic, linear, 2)
    np.random.seed(1234)
    params, twin_his = SPSAOptimizer(twin.cal_loss, max_iters=200).optimize(ini)
    assert twin_his == his
    assert twin.select_key(twin.get_theory(params)) == (next(iter(dic)), dic)
    np.random.seed(5)
    assert fs.get_his_res(ini) == (his, choice, dic)
    assert len(fs.l1) == len(fs.l2) == 1202


def test_get_his_res_with_too_few_angles_fails_at_the_first_evaluation():
    fs = Feature_Selection(np.eye(4), [0, 0, 0, 0], 2)
    with pytest.raises(IndexError):
        fs.get_his_res(np.zeros(5))
    assert fs.l1 == []


@pytest.mark.parametrize("returned, error, text", [
    (("10", {"10": 1.0}, "extra"), ValueError, "too many values to unpack (expected 2)"),
    (("10",), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
])
def test_get_his_res_unpacks_the_selection_as_a_pair(returned, error, text):
    class Selector(Feature_Selection):
        def select_key(self, dit):
            return returned

    with pytest.raises(error, match="^" + re.escape(text) + "$"):
        Selector(np.eye(2), [0.0, 0.0], 1).get_his_res(np.zeros(1))


def test_get_his_res_finds_the_clear_best_pair_from_a_mixed_start():
    # Features 0 and 2 together are far cheaper than any other pair.
    n = 4
    quadratic = np.full((n, n), 1.0) - np.eye(n)
    quadratic[0, 2] = quadratic[2, 0] = -2.0
    linear = [0.0, 0.0, 0.0, 0.0]
    fs = Feature_Selection(quadratic, linear, 2)
    his, choice, dic = fs.get_his_res(np.full(6, 1.5))
    costs = {bits: np.array(bits) @ quadratic @ np.array(bits) for bits in itertools.product([0, 1], repeat=n)
             if sum(bits) == 2}
    assert min(costs, key=costs.get) == (1, 0, 1, 0)
    assert choice == [1, 0, 1, 0]
    assert his[-1] < his[0]


# ---------------------------------------------------------------------------------------
# Order of reads and calls
# ---------------------------------------------------------------------------------------

class Copies(np.ndarray):
    """An array whose copy() is logged."""
    log = None

    def copy(self, *args, **kwargs):
        Copies.log.append("copy")
        return super().copy(*args, **kwargs)


class Key(str):
    """A key whose count("1") is logged."""
    log = None

    def count(self, *args):
        Key.log.append("count")
        return super().count(*args)


def spsa_one_step(log):
    Copies.log = log
    objective = lambda x: log.append("call") or 1.0
    settings = {"objective_function", "a", "c", "alpha", "beta", "max_iters"}
    watching(SPSAOptimizer, settings, log)(objective, max_iters=1).optimize(np.zeros(2).view(Copies))


def circuit_reads(log):
    fs = Feature_Selection(np.eye(2), [0, 0], 1)
    fs.Circuit(Reads([0, 1], log, name="q"), Reads([0.3], log, name="p"))


def select_key_reads(log):
    Key.log = log
    watching(Feature_Selection, {"select_num"}, log)(np.eye(2), [0, 0], 1).select_key({Key("01"): 1.0})


@pytest.mark.parametrize("run, reads", [
    # the objective is read before the copy is made; a before alpha, c before beta
    (spsa_one_step, ["objective_function", "copy", "call", "max_iters", "a", "alpha", "c", "beta",
                     "objective_function", "call", "objective_function", "call",
                     "objective_function", "copy", "call"]),
    # X(qbs[0]); CNOT(qbs[1], qbs[0]); control(qbs[0], qbs[1], para[0]); CNOT(qbs[1], qbs[0])
    (circuit_reads, [("q", 0), ("q", 1), ("q", 0), ("q", 0), ("q", 1), ("p", 0), ("q", 1), ("q", 0)]),
    (select_key_reads, ["count", "select_num"]),
])
def test_reads_and_calls_go_left_to_right(run, reads):
    log = []
    run(log)
    assert log == reads
