"""The figures quoted in the README's module sections, measured again.

    PYTHONPATH=src python bench/measure_docs_figures.py            # every section
    PYTHONPATH=src python bench/measure_docs_figures.py iqae gas   # some of them

Every run is seeded (numpy's generator for the algorithms that draw from it, the framework's
set_random_seed for the shots), so a rerun on the same build prints the same figures. The
sections: iqae (coverage of the iterative estimator's intervals), gas (how often Grover adaptive
search reaches the minimum of the README's example), mrmr (how often feature selection finds the
exhaustive optimum), kmeans (raw against standardised blobs), kernel (n_qbits), qpca (direction
against PCA), svd and vqe (against numpy), qaoa (probability of the minimum).
"""
import sys
import warnings
from itertools import combinations
from math import comb

import numpy as np

from tamarin3.core import CNOT, RY, QCircuit, set_random_seed


def seeded(seed):
    np.random.seed(seed)
    set_random_seed(seed)


def iqae(runs=200):
    from tamarin_alg.QAE import IQAE

    print(f"## IQAE: {runs} seeded runs per case (seeds 0..{runs - 1}); a = P(qubit 1 reads 1) "
          "after RY(theta) on qubit 0 and CNOT(0, 1)")
    print("| a | epsilon | estimate within epsilon | interval [a_l, a_u] holds a | mean shots |")
    print("|---|---|---|---|---|")
    for epsilon in (0.01, 0.001):
        for a in (0.1, 0.25, 0.5, 0.9):
            theta = 2 * np.arcsin(np.sqrt(a))

            def prepare(q):
                return QCircuit() << RY(q[0], theta) << CNOT(q[0], q[1])

            within = held = shots = 0
            for seed in range(runs):
                seeded(seed)
                estimator = IQAE(prepare, 2, 1, epsilon)
                estimate = estimator.run()
                within += abs(estimate - a) <= epsilon
                held += estimator.a_l <= a <= estimator.a_u
                shots += estimator.n_sum
            print(f"| {a} | {epsilon} | {within / runs:.2f} | {held / runs:.2f} | {shots / runs:.0f} |")


def gas(runs=200):
    import sympy as sp

    from tamarin_alg.QUBO import QUBO_GAS_kelp

    x0, x1, x2, x3 = sp.symbols("x0 x1 x2 x3")
    solver = QUBO_GAS_kelp(-x0 + 2 * x1 - 3 * x2 - 2 * x0 * x2 - x1 * x2 + 2 * x3 - x0 * x3)
    exact, minimum = solver.qubobytraversal()
    print(f"## Grover adaptive search on the README's example (minimum {minimum} at {exact}): "
          f"{runs} runs per row, seeds 0..{runs - 1}")
    print("| continue_times | minimum reached |")
    print("|---|---|")
    for continue_times in (3, 5, 10, 20):
        reached = 0
        for seed in range(runs):
            seeded(seed)
            _, value = solver.run(continue_times=continue_times)
            reached += float(value) == minimum
        print(f"| {continue_times} | {reached}/{runs} ({reached / runs:.0%}) |")


