"""tamarin3: circuits, programs, gates and a CPU state-vector simulator.

Submodules: ``tamarin3.core`` (gates, QCircuit, QProg, measure, CPUQVM, Encode, draw_qprog),
``tamarin3.quantum_info`` (StateVector) and ``tamarin3.hamiltonian`` (PauliOperator).
"""
from . import core, hamiltonian, quantum_info

__all__ = ["core", "quantum_info", "hamiltonian"]


def _version():
    # The installed distribution's version; from a source checkout (PYTHONPATH=src) that is not
    # installed, the version written in the checkout's pyproject.toml.
    from importlib import metadata
    try:
        return metadata.version("tamarin_alg")
    except metadata.PackageNotFoundError:
        pass
    import pathlib
    import tomllib
    try:
        with open(pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml", "rb") as f:
            return tomllib.load(f)["project"]["version"]
    except (OSError, KeyError, tomllib.TOMLDecodeError):
        return "0+unknown"


def __getattr__(name):
    # Read on first use only: the package metadata takes longer to load than the framework.
    if name == "__version__":
        globals()["__version__"] = version = _version()
        return version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
