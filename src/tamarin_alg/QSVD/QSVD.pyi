from collections.abc import Sequence
from typing import Any, Literal, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tamarin3.core import QCircuit

class SVD:
    matrix: NDArray[np.float64]
    q0: int
    q1: int
    q_matrix: NDArray[np.float64]
    normal_value: float
    iter_depth: int
    parameter: NDArray[np.float64]
    def __init__(self, matrix_in: ArrayLike | None = None, depth: int = 8) -> None: ...
    def cir(self, qlist: Sequence[int], para: ArrayLike) -> QCircuit: ...
    @overload
    def loss(self, ls: ArrayLike, return_type: Literal[True] = True) -> float: ...
    @overload
    def loss(self, ls: ArrayLike, return_type: Literal[False]) -> tuple[NDArray[np.float64], np.integer[Any]]: ...
    @overload
    def loss(self, ls: ArrayLike, return_type: bool) -> float | tuple[NDArray[np.float64], np.integer[Any]]: ...
    def QSVD_min(self) -> NDArray[np.float64]: ...
    def return_diag(self, par: ArrayLike) -> NDArray[np.float64]: ...
    # The left ("0") or right ("1") singular vector; None for another return_mat.
    @overload
    def max_eig(
        self, return_mat: Literal["0", "1"] = "0", par: ArrayLike | None = None, max_index: int = 0
    ) -> NDArray[np.float64]: ...
    @overload
    def max_eig(
        self, return_mat: str, par: ArrayLike | None = None, max_index: int = 0
    ) -> NDArray[np.float64] | None: ...
