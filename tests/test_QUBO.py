"""Quadratic binary optimisation: QuadraticBinary (coefficients, values, exhaustive minimum,
value circuit), QUBO_GAS_kelp (Grover adaptive search) and QUBO_QAOA (the package's QAOA solver)."""
import collections
import itertools
import math

import numpy as np
import pytest
import sympy as sp

import tamarin_alg.plugin as plugin
import tamarin_alg.QUBO as package
from tamarin3.core import QCircuit, set_random_seed
from tamarin3.hamiltonian import PauliOperator
from tamarin_alg.QAOA import qaoa as qaoa_module
from tamarin_alg.QUBO import QUBO as module
from tamarin_alg.QUBO.QUBO import (QUBO_GAS_kelp, QUBO_QAOA, QuadraticBinary, _bit_to_list, _get_index,
                                   _pre_init_select, _quadratic_func_to_coeff)
from recording import Reads, watching
from simulation import diagonal, evolve

x, y, z = sp.symbols("x y z")
x0, x1, x2, x3 = sp.symbols("x0 x1 x2 x3")
xi = sp.IndexedBase("x")

NO_VARIABLES = "无法从给定函数创建多项式：函数中没有变量。"

# Q(x) = 2 x0 x1 - 3 x1 + 1: the worked example of the value circuit.
WORKED = {"quadratic": [[0, 2], [0, 0]], "linear": [0, -3], "constant": 1}
# min -6 at [1, 0, 1]
SIX = -x0 + 2 * x1 - 3 * x2 - 2 * x0 * x2 - x1 * x2
# min -1 at [0, 1, 0]
MIXED = -0.5 * x0 * x1 - 0.7 * x0 * x1 + 0.9 * x1 * x2 + 1.3 * x0 - x1 - 0.5 * x2


def value(problem, bits):
    """Q(x) straight from the definition: every entry of A, both triangles and the diagonal."""
    A = np.array(problem["quadratic"], dtype=float)
    b = np.array(problem["linear"], dtype=float)
    v = np.array(bits, dtype=float)
    return float(v @ A @ v + b @ v + problem["constant"])


def assignments(n):
    return [list(bits) for bits in itertools.product([0, 1], repeat=n)]


def register_index(bits):
    return sum(b << i for i, b in enumerate(bits))


class Weight(float):
    """A coefficient that logs ("w", value) whenever an angle is formed from it (number * weight);
    sums with it stay weights."""

    def __new__(cls, value, log):
        w = super().__new__(cls, value)
        w.log = log
        return w

    def __rmul__(self, other):
        self.log.append(("w", float(self)))
        return other * float(self)

    def __add__(self, other):
        return Weight(float(self) + other, self.log)

    __radd__ = __add__


# ---------------------------------------------------------------------------------------
# loading
# ---------------------------------------------------------------------------------------

def test_module_binds_its_names_in_order():
    names = [k for k in vars(module) if not k.startswith("__")]
    expected = ["Union", "Optional", "List", "np", "QCircuit", "U1", "Z", "PauliOperator", "sp",
                *plugin.__all__, "Grover", "GroverAdaptiveSearch", "qaoa", "_quadratic_func_to_coeff",
                "QuadraticBinary", "_bit_to_list", "_get_index", "_pre_init_select", "QUBO_GAS_kelp",
                "QUBO_QAOA"]
    assert names == expected
    assert module.qaoa is qaoa_module
    assert QuadraticBinary.__bases__ == (object,)
    assert QUBO_GAS_kelp.__bases__ == (QuadraticBinary,) and QUBO_QAOA.__bases__ == (QuadraticBinary,)
    methods = lambda cls: [k for k, v in vars(cls).items() if callable(v)]
    assert methods(QuadraticBinary) == ["__init__", "query_qnumber", "cir", "function_value", "qubobytraversal"]
    assert methods(QUBO_GAS_kelp) == ["__init__", "_flip_oracle_function", "_n_value_function",
                                      "_value_function", "run"]
    assert methods(QUBO_QAOA) == ["__init__", "run"]
    assert QuadraticBinary.query_qnumber.__annotations__ == {"return": "List[int]"}
    assert QUBO_GAS_kelp.run.__defaults__ == (5, None, False)
    assert QUBO_QAOA.run.__defaults__ == (None, "SLSQP", None)
    assert (package.QuadraticBinary, package.QUBO_GAS_kelp, package.QUBO_QAOA) == (
        QuadraticBinary, QUBO_GAS_kelp, QUBO_QAOA)


