from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tamarin3.core import QCircuit, QGate

def plot_bar(dic: Mapping[str, float]) -> None: ...
def plot_loss(los: Sequence[float]) -> None: ...
def control(qubits1: int | Sequence[int], qubits2: int, theta: float) -> QGate: ...

class SPSAOptimizer:
    objective_function: Callable[[NDArray[np.float64]], float]
    a: float
    c: float
    alpha: float
    beta: float
    max_iters: int
    def __init__(
        self,
        objective_function: Callable[[NDArray[np.float64]], float],
        a: float = 0.1,
        c: float = 0.1,
        alpha: float = 0.602,
        beta: float = 0.101,
        max_iters: int = 1000,
    ) -> None: ...
    # (the last point, the loss at the start and after every iteration)
    def optimize(self, initial_params: NDArray[Any]) -> tuple[NDArray[np.float64], list[float]]: ...

class Feature_Selection:
    quadratic: Sequence[Sequence[float]] | NDArray[Any]
    linear: Sequence[float] | NDArray[Any]
    qb_num: int
    select_num: int
    l1: list[float]
    l2: list[float]
    def __init__(
        self,
        quadratic: Sequence[Sequence[float]] | NDArray[Any],
        linear: Sequence[float] | NDArray[Any],
        select_num: int,
    ) -> None: ...
    def Circuit(self, qbs: Sequence[int], para: ArrayLike) -> QCircuit: ...
    def get_theory(self, para: ArrayLike) -> dict[str, float]: ...
    def cal_loss(self, para: ArrayLike) -> float: ...
    def select_key(self, dit: Mapping[str, float]) -> tuple[str, dict[str, float]]: ...
    # (loss history, the selection as a list of 0/1, the ten most probable keys)
    def get_his_res(self, ini_para: NDArray[Any]) -> tuple[list[float], list[int], dict[str, float]]: ...
