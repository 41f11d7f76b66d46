"""Sparse state encoding of a distribution, against the same truncation done with numpy.

QSpare_Code(p, cut_length, mode) takes the square roots of the probabilities, keeps the
cut_length largest coefficients of their Walsh-Hadamard or Fourier transform, prepares the
renormalised sparse state and returns its simulated probabilities (Quantum_Res). The same
truncation is computed classically with numpy, and both are compared with the input by the
total variation distance.
"""
import numpy as np
from scipy.linalg import hadamard

from tamarin_alg.Brisa import QSpare_Code

n = 16
p = np.exp(-0.5 * ((np.arange(n) - 6.5) / 2.5) ** 2)
p = list(p / p.sum())                     # a float list summing to 1
amp = np.sqrt(p)


def truncated(coefficients, keep):
    kept = np.zeros_like(coefficients)
    top = np.argsort(np.abs(coefficients))[-keep:]
    kept[top] = coefficients[top]
    return kept / np.linalg.norm(kept)


def classical(mode, keep):
    if mode == "walsh":                   # orthonormal Walsh-Hadamard, its own inverse
        w = hadamard(n) / np.sqrt(n)
        return (w @ truncated(w @ amp, keep)) ** 2
    state = np.sqrt(n) * np.fft.ifft(truncated(np.fft.fft(amp), keep))  # the QFT undoes the FFT
    return np.abs(state) ** 2


def distance(a, b):
    return 0.5 * np.abs(np.asarray(a) - np.asarray(b)).sum()


for mode in ("walsh", "fourier"):
    for keep in (3, 5, 8):
        encoded = QSpare_Code(p, cut_length=keep, mode=mode).Quantum_Res()
        print(f"{mode:7} {keep} of {n} coefficients: distance to input {distance(encoded, p):.4f}, "
              f"to the numpy truncation {distance(encoded, classical(mode, keep)):.1e}")
