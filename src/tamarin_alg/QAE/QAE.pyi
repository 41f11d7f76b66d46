from collections.abc import Callable
from typing import TypeAlias

import numpy as np

from tamarin3.core import CPUQVM, QCircuit, QGate

# The preparation operator A: a callable that takes the work-qubit list and returns a new circuit.
_Operator: TypeAlias = Callable[[list[int]], QCircuit | QGate]

pi: float

class QAE:
    operator: _Operator
    epsilon: float
    qnumber: int
    machine_type: str
    machine: CPUQVM
    n_anc: int
    max_anc_qubits: int
    res_index: int | list[int]
    target_state: str
    def __init__(
        self,
        operator_in: _Operator | None = None,
        qnumber: int = 0,
        res_index: int | list[int] = -1,
        epsilon: float = 0.001,
        target_state: str = "1",
    ) -> None: ...
    def __del__(self) -> None: ...
    def run(self) -> np.float64: ...

class IQAE:
    epsilon: float
    alpha: float
    method: str
    ratio: float
    qnumber: int
    res_index: int
    machine_type: str
    n_sum: int
    machine: CPUQVM
    qlist: list[int]
    clist: list[int]
    operatorA: _Operator
    a_l: float
    a_u: float
    N_max: float
    draw: bool
    def __init__(
        self, operator_in: _Operator | None = None, qnumber: int = 0, res_index: int = -1, epsilon: float = 0.001
    ) -> None: ...
    def __del__(self) -> None: ...
    def run(self) -> np.float64: ...
