from collections.abc import Callable, Iterable, Mapping, Sized

from tamarin3.core import QCircuit, QGate, QProg

__all__ = (
    "hadamard_circuit",
    "apply_QGate",
    "measure_all",
    "QFT",
    "parse_quantum_result_dict",
    "parse_quantum_result_list",
)

def hadamard_circuit(qubits: Iterable[int]) -> QCircuit: ...
def apply_QGate(qubits: Iterable[int], gate: Callable[[int], QGate]) -> QCircuit: ...
def measure_all(qubits: Iterable[int], cbits: Iterable[int]) -> QProg: ...
def QFT(qubits: Iterable[int]) -> QCircuit: ...
def parse_quantum_result_dict(
    prob_dict: Mapping[str, float], qubits: Sized, select_max: int = -1
) -> dict[str, float]: ...
def parse_quantum_result_list(prob_list: Iterable[float], qubits: Sized, select_max: int = -1) -> list[float]: ...