# ---------------------------------------------------------------------------------------
# coefficients
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "expr, quadratic, linear, constant",
    [
        (MIXED, [[0, -1.2, 0], [0, 0, 0.9], [0, 0, 0]], [1.3, -1.0, -0.5], 0.0),
        (3 * x**2 + 2 * x + 1, [[0.0]], [5.0], 1.0),
        (2 * y * x, [[0, 2.0], [0, 0]], [0, 0], 0.0),
        (SIX + 4, [[0, 0, -2], [0, 0, -1], [0, 0, 0]], [-1, 2, -3], 4.0),
        # x^k = x for a 0/1 variable: higher powers reduce to products of distinct variables
        (x**2 * y + 3 * x * y - x**3, [[0, 4.0], [0, 0]], [-1.0, 0], 0.0),
        (5 * x**4 * y**3 * z**0 + x * x, [[0, 5.0], [0, 0]], [1.0, 0], 0.0),
        (xi[0] * xi[1] - 2 * xi[1] + 1, [[0, 1.0], [0, 0]], [0, -2.0], 1.0),  # indexed symbols are variables
    ],
)
def test_coefficients_from_an_expression(expr, quadratic, linear, constant):
    qb = QuadraticBinary(expr)
    assert isinstance(qb.quadratic, np.ndarray) and qb.quadratic.dtype == float
    assert isinstance(qb.linear, np.ndarray) and qb.linear.dtype == float
    assert isinstance(qb.constant, np.floating)
    np.testing.assert_allclose(qb.quadratic, quadratic, atol=1e-12)
    np.testing.assert_allclose(qb.linear, linear, atol=1e-12)
    assert qb.constant == pytest.approx(constant)
    coeffs = _quadratic_func_to_coeff(expr)
    np.testing.assert_array_equal(coeffs[0], qb.quadratic)
    assert coeffs[2] == qb.constant


def test_expression_variables_follow_sympys_generator_order():
    a, b = sp.symbols("b a")  # named so that the generator order differs from creation order
    qb = QuadraticBinary(3 * a + 5 * b)
    assert sp.Poly(3 * a + 5 * b).gens == (b, a)
    np.testing.assert_array_equal(qb.linear, [5.0, 3.0])


def test_dictionary_parts_are_kept_as_given():
    A, b = np.array([[1, 2], [3, 4]]), [1, -1]
    qb = QuadraticBinary({"quadratic": A, "linear": b, "constant": 7, "ignored": None})
    assert qb.quadratic is A and qb.linear is b and qb.constant == 7
    assert vars(qb) == {"constant": 7, "linear": b, "quadratic": A}


@pytest.mark.parametrize(
    "problem, quadratic, linear, traversal",
    [
        ({"quadratic": None, "linear": [1, -2], "constant": 3}, [[0, 0], [0, 0]], [1, -2], ([[0, 1]], 1.0)),
        ({"quadratic": [[1, 2], [3, 4]], "linear": None, "constant": 0}, [[1, 2], [3, 4]], [0, 0], ([[0, 0]], 0.0)),
        ({"quadratic": None, "linear": None, "constant": 2}, [[0]], [0], ([[0], [1]], 2.0)),
        ({"quadratic": [], "linear": [], "constant": 4}, [], [], ([[]], 4.0)),
        ({"quadratic": [[0, 1], [1, 0]], "linear": [0, 0], "constant": 0}, [[0, 1], [1, 0]], [0, 0],
         ([[0, 0], [0, 1], [1, 0]], 0.0)),
        # any dict serves, its parts read by item access
        (collections.defaultdict(lambda: None, {"linear": [1, -2], "constant": 3}), [[0, 0], [0, 0]], [1, -2],
         ([[0, 1]], 1.0)),
    ],
)
def test_dictionary_defaults_and_exhaustive_minimum(problem, quadratic, linear, traversal):
    qb = QuadraticBinary(problem)
    assert qb.quadratic == quadratic and qb.linear == linear
    assert qb.qubobytraversal() == traversal


@pytest.mark.parametrize("quadratic, constant", [([[0, 0], [0, 0]], math.nan), ([[math.nan, 0], [0, 0]], 0)])
def test_exhaustive_minimum_with_every_value_nan_has_no_minimiser(quadratic, constant):
    qb = QuadraticBinary({"quadratic": quadratic, "linear": [0, 1], "constant": constant})
    assert qb.qubobytraversal() == ([], math.inf)


