from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tamarin3.hamiltonian import PauliOperator

def p_1(q: int) -> PauliOperator: ...

class QAOA:
    problem: PauliOperator
    num_qubits: int
    def __init__(self, problem: PauliOperator) -> None: ...
    # (probability of every key, most probable first; the gammas then the betas; the energy)
    def run(
        self,
        layer: int | None = None,
        loss_type: str = "default",
        optimize_type: str = "default",
        optimizer: str = "SLSQP",
        optimizer_option: Mapping[str, Any] | None = None,
    ) -> tuple[dict[str, float], NDArray[np.float64], float]: ...
