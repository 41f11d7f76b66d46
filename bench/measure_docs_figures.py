"""The figures quoted in the README's module sections, measured again.

    PYTHONPATH=src python bench/measure_docs_figures.py            # every section
    PYTHONPATH=src python bench/measure_docs_figures.py iqae gas   # some of them

Every run is seeded (numpy's generator for the algorithms that draw from it, the framework's
set_random_seed for the shots), so a rerun on the same build prints the same figures. The
sections: iqae (coverage of the iterative estimator's intervals), gas (how often Grover adaptive
search reaches the minimum of the README's example), gas_start (what run() returns when nothing
beats its start value), qubo_random (both QUBO minimisers on random integer problems), mrmr (how
often feature selection finds the exhaustive optimum), kmeans (raw against standardised blobs),
kernel (n_qbits), qpca (direction against PCA), svd and vqe (against numpy), qaoa (probability
of the minimum), qsvr (raw against scaled targets).

No printed figure claims more than was measured: counts are printed as such (199/200), shares
are cut down, never rounded up (199/200 is 99.5 %, not 100 %), errors and angles are rounded
up, and a share or a fraction below 1 never prints as 1.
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


def down(x, digits):
    """x cut down to `digits` decimals: for a share or a score whose larger values are better."""
    scale = 10**digits
    return f"{np.floor(x * scale + 1e-9) / scale:.{digits}f}"


def up(x, digits):
    """x rounded up to `digits` decimals: for an error or an angle whose smaller values are better."""
    scale = 10**digits
    return f"{np.ceil(x * scale - 1e-9) / scale:.{digits}f}"


def up_e(x):
    """x rounded up to one significant digit, in e-notation (an error bound)."""
    if x <= 0:
        return "0"
    exponent = int(np.floor(np.log10(x)))
    mantissa = int(np.ceil(x / 10.0**exponent - 1e-9))
    if mantissa == 10:
        mantissa, exponent = 1, exponent + 1
    return f"{mantissa}e{exponent}"


def share(count, total):
    """'count/total (p %)', p cut down to one decimal: 199/200 is 99.5 %, never 100 %."""
    return f"{count}/{total} ({down(100 * count / total, 1)} %)"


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
            print(f"| {a} | {epsilon} | {share(within, runs)} | {share(held, runs)} | {shots / runs:.0f} |")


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
        print(f"| {continue_times} | {share(reached, runs)} |")


def gas_start(runs=200):
    import sympy as sp

    from tamarin_alg.QUBO import QUBO_GAS_kelp

    x0, x1 = sp.symbols("x0 x1")
    problem = 2 * x0 + 3 * x1 + 1  # the start value c = 1 is the minimum: nothing beats it
    print(f"## Grover adaptive search when nothing beats the start value: QUBO_GAS_kelp(2*x0 + 3*x1 + 1)"
          f".run(), {runs} runs, seeds 0..{runs - 1}")
    outcomes = []
    for seed in range(runs):
        seeded(seed)
        keys, value = QUBO_GAS_kelp(problem).run()
        outcomes.append((keys, float(value)))
    print("- seeds 0..5:", "; ".join(f"{seed}: {outcomes[seed]}" for seed in range(6)))
    empty = sum(not keys for keys, _ in outcomes)
    print(f"- value 1.0 in {share(sum(v == 1.0 for _, v in outcomes), runs)} runs; "
          f"empty list in {share(empty, runs)}")


def random_qubo(seed):
    """Problem `seed` of the random set: 4 + seed % 5 variables, integers from -5 to 5."""
    rng = np.random.default_rng(seed)
    n = 4 + seed % 5
    return {"quadratic": np.triu(rng.integers(-5, 6, (n, n)), 1).tolist(),
            "linear": rng.integers(-5, 6, n).tolist(), "constant": int(rng.integers(-5, 6))}


def qubo_random(problems=30):
    from tamarin_alg.QUBO import QUBO_GAS_kelp, QUBO_QAOA

    print(f"## QUBO minimisers on {problems} random integer problems (seeds 0..{problems - 1}: 4 + seed % 5 "
          "variables, upper-triangular A, b and c drawn from -5..5); Grover adaptive search "
          "QUBO_GAS_kelp(problem).run(continue_times=...) seeded with the problem's seed; QAOA "
          "QUBO_QAOA(problem).run(layer=...), its first (most probable) key")
    gas_times, layers = (3, 5, 10, 20), (1, 2, 3)
    print("| seed | n | keys below c | " + " | ".join(f"GAS {t}" for t in gas_times) + " | "
          + " | ".join(f"QAOA {p} layer(s)" for p in layers) + " |")
    print("|---" * (3 + len(gas_times) + len(layers)) + "|")
    reached = {t: 0 for t in gas_times}
    first = {p: 0 for p in layers}
    by_share = {}  # (share of keys below c at least 1/2) -> [problems, reached at continue_times 5]
    for seed in range(problems):
        problem = random_qubo(seed)
        solver = QUBO_GAS_kelp(problem)
        minima, minimum = solver.qubobytraversal()
        n = len(problem["linear"])
        values = [solver.function_value([(i >> j) & 1 for j in range(n)]) for i in range(2**n)]
        below = sum(v < problem["constant"] for v in values) / 2**n
        row = [str(seed), str(n), f"{below:.2f}"]
        for t in gas_times:
            seeded(seed)
            _, value = QUBO_GAS_kelp(problem).run(continue_times=t)
            hit = float(value) == minimum
            reached[t] += hit
            row.append("yes" if hit else f"no ({float(value):g} > {minimum:g})")
            if t == 5:
                group = by_share.setdefault(below >= 0.5, [0, 0])
                group[0] += 1
                group[1] += hit
        keys = {"".join(map(str, x)) for x in minima}
        for p in layers:
            hit = next(iter(QUBO_QAOA(problem).run(layer=p))) in keys
            first[p] += hit
            row.append("yes" if hit else "no")
        print("| " + " | ".join(row) + " |")
    print()
    print("| minimiser | minimum reached |")
    print("|---|---|")
    for t in gas_times:
        print(f"| Grover adaptive search, continue_times={t} | {share(reached[t], problems)} |")
    for p in layers:
        print(f"| QAOA, layer={p}, first key | {share(first[p], problems)} |")
    for half, (count, hits) in sorted(by_share.items()):
        label = "at least" if half else "under"
        print(f"- {label} half of the keys below c: continue_times=5 reached the minimum in {share(hits, count)}")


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
            print(f"| {n} | {k} | {label} | {share(found, problems)} | "
                  f"{100 / comb(n, k):g} % | {np.mean(probabilities):.2f} |")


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
        print(f"| {name} | {down(np.mean(scores), 3)} | {down(min(scores), 3)} | {down(max(scores), 3)} |")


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
            print(f"| {degrees} | {up(np.mean(angles), 1)} | {up(np.max(angles), 1)} | {down(np.mean(fractions), 3)} | "
                  f"{down(np.min(fractions), 3)} | {np.mean(lengths):.3f} | {failed} |")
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
        print(f"| {shape[0]}x{shape[1]} | {depth} | {up_e(np.median(errors))} | {up_e(np.max(errors))} | "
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
        print(f"| {size} | {layers} | {up_e(np.median(errors))} | {up_e(np.max(errors))} | "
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
        print(f"| {layers} | {down(np.mean(probabilities), 2)} | {share(first, problems)} |")


def qsvr(rows=40):
    from sklearn.datasets import load_diabetes
    from sklearn.metrics import r2_score
    from sklearn.svm import SVR

    from tamarin_alg.QSVR import Quantum_SVR

    x, y = load_diabetes(return_X_y=True)
    x, y = x[:rows], y[:rows]
    print(f"## Quantum_SVR on the first {rows} rows of scikit-learn's diabetes data (10 features, targets "
          f"{y.min():g} to {y.max():g}): R^2 of get_res()'s predictions on the training samples")
    predicted, _ = Quantum_SVR(x, y).get_res()
    print(f"- targets as given: R^2 {r2_score(y, predicted):.3f}")
    mean, scale = y.mean(), y.std()
    model = Quantum_SVR(x, (y - mean) / scale)
    predicted, _ = model.get_res()
    print(f"- targets standardised, predictions scaled back: R^2 {r2_score(y, predicted * scale + mean):.3f}")
    rbf = SVR().fit(model.x, model.y).predict(model.x)
    print(f"- the RBF kernel on the same two columns, targets standardised: R^2 {r2_score(y, rbf * scale + mean):.3f}")


SECTIONS = {"iqae": iqae, "gas": gas, "gas_start": gas_start, "qubo_random": qubo_random, "mrmr": mrmr,
            "kmeans": kmeans, "kernel": kernel, "qpca": qpca, "svd": svd, "vqe": vqe, "qaoa": qaoa, "qsvr": qsvr}

if __name__ == "__main__":
    warnings.simplefilter("ignore")
    for name in sys.argv[1:] or SECTIONS:
        SECTIONS[name]()
        print()
