"""Simulation helpers shared by the test files."""
import numpy as np

from tamarin3.core import QCircuit, X
from tamarin3.quantum_info import StateVector


def evolve(circuit, n, index=0):
    """The amplitudes of `circuit` (a circuit or a gate) on qubits 0..n-1, started in the basis
    state `index` (qubit q carries bit q of it)."""
    prep = QCircuit()
    for q in range(n):
        if index >> q & 1:
            prep << X(q)
    return StateVector(n).evolve(prep << circuit).ndarray()


def unitary(circuit, n):
    """The matrix of `circuit` on qubits 0..n-1: column b is the simulated image of basis index b."""
    return np.array([evolve(circuit, n, b) for b in range(1 << n)]).T


def diagonal(operator, n):
    """A diagonal Pauli operator on every basis index of n qubits, from its terms:
    c * (-1)^(number of its Z qubits that are 1)."""
    d = np.zeros(1 << n)
    index = np.arange(1 << n)
    for text, c in operator.terms():
        sign = np.ones(1 << n)
        for factor in text.split():
            assert factor[0] == "Z"
            sign *= 1 - 2 * (index >> int(factor[1:]) & 1)
        d += c.real * sign
    return d
