"""Amplitude estimation: the probability that a preparation leaves its target qubits at 1.

The preparation RY(theta) on qubit 0, then a CNOT to qubit 1, gives both qubits 1 with
probability a = sin(theta/2)**2. The canonical estimator (QAE) reads a from a phase estimation
with m counting qubits, so its answer lies on the grid sin(pi*y/2**m)**2; the iterative one
(IQAE) needs no counting register and a few hundred shots. Both are compared with the exact
value. IQAE also reports an interval [a_l, a_u] that shrinks round by round; it is narrower
than its nominal 95 % confidence, so the script checks, for one run and then for 200 seeded
runs per precision, whether the interval holds a and whether the estimate is within epsilon.
"""
import numpy as np

from tamarin3.core import CNOT, RY, QCircuit, set_random_seed
from tamarin_alg.QAE import IQAE, QAE

a = 0.3
theta = 2 * np.arcsin(np.sqrt(a))


def prepare(qubits):
    # An operator: a callable that takes the qubit list and returns a new circuit.
    return QCircuit() << RY(qubits[0], theta) << CNOT(qubits[0], qubits[1])


print(f"exact a = {a}")
for epsilon in (0.01, 0.001):
    estimate = QAE(operator_in=prepare, qnumber=2, res_index=[0, 1], epsilon=epsilon, target_state="11").run()
    print(f"QAE  epsilon {epsilon:<6}: {estimate:.6f}  error {abs(estimate - a):.1e}  "
          f"within epsilon: {'yes' if abs(estimate - a) <= epsilon else 'no'}")

set_random_seed(11)                       # the iterative estimator samples its shots
for epsilon in (0.01, 0.001):
    iqae = IQAE(operator_in=prepare, qnumber=2, res_index=1, epsilon=epsilon)
    estimate = iqae.run()
    holds = iqae.a_l <= a <= iqae.a_u
    print(f"IQAE epsilon {epsilon:<6}: {estimate:.6f}  error {abs(estimate - a):.1e}  "
          f"within epsilon: {'yes' if abs(estimate - a) <= epsilon else 'no'}  shots {iqae.n_sum}")
    print(f"    interval [{iqae.a_l:.6f}, {iqae.a_u:.6f}] {'holds' if holds else 'does NOT hold'} a = {a}")

runs = 200
print(f"IQAE over {runs} runs (seeds 0..{runs - 1}):")
for epsilon in (0.01, 0.001):
    held = within = 0
    for seed in range(runs):
        set_random_seed(seed)
        iqae = IQAE(operator_in=prepare, qnumber=2, res_index=1, epsilon=epsilon)
        estimate = iqae.run()
        held += iqae.a_l <= a <= iqae.a_u
        within += abs(estimate - a) <= epsilon
    print(f"    epsilon {epsilon:<6}: the interval holds a in {held}/{runs} runs, "
          f"the estimate is within epsilon in {within}/{runs}")
print("Read IQAE's interval as a rough bracket, not a 95 % confidence interval.")
