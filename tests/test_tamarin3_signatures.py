"""The signatures inspect.signature reads from tamarin3's callables are the ones they bind:
every parameter named there is accepted by that keyword, and the defaults shown are real."""
import inspect

import pytest

from tamarin3 import core, hamiltonian, quantum_info
from tamarin3.core import CPUQVM, H, QCircuit, QProg

# A valid value for every parameter name the package uses.
VALUES = {
    "qubit": 0, "qubits": [5], "theta": 0.1, "phi": 0.2, "lam": 0.3, "control": 0, "target": 2,
    "control1": 0, "control2": 1, "qubit1": 0, "qubit2": 1, "cbits": [5], "num_qubits": 3,
    "threads": 1, "fuse": False, "prog": QProg(1) << H(0), "shots": 5, "item": H(0), "vector": [1, 0],
    "seed": 7, "circuit": QCircuit() << H(0), "terms": {"Z0": 1}, "coefficient": 1.0,
    "pauli": None,  # PauliOperator's keyword-only alternative to terms: the two exclude each other
}


def instances():
    result = CPUQVM().run(QProg(2) << H(0), 4)
    return [H(0), QCircuit(), QProg(2), result, CPUQVM(), core.SkerryQVM(), core.Encode(),
            quantum_info.StateVector(3), hamiltonian.PauliOperator({"Z0": 1})]


# Made by the package only: their docstrings say that calling them raises TypeError.
NOT_BUILT = (core.QGate, core.QMeasure, core.QResult)


def callables():
    for module in (core, quantum_info, hamiltonian):
        for name in module.__all__:
            yield f"{module.__name__}.{name}", getattr(module, name)
    for instance in instances():
        for name, member in vars(type(instance)).items():
            if not name.startswith("_") and not isinstance(member, property):
                yield f"{type(instance).__name__}.{name}", getattr(instance, name)


@pytest.mark.parametrize("target", [pytest.param(t, id=name) for name, t in callables()])
def test_every_parameter_binds_by_its_keyword_and_the_defaults_are_accepted(target):
    params = inspect.signature(target).parameters.values()
    if target in NOT_BUILT:
        with pytest.raises(TypeError):
            target()
        return
    target(**{p.name: VALUES[p.name] for p in params})
    target(**{p.name: VALUES[p.name] for p in params if p.default is inspect.Parameter.empty})
