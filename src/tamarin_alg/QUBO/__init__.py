"""Quadratic binary optimisation: quadratic functions of 0/1 variables, their value circuit, and
minimisation by Grover adaptive search or by the package's QAOA solver."""
from .QUBO import QuadraticBinary, QUBO_GAS_kelp, QUBO_QAOA

__all__ = ["QuadraticBinary", "QUBO_GAS_kelp", "QUBO_QAOA"]
