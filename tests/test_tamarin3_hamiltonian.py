"""PauliOperator: construction, string forms, arithmetic with the Pauli algebra."""
import inspect
import math

import numpy as np
import pytest

from tamarin3.hamiltonian import PauliOperator

from child import run_child

PX = np.array([[0, 1], [1, 0]])
PY = np.array([[0, -1j], [1j, 0]])
PZ = np.diag([1, -1])


def dense(n, factors):
    """Matrix of a Pauli string in index order (qubit q is bit q): kron with qubit 0 rightmost."""
    m = np.eye(1)
    for q in range(n - 1, -1, -1):
        m = np.kron(m, factors.get(q, np.eye(2)))
    return m


@pytest.mark.parametrize("text,canonical", [
    ("Z0 Z1 X3", "Z0 Z1 X3"), ("Z0Z1X3", "Z0 Z1 X3"), ("X3 Z0 Z1", "Z0 Z1 X3"), ("", ""), ("I2", ""),
    ("z4", "Z4"), ("Y10 X2", "X2 Y10"),
])
def test_string_forms(text, canonical):
    op = PauliOperator({text: 2})
    assert op.terms() == [(canonical, 2 + 0j)]
    assert op.to_dict() == {canonical: 2 + 0j}


@pytest.mark.parametrize("text", ["Q0", "X", "X-1", "Z0 Y"])
def test_bad_strings_are_refused(text):
    with pytest.raises(ValueError):
        PauliOperator({text: 1})


@pytest.mark.parametrize("args,kwargs,terms", [
    ((), {}, []), ((None,), {}, []), (({"Z0": 2},), {}, [("Z0", 2)]), ((), {"terms": {"Z0": 2}}, [("Z0", 2)]),
    (({"Z0": 2}, 1), {}, [("Z0", 2)]), (("X1",), {}, [("X1", 1)]), (("X1", 3j), {}, [("X1", 3j)]),
    ((), {"terms": "X1", "coefficient": 3}, [("X1", 3)]), ((), {"pauli": "X1", "coefficient": 3}, [("X1", 3)]),
    ((), {"pauli": "X1"}, [("X1", 1)]), ((None, 2j), {"pauli": "Y0"}, [("Y0", 2j)]), ((), {"pauli": None}, []),
])
def test_constructor_forms(args, kwargs, terms):
    assert PauliOperator(*args, **kwargs).terms() == terms


@pytest.mark.parametrize("args", [({"Z0": 1}, 2), (None, 2), (3,), (b"Z0",), (["Z0"],), ("Z0", "2"), ({0: 1},)])
def test_constructor_refusals(args):
    with pytest.raises(TypeError):
        PauliOperator(*args)


