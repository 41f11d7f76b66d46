"""Amplitude estimation: canonical (QAE) and iterative (IQAE)."""
from .QAE import QAE, IQAE

__all__ = ["QAE", "IQAE"]
