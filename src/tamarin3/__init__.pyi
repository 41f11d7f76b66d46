from . import core as core, hamiltonian as hamiltonian, quantum_info as quantum_info

__all__ = ["core", "quantum_info", "hamiltonian"]

# Read from the installed distribution on first use.
__version__: str
