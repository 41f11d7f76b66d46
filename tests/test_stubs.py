"""The instance attributes that the stubs of tamarin_alg declare are the ones a built object has.

stubtest compares names, signatures and class attributes, but cannot see attributes that a
constructor sets: this builds one object of every class and compares both ways.
"""
import ast
import importlib
import pathlib

import numpy as np
import pytest
import sympy

import tamarin_alg
from tamarin3.core import QCircuit, RY
from tamarin3.hamiltonian import PauliOperator

ROOT = pathlib.Path(tamarin_alg.__file__).parent
X0, X1 = sympy.symbols("x0 x1")


def prepare(qubits):
    return QCircuit() << RY(qubits[0], 1.0)


# One object of every class with attributes of its own, built as a user would.
BUILDERS = {
    "Grover": lambda m: m.Grover(mark_data="1"),
    "GroverAdaptiveSearch": lambda m: m.GroverAdaptiveSearch(0, 2),
    "QAE": lambda m: m.QAE(prepare, 1, epsilon=0.1),
    "IQAE": lambda m: m.IQAE(prepare, 1, epsilon=0.1),
    "QuadraticBinary": lambda m: m.QuadraticBinary(X0 - X1),
    "QUBO_GAS_kelp": lambda m: m.QUBO_GAS_kelp(X0 - X1),
    "QUBO_QAOA": lambda m: m.QUBO_QAOA(X0 - X1),
    "QAOA": lambda m: m.QAOA(PauliOperator({"Z0": 1})),
    "SVD": lambda m: m.SVD(np.eye(2), depth=2),
    "QuantumKernel_corvid": lambda m: m.QuantumKernel_corvid(n_qbits=2),
    "Quantum_SVR": lambda m: m.Quantum_SVR(np.arange(8.0).reshape(4, 2), np.arange(4.0)),
    "Lodestar": lambda m: m.Lodestar(),
    "SPSAOptimizer": lambda m: m.SPSAOptimizer(sum),
    "Feature_Selection": lambda m: m.Feature_Selection(np.eye(3), [1.0, 2.0, 3.0], 1),
    "QSpare_Code": lambda m: m.QSpare_Code([0.5, 0.5]),
}


def declared_classes():
    """{class name: (module, the instance attributes its stub declares)}"""
    classes = {}
    for stub in sorted(ROOT.rglob("*.pyi")):
        module = ".".join(("tamarin_alg",) + stub.relative_to(ROOT).with_suffix("").parts)
        for node in ast.parse(stub.read_text()).body:
            if isinstance(node, ast.ClassDef):
                classes[node.name] = module, {
                    item.target.id for item in node.body
                    if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name)
                    and "ClassVar" not in ast.unparse(item.annotation)}
    return classes


def test_every_class_of_the_stubs_is_built_here():
    assert set(declared_classes()) == set(BUILDERS)


@pytest.mark.parametrize("name", sorted(BUILDERS))
def test_declared_attributes_are_the_public_ones_an_object_has(name):
    classes = declared_classes()
    obj = BUILDERS[name](importlib.import_module(classes[name][0]))
    # A subclass's stub declares only its own; the base classes' come from theirs.
    declared = set().union(*(classes[c.__name__][1] for c in type(obj).__mro__ if c.__name__ in classes))
    assert declared == {attribute for attribute in vars(obj) if not attribute.startswith("_")}