def mrmr(problems=40):
    from tamarin_alg.QmRMR import Feature_Selection

    print(f"## Feature selection: {problems} random problems per row (data seeds 0..{problems - 1}); "
          "Q = |feature correlations| (0 diagonal), u = -|correlation with the target| of 200 samples")
    print("| features n | selected | start angles | exhaustive optimum found | chance (one of C(n, k)) "
          "| mean probability of the chosen key |")
    print("|---|---|---|---|---|---|")
    for n, k in ((5, 2), (6, 3)):
        count = (n // 2) * (n - 1)
        for label in ("all 0.5", "uniform [0, pi)"):
            found = 0
            probabilities = []
            for seed in range(problems):
                rng = np.random.default_rng(seed)
                mixing = rng.normal(size=(n, n))
                x = rng.normal(size=(200, n)) @ mixing
                y = x @ rng.normal(size=n) + rng.normal(size=200) * 3
                corr = np.corrcoef(np.c_[x, y], rowvar=False)
                quadratic = np.abs(corr[:n, :n]) - np.eye(n)
                linear = -np.abs(corr[:n, n])
                start = np.full(count, 0.5) if label == "all 0.5" else rng.uniform(0, np.pi, count)
                _, choice, top = Feature_Selection(quadratic, linear, k).get_his_res(start)

                def cost(c):
                    c = np.asarray(c)
                    return c @ quadratic @ c + linear @ c

                best = min(cost(np.isin(range(n), s)) for s in combinations(range(n), k))
                found += np.isclose(cost(choice), best)
                probabilities.append(next(iter(top.values())))
            print(f"| {n} | {k} | {label} | {found}/{problems} ({found / problems:.0%}) | "
                  f"{1 / comb(n, k):.0%} | {np.mean(probabilities):.2f} |")


def kmeans(seeds=10):
    from sklearn.datasets import make_blobs
    from sklearn.metrics import adjusted_rand_score
    from sklearn.preprocessing import StandardScaler

    from tamarin_alg.QKmeans import Lodestar

    data, labels = make_blobs(n_samples=60, centers=2, random_state=1)
    print(f"## k-means, make_blobs(60, centers=2, random_state=1): adjusted Rand index against the "
          f"true labels, seeds 0..{seeds - 1}")
    print("| data | mean ARI | min | max |")
    print("|---|---|---|---|")
    for name, x in (("raw", data), ("StandardScaler", StandardScaler().fit_transform(data))):
        scores = []
        for seed in range(seeds):
            seeded(seed)
            _, clusters = Lodestar(k=2).fit(x)
            scores.append(adjusted_rand_score(labels, clusters))
        print(f"| {name} | {np.mean(scores):.3f} | {min(scores):.3f} | {max(scores):.3f} |")


def kernel():
    from tamarin_alg.QSVM import QuantumKernel_corvid

    print("## Quantum kernel and n_qbits")
    rows = np.array([[0.1, 0.2, 0.0], [0.1, 0.2, 2.5], [0.4, 1.0, 0.0]])
    try:
        QuantumKernel_corvid().evaluate(rows)
    except TypeError as e:
        print(f"- n_qbits=None: TypeError {e}")
    set_random_seed(0)
    k2 = QuantumKernel_corvid(n_qbits=2).evaluate(rows)
    k3 = QuantumKernel_corvid(n_qbits=3).evaluate(rows)
    print(f"- rows differing only in column 2: n_qbits=2 gives {k2[0, 1]:.4f}, n_qbits=3 gives {k3[0, 1]:.4f}")
    estimates = [QuantumKernel_corvid(n_qbits=2).evaluate(rows[:1], rows[2:])[0, 0] for _ in range(200)]
    print(f"- one entry estimated 200 times (1024 shots each): mean {np.mean(estimates):.4f}, "
          f"standard deviation {np.std(estimates):.4f}")


def qpca(sets=20):
    from tamarin_alg.QPCA import qpca as run

    print(f"## QPCA, two features, k = 1: {sets} data sets per row (30 samples along a direction at "
          f"the given angle, noise 0.15; numpy and simulator seeds 0..{sets - 1}): angle between the "
          "direction read back and PCA's first component, the variance of the centred samples along "
          "it over PCA's, and the length of the projection vector (PCA's: 1)")
    print("| direction | mean angle (degrees) | max | mean variance fraction | min | mean length | failed calls |")
    print("|---|---|---|---|---|---|---|")
    for degrees in (0, 30, 45, 60, 90, 120, 135, 150):
        angles, fractions, lengths, failed = [], [], [], 0
        for seed in range(sets):
            rng = np.random.default_rng(seed)
            axis = [np.cos(np.radians(degrees)), np.sin(np.radians(degrees))]
            x = rng.normal(size=(30, 1)) @ [axis] + 0.15 * rng.normal(size=(30, 2))
            set_random_seed(seed)
            try:
                scores = run(x, 1)
            except Exception:
                failed += 1
                continue
            centred = x - x.mean(axis=0)
            direction = np.linalg.lstsq(centred, scores, rcond=None)[0].ravel()
            values, vectors = np.linalg.eigh(centred.T @ centred)
            unit = direction / np.linalg.norm(direction)
            cosine = abs(unit @ vectors[:, -1])
            angles.append(np.degrees(np.arccos(min(1.0, cosine))))
            fractions.append(unit @ centred.T @ centred @ unit / values[-1])
            lengths.append(np.linalg.norm(direction))
        if angles:
            print(f"| {degrees} | {np.mean(angles):.1f} | {np.max(angles):.1f} | {np.mean(fractions):.3f} | "
                  f"{np.min(fractions):.3f} | {np.mean(lengths):.2f} | {failed} |")
        else:
            print(f"| {degrees} | - | - | - | - | - | {failed} |")


def svd(matrices=20):
    from tamarin_alg.QSVD import SVD

    print(f"## Variational SVD: {matrices} random normal matrices per row (seeds 0..{matrices - 1}), "
          "largest relative error of the sorted singular values")
    print("| shape | depth | median | worst | loss above 1e-6 |")
    print("|---|---|---|---|---|")
    for shape, depth in (((2, 2), 2), ((4, 4), 2), ((4, 4), 4), ((4, 4), 8), ((2, 4), 4), ((3, 5), 4), ((3, 5), 8)):
        errors, stuck = [], 0
        for seed in range(matrices):
            matrix = np.random.default_rng(seed).normal(size=shape)
            np.random.seed(seed)
            model = SVD(matrix, depth=depth)
            angles = model.QSVD_min()
            stuck += model.loss(angles) > 1e-6
            k = min(shape)
            found = np.sort(np.diag(model.return_diag(angles)))[::-1][:k]
            exact = np.linalg.svd(matrix, compute_uv=False)
            errors.append(np.max(np.abs(found - exact) / exact))
        print(f"| {shape[0]}x{shape[1]} | {depth} | {np.median(errors):.1e} | {np.max(errors):.1e} | "
              f"{stuck}/{matrices} |")


def vqe(matrices=20):
    from tamarin_alg.VQE import vqe_solver

    print(f"## vqe_solver: {matrices} random symmetric matrices per row (seeds 0..{matrices - 1}), "
          "start angles all 0.1, error against numpy.linalg.eigvalsh")
    print("| size | layers | median error | worst | error above 1e-6 |")
    print("|---|---|---|---|---|")
    for size, per_layer, layers in ((2, 3, 1), (4, 8, 1), (8, 12, 1), (8, 12, 2), (16, 16, 2)):
        errors = []
        for seed in range(matrices):
            h = np.random.default_rng(seed).normal(size=(size, size))
            h = h + h.T
            errors.append(vqe_solver(h, [0.1] * (per_layer * layers)) - np.linalg.eigvalsh(h)[0])
        errors = np.abs(errors)
        print(f"| {size} | {layers} | {np.median(errors):.1e} | {np.max(errors):.1e} | "
              f"{np.sum(errors > 1e-6)}/{matrices} |")


def qaoa(problems=20):
    from tamarin_alg.QUBO import QUBO_QAOA

    print(f"## QUBO_QAOA: {problems} random integer problems of 6 variables (seeds 0..{problems - 1}), "
          "probability of the minimising assignments, and how often the first key is one of them")
    print("| layers | mean P(minimum) | first key is a minimum |")
    print("|---|---|---|")
    for layers in (1, 2, 3):
        probabilities, first = [], 0
        for seed in range(problems):
            rng = np.random.default_rng(seed)
            problem = {"quadratic": np.triu(rng.integers(-3, 4, size=(6, 6)), 1).tolist(),
                       "linear": rng.integers(-3, 4, size=6).tolist(), "constant": 0}
            solver = QUBO_QAOA(problem)
            minima = {"".join(map(str, x)) for x in solver.qubobytraversal()[0]}
            result = solver.run(layer=layers)
            probabilities.append(sum(result[key] for key in minima))
            first += next(iter(result)) in minima
        print(f"| {layers} | {np.mean(probabilities):.2f} | {first}/{problems} |")


SECTIONS = {"iqae": iqae, "gas": gas, "mrmr": mrmr, "kmeans": kmeans, "kernel": kernel, "qpca": qpca,
            "svd": svd, "vqe": vqe, "qaoa": qaoa}

if __name__ == "__main__":
    warnings.simplefilter("ignore")
    for name in sys.argv[1:] or SECTIONS:
        SECTIONS[name]()
        print()
