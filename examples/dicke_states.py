"""Dicke and W states, and the SPSA minimiser finding the W state's angles.

prepare_dicke_state(q, k) prepares D(n, k), the equal superposition of the n-bit strings with k
ones; linear_w_state(q) the W state D(n, 1) with gates between neighbours only. Their state
vectors are compared with the exact amplitudes 1/sqrt(C(n, k)). Then spsa_minimize, given only
a noisy estimate of the infidelity, tunes the two rotation angles of a three-qubit W circuit;
the angles it finds are compared with the exact ones, arccos(-1/3) and pi/2.
"""
from math import comb

import numpy as np

from tamarin3.core import CNOT, RY, X, QCircuit
from tamarin3.quantum_info import StateVector
from tamarin_alg.QAOA import linear_w_state, prepare_dicke_state, spsa_minimize


def amplitudes(circuit, n):
    return StateVector(n).evolve(circuit).ndarray()


def dicke(n, k):
    """The exact D(n, k) in index order (qubit i weighs 2**i)."""
    return np.array([1.0 if bin(i).count("1") == k else 0.0 for i in range(2 ** n)]) / np.sqrt(comb(n, k))


for n, k in [(4, 2), (6, 3), (7, 5)]:
    got = amplitudes(prepare_dicke_state(list(range(n)), k), n)
    print(f"Dicke D({n}, {k}): largest amplitude error {np.abs(got - dicke(n, k)).max():.1e}")
got = amplitudes(linear_w_state(list(range(5))), 5)
print(f"W state on 5 qubits: largest amplitude error {np.abs(got - dicke(5, 1)).max():.1e}")

# The W circuit of linear_w_state with free angles; 1 - fidelity, observed with shot noise.
w3 = dicke(3, 1)
rng = np.random.default_rng(3)


def noisy_infidelity(angles):
    circuit = (QCircuit() << X(0) << RY(1, angles[0]).control(0) << CNOT(1, 0)
               << RY(2, angles[1]).control(1) << CNOT(2, 1))
    fidelity = abs(np.vdot(w3, amplitudes(circuit, 3))) ** 2
    return 1 - rng.binomial(2000, fidelity) / 2000


np.random.seed(5)                         # SPSA's perturbation signs
angles = spsa_minimize(noisy_infidelity, [0.5, 0.5], bounds=[(0, np.pi)], a=2.0, c=0.2, maxiter=400)
print(f"SPSA angles:  {angles[0]:.3f}, {angles[1]:.3f}")
print(f"exact angles: {np.arccos(-1 / 3):.3f}, {np.pi / 2:.3f}")
