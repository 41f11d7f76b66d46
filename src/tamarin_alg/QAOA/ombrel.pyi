from collections.abc import Sequence
from typing import SupportsIndex

from tamarin3.core import QCircuit

def prepare_dicke_state(q_list: Sequence[int], k: SupportsIndex, compress: bool = True) -> QCircuit: ...
def linear_w_state(q_list: Sequence[int], compress: bool = True) -> QCircuit: ...
