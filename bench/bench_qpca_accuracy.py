"""Accuracy of `qpca` against classical PCA, family by family of samples.

    PYTHONPATH=src /work/venv/bin/python bench/bench_qpca_accuracy.py [--draws N] [--rows N]

Each family draws `--draws` sample matrices of `--rows` rows (numpy seeds 0, 1, ...; the
simulator is seeded with the same number) and calls `qpca(samples, k)`.  The direction(s)
behind the returned scores are recovered by least squares on the centred samples, and the
table shows:

- fraction: the variance of the centred samples along the returned direction(s) over the
  variance along PCA's first k principal directions (numpy's `eigh` of the scatter matrix):
  1.0 is PCA's answer; for k = 1 and two features 0.5 is the direction at 45 degrees from the
  principal one; for four features, 1/4 is what any single axis explains of an isotropic draw.
- scale: the length of the returned projection vector for k = 1 (PCA's is 1: scores scaled by
  this factor).  With exact probabilities the two-feature readout is exact at +-45 degrees
  and along one feature (direction; scale 0.84 there), and its worst fraction, 0.83, is for
  uncorrelated features whose standard deviations are about 0.65 to 1.
- failed: calls that raised, by exception type (their draws are left out of the fractions).

Never part of the test run.  Figures are deterministic for given seeds.
"""
import argparse
import collections
import math

import numpy as np

from tamarin3.core import set_random_seed
from tamarin_alg.QPCA import qpca


def rotation(degrees):
    a = math.radians(degrees)
    return np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])


def two_feature(degrees, minor):
    """Principal axis at `degrees` from feature 0 (std 1), minor axis std `minor`."""
    def draw(rng, rows):
        return rng.normal(size=(rows, 2)) @ np.diag([1.0, minor]) @ rotation(degrees).T + [3.0, -1.0]
    return draw


def four_feature(stds, basis=None):
    """Independent spreads `stds` along the columns of `basis` (the features themselves by default)."""
    basis = np.eye(4) if basis is None else np.linalg.qr(np.asarray(basis, float))[0]

    def draw(rng, rows):
        return rng.normal(size=(rows, 4)) @ np.diag(stds) @ basis.T + [1.0, 2.0, 3.0, 4.0]
    return draw


def fixed(samples):
    return lambda rng, rows: np.array(samples, float)


DIAGONAL_PAIRS = [[1, 1, 0, 0], [1, -1, 0, 0], [0, 0, 1, 1], [0, 0, 1, -1]]
EQUAL_CORRELATION = [[1, 1, 1, 1], [1, -1, 0, 0], [1, 1, -2, 0], [1, 1, 1, -3]]

FAMILIES = [
    # name, features, draw
    ("anti-correlated line (the report's [[1,-1],[-1,1],[2,-2],[-2,2]])", 2,
     fixed([[1, -1], [-1, 1], [2, -2], [-2, 2]])),
    ("correlated, 45 deg, exact line", 2, two_feature(45, 0.0)),
    ("correlated, 45 deg, minor std 0.2", 2, two_feature(45, 0.2)),
    ("anti-correlated, -45 deg, exact line", 2, two_feature(-45, 0.0)),
    ("anti-correlated, -45 deg, minor std 0.2", 2, two_feature(-45, 0.2)),
    ("anti-correlated, -45 deg, minor std 0.05", 2, two_feature(-45, 0.05)),
    ("along feature 0, exact line", 2, two_feature(0, 0.0)),
    ("along feature 1, exact line", 2, two_feature(90, 0.0)),
    ("along feature 0, minor std 0.05", 2, two_feature(0, 0.05)),
    ("along feature 1, minor std 0.05", 2, two_feature(90, 0.05)),
    ("along feature 0, minor std 0.5", 2, two_feature(0, 0.5)),
    ("along feature 0, minor std 0.65 (worst case of the readout)", 2, two_feature(0, 0.65)),
    ("20 deg, minor std 0.2", 2, two_feature(20, 0.2)),
    ("70 deg, minor std 0.2", 2, two_feature(70, 0.2)),
    ("-20 deg, minor std 0.2", 2, two_feature(-20, 0.2)),
    ("-70 deg, minor std 0.2", 2, two_feature(-70, 0.2)),
    ("isotropic", 2, two_feature(0, 1.0)),
    ("spread along features 0 and 1 (3, 2, 0.3, 0.3)", 4, four_feature([3, 2, 0.3, 0.3])),
    ("spread along features 2 and 3 (0.3, 0.3, 3, 2)", 4, four_feature([0.3, 0.3, 3, 2])),
    ("spread along features 0 and 2 (3, 0.3, 2, 0.3)", 4, four_feature([3, 0.3, 2, 0.3])),
    ("along feature 1 only (0.2, 3, 0.2, 0.2)", 4, four_feature([0.2, 3, 0.2, 0.2])),
    ("diagonal pairs 0+1 and 2+3 (3, 0.3, 2, 0.3)", 4, four_feature([3, 0.3, 2, 0.3], np.array(DIAGONAL_PAIRS).T)),
    ("all four features correlated (3, 0.5, 0.5, 0.5)", 4,
     four_feature([3, 0.5, 0.5, 0.5], np.array(EQUAL_CORRELATION).T)),
    ("random orientation (3, 2, 0.5, 0.3)", 4,
     four_feature([3, 2, 0.5, 0.3], np.random.default_rng(99).normal(size=(4, 4)))),
    ("isotropic", 4, four_feature([1, 1, 1, 1])),
]


def explained(samples, scores, k):
    """(fraction of PCA's top-k variance along the returned directions, length of the k = 1 vector)."""
    centred = samples - samples.mean(axis=0)
    scatter = centred.T @ centred
    values = np.sort(np.linalg.eigvalsh(scatter))[::-1]
    vectors = np.linalg.lstsq(centred, np.asarray(scores, float).reshape(len(samples), -1), rcond=None)[0]
    u, s, _ = np.linalg.svd(vectors, full_matrices=False)
    basis = u[:, s > 1e-12 * max(s.max(), 1e-300)]
    top = values[:k].sum()
    fraction = np.trace(basis.T @ scatter @ basis) / top if top > 0 else 1.0
    return fraction, float(np.linalg.norm(vectors)) if k == 1 else math.nan


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--draws", type=int, default=20)
    p.add_argument("--rows", type=int, default=40)
    args = p.parse_args()

    print(f"{'features':>8} {'k':>2} {'family':<58} {'fraction mean':>13} {'min':>6} {'scale':>6}  failed")
    for name, features, draw in FAMILIES:
        for k in (1, 2):
            if features == 2 and k == 2 and name != "isotropic":
                continue
            fractions, scales, failed = [], [], collections.Counter()
            for seed in range(args.draws):
                samples = draw(np.random.default_rng(seed), args.rows)
                set_random_seed(seed)
                try:
                    scores = qpca(samples, k)
                except Exception as error:  # noqa: BLE001 - counted and shown
                    failed[type(error).__name__] += 1
                    continue
                fraction, scale = explained(samples, scores, k)
                fractions.append(fraction)
                scales.append(scale)
            if fractions:
                scale = np.nanmean(scales) if k == 1 else math.nan
                row = f"{np.mean(fractions):13.3f} {np.min(fractions):6.3f} {scale:6.2f}"
            else:
                row = f"{'-':>13} {'-':>6} {'-':>6}"
            failures = ", ".join(f"{count} {kind}" for kind, count in failed.items()) or "0"
            print(f"{features:>8} {k:>2} {name:<58} {row}  {failures}")


if __name__ == "__main__":
    main()