def test_exhaustive_minimum_refuses_nan_values_among_numbers():
    # inf times a 0 bit is NaN, and NaN compares false with every value: the minimum came back
    # from the assignments that happened to be numbers, ([[0, 1], [1, 1]], inf), not 0.
    qb = QuadraticBinary({"quadratic": [[0, 0], [0, math.inf]], "linear": [0, 1], "constant": 0})
    with pytest.raises(ValueError, match=r"qubobytraversal: the value of \[0, 0\] is NaN while other"):
        qb.qubobytraversal()


@pytest.mark.parametrize(
    "problem, error, message",
    [
        ({"quadratic": [[0, 0], [0, 0]], "linear": [1, 2, 3], "constant": 0}, ValueError,
         "Quadratic size should be eqaul to linear size"),
        ({"quadratic": [[0]], "linear": [1]}, KeyError, "'constant'"),
        ({"linear": [1], "constant": 0}, KeyError, "'quadratic'"),
        (sp.Integer(5), ValueError, NO_VARIABLES),
        ([[1]], ValueError, "Input error."),
        (None, ValueError, "Input error."),
        (np.array([1.0]), ValueError, "Input error."),
        # generators that are not variables
        (sp.pi * x + 1, ValueError, "Input error."),
        (sp.sqrt(2) * x, ValueError, "Input error."),
        (1 / x + x, ValueError, "Input error."),
        (sp.sin(x) * y, ValueError, "Input error."),
        # more than two distinct variables in one monomial
        (x * y * z + x, ValueError, "Input error."),
    ],
)
def test_construction_errors(problem, error, message):
    with pytest.raises(error) as info:
        QuadraticBinary(problem)
    assert str(info.value) == message


def test_failed_construction_sets_nothing():
    qb = QuadraticBinary.__new__(QuadraticBinary)
    with pytest.raises(ValueError):
        qb.__init__({"quadratic": [[0]], "linear": [1, 2], "constant": 0})
    assert vars(qb) == {}


# ---------------------------------------------------------------------------------------
# values and the exhaustive minimum
# ---------------------------------------------------------------------------------------

def test_function_value_counts_every_entry_and_returns_a_float():
    problem = {"quadratic": [[2, 1, 0], [-3, 0, 4], [0.5, 0, -1]], "linear": [1, -2, 0.25], "constant": -0.5}
    qb = QuadraticBinary(problem)
    for bits in assignments(3):
        v = qb.function_value(bits)
        assert type(v) is float and v == pytest.approx(value(problem, bits))
    assert QuadraticBinary(MIXED).function_value([0, 1, 0]) == -1.0
    assert QuadraticBinary(3 * x**2 + 2 * x + 1).function_value([1]) == 6.0


def test_function_value_reads_linear_first_and_each_term_left_to_right():
    log = []
    qb = watching(QuadraticBinary, {"linear"}, log)(
        {"quadratic": Reads([[1, 2], [3, 4]], log, name="A", nested=True), "linear": [1, 1], "constant": 0})
    assert qb.function_value(Reads([1, 1], log, name="x")) == 12.0
    # self.linear before np.array(var_array); quadratic[i][j] * var_array[i] * var_array[j]
    terms = [e for i in range(2) for j in range(2) for e in (("A", i), (f"A{i}", j), ("x", i), ("x", j))]
    assert log[0] == "linear" and log[-len(terms):] == terms


def test_exhaustive_minimum_lists_ties_in_order_and_uses_the_objects_own_values():
    assert QuadraticBinary(MIXED).qubobytraversal() == ([[0, 1, 0]], -1.0)
    assert QuadraticBinary(SIX).qubobytraversal() == ([[1, 0, 1]], -6.0)
    assert QuadraticBinary(2 * y * x).qubobytraversal() == ([[0, 0], [0, 1], [1, 0]], 0.0)
    nan = QuadraticBinary({"quadratic": [[0]], "linear": [1], "constant": float("nan")})
    assert nan.qubobytraversal() == ([], math.inf)

    class Popcount(QuadraticBinary):
        def function_value(self, var_array):
            return -sum(var_array)

    assert Popcount({"quadratic": None, "linear": [0, 0], "constant": 0}).qubobytraversal() == ([[1, 1]], -2.0)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: _bit_to_list(6, 4), [0, 1, 1, 0]),
        (lambda: _bit_to_list(0, 3), [0, 0, 0]),
        (lambda: _bit_to_list(7, 3), [1, 1, 1]),
        (lambda: _get_index((1, 2, 1), 1), [0, 2]),
        (lambda: _get_index((0, 0), 1), []),
        (lambda: _pre_init_select([[1, 2], [3, 4]], [1, 1], 0), 4.0),
    ],
)
def test_private_helpers(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _bit_to_list(8, 3), IndexError, "list assignment index out of range"),
        (lambda: _bit_to_list(-1, 3), IndexError, "list assignment index out of range"),
        (lambda: _pre_init_select([], [], 0), ZeroDivisionError, "float division"),
    ],
)
def test_private_helper_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


