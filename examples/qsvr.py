"""Support-vector regression with the quantum fidelity kernel, against the RBF kernel.

Quantum_SVR(x, y) standardises the samples and brings them to two columns (here, two features:
their principal axes); get_res() fits scikit-learn's SVR with the quantum kernel and predicts
on the training samples. The classical SVR with the RBF kernel is fitted on the same two
columns (the attribute x), and both fits are scored with R**2 and the mean squared error.
"""
import numpy as np
from sklearn.metrics import mean_squared_error, r2_score
from sklearn.svm import SVR

from tamarin_alg.QSVR import Quantum_SVR

rng = np.random.default_rng(0)
x = rng.uniform(0, 3, size=(30, 2))
y = np.sin(x[:, 0]) + 0.5 * np.cos(x[:, 1])

model = Quantum_SVR(x, y)
predicted, targets = model.get_res()      # in-sample: the kernel cannot take new raw samples
classical = SVR(kernel="rbf").fit(model.x, y).predict(model.x)

print(f"samples {len(y)}, columns after preprocessing {model.x.shape[1]}")
print(f"quantum kernel SVR: R^2 {r2_score(targets, predicted):.3f}, MSE {mean_squared_error(targets, predicted):.4f}")
print(f"RBF kernel SVR:     R^2 {r2_score(y, classical):.3f}, MSE {mean_squared_error(y, classical):.4f}")
