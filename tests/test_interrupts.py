"""Ctrl-C, or any signal handler that raises, stops the long operations of the framework and of
the algorithm modules, and leaves what they change as it was."""
import itertools
import random
import signal

import numpy as np
import pytest
from tamarin3.core import CNOT, H, QCircuit, QProg, RX, draw_qprog
from tamarin3.hamiltonian import PauliOperator
from tamarin3.quantum_info import StateVector
from tamarin_alg.Grover import mark_data_reflection
from tamarin_alg.plugin import QFT, hadamard_circuit, measure_all
from tamarin_alg.QAOA import prepare_dicke_state
from tamarin_alg.QUBO import QuadraticBinary

from child import run_child
from interrupt import stopped_inside


def random_operator(seed, terms, qubits):
    """`terms` distinct random Pauli strings on qubits 0 .. qubits - 1."""
    rng = random.Random(seed)
    table = {}
    while len(table) < terms:
        table[" ".join(f"{rng.choice('XYZ')}{q}" for q in range(qubits) if rng.random() < 0.6)] = rng.random()
    return PauliOperator(table)


def quadratic_binary(n):
    rng = np.random.default_rng(0)
    return QuadraticBinary({"quadratic": rng.integers(-3, 3, size=(n, n)).tolist(),
                            "linear": rng.integers(-3, 3, size=n).tolist(), "constant": 0})


def long_operator():
    """About 20,000 terms of 800 factors: adding it to an operator takes a third of a second."""
    tail = " ".join(f"X{q}" for q in range(9, 809))
    heads = itertools.product(*[[f"X{q}", f"Y{q}", f"Z{q}"] for q in range(9)])
    return PauliOperator({" ".join(head) + " " + tail: 1.0 for head in heads})


def long_circuit():
    """4 million gates: its text, a controlled copy, its inverse and its depth each take a few
    tenths of a second or more."""
    return QCircuit() << [RX(0, 0.1)] * 4_000_000


# Each builds (call, *args) for a call that runs about a second or more, and that ran to its end,
# deaf to signals, before it checked for them.
LONG_CALLS = {
    "draw_qprog": lambda: (draw_qprog, QCircuit() << [CNOT(0, k) for k in range(1, 3001)]),
    "PauliOperator.to_matrix": lambda: (random_operator(1, 3000, 12).to_matrix, 12),
    "PauliOperator product": lambda: (random_operator(2, 1000, 30).__mul__, random_operator(3, 1000, 30)),
    "QCircuit.gates": lambda: ((QCircuit() << [H(0)] * 2_000_000).gates,),
    "QCircuit.__str__": lambda: (long_circuit().__str__,),
    "QCircuit.control": lambda: (long_circuit().control, [1]),
    "QCircuit.dagger": lambda: (long_circuit().dagger,),
    "QCircuit.depth": lambda: (long_circuit().depth,),
    "StateVector": lambda: (StateVector, 28),  # 4 GiB cleared
    "prepare_dicke_state": lambda: (prepare_dicke_state, list(range(700)), 350),
    "mark_data_reflection": lambda: (mark_data_reflection, list(range(20)),
                                     [format(i, "020b") for i in range(30_000)]),
    "hadamard_circuit": lambda: (hadamard_circuit, list(range(1_500_000))),
    "measure_all": lambda: (measure_all, list(range(1_000_000)), list(range(1_000_000))),
    "QFT": lambda: (QFT, list(range(1500))),
    "QuadraticBinary.cir": lambda: (quadratic_binary(300).cir, list(range(300)), list(range(300, 318))),
    "QuadraticBinary.function_value": lambda: (quadratic_binary(2000).function_value, [1] * 2000),
}


@pytest.mark.parametrize("name", LONG_CALLS)
def test_a_signal_handler_stops_a_long_call(name):
    assert stopped_inside(*LONG_CALLS[name]())


@pytest.mark.parametrize("target,change,item", [
    (lambda: PauliOperator({"Z0": 2.0, "X1": 1.0}), "__iadd__", long_operator),
    (lambda: QCircuit() << H(0) << CNOT(0, 1), "__lshift__", lambda: [H(2)] * 3_000_000),
    (lambda: QProg(3) << H(0) << CNOT(0, 1), "__lshift__", lambda: [[H(2)] * 1_000_000] * 3),
], ids=["PauliOperator +=", "QCircuit <<", "QProg <<"])
def test_an_interrupted_change_leaves_the_object_as_it_was(target, change, item):
    obj = target()
    before = repr(obj)
    assert stopped_inside(getattr(obj, change), item())
    assert repr(obj) == before


def test_a_change_made_by_a_signal_handler_during_a_long_sum_is_kept():
    # The handler adds a term while `+=` works out its change; that change is then worked out
    # again from the new terms, so neither is lost, whenever the handler runs.
    a = PauliOperator("Z0", 2.0)
    b = long_operator()
    old = signal.signal(signal.SIGALRM, lambda signum, frame: a.__iadd__(PauliOperator("Y1000", 1.0)))
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        a += b
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert a == PauliOperator("Z0", 2.0) + b + PauliOperator("Y1000", 1.0)


def test_signal_handlers_that_change_the_operands_do_not_upset_a_long_call():
    # Handlers that grow the operators and circuits being read, every 20 ms: the calls read
    # them by position (their storage moves as they grow) and keep to what they held when
    # they began.
    out = run_child("""
import itertools, signal
from tamarin3.core import H, X, QCircuit
from tamarin3.hamiltonian import PauliOperator

fresh = itertools.count(10_000)

def during(call, change):
    # At most 25 changes: on a loaded machine the calls run longer, and unbounded growth of
    # the operands would only measure the machine's memory.
    changes = iter(range(25))
    signal.signal(signal.SIGALRM, lambda signum, frame: next(changes, None) is not None and change())
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    try:
        return call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)

def grow(op):  # 1000 new terms, added in place
    op += PauliOperator({f"X{next(fresh)}": 1.0 for _ in range(1000)})

a = PauliOperator({f"Z{i} X{i + 1}": 1.0 for i in range(500)})
b = PauliOperator({f"Y{i} Z{i + 3}": 1.0 for i in range(500)})
expected = a * b
assert during(lambda: a * b, lambda: grow(b)) == expected
big = PauliOperator({f"Z{i} X{i + 1}": 1.0 for i in range(100_000)})
same = PauliOperator(big.to_dict())
assert during(lambda: big == same, lambda: grow(same))
terms, table, text, adjoint = during(lambda: (big.terms(), big.to_dict(), repr(big), big.dagger()),
                                     lambda: grow(big))
assert len(terms) >= 100_000 and len(table) >= 100_000 and len(adjoint) >= 100_000
c = QCircuit() << [H(0)] * 1_000_000
assert len(during(c.gates, lambda: c << [X(1)] * 100_000)) == 1_000_000
n = len(c)
assert len(during(lambda: QCircuit() << c, lambda: c << [X(1)] * 100_000)) == n
print("ok")
""", timeout=300)
    assert out == "ok\n"
