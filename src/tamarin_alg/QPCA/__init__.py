"""Quantum principal component analysis: projection of samples on principal vectors read
back from an eigenvalue-filter circuit."""
from .QPCA import qpca

__all__ = ["qpca"]
