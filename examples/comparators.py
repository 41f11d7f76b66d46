"""Comparator circuits: flip a result qubit for the register values that meet a comparison.

Registers are lists of qubits, least significant first. A 3-qubit register A on qubits 0-2 in
the uniform superposition holds every value 0..7 with probability 1/8; for the register-against-
register comparators a 2-qubit register B on qubits 3-4 holds 0..3 beside it. Each comparator
writes its answer into one result qubit, and the probability that it reads 1 is the fraction of
values (or pairs of values) that meet the comparison, counted classically beside it.
"""
from itertools import product

from tamarin3.core import CPUQVM, QProg
from tamarin_alg.plugin import hadamard_circuit
from tamarin_alg.Varnel import (int_comparator, interpolation_comparator, qft_comparator,
                                qft_qubit_comparator, qubit_comparator)

A, B = [0, 1, 2], [3, 4]


def probability_of_one(circuit, superposed, result):
    """P(result qubit reads 1) after Hadamards on the `superposed` qubits and the comparator."""
    machine = CPUQVM()
    machine.run(QProg() << hadamard_circuit(superposed) << circuit, 1)
    return machine.result().get_prob_dict([result])["1"]


def fraction(test, *ranges):
    cases = list(product(*ranges))
    return sum(test(*c) for c in cases) / len(cases)


cases = [
    # name, circuit, superposed qubits, result qubit, classical count
    ("int_comparator         A >= 5", int_comparator(5, A, [5, 6, 7], "geq"), A, 7,
     fraction(lambda a: a >= 5, range(8))),
    ("int_comparator         A == 6", int_comparator(6, A, [5, 6, 7], "eq"), A, 7,
     fraction(lambda a: a == 6, range(8))),
    ("qft_comparator         A <  3", qft_comparator(3, A, [5], "s"), A, 5,
     fraction(lambda a: a < 3, range(8))),
    # 2.3 falls in the interval [1.5, 2.5) of the value 2, whose part above 2.3 is 0.2.
    ("interpolation_comp.    A > 2.3", interpolation_comparator(2.3, A, [5, 6, 7], "g"), A, 7,
     fraction(lambda a: a > 2, range(8)) + 0.2 / 8),
    ("qubit_comparator       A >  B", qubit_comparator(A, B, [5, 6], "g"), A + B, 6,
     fraction(lambda a, b: a > b, range(8), range(4))),
    ("qft_qubit_comparator   B <= A", qft_qubit_comparator(B, A, [5], "seq"), A + B, 5,
     fraction(lambda a, b: b <= a, range(8), range(4))),
]

for name, circuit, superposed, result, counted in cases:
    p = probability_of_one(circuit, superposed, result)
    print(f"{name}: P(result = 1) = {p:.4f}   counted: {counted:.4f}")
