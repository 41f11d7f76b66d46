"""QAOA building blocks: Dicke and W state circuits and a bounded SPSA minimiser."""
from .ombrel import prepare_dicke_state, linear_w_state
from .spsa import spsa_minimize

__all__ = ["prepare_dicke_state", "linear_w_state", "spsa_minimize"]
