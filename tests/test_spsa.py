"""tamarin_alg.QAOA.spsa: the bounded SPSA minimiser."""
import inspect

import numpy as np
import pytest

import tamarin_alg.QAOA as qaoa_pkg
from tamarin_alg.QAOA import spsa
from tamarin_alg.QAOA.spsa import _check_bounds, _jail_inside, spsa_minimize


class Recorder:
    """An objective that remembers every point it was asked about."""

    def __init__(self, fn):
        self.fn = fn
        self.points = []
        self.extra = []

    def __call__(self, x, *args):
        self.points.append(np.array(x, dtype=float))
        self.extra.append(args)
        return self.fn(x)


def quadratic(center, scale=None):
    center = np.asarray(center, dtype=float)
    scale = np.ones_like(center) if scale is None else np.asarray(scale, dtype=float)
    return lambda x: float(np.sum(scale * (np.asarray(x) - center) ** 2))


def test_module_names_signature_and_package_export():
    names = [k for k in vars(spsa) if not k.startswith("__")]
    assert names == ["np", "_check_bounds", "_jail_inside", "spsa_minimize"]
    assert spsa.np is np
    assert str(inspect.signature(spsa_minimize)) == (
        "(func, x0, args=(), tol=None, bounds=None, callback=None, **options)"
    )
    assert str(inspect.signature(_check_bounds)) == "(d, bounds)"
    assert str(inspect.signature(_jail_inside)) == "(x, bounds)"
    assert qaoa_pkg.spsa_minimize is spsa_minimize


@pytest.mark.parametrize("maxiter, iterations", [(3, 3), (1, 1), (0, 1), (-4, 1), (2.5, 3)])
def test_two_calls_per_iteration_and_one_callback(maxiter, iterations):
    f = Recorder(quadratic([1.0, -1.0]))
    seen = []
    result = spsa_minimize(f, [0.0, 0.0], callback=lambda x: seen.append(np.copy(x)), maxiter=maxiter)
    assert len(f.points) == 2 * iterations
    assert len(seen) == iterations
    np.testing.assert_array_equal(seen[-1], result)


def test_first_iteration_is_the_standard_spsa_step():
    x0 = np.array([0.5, -1.0, 2.0])
    f = Recorder(quadratic([1.0, 2.0, 3.0], [1.0, 3.0, 0.5]))
    np.random.seed(7)
    result = spsa_minimize(f, x0, maxiter=1, a=0.3, c=0.2, A=5, alpha=0.7, gamma=0.2)
    np.random.seed(7)
    delta = np.random.choice([-1, 1], size=3)
    ck = 0.2 / 1 ** 0.2
    ak = 0.3 / (1 + 5) ** 0.7
    # the forward probe first, then the backward one
    np.testing.assert_allclose(f.points[0], x0 + ck * delta)
    np.testing.assert_allclose(f.points[1], x0 - ck * delta)
    fp, fm = f.fn(f.points[0]), f.fn(f.points[1])
    np.testing.assert_allclose(result, x0 - ak * (fp - fm) / (2 * ck * delta))
    assert result.dtype == np.float64


def test_one_sign_draw_per_iteration_from_numpys_generator():
    np.random.seed(3)
    spsa_minimize(quadratic([0.0] * 4), [1.0] * 4, maxiter=5)
    after_run = np.random.random()
    np.random.seed(3)
    for _ in range(5):
        np.random.choice([-1, 1], size=4)
    assert np.random.random() == after_run


def test_seeded_runs_are_reproducible():
    f = quadratic([0.3, -0.7, 1.1])
    np.random.seed(11)
    first = spsa_minimize(f, [0.0, 0.0, 0.0], maxiter=40)
    np.random.seed(11)
    second = spsa_minimize(f, [0.0, 0.0, 0.0], maxiter=40)
    np.testing.assert_array_equal(first, second)


@pytest.mark.parametrize(
    "center, scale, x0, kwargs",
    [
        ([3.0, 3.0], None, [0.0, 0.0], {"maxiter": 400}),
        ([1.0, -2.0, 0.5], [1.0, 2.0, 0.5], [0.0, 0.0, 0.0], {"maxiter": 600}),
        ([-0.5], None, [4.0], {"maxiter": 300, "a": 0.5, "c": 0.5}),
        # stopped by the tolerance instead of the iteration count
        ([2.0, -1.0], None, [0.0, 0.0], {"tol": 1e-3}),
    ],
)
def test_converges_on_simple_quadratics(center, scale, x0, kwargs):
    np.random.seed(0)
    result = spsa_minimize(quadratic(center, scale), x0, **kwargs)
    np.testing.assert_allclose(result, center, atol=2e-2)