# ---------------------------------------------------------------------------------------
# the value register
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "problem, sizes",
    [
        (WORKED, [2, 3]),
        ({"quadratic": [[0]], "linear": [3], "constant": 0}, [1, 3]),
        ({"quadratic": [[0]], "linear": [-1], "constant": 0}, [1, 1]),
        ({"quadratic": [[0]], "linear": [-4], "constant": 0}, [1, 3]),
        ({"quadratic": [[0, 0], [0, 0]], "linear": [3, -1], "constant": 0}, [2, 3]),
        ({"quadratic": [[5]], "linear": [-5], "constant": 0}, [1, 4]),
        ({"quadratic": [[0, 2], [-2, 0]], "linear": [0, 0], "constant": 0}, [2, 3]),
        ({"quadratic": [], "linear": [], "constant": 4}, [1, 4]),
        # a register always has a qubit, and a sign qubit whenever Q can be negative
        ({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 0}, [2, 1]),
        ({"quadratic": [], "linear": [], "constant": 0}, [1, 1]),
        ({"quadratic": [[0]], "linear": [-0.5], "constant": 0}, [1, 1]),
        ({"quadratic": [[0]], "linear": [-0.25], "constant": 0}, [1, 1]),
        ({"quadratic": [[0, -0.125], [0, 0]], "linear": [0, -0.25], "constant": 0}, [2, 1]),
    ],
)
def test_register_sizes(problem, sizes):
    result = QuadraticBinary(problem).query_qnumber()
    assert result == sizes
    assert isinstance(result[0], np.integer) and type(result[1]) is int


@pytest.mark.parametrize("entries, quadratic, width", [
    ([0.1] * 30, None, 3),  # naive additions give 3.0000000000000013, one qubit more
    ([-0.1] * 40, None, 3),  # naive additions give -4.000000000000002, one qubit more
    ([0] * 30, [[0.1]] * 30, 3),  # each row summed, then the rows' sums
])
def test_register_bounds_are_the_interpreters_sums(monkeypatch, entries, quadratic, width):
    # Newer interpreters add floats with compensation; stand such a sum in for the built-in one.
    monkeypatch.setattr(module, "sum", math.fsum, raising=False)
    qb = QuadraticBinary({"quadratic": quadratic, "linear": entries, "constant": 0})
    assert qb.query_qnumber()[1] == width


def test_value_circuit_gates_of_the_worked_example():
    circuit = QuadraticBinary(WORKED).cir([0, 1], [2, 3, 4])
    ops = circuit.gates()
    pi = np.pi
    expected = [("H", [2], [], []), ("H", [3], [], []), ("H", [4], [], []),
                ("U1", [2], [], [pi / 4]), ("U1", [3], [], [pi / 2]), ("U1", [4], [], [pi]),
                ("U1", [2], [1], [-3 * pi / 4]), ("U1", [3], [1], [-3 * pi / 2]), ("U1", [4], [1], [-3 * pi]),
                ("U1", [2], [0, 1], [pi / 2]), ("U1", [3], [0, 1], [pi]), ("U1", [4], [0, 1], [2 * pi])]
    got = [(g.name, g.targets, g.controls, g.params) for g in ops[:12]]
    assert [(n, t, c) for n, t, c, _ in got] == [(n, t, c) for n, t, c, _ in expected]
    for (_, _, _, a), (_, _, _, b) in zip(got, expected):
        np.testing.assert_allclose(a, b, rtol=1e-15)
    assert [repr(g) for g in ops[12:]] == [repr(g) for g in plugin.QFT([2, 3, 4]).dagger().gates()]


