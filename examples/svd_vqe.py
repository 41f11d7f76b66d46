"""Variational SVD and the variational eigensolver, against numpy.

SVD(matrix) amplitude-encodes the normalised matrix on a row and a column register and trains
a layered circuit on each; the diagonal of return_diag() then holds the singular values (in the
order the training chose) and max_eig() the singular vectors, compared here with numpy's. The
eigensolver vqe_solver(matrix, angles) minimises the energy of a hardware-efficient ansatz;
its minimum is compared with numpy's smallest eigenvalue.
"""
import numpy as np

from tamarin_alg.QSVD import SVD
from tamarin_alg.VQE import vqe_solver

matrix = np.random.default_rng(5).normal(size=(4, 4))
u, s, vt = np.linalg.svd(matrix)

np.random.seed(1)                         # the start angles of the training
svd = SVD(matrix, depth=4)
angles = svd.QSVD_min()
diagonal = np.diag(svd.return_diag(angles))
print(f"training loss (0 = diagonal): {svd.loss(angles):.1e}")
print("singular values, trained:", np.round(np.sort(diagonal)[::-1], 6))
print("singular values, numpy:  ", np.round(s, 6))
k = int(np.argmax(diagonal))              # the position that holds the largest one
left, right = svd.max_eig("0", angles, k), svd.max_eig("1", angles, k)
print(f"|<u, u_numpy>| = {abs(left @ u[:, 0]):.6f}, |<v, v_numpy>| = {abs(right @ vt[0]):.6f}"
      " (1: the same vector up to sign)")

for size, per_layer, layers in [(4, 8, 1), (8, 12, 2)]:
    h = np.random.default_rng(size).normal(size=(size, size))
    h = h + h.T                           # real symmetric
    found = vqe_solver(h, [0.1] * (per_layer * layers))
    print(f"{size}x{size}, {layers} layer(s): vqe {found:.9f}   numpy {np.linalg.eigvalsh(h)[0]:.9f}")
