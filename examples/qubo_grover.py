"""Minimise a quadratic function of 0/1 variables by Grover adaptive search.

Q(x) = -x0 + 2 x1 - 3 x2 - 2 x0 x2 - x1 x2 + 2 x3 - x0 x3 is written with sympy; the solver
reads its coefficients, writes Q(x) - threshold into a value register for every assignment at
once, and lets Grover searches of one shot each push the threshold down. The exhaustive
minimum, found by trying all 16 assignments, checks the answer.
"""
import numpy as np
import sympy as sp

from tamarin3.core import set_random_seed
from tamarin_alg.QUBO import QUBO_GAS_kelp

x0, x1, x2, x3 = sp.symbols("x0 x1 x2 x3")
problem = -x0 + 2 * x1 - 3 * x2 - 2 * x0 * x2 - x1 * x2 + 2 * x3 - x0 * x3

np.random.seed(7)                          # iteration counts of the searches
set_random_seed(7)                         # measurement outcomes
solver = QUBO_GAS_kelp(problem)
found, minimum = solver.run(continue_times=10)
exact, exact_minimum = solver.qubobytraversal()

print("value register:", solver.query_qnumber()[1], "qubits for", len(solver.linear), "variables")
print("Grover adaptive search:", found, "value", float(minimum))
print("exhaustive minimum:    ", exact, "value", exact_minimum)
print("agree:", sorted(found) == exact and float(minimum) == exact_minimum)
