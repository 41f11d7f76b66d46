"""Simulation helpers shared by the test files."""
import numpy as np

from tamarin3.core import QCircuit, X
from tamarin3.quantum_info import StateVector


def unitary(circuit, n):
    """The matrix of `circuit` on qubits 0..n-1: column b is the simulated image of basis index b."""
    columns = []
    for b in range(1 << n):
        prep = QCircuit()
        for q in range(n):
            if b >> q & 1:
                prep << X(q)
        columns.append(StateVector(n).evolve(prep << circuit).ndarray())
    return np.array(columns).T
