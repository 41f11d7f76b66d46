"""A user's program over both packages, for the type checker: tools/check-types runs mypy --strict
on it against the installed packages (no import-untyped, and every assert_type below must hold:
a name typed Any fails it), then runs it, so that what it states is also what the modules do."""
from typing import assert_type

import numpy as np
from numpy.typing import NDArray

from tamarin3 import core
from tamarin3.core import CPUQVM, QCircuit, QGate, QProg, QResult, RY, H, X, Z
from tamarin3.hamiltonian import PauliOperator
from tamarin3.quantum_info import StateVector
from tamarin_alg.Brisa import QSpare_Code
from tamarin_alg.Grover import Grover, GroverAdaptiveSearch, amp_operator, iter_analysis, iter_num
from tamarin_alg.QAE import IQAE, QAE
from tamarin_alg.QAOA import linear_w_state, prepare_dicke_state, spsa_minimize
from tamarin_alg.QAOA.qaoa import QAOA, p_1
from tamarin_alg.QKmeans import Lodestar
from tamarin_alg.QSVD import SVD
from tamarin_alg.QUBO import QuadraticBinary
from tamarin_alg.Varnel import int_comparator
from tamarin_alg.VQE import hardware_efficient_circuit, vqe_solver
from tamarin_alg.plugin import QFT, parse_quantum_result_dict
import tamarin_alg


def prepare(qubits: list[int]) -> QCircuit:
    return QCircuit() << RY(qubits[0], 2 * np.arcsin(np.sqrt(0.3)))


assert_type(tamarin_alg.__version__, str)
assert_type(core.set_random_seed(7), None)

# Framework
prog = QProg(3)
qubits = prog.qubits()
assert_type(qubits, list[int])
assert_type(H(0), QGate)
machine = CPUQVM()
result = machine.run(prog << H(0), 100)
assert_type(result, QResult)
assert_type(result.get_prob_dict([0]), dict[str, float])
assert_type(PauliOperator(pauli="Z0", coefficient=0.5) + PauliOperator({"": 1}), PauliOperator)
assert_type(StateVector(2).evolve(QCircuit() << X(1)).ndarray(), np.ndarray)

# Grover search core and amplitude estimation
assert_type(iter_num(4, 1), int)
assert_type(iter_analysis(4, 1, 3), tuple[np.float64, np.float64])
circuit = Grover(mark_data="101").cir(q_input=qubits, iternum=iter_num(3, 1))
assert_type(circuit, QCircuit)
assert_type(amp_operator(q_input=[0, 1], flip_operator=lambda q: Z(q[-1])), QCircuit)
search = GroverAdaptiveSearch(0, 2)
keys, minimum = search.run(continue_times=2, n_value_function=lambda t: 0, value_function=lambda key: int(key, 2) - 2)
assert_type(keys, list[list[int]])
assert_type(minimum, float)
assert_type(QAE(prepare, 1, epsilon=0.1).run(), np.float64)
estimator = IQAE(prepare, 1, epsilon=0.05)
assert_type(estimator.run(), np.float64)
assert_type(estimator.a_l, float)

# Optimisation, comparators, QAOA building blocks
problem = QuadraticBinary({"quadratic": [[0, 1], [0, 0]], "linear": [-1, -1], "constant": 0})
assert_type(problem.qubobytraversal(), tuple[list[list[int]], float])
assert_type(problem.cir([0, 1], [2, 3, 4]), QCircuit)
assert_type(int_comparator(2, [0, 1], [2, 3]), QCircuit)
assert_type(prepare_dicke_state([0, 1, 2], 1), QCircuit)
assert_type(linear_w_state([0, 1, 2]), QCircuit)
assert_type(spsa_minimize(lambda x: float(np.sum(x**2)), [1.0, -1.0], maxiter=5), NDArray[np.float64])
probabilities, angles, energy = QAOA(p_1(0) - 2 * p_1(1) * p_1(0)).run(layer=1)
assert_type(probabilities, dict[str, float])
assert_type(angles, NDArray[np.float64])

# Linear algebra, learning, encoding
np.random.seed(3)
svd = SVD(np.array([[3.0, 1.0], [1.0, 2.0]]), depth=2)
assert_type(svd.loss(svd.parameter), float)
assert_type(svd.max_eig("0", svd.parameter), NDArray[np.float64])
assert_type(vqe_solver(np.diag([1.0, -1.0]), [0.1, 0.2, 0.3]), float)
assert_type(hardware_efficient_circuit(2, [0.0] * 8), QCircuit)
centres, clusters = Lodestar(k=2).fit(np.array([[-0.9, -0.8], [-0.8, -0.9], [0.8, 0.9], [0.9, 0.8]]))
assert_type(centres, NDArray[np.float64])
assert_type(clusters, NDArray[np.int64] | None)
code = QSpare_Code([0.5, 0.25, 0.25, 0.0])
assert_type(code.Quantum_Res(), list[float])
assert_type(QFT([0, 1]), QCircuit)
outcomes = parse_quantum_result_dict({"0": 0.5, "1": 0.5}, [0])
assert_type(outcomes, dict[str, float])
print("typed user program ran:", sorted(outcomes), f"{float(minimum):g}")
