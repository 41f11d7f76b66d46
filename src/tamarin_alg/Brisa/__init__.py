"""Sparse state encoding: a probability list encoded from its largest Walsh-Hadamard or Fourier coefficients."""
from .Brisa import QSpare_Code

__all__ = ["QSpare_Code"]