@pytest.mark.parametrize(
    "problem, width",
    [
        (WORKED, 3),
        (WORKED, 4),
        ({"quadratic": [[0, 0], [0, 0]], "linear": [3, -1], "constant": 0}, 3),
        ({"quadratic": [[0]], "linear": [-4], "constant": 0}, 3),
        ({"quadratic": [[2, 3, -1], [-5, 0, 2], [1, 4, -3]], "linear": [-1, 2, 0], "constant": -2}, None),
        ({"quadratic": np.array([[0, 1], [1, 0]]), "linear": np.array([-2, -2]), "constant": 1}, None),
        ({"quadratic": [[0, 0], [0, 0]], "linear": [5, 6], "constant": 0}, 2),  # too narrow: wraps
    ],
)
def test_value_circuit_writes_and_restores_the_value_register_for_every_assignment(problem, width):
    qb = QuadraticBinary(problem)
    n = len(problem["linear"])
    m = width if width is not None else qb.query_qnumber()[1]
    q_key, q_res = list(range(n)), list(range(n, n + m))
    write = qb.cir(q_key, q_res)
    restore = write.dagger()
    for bits in assignments(n):
        start = register_index(bits)
        stored = round(value(problem, bits)) % (1 << m)
        state = evolve(write, n + m, start)
        assert abs(state[start + (stored << n)]) == pytest.approx(1.0, abs=1e-9)
        back = evolve(QCircuit() << write << restore, n + m, start)
        assert abs(back[start]) == pytest.approx(1.0, abs=1e-9)


def test_value_register_in_twos_complement_for_the_worked_example():
    qb = QuadraticBinary(WORKED)
    expected = {(0, 0): 1, (1, 0): 1, (1, 1): 0, (0, 1): 6}  # -2 stored as 6: sign qubit set
    for bits, stored in expected.items():
        state = evolve(qb.cir([0, 1], [2, 3, 4]), 5, register_index(bits))
        assert abs(state[register_index(bits) + (stored << 2)]) == pytest.approx(1.0, abs=1e-9)
    state = evolve(qb.cir([0, 1], [2, 3, 4, 5]), 6, 0b10)  # (x0, x1) = (0, 1) in four qubits
    assert abs(state[0b10 + (14 << 2)]) == pytest.approx(1.0, abs=1e-9)


def test_value_circuit_edge_cases():
    qb = QuadraticBinary(WORKED)
    assert qb.cir([0, 1], []).gates() == []  # an empty register: H and inverse QFT of nothing
    constant_only = QuadraticBinary({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 0})
    assert [g.name for g in constant_only.cir([0, 1], [2, 3]).gates()].count("U1") == 0
    cancelling = QuadraticBinary({"quadratic": [[5, 1], [-1, 0]], "linear": [-5, 0], "constant": 0})
    assert [g.name for g in cancelling.cir([0, 1], [2, 3]).gates()].count("U1") == 0
    assert len(QuadraticBinary(SIX).cir([0, 1], [3]).gates()) > 0  # fewer variable qubits: first ones only
    with pytest.raises(TypeError):
        qb.cir([0, 1], 2)
    with pytest.raises(IndexError):
        qb.cir([0, 1, 2], [3, 4, 5])
    none_parts = QuadraticBinary(WORKED)
    none_parts.quadratic = None
    assert len(none_parts.cir([0, 1], [2, 3, 4]).gates()) > 0
    with pytest.raises(TypeError):
        none_parts.query_qnumber()


def test_value_circuit_reads_each_gate_left_to_right():
    # U1(q_res[j], factor * 2**j * w).control(...): the value qubit, the angle, then the controls;
    # a pair weight reads A[i][j] before A[j][i].
    log = []
    qb = QuadraticBinary({"quadratic": Reads([[0, Weight(2, log)], [0, 0]], log, name="A", nested=True),
                          "linear": Reads([Weight(3, log), Weight(0, log)], log, name="b"),
                          "constant": Weight(1, log)})
    qb.cir(Reads([0, 1], log, name="k"), Reads([2, 3], log, name="r"))
    constant = [e for j in range(2) for e in (("r", j), ("w", 1.0))]
    variables = ([("b", 0), ("A", 0), ("A0", 0)] + [e for j in range(2) for e in (("r", j), ("w", 3.0), ("k", 0))]
                 + [("b", 1), ("A", 1), ("A1", 1)])
    pair = ([("A", 0), ("A0", 1), ("A", 1), ("A1", 0)]
            + [e for j in range(2) for e in (("r", j), ("w", 2.0), ("k", 0), ("k", 1))])
    assert log == constant + variables + pair


