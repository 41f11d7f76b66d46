"""The errors a user meets, each with the text that the help and the README quote for it.

One row per error: the README section (its module), the object whose docstring lists it, a call
that meets it, the exception type and a piece of the message as the docs print it. A user who
searches the message finds the cause in both places; test_docs.py and test_readme.py check that,
and that the call still raises that text.
"""
import numpy as np
import sympy as sp

from tamarin3.core import QCircuit, RY
from tamarin_alg.Brisa import QSpare_Code
from tamarin_alg.Grover import Grover, GroverAdaptiveSearch, amp_operator, iter_num, mark_data_reflection
from tamarin_alg.plugin import measure_all, parse_quantum_result_dict, parse_quantum_result_list
from tamarin_alg.QAE import IQAE, QAE
from tamarin_alg.QAOA import linear_w_state, prepare_dicke_state, spsa_minimize
from tamarin_alg.QAOA.qaoa import QAOA, p_1
from tamarin_alg.QKmeans import Lodestar
from tamarin_alg.QmRMR import Feature_Selection
from tamarin_alg.QPCA import qpca
from tamarin_alg.QSVD import SVD
from tamarin_alg.QSVM import QuantumKernel_corvid
from tamarin_alg.QSVR import Quantum_SVR
from tamarin_alg.QUBO import QUBO_GAS_kelp, QUBO_QAOA, QuadraticBinary
from tamarin_alg.Varnel import (int_comparator, interpolation_comparator, qft_comparator, qft_qubit_comparator,
                                qubit_comparator)
from tamarin_alg.VQE import hardware_efficient_circuit, vqe_solver

x0, x1 = sp.symbols("x0 x1")
ROWS = np.array([[0.1, 0.2], [0.4, 1.0]])
FIVE = np.zeros((5, 5))


def prepare(q):
    return QCircuit() << RY(q[0], 1.0)


def gas(**kwargs):
    return GroverAdaptiveSearch(0, 2).run(**{"n_value_function": lambda m: 0, "value_function": lambda k: 1,
                                             **kwargs})


