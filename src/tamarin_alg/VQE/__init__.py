"""Eigensolver front: the minimum eigenvalue of a real symmetric matrix found variationally, and
the hardware-efficient ansatz circuit."""
from .vqe import vqe_solver, hardware_efficient_circuit

__all__ = ["vqe_solver", "hardware_efficient_circuit"]
