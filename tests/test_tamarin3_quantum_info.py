"""StateVector: creation, in-place evolution, amplitudes."""
import numpy as np
import pytest

from tamarin3.core import CNOT, H, RY, X, QCircuit, QProg, measure
from tamarin3.quantum_info import StateVector


@pytest.mark.parametrize("n", [0, 1, 3])
def test_new_state_is_all_zeros(n):
    a = StateVector(n).ndarray()
    assert a.dtype == np.complex128 and a.shape == (1 << n,)
    np.testing.assert_array_equal(a, np.eye(1 << n)[0])


def test_evolve_is_in_place_returns_self_and_ndarray_is_a_copy():
    sv = StateVector(2)
    assert sv.evolve(QCircuit() << H(0)) is sv
    sv.evolve(QCircuit() << CNOT(0, 1))
    a = sv.ndarray()
    np.testing.assert_allclose(a, [2 ** -0.5, 0, 0, 2 ** -0.5], atol=1e-12)
    a[:] = 0
    assert abs(sv.ndarray()[0]) > 0.7


def test_index_order_qubit_i_weighs_two_to_the_i():
    a = StateVector(3).evolve(QCircuit() << X(1) << RY(2, np.pi)).ndarray()
    np.testing.assert_allclose(np.abs(a), np.eye(8)[0b110], atol=1e-12)


def test_evolve_accepts_programs_without_measurements():
    a = StateVector(1).evolve(QProg(1) << X(0)).ndarray()
    np.testing.assert_allclose(a, [0, 1], atol=1e-12)


@pytest.mark.parametrize("item,error", [
    (QProg(1) << measure(0, 0), ValueError),
    (QCircuit() << X(2), ValueError),
    ("circuit", TypeError),
])
def test_evolve_refuses_what_it_cannot_apply(item, error):
    with pytest.raises(error):
        StateVector(2).evolve(item)


@pytest.mark.parametrize("n,error", [(-1, ValueError), (1.0, TypeError), (64, MemoryError)])
def test_bad_sizes(n, error):
    with pytest.raises(error):
        StateVector(n)
