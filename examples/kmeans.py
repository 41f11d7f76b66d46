"""Quantum k-means on scaled blobs, against scikit-learn's KMeans.

Lodestar(k).fit(data) measures the distance of a row to a centre with a swap test between two
one-qubit states whose angles are (v + 1) * pi / 2 for columns 0 and 1: only those two columns
enter the distance, read as angles, so the data are standardised first (raw blobs whose spread
spans several periods of the angle map cluster badly). The clusters are compared with KMeans'
by the adjusted Rand index (1: the same partition).
"""
import numpy as np
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs
from sklearn.metrics import adjusted_rand_score
from sklearn.preprocessing import StandardScaler

from tamarin3.core import set_random_seed
from tamarin_alg.QKmeans import Lodestar

data, _ = make_blobs(n_samples=60, centers=2, random_state=1)
scaled = StandardScaler().fit_transform(data)

np.random.seed(2)                         # the initial centres
set_random_seed(2)                        # the swap tests' shots
centres, clusters = Lodestar(k=2, tol=0.01).fit(scaled)
reference = KMeans(n_clusters=2, n_init=10, random_state=0).fit(scaled)

print("quantum k-means centres:\n", np.round(centres, 3))
print("KMeans centres:\n", np.round(reference.cluster_centers_, 3))
print(f"adjusted Rand index against KMeans: {adjusted_rand_score(reference.labels_, clusters):.3f}")