@pytest.mark.parametrize("objective", [lambda x: float(np.random.rand()), lambda x: float("nan")])
def test_unmet_tolerance_still_ends_at_maxiter(objective):
    f = Recorder(objective)
    spsa_minimize(f, [1.0, 2.0], tol=1e-12, maxiter=7)
    assert len(f.points) == 14


@pytest.mark.parametrize("tol", [None, 1e-12])
def test_a_nan_maxiter_is_refused_before_any_evaluation(tol):
    # The objective ends, by ZeroDivisionError, the run that a NaN maxiter would never end.
    f = Recorder(lambda x: 1.0 / (len(f.points) < 1000))
    with pytest.raises(ValueError, match="maxiter must be a number, got nan"):
        spsa_minimize(f, [1.0, 2.0], tol=tol, maxiter=float("nan"))
    assert f.points == []


def test_tolerance_stops_after_a_flat_iteration():
    f = Recorder(lambda x: 5.0)
    spsa_minimize(f, [1.0, 2.0], tol=1e-6, maxiter=50)
    assert len(f.points) == 2  # the zero gradient estimate meets the test at once


@pytest.mark.parametrize(
    "bounds, x0, low, high",
    [
        ([(0, 1)], [5.0, -5.0, 0.5], [0, 0, 0], [1, 1, 1]),
        ([(0, 1), (-2, 2), (5, 6)], [3.0, 3.0, 3.0], [0, -2, 5], [1, 2, 6]),
        (np.array([[0.0, 0.2], [0.4, 0.5]]), [0.0, 0.0], [0, 0.4], [0.2, 0.5]),
    ],
)
def test_every_evaluated_point_and_the_result_lie_in_the_box(bounds, x0, low, high):
    f = Recorder(quadratic([10.0] * len(x0)))
    seen = []
    np.random.seed(5)
    result = spsa_minimize(f, x0, bounds=bounds, callback=seen.append, maxiter=30, c=3.0)
    for point in f.points + seen + [result]:
        assert np.all(point >= low) and np.all(point <= high)
    # the starting point was clipped before the first evaluation
    assert np.all(f.points[0] <= high) and np.all(f.points[0] >= low)


def test_equal_bounds_pin_a_coordinate_without_nan():
    # an objective of the pinned coordinate alone: both probes give the same value, and the
    # plain 0/0 estimate would turn the pinned coordinate into NaN
    result = spsa_minimize(lambda x: (x[1] - 2.0) ** 2, [0.5, 0.0], bounds=[(0.0, 3.0), (1.5, 1.5)], maxiter=5)
    np.testing.assert_array_equal(result, [0.5, 1.5])
    np.random.seed(2)
    result = spsa_minimize(quadratic([2.0, 2.0]), [0.0, 0.0], bounds=[(0.0, 3.0), (1.5, 1.5)], maxiter=200)
    assert result[1] == 1.5
    assert result[0] == pytest.approx(2.0, abs=2e-2)
    # with a tolerance the run ends, as the pinned coordinate contributes 0 to the gradient
    result = spsa_minimize(lambda x: float(x[1]) ** 2, [0.0, 0.0], tol=1e-6, bounds=[(1.0, 1.0), (-1, 1)])
    assert result[0] == 1.0 and np.all(np.isfinite(result))


def test_args_are_passed_after_the_point_even_from_a_one_shot_iterator():
    f = Recorder(lambda x: float(np.sum(x)))
    spsa_minimize(f, [0.0], args=iter([1, "two"]), maxiter=3)
    assert f.extra == [(1, "two")] * 6
    f = Recorder(lambda x: 0.0)
    spsa_minimize(f, [0.0], maxiter=1)
    assert f.extra == [(), ()]


def test_starting_list_is_left_alone_and_result_is_a_float_array():
    x0 = [1, 2]
    result = spsa_minimize(quadratic([0.0, 0.0]), x0, maxiter=2)
    assert x0 == [1, 2]
    assert isinstance(result, np.ndarray) and result.dtype == np.float64 and result.shape == (2,)


