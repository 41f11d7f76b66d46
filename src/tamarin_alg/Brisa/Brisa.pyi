from collections.abc import Sequence
from typing import Any, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tamarin3.core import QCircuit

_ScalarT = TypeVar("_ScalarT", bound=np.generic)

class QSpare_Code:
    prob: NDArray[np.float64]
    amp: NDArray[np.float64]
    qubits_num: int
    cut: int
    mode: str
    def __init__(
        self,
        prob_list: Sequence[float] | NDArray[np.float64] | None = None,
        cut_length: int | None = None,
        mode: str = "walsh",
    ) -> None: ...
    def select_top_n_complex_numbers(self, arr: NDArray[_ScalarT], n: int) -> NDArray[_ScalarT]: ...
    # dtype object in mode "walsh", complex in mode "fourier"
    def Transform(self, amp: ArrayLike) -> NDArray[Any]: ...
    def quantum_cir(self, qubits: Sequence[int]) -> QCircuit: ...
    def Quantum_Res(self) -> list[float]: ...
