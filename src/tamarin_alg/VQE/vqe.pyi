from typing import SupportsIndex

from numpy.typing import ArrayLike

from tamarin3.core import QCircuit

def vqe_solver(matrix: ArrayLike, para: ArrayLike) -> float: ...
def hardware_efficient_circuit(qubit_num: SupportsIndex, para_list: ArrayLike) -> QCircuit: ...