@pytest.mark.parametrize("args,kwargs,message", [
    (("X0",), {"pauli": "X1"}, "not both"), (({"Z0": 1},), {"pauli": "X1"}, "not both"),
    ((), {"pauli": 3}, "got int"), ((), {"pauli": b"X0"}, "got bytes"),
    ((), {"pauli": "X0", "coefficient": "2"}, "number"),
])
def test_pauli_keyword_refusals(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        PauliOperator(*args, **kwargs)


def test_the_signature_shows_every_constructor_form():
    # help() and IDEs read this: the keyword-only pauli= is a form of its own, not hidden behind terms.
    expected = "(terms=None, coefficient=1.0, *, pauli=None)"
    assert str(inspect.signature(PauliOperator)) == expected
    assert str(inspect.signature(PauliOperator.__init__)) == "(self, " + expected[1:]


def test_matrix_of_a_string():
    np.testing.assert_allclose(PauliOperator({"X0 Z2": 1.5}).to_matrix(), 1.5 * dense(3, {0: PX, 2: PZ}))
    np.testing.assert_allclose(PauliOperator({"Y1": 1}).to_matrix(2), dense(2, {1: PY}))


@pytest.mark.parametrize("a,b", [
    ({"X0": 1}, {"Y0": 1}), ({"Y0": 1}, {"X0": 1}), ({"Z0 X1": 2, "": 1}, {"X0 Y1": -1j, "Z1": 0.5}),
    ({"Y0 Y1 Y2": 1}, {"Z0 X1 Y2": 3}),
])
def test_products_follow_the_pauli_algebra(a, b):
    pa, pb = PauliOperator(a), PauliOperator(b)
    n = 3
    np.testing.assert_allclose((pa * pb).to_matrix(n), pa.to_matrix(n) @ pb.to_matrix(n), atol=1e-12)


def test_single_qubit_phases():
    assert PauliOperator({"X0": 1}) * PauliOperator({"Y0": 1}) == PauliOperator({"Z0": 1j})
    assert PauliOperator({"Z0 Z0": 1}) == PauliOperator({"": 1})
    assert PauliOperator({"X0 Y0": 1}) == PauliOperator({"Z0": 1j})


@pytest.mark.parametrize("number", [2, 2.0, 2 + 0j, np.float64(2), np.int64(2), np.complex128(2)])
def test_numbers_multiply_on_either_side(number):
    op = PauliOperator({"Z0": 1.5, "": -1})
    for r in (number * op, op * number):
        assert isinstance(r, PauliOperator)
        assert r == PauliOperator({"Z0": 3, "": -2})


@pytest.mark.parametrize("divisor", [1e-310, -5e-324, 1e-310j, 3e-310 + 4e-310j])
def test_division_by_a_number_whose_reciprocal_overflows(divisor):
    op = PauliOperator({"Z0": 1e-100, "X1": 2e-300j, "": 0})
    want = {k: v / divisor for k, v in op.to_dict().items()}
    got = (op / divisor).to_dict()
    assert got.keys() == want.keys()
    for k in want:
        assert got[k] == pytest.approx(want[k], rel=1e-14), k
    big = (PauliOperator({"Z0": 1}) / divisor).to_dict()["Z0"]  # overflows: inf, not nan
    assert math.isinf(abs(big)) and not np.isnan(big)


def test_sums_differences_and_in_place_add():
    a = PauliOperator({"Z0": 1, "X1": 2})
    b = PauliOperator({"X1": -2, "Y2": 1})
    assert (a + b).to_dict() == {"Z0": 1, "X1": 0, "Y2": 1}  # zero terms are kept
    assert (a - b) == PauliOperator({"Z0": 1, "X1": 4, "Y2": -1})
    assert -a == PauliOperator({"Z0": -1, "X1": -2})
    assert 1 + a == PauliOperator({"": 1, "Z0": 1, "X1": 2}) == a + 1
    h = PauliOperator({"": 0})
    same = h
    h += 0.5 * a
    h += a * PauliOperator({"Z0": 2})
    assert h is same
    np.testing.assert_allclose(h.to_matrix(2), 0.5 * a.to_matrix(2) + a.to_matrix(2) @ dense(2, {0: 2 * PZ}))
    with pytest.raises(TypeError):
        a + "Z0"


def test_zero_coefficient_terms_are_kept_and_combine():
    z = 0 * PauliOperator({"": 1})
    assert z.terms() == [("", 0j)]
    s = z + PauliOperator({"": 3, "Z1": 0})
    assert s.terms() == [("", 3 + 0j), ("Z1", 0j)]


def test_is_diagonal_and_repr():
    assert PauliOperator({"Z0 Z1": 1, "": 2, "X3": 0}).is_diagonal()
    assert not PauliOperator({"Z0": 1, "X1": 0.1}).is_diagonal()
    r = repr(PauliOperator({"Z0 Z1": 0.5, "": 1j}))
    assert r == "PauliOperator({'Z0 Z1': 0.5, '': 1j})"


def test_callbacks_that_change_the_dict_or_the_operator_read_what_was_passed():
    # The keys are built at run time, so the dict holds their only reference; a coefficient's
    # __float__ empties the dict and fills the heap with other strings.
    run_child("""
from tamarin3.hamiltonian import PauliOperator

from child import run_child

class Emptying:
    def __init__(self, d):
        self.d = d
    def __float__(self):
        self.d.clear()
        global junk
        junk = ["Y" + str(7 * i) for i in range(1000)]
        return 2.0

for _ in range(50):
    d = {"X" + str(3): 1.0}
    d["Z" + str(5)] = Emptying(d)
    d["X" + str(4)] = 0.5
    assert PauliOperator(d).terms() == [("X3", 1), ("Z5", 2), ("X4", 0.5)]

class Growing:
    def __index__(self):
        global op
        op += PauliOperator({"X12": 1})  # no longer fits a matrix size read before
        return 3
op = PauliOperator({"Z0": 1})
try:
    op.to_matrix(Growing())
except ValueError:
    pass
else:
    raise AssertionError("a 3-qubit matrix of a 13-qubit operator")
""")


@pytest.mark.parametrize("text,coefficient,expected", [
    ("X0", math.inf, complex(math.inf, 0)),
    ("X0", -math.inf, complex(-math.inf, 0)),
    ("X0 Y0", math.inf, complex(0, math.inf)),  # X Y = i Z
    ("Y0 X0", math.inf, complex(0, -math.inf)),
    ("Z1 Z1", math.inf, complex(math.inf, 0)),
])
def test_infinite_real_coefficients_stay_real(text, coefficient, expected):
    for op in (PauliOperator({text: coefficient}), PauliOperator(text, coefficient)):
        [(_, c)] = op.terms()
        assert (c.real, c.imag) == (expected.real, expected.imag)


@pytest.mark.parametrize("build,expected", [
    (lambda: PauliOperator("X0") * math.inf, complex(math.inf, 0)),
    (lambda: math.inf * PauliOperator("X0"), complex(math.inf, 0)),
    (lambda: PauliOperator({"X0": math.inf}) * 2, complex(math.inf, 0)),
    (lambda: -PauliOperator({"X0": math.inf}), complex(-math.inf, 0)),
    (lambda: PauliOperator({"X0": math.inf}) * PauliOperator("Y0"), complex(0, math.inf)),  # X Y = i Z
    (lambda: PauliOperator({"X0": math.inf}) + PauliOperator({"X0": 1.0}), complex(math.inf, 0)),
])
def test_products_and_sums_keep_infinite_real_coefficients_real(build, expected):
    [(_, c)] = build().terms()
    assert (c.real, c.imag) == (expected.real, expected.imag)


def test_a_nan_coefficient_equals_nothing():
    nan_op = PauliOperator({"X0": math.nan})
    assert nan_op != PauliOperator({"X0": 1.0})
    assert PauliOperator({"X0": 1.0}) != nan_op
    assert nan_op != nan_op
