"""Quantum PCA of two correlated features, against scikit-learn's PCA.

qpca(samples, 1) centres the samples, loads their scatter matrix into a register, filters its
eigenvalues with a phase estimation, and projects the centred samples on the direction read
back from the measured probabilities. The direction is recovered here from the projection
(a least-squares fit) and compared with PCA's first component, and the two sets of scores are
correlated. Samples along a rising line and along a falling one are both answered: the
direction is exact at 45 degrees either way and approximate in between (see the README).
"""
import numpy as np
from sklearn.decomposition import PCA

from tamarin3.core import set_random_seed
from tamarin_alg.QPCA import qpca

rng = np.random.default_rng(0)
for name, axis in (("rising line", [1.0, 0.6]), ("falling line", [1.0, -0.6])):
    samples = rng.normal(size=(30, 1)) @ [axis] + 0.15 * rng.normal(size=(30, 2))

    set_random_seed(1)                    # the filter's outcomes are sampled (8192 shots)
    scores = qpca(samples, 1)             # shape (30, 1)
    centred = samples - samples.mean(axis=0)
    direction = np.linalg.lstsq(centred, scores, rcond=None)[0].ravel()

    component = PCA(n_components=1).fit(samples).components_[0]
    component *= np.sign(component[0])    # qpca's first element is never negative
    angle = np.degrees(np.arccos(abs(direction @ component) / np.linalg.norm(direction)))
    print(f"{name}:")
    print(f"  qpca direction:        {np.round(direction, 4)}  (norm {np.linalg.norm(direction):.4f})")
    print(f"  PCA first component:   {np.round(component, 4)}")
    print(f"  angle between them:    {angle:.2f} degrees")
    print(f"  correlation of scores: {np.corrcoef(scores.ravel(), centred @ component)[0, 1]:.5f}")
    print(f"  k = 2 gives the centred samples back: {np.allclose(qpca(samples, 2), centred)}")
