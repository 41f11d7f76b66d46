"""Comparator circuits: ripple-carry and Fourier-basis comparators of a register with a number
or with a second register."""
from .Varnel import (
    int_comparator,
    interpolation_comparator,
    qft_comparator,
    qft_qubit_comparator,
    qubit_comparator,
)

__all__ = [
    "int_comparator",
    "interpolation_comparator",
    "qubit_comparator",
    "qft_comparator",
    "qft_qubit_comparator",
]
