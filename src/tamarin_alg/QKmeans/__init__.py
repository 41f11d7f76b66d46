"""k-means clustering with a swap-test distance."""
from .Lodestar import Lodestar

__all__ = ["Lodestar"]
