import numpy as np
from numpy.typing import ArrayLike, NDArray

def qpca(sample_A: ArrayLike, k: int) -> NDArray[np.float64]: ...