# ---------------------------------------------------------------------------------------
# QUBO_GAS_kelp
# ---------------------------------------------------------------------------------------

ORACLE_CASES = [
    (WORKED, [-3, -2, 0, 1, 2, 3]),
    ({"quadratic": [[0, 3, -2], [0, 0, 2], [0, 0, 0]], "linear": [-1, 2, 1], "constant": 2}, [0, 2, 3, 5]),
    ({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 0}, [0, 1, -1]),
    ({"quadratic": [[1, -2], [4, 0]], "linear": [-3, 0], "constant": -1}, [-4, -1, 0, 2]),
]


@pytest.mark.parametrize("problem, thresholds", ORACLE_CASES)
def test_oracle_marks_exactly_the_values_below_the_threshold(problem, thresholds):
    solver = QUBO_GAS_kelp(problem)
    n = len(problem["linear"])
    for t in thresholds:
        m = solver._n_value_function(t)
        assert m >= 1
        oracle = solver._flip_oracle_function(list(range(n + m)), t)
        for bits in assignments(n):
            state = evolve(oracle, n + m, register_index(bits))
            expected = -1.0 if value(problem, bits) < t else 1.0
            assert state[register_index(bits)] == pytest.approx(expected, abs=1e-9)


def test_register_width_follows_the_threshold():
    solver = QUBO_GAS_kelp(WORKED)
    assert [solver._n_value_function(t) for t in (0, 1, -5, 10)] == [3, 3, 5, 5]
    assert solver.init_value == 1 and solver.constant == 1


@pytest.mark.parametrize(
    "problem, key, expected",
    [
        (WORKED, "10", -2),
        (WORKED, "01", 1),
        (WORKED, "11", 0),
        ({"quadratic": [[0, 1], [1, 0]], "linear": [0, 0], "constant": 0}, "11", 2),
        (SIX, "101", -6.0),
        (SIX, "100", -3.0),
    ],
)
def test_value_function_reads_the_key_last_character_first(problem, key, expected):
    v = QUBO_GAS_kelp(problem)._value_function(key)
    assert v == expected
    if isinstance(problem, dict):
        assert isinstance(v, (int, np.integer))  # no conversion to float


def test_value_function_reads_each_entry_afresh():
    log = []
    assert QUBO_GAS_kelp({"quadratic": Reads([[0, 2], [0, 0]], log, name="A", nested=True),
                          "linear": [0, -3], "constant": 1})._value_function("11") == 0
    assert log == [e for i in range(2) for j in range(2) for e in (("A", i), (f"A{i}", j))]


class FakeSearch:
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        FakeSearch.made.append(self)

    def run(self, **kwargs):
        self.run_kwargs = kwargs
        return "result of the search"


def test_run_hands_bound_methods_to_the_search_by_keyword(monkeypatch):
    FakeSearch.made = []
    monkeypatch.setattr(module, "GroverAdaptiveSearch", FakeSearch)
    solver = QUBO_GAS_kelp(WORKED)
    assert solver.run() == "result of the search"
    assert solver.run(7, -3, True) == "result of the search"
    first, second = FakeSearch.made
    assert first.kwargs == {"init_value": 1, "n_index": 2, "oracle_circuit": solver._flip_oracle_function}
    assert first.kwargs["oracle_circuit"].__self__ is solver
    assert first.run_kwargs == {"continue_times": 5, "n_value_function": solver._n_value_function,
                                "value_function": solver._value_function, "process_show": False}
    assert second.kwargs["init_value"] == -3
    assert second.run_kwargs["continue_times"] == 7 and second.run_kwargs["process_show"] is True


@pytest.mark.parametrize("continue_times, type_name", [(5.0, "float"), (True, "bool"), (None, "NoneType")])
def test_run_refuses_a_continue_times_that_is_not_an_int(monkeypatch, continue_times, type_name):
    FakeSearch.made = []
    monkeypatch.setattr(module, "GroverAdaptiveSearch", FakeSearch)
    with pytest.raises(TypeError) as info:
        QUBO_GAS_kelp(WORKED).run(continue_times=continue_times)
    assert str(info.value) == f"Argument 'continue_times' has incorrect type (expected int, got {type_name})"
    assert FakeSearch.made == []


