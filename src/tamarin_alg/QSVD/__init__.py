"""Variational singular value decomposition of a small real matrix."""
from .QSVD import SVD

__all__ = ["SVD"]