# (README section, documented object, call, exception, text quoted by the docs)
ERRORS = [
    # Grover search core
    ("tamarin_alg.Grover", Grover, lambda: Grover().cir(q_input=[0], iternum=2.0), TypeError,
     "Argument 'iternum' has incorrect type (expected int, got float)"),
    ("tamarin_alg.Grover", Grover, lambda: Grover(in_operator=QCircuit()).cir(q_input=[0], iternum=1), TypeError,
     "'tamarin3.core.QCircuit' object is not callable"),
    ("tamarin_alg.Grover", GroverAdaptiveSearch, lambda: gas(continue_times=5.0), TypeError,
     "Argument 'continue_times' has incorrect type (expected int, got float)"),
    ("tamarin_alg.Grover", GroverAdaptiveSearch, lambda: GroverAdaptiveSearch(0, 2).run(), TypeError,
     "'NoneType' object is not callable"),
    ("tamarin_alg.Grover", GroverAdaptiveSearch, lambda: gas(rotation_change="linear"), NameError,
     "Method not recognized"),
    ("tamarin_alg.Grover", GroverAdaptiveSearch, lambda: gas(n_value_function=lambda m: -3), ValueError,
     "n_value_function returned -3: the value register needs a non-negative number of qubits"),
    ("tamarin_alg.Grover", iter_num, lambda: iter_num(3, 0), ZeroDivisionError, "division by zero"),
    ("tamarin_alg.Grover", iter_num, lambda: iter_num(3, -1), ValueError, "cannot convert float NaN to integer"),
    ("tamarin_alg.Grover", mark_data_reflection, lambda: mark_data_reflection((0, 1), "11"), TypeError,
     "Argument 'qubits' has incorrect type (expected list, got tuple)"),
    ("tamarin_alg.Grover", mark_data_reflection, lambda: mark_data_reflection([0, 1, 2], "11"), IndexError,
     "string index out of range"),
    ("tamarin_alg.Grover", amp_operator, lambda: amp_operator([]), IndexError, "list index out of range"),
    # Amplitude estimation
    ("tamarin_alg.QAE", QAE, lambda: QAE(prepare, 1.0, 0, 0.01), TypeError,
     "Argument 'qnumber' has incorrect type (expected int, got float)"),
    ("tamarin_alg.QAE", QAE, lambda: QAE(prepare, 1, 0, 0.01, target_state=1), TypeError,
     "Argument 'target_state' has incorrect type (expected str, got int)"),
    ("tamarin_alg.QAE", QAE, lambda: QAE(prepare, 1, 0, 1e-5), ValueError, "Require lower epsilon"),
    ("tamarin_alg.QAE", QAE, lambda: QAE(prepare, 1, 0, 1.0).run(), ValueError,
     "no counting qubit: epsilon must be below 1"),
    ("tamarin_alg.QAE", QAE, lambda: QAE(prepare, 1, 0, 0.0), OverflowError,
     "cannot convert float infinity to integer"),
    ("tamarin_alg.QAE", QAE, lambda: QAE(prepare, 1, 0, 0.01, target_state="11").run(), ValueError,
     "the length of res_index and target_state not equal"),
    ("tamarin_alg.QAE", QAE, lambda: QAE(QCircuit(), 1, 0, 0.01).run(), TypeError,
     "'tamarin3.core.QCircuit' object is not callable"),
    ("tamarin_alg.QAE", IQAE, lambda: IQAE(prepare, 1, 0, 0.0), ZeroDivisionError, "float division by zero"),
    ("tamarin_alg.QAE", IQAE, lambda: IQAE(prepare, 1, 0, -0.1).run(), ValueError,
     "cannot convert float NaN to integer"),
    ("tamarin_alg.QAE", IQAE, lambda: IQAE(prepare, 1, 3, 0.01).run(), IndexError, "list index out of range"),
    # Quadratic binary optimisation
    ("tamarin_alg.QUBO", QuadraticBinary, lambda: QuadraticBinary([[1]]), ValueError, "Input error."),
    ("tamarin_alg.QUBO", QuadraticBinary,
     lambda: QuadraticBinary({"quadratic": [[0, 1], [0, 0]], "linear": [1, 2, 3], "constant": 0}), ValueError,
     "Quadratic size should be eqaul to linear size"),
    ("tamarin_alg.QUBO", QuadraticBinary, lambda: QuadraticBinary(sp.Integer(5)), ValueError,
     "无法从给定函数创建多项式：函数中没有变量。"),
    ("tamarin_alg.QUBO", QuadraticBinary,
     lambda: QuadraticBinary({"quadratic": [[0, np.inf], [0, 0]], "linear": [1, 1], "constant": 0}).qubobytraversal(),
     ValueError, "is NaN while other assignments have numbers"),
    ("tamarin_alg.QUBO", QUBO_GAS_kelp, lambda: QUBO_GAS_kelp(x0 - x1).run(continue_times=5.0), TypeError,
     "Argument 'continue_times' has incorrect type (expected int, got float)"),
    ("tamarin_alg.QUBO", QUBO_QAOA, lambda: QUBO_QAOA(x0 - x1).run(layer=0), ValueError,
     "QAOA: layer must be at least 1"),
    ("tamarin_alg.QUBO", QUBO_QAOA, lambda: QUBO_QAOA(x0 - x1).run(optimizer="foo"), ValueError,
     "Unknown solver foo"),
    # Comparators
    ("tamarin_alg.Varnel", int_comparator, lambda: int_comparator(2.5, [0, 1, 2], [3, 4, 5]), ValueError,
     "Unknown format code 'b' for object of type 'float'"),
    ("tamarin_alg.Varnel", int_comparator, lambda: int_comparator(3, [0, 1], [2, 3], "ge"), NameError,
     "method is not recognized"),
    ("tamarin_alg.Varnel", int_comparator, lambda: int_comparator(3, [0, 1, 2], [3]), IndexError,
     "list index out of range"),
    ("tamarin_alg.Varnel", interpolation_comparator, lambda: interpolation_comparator(-1, [0, 1], [2, 3]),
     ValueError, "Negative input"),
    ("tamarin_alg.Varnel", qubit_comparator, lambda: qubit_comparator([0, 1], [2, 3], [4, 5], "x"), NameError,
     "Distribution is not recognized"),
    ("tamarin_alg.Varnel", qft_comparator, lambda: qft_comparator(1, [0, 1], [2], "eq"), NameError,
     "method is not recognized"),
    ("tamarin_alg.Varnel", qft_comparator, lambda: qft_comparator(1, 0, [2]), TypeError,
     "unsupported operand type(s) for +: 'int' and 'list'"),
    ("tamarin_alg.Varnel", qft_qubit_comparator, lambda: qft_qubit_comparator(0, [1], [2]), TypeError,
     "object of type 'int' has no len()"),
    # QAOA building blocks
    ("tamarin_alg.QAOA", prepare_dicke_state, lambda: prepare_dicke_state([0, 1], 3), ValueError,
     "Invalid Dicke state parameter: k > n"),
    ("tamarin_alg.QAOA", linear_w_state, lambda: linear_w_state([]), ValueError, "Apply on at least one qubit."),
    ("tamarin_alg.QAOA", spsa_minimize, lambda: spsa_minimize(lambda x: 0, [0], bounds=[(1, 0)]), ValueError,
     "One of the lower bounds is greater than an upper bound."),
    ("tamarin_alg.QAOA", spsa_minimize, lambda: spsa_minimize(lambda x: 0, [0, 0], bounds=[(0, 1)] * 3),
     IndexError, "Dimension of ``bounds`` does not match the dimension of variable ``x``."),
    ("tamarin_alg.QAOA", spsa_minimize, lambda: spsa_minimize(lambda x: 0, [0], a=0), ValueError,
     "Parameter is too small or is less than 0: 0"),
    ("tamarin_alg.QAOA", spsa_minimize, lambda: spsa_minimize(lambda x: 0, [0], maxiter=float("nan")),
     ValueError, "maxiter must be a number, got nan"),
    ("tamarin_alg.QAOA", QAOA, lambda: QAOA(3), TypeError, "QAOA: problem must be a PauliOperator, got int"),
    ("tamarin_alg.QAOA", p_1, lambda: p_1(-1), ValueError, "p_1: the qubit must be a non-negative integer"),
    # Quantum PCA
    ("tamarin_alg.QPCA", qpca, lambda: qpca(np.random.default_rng(0).random((5, 4)), 1), ValueError,
     "qpca does not support four features"),
    ("tamarin_alg.QPCA", qpca, lambda: qpca(np.random.default_rng(0).random((3, 3)), 1), ValueError,
     "cannot reshape array of size 9 into shape (1,8)"),
    ("tamarin_alg.QPCA", qpca, lambda: qpca([[1.0, 2.0], [2.0, 3.0]], 1), AttributeError,
     "'list' object has no attribute 'shape'"),
    ("tamarin_alg.QPCA", qpca, lambda: qpca(np.zeros((0, 2)), 1), ValueError, "sample_A holds no samples"),
    ("tamarin_alg.QPCA", qpca, lambda: qpca(np.array([[np.nan, 1.0], [1.0, 2.0]]), 1), ValueError,
     "sample_A must hold finite numbers (it holds NaN or infinity)"),
    ("tamarin_alg.QPCA", qpca, lambda: qpca(np.array([[1e200, 1.0], [-1e200, 2.0]]), 1), ValueError,
     "sample_A is too large: its scatter matrix overflows"),
    # Variational SVD and the eigensolver
    ("tamarin_alg.QSVD", SVD, lambda: SVD([1.0, 2.0]), TypeError, "please input data with 2 dimension !"),
    ("tamarin_alg.QSVD", SVD, lambda: SVD([[1.0, 2.0], [3.0, 4.0]], depth=11), ValueError,
     "please input integer number in 2~10 !"),
    ("tamarin_alg.QSVD", SVD, lambda: SVD([[1.0, 2.0], [3.0, 4.0]], depth=8.0), ValueError,
     "please input integer number in 2~10 ! (depth must be an integer, got 8.0)"),
    ("tamarin_alg.QSVD", SVD, lambda: SVD([[1.0, 2.0], [3.0, 4.0]], depth=2).max_eig("1"), TypeError,
     "max_eig needs par, the trained angle vector (from QSVD_min()), for return_mat '0' or '1'"),
    ("tamarin_alg.VQE", vqe_solver, lambda: vqe_solver(np.array([[1.0, 2.0], [0.0, 1.0]]), [0.1] * 3), ValueError,
     "_vqe_solver: matrix must be symmetric"),
    ("tamarin_alg.VQE", vqe_solver, lambda: vqe_solver(np.eye(2), [0.1] * 4), ValueError,
     "_vqe_solver: a 2 x 2 matrix on 1 qubit takes 3 angles per layer of the ansatz"),
    ("tamarin_alg.VQE", hardware_efficient_circuit, lambda: hardware_efficient_circuit(0, []), ValueError,
     "_HardwareEfficientCircuit: qubit_num must be at least 1, got 0"),
    # Quantum kernel
    ("tamarin_alg.QSVM", QuantumKernel_corvid, lambda: QuantumKernel_corvid(batch_size=True), TypeError,
     "Argument 'batch_size' has incorrect type (expected int, got bool)"),
    ("tamarin_alg.QSVM", QuantumKernel_corvid, lambda: QuantumKernel_corvid(0, n_qbits=2).evaluate(ROWS),
     ValueError, "range() arg 3 must not be zero"),
    ("tamarin_alg.QSVM", QuantumKernel_corvid, lambda: QuantumKernel_corvid().evaluate(ROWS), TypeError,
     "can't multiply sequence by non-int of type 'NoneType'"),
    ("tamarin_alg.QSVM", QuantumKernel_corvid, lambda: QuantumKernel_corvid(n_qbits=1).evaluate(ROWS), IndexError,
     "list index out of range"),
    ("tamarin_alg.QSVM", QuantumKernel_corvid, lambda: QuantumKernel_corvid(n_qbits=3).evaluate(ROWS), IndexError,
     "index 2 is out of bounds for axis 0 with size 2"),
    ("tamarin_alg.QSVM", QuantumKernel_corvid, lambda: QuantumKernel_corvid(n_qbits=2).evaluate(np.zeros((2, 2, 2))),
     ValueError, "x_vec must be a 1D or 2D array"),
    ("tamarin_alg.QSVM", QuantumKernel_corvid,
     lambda: QuantumKernel_corvid(n_qbits=2).evaluate(ROWS, np.zeros((2, 3))), ValueError,
     "x_vec and y_vec have incompatible dimensions."),
    ("tamarin_alg.QSVM", QuantumKernel_corvid,
     lambda: QuantumKernel_corvid(n_qbits=2).evaluate(np.array([[np.nan, 1.0]])), ValueError,
     "x_vec must hold finite features (it holds NaN or infinity)"),
    # Support-vector regression
    ("tamarin_alg.QSVR", Quantum_SVR, lambda: Quantum_SVR(np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0, 3.0])),
     ValueError, "Expected 2D array, got 1D array instead"),
    ("tamarin_alg.QSVR", Quantum_SVR,
     lambda: Quantum_SVR(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]]), np.array([1.0, np.nan, 3.0])).get_res(),
     ValueError, "y must hold finite numbers (it holds NaN or infinity)"),
    ("tamarin_alg.QSVR", Quantum_SVR,
     lambda: Quantum_SVR(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]]), np.array([1.0, 2.0])).get_res(),
     ValueError, "Found input variables with inconsistent numbers of samples"),
    # k-means
    ("tamarin_alg.QKmeans", Lodestar, lambda: Lodestar().fit([[0.1, 0.2], [0.5, 0.3]]), AttributeError,
     "'list' object has no attribute 'shape'"),
    ("tamarin_alg.QKmeans", Lodestar, lambda: Lodestar().fit(np.array([0.1, 0.2, 0.3])), IndexError,
     "tuple index out of range"),
    ("tamarin_alg.QKmeans", Lodestar, lambda: Lodestar().fit(np.array([[0.1], [0.5], [0.9]])), IndexError,
     "index 1 is out of bounds for axis 1 with size 1"),
    ("tamarin_alg.QKmeans", Lodestar, lambda: Lodestar().fit(np.zeros((2, 2, 2))), ValueError,
     "data must be a two-dimensional array (one sample per row)"),
    ("tamarin_alg.QKmeans", Lodestar, lambda: Lodestar().fit(np.array([[np.nan, 1.0], [1.0, 2.0]])), ValueError,
     "data must hold finite numbers (it holds NaN or infinity)"),
    ("tamarin_alg.QKmeans", Lodestar, lambda: Lodestar().fit(np.zeros((0, 2))), ValueError, "data holds no rows"),
    ("tamarin_alg.QKmeans", Lodestar, lambda: Lodestar(tol=-1).fit(ROWS), ValueError, "tol must not be negative"),
    ("tamarin_alg.QKmeans", Lodestar, lambda: Lodestar(tol=float("nan")).fit(ROWS), ValueError,
     "tol must not be NaN"),
    ("tamarin_alg.QKmeans", Lodestar, lambda: Lodestar(k=0).fit(ROWS), ValueError, "K must be at least 1"),
    ("tamarin_alg.QKmeans", Lodestar, lambda: Lodestar(k=3).fit(ROWS), ValueError,
     "data must have at least as many rows as there are clusters (K)"),
    ("tamarin_alg.QKmeans", Lodestar, lambda: Lodestar().fit(np.array([[0.0, 1.0], [0.0, 1.0]])), ValueError,
     "data cannot form 2 clusters: its rows give the swap test only 1 distinct state(s)"),
    # Feature selection
    ("tamarin_alg.QmRMR", Feature_Selection,
     lambda: Feature_Selection(FIVE, np.zeros(5), 2).get_his_res(np.full(7, 0.5)), IndexError,
     "index 7 is out of bounds for axis 0 with size 7"),
    ("tamarin_alg.QmRMR", Feature_Selection,
     lambda: Feature_Selection(FIVE, np.zeros(5), 6).get_his_res(np.full(8, 0.5)), IndexError,
     "list index out of range"),
    ("tamarin_alg.QmRMR", Feature_Selection,
     lambda: Feature_Selection(np.zeros((4, 4)), np.zeros(5), 2).get_his_res(np.full(8, 0.5)), ValueError,
     "matmul: Input operand 1 has a mismatch in its core"),
    ("tamarin_alg.QmRMR", Feature_Selection,
     lambda: Feature_Selection(FIVE, np.zeros(5), 2).select_key({"10000": 1.0}), StopIteration, "StopIteration"),
    # Sparse encoding
    ("tamarin_alg.Brisa", QSpare_Code, lambda: QSpare_Code(), ValueError, "prob list should be supported"),
    ("tamarin_alg.Brisa", QSpare_Code, lambda: QSpare_Code((0.5, 0.5)), ValueError,
     "prob_list should be np.ndarray or list"),
    ("tamarin_alg.Brisa", QSpare_Code, lambda: QSpare_Code([]), ValueError, "at least one number in the prob_list "),
    ("tamarin_alg.Brisa", QSpare_Code, lambda: QSpare_Code([1, 0]), ValueError,
     "elements of prob_list should be float type"),
    ("tamarin_alg.Brisa", QSpare_Code, lambda: QSpare_Code([-0.1, 1.1]), ValueError, "prob must > 0"),
    ("tamarin_alg.Brisa", QSpare_Code, lambda: QSpare_Code([0.5, 0.4]), Warning, "sum of prob list should be 1"),
    ("tamarin_alg.Brisa", QSpare_Code, lambda: QSpare_Code([0.25] * 4, cut_length=2.0).Quantum_Res(), ValueError,
     "n must > 0 and with class int"),
    ("tamarin_alg.Brisa", QSpare_Code, lambda: QSpare_Code([0.5, 0.5], mode="Walsh").Quantum_Res(), ValueError,
     "mode only support walsh or fourier"),
    # Helpers
    ("tamarin_alg.plugin", measure_all, lambda: measure_all([0, 1], [0]), ValueError,
     "measure_all: qubits and cbits must have the same length"),
    ("tamarin_alg.plugin", parse_quantum_result_dict, lambda: parse_quantum_result_dict({"0": 1.0}, [0, 1]),
     ValueError, "parse_quantum_result_dict: a key does not have one character per qubit"),
    ("tamarin_alg.plugin", parse_quantum_result_list, lambda: parse_quantum_result_list([1.0], [0, 1]), ValueError,
     "parse_quantum_result_list: expected 2**len(qubits) probabilities"),
]
