from typing import Any

import numpy as np
from numpy.typing import NDArray

pi: float

class Lodestar:
    K: int
    tol: float
    def __init__(self, k: int = 2, tol: float = 0.01) -> None: ...
    # (centres, the centre index of every row); the indices are None when no pass ran.
    def fit(self, data: NDArray[Any]) -> tuple[NDArray[np.float64], NDArray[np.int64] | None]: ...
