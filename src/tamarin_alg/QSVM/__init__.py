"""Quantum kernel matrices for support-vector classification."""
from .Fennick import QuantumKernel_corvid

__all__ = ["QuantumKernel_corvid"]
