"""Grover adaptive search: minimise a small function of a 4-bit key.

The oracle marks, by phase, every key whose value lies below the current threshold. The
function is small enough to list, so the oracle is the phase oracle of those keys; a solver
for a real problem computes the value into a register instead (see tamarin_alg.QUBO).
With process_show=True the search prints its progress; the script first says what each kind
of line means.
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


print("""What the progress lines say (keys are printed as measured: the last character is qubit 0):
  ======searching s ,rotation = r ======   search number s since the threshold last fell,
                                           with r Grover iterations (one shot each)
  Current minimum Key / Value              the search measured a key below the threshold:
                                           it becomes the new threshold, and s starts at 1 again
  minimum Key Again / Value No Change      the search measured a key exactly at the threshold
  (no further line)                        the search measured a key above the threshold
  rotations:  t                            the run ends: t searches in all
The run ends after continue_times searches in a row bring nothing lower (here 6), or once every
key has been measured.
""")

np.random.seed(2024)                      # iteration counts
set_random_seed(2024)                     # measurement outcomes
search = GroverAdaptiveSearch(init_value=0, n_index=n, oracle_circuit=oracle)
bit_lists, minimum = search.run(continue_times=6, n_value_function=lambda current_min: 0,
                                value_function=value, process_show=True)
print()
print("minimum", minimum, "at bit lists", bit_lists, "(element i is qubit i, the printed key reversed)")
print("exhaustive minimum", min(value(k) for k in keys))
