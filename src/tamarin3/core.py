"""Gates, circuits, programs, measurements and the CPU simulator."""
from ._tamarin3.core import (
    BARRIER, CNOT, CR, CZ, H, I, RX, RY, RZ, S, SWAP, T, TOFFOLI, U1, U2, U3, X, Y, Z,
    CPUQVM, Encode, QCircuit, QGate, QMeasure, QProg, QResult, SkerryQVM,
    draw_qprog, measure, set_random_seed,
)

__all__ = [
    "BARRIER", "CNOT", "CR", "CZ", "H", "I", "RX", "RY", "RZ", "S", "SWAP", "T", "TOFFOLI",
    "U1", "U2", "U3", "X", "Y", "Z",
    "CPUQVM", "Encode", "QCircuit", "QGate", "QMeasure", "QProg", "QResult", "SkerryQVM",
    "draw_qprog", "measure", "set_random_seed",
]
