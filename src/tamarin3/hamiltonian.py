"""Pauli operators."""
from ._tamarin3.hamiltonian import PauliOperator

__all__ = ["PauliOperator"]
