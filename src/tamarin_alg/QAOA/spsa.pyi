from collections.abc import Callable, Iterable
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

# options: a, c, alpha, gamma, A and maxiter are read; other keywords are ignored.
def spsa_minimize(
    func: Callable[..., float],
    x0: ArrayLike,
    args: Iterable[Any] = (),
    tol: float | None = None,
    bounds: ArrayLike | None = None,
    callback: Callable[[NDArray[np.float64]], object] | None = None,
    **options: float,
) -> NDArray[np.float64]: ...
