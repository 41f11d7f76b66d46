"""Grover search core: amplification operator, phase oracle, Grover search, Grover adaptive search."""
from .Ashlar import (
    Grover,
    GroverAdaptiveSearch,
    amp_operator,
    iter_analysis,
    iter_num,
    mark_data_reflection,
)

__all__ = [
    "Grover",
    "GroverAdaptiveSearch",
    "amp_operator",
    "iter_num",
    "iter_analysis",
    "mark_data_reflection",
]
