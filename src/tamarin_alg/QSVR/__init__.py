"""Support-vector regression with a quantum fidelity kernel."""
from .QSVR import Quantum_SVR

__all__ = ["Quantum_SVR"]
