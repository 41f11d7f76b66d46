"""tamarin3: circuits, programs, gates and a CPU state-vector simulator.

Submodules: ``tamarin3.core`` (gates, QCircuit, QProg, measure, CPUQVM, Encode, draw_qprog),
``tamarin3.quantum_info`` (StateVector) and ``tamarin3.hamiltonian`` (PauliOperator).
"""
from . import core, hamiltonian, quantum_info

__all__ = ["core", "quantum_info", "hamiltonian"]
