"""Quantum feature selection (minimum redundancy, maximum relevance), against exhaustive search.

For five features of scikit-learn's diabetes data, the redundancy Q[i, j] is the absolute
correlation of features i and j (0 on the diagonal) and the relevance r[i] the absolute
correlation of feature i with the target. Feature_Selection(Q, -r, 2) trains a circuit whose
outcomes all select two features to minimise the expected x^T Q x - r.x; its choice is compared
with the best of all ten pairs. The circuit reads int(n / 2) * (n - 1) start angles: 8 for n = 5.
The training is short and local: its choice depends on the start angles and often misses the
optimum (see the README for measured rates). Here it is run from three starts, and each
start's choice is set against the exhaustive optimum: on this data all three miss it.
"""
from itertools import combinations

import numpy as np
from sklearn.datasets import load_diabetes

from tamarin_alg.QmRMR import Feature_Selection

data = load_diabetes()
columns = [2, 3, 4, 6, 8]                  # bmi, bp, s1, s3, s5
x, target = data.data[:, columns], data.target
names = [data.feature_names[c] for c in columns]

correlation = np.corrcoef(np.c_[x, target], rowvar=False)
quadratic = np.abs(correlation[:5, :5]) - np.eye(5)
linear = -np.abs(correlation[:5, 5])


def cost(choice):
    choice = np.asarray(choice)
    return choice @ quadratic @ choice + linear @ choice


best = min(combinations(range(5), 2), key=lambda pair: cost(np.isin(range(5), pair)))
best_cost = cost(np.isin(range(5), best))
print("exhaustive optimum (all 10 pairs):", [names[i] for i in best], f"cost {best_cost:.4f}")

starts, hits = (0.5, 2.0, 2.5), 0
for start in starts:
    model = Feature_Selection(quadratic, linear, 2)
    history, choice, top = model.get_his_res(np.full(8, start))   # seeds numpy with 1234 itself
    found = np.isclose(cost(choice), best_cost)
    hits += found
    verdict = "the optimum" if found else f"misses the optimum by {cost(choice) - best_cost:.4f}"
    print(f"start angles {start}: selected", [names[i] for i in range(5) if choice[i]],
          f"cost {cost(choice):.4f}: {verdict}")
    print(f"    training loss {history[0]:.4f} -> {history[-1]:.4f}; "
          f"the circuit gives the selection probability {next(iter(top.values()))}")
print(f"{hits} of {len(starts)} starts found the exhaustive optimum: while n is small, check the choice "
      "against all C(n, k) subsets")
