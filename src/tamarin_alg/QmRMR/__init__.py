"""Quantum feature selection: a weight-preserving variational circuit trained by SPSA, with plots."""
from .Tindal import Feature_Selection, SPSAOptimizer, control, plot_bar, plot_loss

__all__ = ["plot_bar", "plot_loss", "control", "SPSAOptimizer", "Feature_Selection"]
