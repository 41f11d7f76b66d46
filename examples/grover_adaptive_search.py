"""Grover adaptive search: minimise a small function of a 4-bit key.

The oracle marks, by phase, every key whose value lies below the current threshold. The
function is small enough to list, so the oracle is the phase oracle of those keys; a solver
for a real problem computes the value into a register instead (see tamarin_alg.QUBO).
"""
import numpy as np

from tamarin3.core import set_random_seed
from tamarin_alg.Grover import GroverAdaptiveSearch, mark_data_reflection

n = 4
keys = [format(i, f"0{n}b") for i in range(2 ** n)]


def value(key):
    x = int(key, 2)
    return (x - 11) ** 2 - 10


def oracle(qubits, current_min):
    return mark_data_reflection(qubits, [k for k in keys if value(k) < current_min])


np.random.seed(2024)                      # iteration counts
set_random_seed(2024)                     # measurement outcomes
search = GroverAdaptiveSearch(init_value=0, n_index=n, oracle_circuit=oracle)
bit_lists, minimum = search.run(continue_times=6, n_value_function=lambda current_min: 0,
                                value_function=value, process_show=True)
print("minimum", minimum, "at bit lists", bit_lists, "(element i is qubit i)")
print("exhaustive minimum", min(value(k) for k in keys))