@pytest.mark.parametrize(
    "options, text",
    [
        ({"a": 0}, "0"),
        ({"c": -1.0}, "-1.0"),
        ({"A": 0}, "0"),
        ({"alpha": 1e-9}, "1e-09"),
        ({"gamma": 0.0}, "0.0"),
        # checked in the order a, c, A, alpha, gamma
        ({"gamma": -1, "A": -2, "c": -3}, "-3"),
        ({"gamma": -1, "alpha": -2, "A": -3}, "-3"),
    ],
)
def test_small_options_are_refused_before_any_evaluation(options, text):
    f = Recorder(lambda x: 0.0)
    with pytest.raises(ValueError) as info:
        # a bad option wins over crossed bounds
        spsa_minimize(f, [0.0], bounds=[(1, 0)], **options)
    assert str(info.value) == "Parameter is too small or is less than 0: " + text
    assert f.points == []


def test_accepted_and_ignored_options():
    f = Recorder(lambda x: 0.0)
    spsa_minimize(f, [0.0], a=1e-8, c=1e-8, A=1e-8, alpha=1e-8, gamma=1e-8, maxiter=0)
    assert len(f.points) == 2
    # unknown keys, case-different keys and a dict named "options" set nothing
    f = Recorder(lambda x: 0.0)
    spsa_minimize(f, [0.0], MAXITER=1, Maxiter=1, options={"maxiter": 1}, something=None)
    assert len(f.points) == 200


@pytest.mark.parametrize(
    "bounds, error, message",
    [
        ([(1, 0)], ValueError, "One of the lower bounds is greater than an upper bound."),
        ([(0, 1), (0, 1)], IndexError, "Dimension of ``bounds`` does not match the dimension of variable ``x``."),
        # a crossed pair is found before the wrong count
        ([(0, 1), (2, 1)], ValueError, "One of the lower bounds is greater than an upper bound."),
        ((0, 1), IndexError, None),  # a flat pair: numpy's own indexing error
    ],
)
def test_bad_bounds(bounds, error, message):
    f = Recorder(lambda x: 0.0)
    with pytest.raises(error) as info:
        spsa_minimize(f, [0.0, 0.0, 0.0], bounds=bounds)
    if message is not None:
        assert str(info.value) == message
    assert f.points == []


def test_empty_bounds_warn_once_and_run_unbounded(capsys):
    f = Recorder(quadratic([100.0]))
    result = spsa_minimize(f, [0.0], bounds=[], maxiter=3, a=50.0)
    assert capsys.readouterr().out == "Warning: empty bounds are treated as no bounds.\n"
    assert result[0] > 1.0
    spsa_minimize(f, [0.0], maxiter=1)
    assert capsys.readouterr().out == ""


def test_check_bounds_and_jail_inside_directly(capsys):
    repeated = _check_bounds(3, [(0, 1)])
    np.testing.assert_array_equal(repeated, [[0, 1]] * 3)
    np.testing.assert_array_equal(_check_bounds(2, [(0, 1), (-1, 1)]), [[0, 1], [-1, 1]])
    assert _check_bounds(4, []) is None
    assert capsys.readouterr().out == "Warning: empty bounds are treated as no bounds.\n"
    x = [7, -7]
    assert _jail_inside(x, None) is x
    np.testing.assert_array_equal(_jail_inside(np.array([7.0, -7.0]), np.array([[0, 1], [-2, 2]])), [1, -2])


@pytest.mark.parametrize("bounds, text", [
    (np.zeros((2, 0)), "^index 0 is out of bounds"),       # neither column exists: the lower one fails
    (np.zeros((2, 1)), "^index 1 is out of bounds"),
])
def test_jail_inside_reads_the_lower_column_first(bounds, text):
    with pytest.raises(IndexError, match=text):
        _jail_inside(np.zeros(2), bounds)


def test_errors_of_the_objective_and_callback_reach_the_caller():
    def broken(x):
        raise ZeroDivisionError("inside")

    with pytest.raises(ZeroDivisionError, match="inside"):
        spsa_minimize(broken, [0.0])
    with pytest.raises(KeyError):
        spsa_minimize(lambda x: 0.0, [0.0], callback=lambda x: {}["k"])
    with pytest.raises(TypeError):
        spsa_minimize(lambda x: 0.0, 5)  # no len()
