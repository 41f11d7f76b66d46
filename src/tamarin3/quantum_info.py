"""State vectors."""
from ._tamarin3.quantum_info import StateVector

__all__ = ["StateVector"]
