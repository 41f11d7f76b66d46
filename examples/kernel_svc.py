"""The quantum kernel in scikit-learn's SVC, against the classical RBF kernel.

QuantumKernel_corvid(n_qbits=2).evaluate(A, B) estimates |<phi(b)|phi(a)>|**2 for every pair of
rows (1024 shots each), phi encoding the features as angles in radians on two qubits; SVC takes
the bound method as its kernel. The features are scaled to [0, pi] first: the feature map reads
them as angles, and n_qbits must name how many of them it encodes.
"""
import numpy as np
from sklearn.datasets import make_moons
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import MinMaxScaler
from sklearn.svm import SVC

from tamarin3.core import set_random_seed
from tamarin_alg.QSVM import QuantumKernel_corvid

x, y = make_moons(n_samples=60, noise=0.1, random_state=0)
x = MinMaxScaler(feature_range=(0, np.pi)).fit_transform(x)
x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=20, random_state=0)

set_random_seed(3)                        # the kernel entries are sampled
kernel = QuantumKernel_corvid(n_qbits=2)
quantum = SVC(kernel=kernel.evaluate).fit(x_train, y_train)
classical = SVC(kernel="rbf").fit(x_train, y_train)

print(f"training rows {len(x_train)}, test rows {len(x_test)}")
print(f"quantum kernel SVC: train accuracy {quantum.score(x_train, y_train):.2f}, "
      f"test accuracy {quantum.score(x_test, y_test):.2f}")
print(f"RBF kernel SVC:     train accuracy {classical.score(x_train, y_train):.2f}, "
      f"test accuracy {classical.score(x_test, y_test):.2f}")