def test_run_reads_the_callbacks_left_to_right(monkeypatch):
    log = []

    monkeypatch.setattr(module, "GroverAdaptiveSearch", watching(FakeSearch, {"run"}, log))
    names = {"_flip_oracle_function", "_n_value_function", "_value_function"}
    watching(QUBO_GAS_kelp, names, log)(WORKED).run()
    assert log == ["_flip_oracle_function", "run", "_n_value_function", "_value_function"]


@pytest.mark.parametrize("callback, args, expected", [
    # c - t is formed before the shifted function reads A and b
    ("_flip_oracle_function", ([0, 1, 2, 3, 4], 0), ["quadratic", "constant", "quadratic", "linear"]),
    ("_n_value_function", (0,), ["quadratic", "linear", "constant"]),
    # np.max([1, len(linear), len(quadratic)]) comes before the sums
    ("query_qnumber", (), ["linear", "quadratic", "constant"]),
])
def test_callbacks_read_the_coefficients_in_order(callback, args, expected):
    log = []
    solver = watching(QUBO_GAS_kelp, {"quadratic", "linear", "constant"}, log)(WORKED)
    log.clear()
    getattr(solver, callback)(*args)
    assert log == expected


@pytest.mark.parametrize(
    "problem, run_args, seed, expected",
    [
        (SIX, {"continue_times": 20}, 1, ([[1, 0, 1]], -6.0)),
        (MIXED, {"continue_times": 20, "init_value": 0}, 2, ([[0, 1, 0]], -1.0)),
        ({"quadratic": [[0, 3, -2, 1], [0, 0, 2, -4], [0, 0, 0, 3], [0, 0, 0, 0]], "linear": [-1, 2, 1, -2],
          "constant": 2}, {}, 3, ([[0, 1, 0, 1]], -2)),
        ({"quadratic": [[0, -3, 1, 2, -1], [0, 0, 4, -2, 1], [0, 0, 0, -3, 2], [0, 0, 0, 0, 1], [0, 0, 0, 0, 0]],
          "linear": [1, 2, -3, 2, -2], "constant": 0}, {"continue_times": 10}, 4, None),
        # a fractional minimum in [-1/2, 0) and a constant function: both get a sign qubit
        ({"quadratic": [[0]], "linear": [-0.5], "constant": 0}, {}, 5, ([[1]], -0.5)),
        # nothing below the constant: the all-zero assignment, measured at the threshold, is the answer
        ({"quadratic": [[0, 1], [0, 0]], "linear": [1, 2], "constant": 1}, {"continue_times": 40}, 6,
         ([[0, 0]], 1)),
    ],
)
def test_grover_adaptive_search_finds_the_exhaustive_minimum(problem, run_args, seed, expected):
    np.random.seed(seed)
    set_random_seed(seed)
    solver = QUBO_GAS_kelp(problem)
    if expected is None:
        expected = solver.qubobytraversal()
    xs, best = solver.run(**run_args)
    assert best == expected[1] and sorted(xs) == expected[0]
    assert solver.qubobytraversal()[1] == best


def test_grover_adaptive_search_of_a_constant_function():
    np.random.seed(0)
    set_random_seed(0)
    xs, best = QUBO_GAS_kelp({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 0}).run()
    assert best == 0 and xs and all(bits in assignments(2) for bits in xs)


def test_runs_are_independent_and_a_low_threshold_finds_nothing():
    solver = QUBO_GAS_kelp(SIX)
    np.random.seed(1)
    set_random_seed(1)
    first = solver.run(continue_times=20)
    second = solver.run(continue_times=20)
    assert first[1] == second[1] == -6.0  # the second run starts again from the constant
    assert solver.run(continue_times=2, init_value=-7) == ([], -7)


# ---------------------------------------------------------------------------------------
# QUBO_QAOA
# ---------------------------------------------------------------------------------------

class FakeSolver:
    """Stands in for the qaoa module: records p_1 calls, the operator and the run keywords."""

    def __init__(self):
        self.p_1_calls = []
        self.made = []
        outer = self

        class QAOA:
            def __init__(self, **kwargs):
                self.kwargs = kwargs
                outer.made.append(self)

            def run(self, **kwargs):
                self.run_kwargs = kwargs
                return ("element 0", "element 1")

        self.QAOA = QAOA

    def p_1(self, q):
        self.p_1_calls.append(q)
        return qaoa_module.p_1(q)


