from collections.abc import Mapping, Sequence
from typing import Any, TypeAlias

import numpy as np
import sympy
from numpy.typing import ArrayLike, NDArray

from tamarin3.core import QCircuit

# A sympy expression of degree at most two, or a dict with the keys "quadratic" (n x n),
# "linear" (n) and "constant"; "quadratic" or "linear" may be None.
_Problem: TypeAlias = sympy.Basic | Mapping[str, Any]

class QuadraticBinary:
    # Float arrays and a numpy float when built from an expression; a dict's values as given.
    quadratic: Sequence[Sequence[float]] | NDArray[Any]
    linear: Sequence[float] | NDArray[Any]
    constant: float
    def __init__(self, problem: _Problem) -> None: ...
    def query_qnumber(self) -> list[int | np.integer[Any]]: ...
    def cir(self, q_key: Sequence[int], q_res: Sequence[int]) -> QCircuit: ...
    def function_value(self, var_array: ArrayLike) -> float: ...
    def qubobytraversal(self) -> tuple[list[list[int]], float]: ...

class QUBO_GAS_kelp(QuadraticBinary):
    init_value: float
    def __init__(self, problem: _Problem) -> None: ...
    def run(
        self, continue_times: int = 5, init_value: float | None = None, process_show: bool = False
    ) -> tuple[list[list[int]], float]: ...

class QUBO_QAOA(QuadraticBinary):
    def __init__(self, problem: _Problem) -> None: ...
    def run(
        self, layer: int | None = None, optimizer: str = "SLSQP", optimizer_option: Mapping[str, Any] | None = None
    ) -> dict[str, float]: ...
