from collections.abc import Callable, Iterable, Sequence
from typing import TypeAlias

import numpy as np

from tamarin3.core import QCircuit, QGate

# A qubit list; a single address is wrapped into a one-element list.
_Qubits: TypeAlias = int | Sequence[int]
# An operator: a callable that takes a qubit list and returns a new circuit (or gate) for it.
_Operator: TypeAlias = Callable[[list[int]], QCircuit | QGate]
# A builder of the adaptive search: (every qubit of the search, current threshold) -> circuit.
_Builder: TypeAlias = Callable[[list[int], float], QCircuit | QGate]

class Grover:
    in_operator: _Operator
    flip_operator: _Operator | None
    u_s: _Operator | None
    amplify: _Operator | None
    def __init__(
        self,
        in_operator: _Operator | None = None,
        flip_operator: _Operator | None = None,
        zero_flip: _Operator | None = None,
        mark_data: str | Iterable[str] | None = None,
        amplify_operator: _Operator | None = None,
    ) -> None: ...
    def cir(
        self,
        q_input: _Qubits | None = None,
        q_flip: _Qubits | None = None,
        q_zero: _Qubits | None = None,
        iternum: int = 1,
    ) -> QCircuit: ...

def iter_num(q_num: int, sol_num: float) -> int: ...
def iter_analysis(q_num: int, sol_num: float, iternum: float = 1) -> tuple[np.float64, np.float64]: ...
def amp_operator(
    q_input: _Qubits | None = None,
    q_flip: _Qubits | None = None,
    q_zero: _Qubits | None = None,
    in_operator: _Operator | None = None,
    flip_operator: _Operator | None = None,
    zero_flip: _Operator | None = None,
) -> QCircuit: ...
def mark_data_reflection(qubits: list[int] | None = None, mark_data: str | Iterable[str] | None = None) -> QCircuit: ...

class GroverAdaptiveSearch:
    n_index: int
    n_value: int | None
    init_circuit: _Builder | None
    oracle_circuit: _Builder | None
    def __init__(
        self,
        init_value: float,
        n_index: int,
        init_circuit: _Builder | None = None,
        oracle_circuit: _Builder | None = None,
    ) -> None: ...
    def run(
        self,
        continue_times: int = 3,
        n_value_function: Callable[[float], int] | None = None,
        value_function: Callable[[str], float] | None = None,
        rotation_change: str = "random",
        process_show: bool = False,
    ) -> tuple[list[list[int]], float]: ...
