from collections.abc import Sequence
from typing import TypeAlias

from tamarin3.core import QCircuit

# A register, least significant qubit first; a single address is wrapped into a one-element list.
_Qubits: TypeAlias = int | Sequence[int]

def int_comparator(
    value: int, q_state: _Qubits, q_anc_cmp: _Qubits, function: str = "geq", reuse: bool = False
) -> QCircuit: ...
def interpolation_comparator(
    value: float, q_state: _Qubits, q_anc_cmp: _Qubits, function: str = "g", reuse: bool = False
) -> QCircuit: ...
def qubit_comparator(q_state_1: _Qubits, q_state_2: _Qubits, q_anc_cmp: _Qubits, function: str = "geq") -> QCircuit: ...
def qft_comparator(value: int, q_state: Sequence[int], q_cmp: _Qubits, function: str = "geq") -> QCircuit: ...
def qft_qubit_comparator(
    q_state_1: Sequence[int], q_state_2: Sequence[int], q_cmp: _Qubits, function: str = "geq"
) -> QCircuit: ...