@pytest.mark.parametrize(
    "problem",
    [
        WORKED,
        {"quadratic": [[0, 0.5], [0.7, 0]], "linear": [1, 0], "constant": 0},
        {"quadratic": [[2, 1, 0], [0, -1, 3], [4, 0, 0]], "linear": [1, -2, 0.5], "constant": -1.5},
        {"quadratic": [[0, 0, 0], [0, 0, 0], [0, 0, 0]], "linear": [0, 0, 0], "constant": 0},
    ],
)
def test_qaoa_solver_call_protocol_and_problem_operator(monkeypatch, problem):
    fake = FakeSolver()
    monkeypatch.setattr(module, "qaoa", fake)
    assert QUBO_QAOA(problem).run() == "element 0"
    n = len(problem["linear"])
    pairs = [q for j in range(n) for k in range(j + 1, n) for q in (n - 1 - j, n - 1 - k)]
    assert fake.p_1_calls == [n - 1 - i for i in range(n)] + pairs
    (model,) = fake.made
    assert list(model.kwargs) == ["problem"]
    assert list(model.run_kwargs.items()) == [("layer", None), ("loss_type", "default"),
                                              ("optimize_type", "default"), ("optimizer", "SLSQP"),
                                              ("optimizer_option", None)]
    # H is Q on the basis state carrying x, x_i on qubit n - 1 - i (the key reads x_0 first)
    d = diagonal(model.kwargs["problem"], n)
    for bits in assignments(n):
        assert d[int("".join(map(str, bits)), 2)] == pytest.approx(value(problem, bits))


def test_qaoa_reads_each_weight_left_to_right(monkeypatch):
    monkeypatch.setattr(module, "qaoa", FakeSolver())
    log = []
    QUBO_QAOA({"quadratic": Reads([[0, 2], [1, 0]], log, name="A", nested=True), "linear": [0, -3],
               "constant": 1}).run()
    # b_i + A[i][i] for each variable, then A[j][k] + A[k][j] for the pair
    assert log == [("A", 0), ("A0", 0), ("A", 1), ("A1", 1), ("A", 0), ("A0", 1), ("A", 1), ("A1", 0)]


def test_qaoa_solver_receives_the_callers_arguments_and_a_constant_for_no_variables(monkeypatch):
    fake = FakeSolver()
    monkeypatch.setattr(module, "qaoa", fake)
    assert QUBO_QAOA({"quadratic": [], "linear": [], "constant": 2.5}).run(3, "COBYLA", {"maxiter": 9}) == "element 0"
    (model,) = fake.made
    assert fake.p_1_calls == []
    assert model.kwargs["problem"] == PauliOperator({"": 2.5})
    assert model.run_kwargs["layer"] == 3 and model.run_kwargs["optimizer"] == "COBYLA"
    assert model.run_kwargs["optimizer_option"] == {"maxiter": 9}


@pytest.mark.parametrize(
    "problem, layer",
    [
        (SIX, None),
        (MIXED, None),
        (WORKED, None),
        ({"quadratic": [[0, 3, -2, 1], [0, 0, 2, -4], [0, 0, 0, 3], [0, 0, 0, 0]], "linear": [-1, 2, 1, -2],
          "constant": 2}, 2),
    ],
)
def test_qaoa_puts_its_highest_probability_on_a_minimiser(problem, layer):
    solver = QUBO_QAOA(problem)
    probabilities = solver.run(layer=layer)
    minimisers, _ = solver.qubobytraversal()
    n = len(solver.linear)
    assert sorted(probabilities) == ["".join(k) for k in itertools.product("01", repeat=n)]
    assert sum(probabilities.values()) == pytest.approx(1.0)
    values = list(probabilities.values())
    assert values == sorted(values, reverse=True)
    top = [int(c) for c in next(iter(probabilities))]
    assert top in minimisers


def test_qaoa_errors_of_the_solver_reach_the_caller():
    with pytest.raises(ValueError):
        QUBO_QAOA(WORKED).run(layer=0)
    with pytest.raises(ValueError):
        QUBO_QAOA(WORKED).run(optimizer="no such method")
    bad = QUBO_QAOA(WORKED)
    bad.quadratic = None
    with pytest.raises(TypeError):
        bad.run()
