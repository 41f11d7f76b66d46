// tamarin_alg.VQE.vqe: the public front of the package's native variational eigensolver
// (tamarin_alg.VQE._vqe).  Each function hands its two arguments, by position and unchanged,
// to its native counterpart and returns what that returns; errors pass through untouched.
#include <tamarin_rt/runtime.hpp>

namespace py = pybind11;

namespace {

// Matrix and para checking (shape, symmetry, finiteness, angle count) and the search itself all
// happen in _vqe_solver, so nothing is checked twice here. A 4 x 4 matrix, for example, sits on 2
// qubits and needs 8, 16, ... angles.
py::object vqe_solver(rt::Params<"matrix, para">& f) { return f.g("_vqe_solver")(f["matrix"], f["para"]); }

// _HardwareEfficientCircuit rejects a qubit_num below 1 and any para_list length that is not a
// positive multiple of the per-layer count: 3 on one qubit, 4 * qubit_num otherwise (12 for 3
// qubits).
py::object hardware_efficient_circuit(rt::Params<"qubit_num, para_list">& f) {
    return f.g("_HardwareEfficientCircuit")(f["qubit_num"], f["para_list"]);
}

}  // namespace

// The docstrings below quote the native error messages with their _vqe_solver and
// _HardwareEfficientCircuit prefixes, because the wrappers let those errors through as raised.
TAMARIN_MODULE(vqe, m,
               "Front of the package's native variational eigensolver: vqe_solver (the minimum\n"
               "eigenvalue of a real symmetric matrix) and hardware_efficient_circuit (the ansatz\n"
               "circuit), both forwarding to tamarin_alg.VQE._vqe. Re-exported by tamarin_alg.VQE.") {
    // Both wrappers look up their native function by name on every call, so these imports must
    // bind exactly _vqe_solver and _HardwareEfficientCircuit.
    m.imports(
        "from ._vqe import _vqe_solver\n"
        "from ._vqe import _HardwareEfficientCircuit");
    // The public names differ from the native ones, so the native module's private names never
    // need to be re-exported.
    m.defs({
        {"vqe_solver", vqe_solver,
         "The minimum eigenvalue of a real symmetric matrix, found variationally by the package's\n"
         "native eigensolver (tamarin_alg.VQE._vqe).\n\n"
         "matrix: an N x N real symmetric matrix (array or nested lists); a complex, non-square,\n"
         "    non-symmetric or non-finite one raises ValueError, as does one whose minimum\n"
         "    eigenvalue lies beyond the range of a float. It acts on ceil(log2 N) qubits\n"
         "    (a size that is not a power of two is padded without changing the minimum).\n"
         "para: the start angles of the hardware-efficient ansatz, a flat list holding a whole\n"
         "    number of layers: 3 angles per layer for a 2 x 2 matrix, 4 per qubit per layer\n"
         "    otherwise (8 for 4 x 4); other counts raise ValueError. More layers fit larger\n"
         "    matrices better.\n"
         "Returns a float. Exact energies and BFGS: deterministic, but a local search, so it can\n"
         "stop above the true minimum (compare numpy.linalg.eigvalsh).\n\n"
         "Errors:\n"
         "- matrix not square: ValueError \"_vqe_solver: matrix must be a non-empty square matrix, ...\".\n"
         "- matrix not symmetric: ValueError \"_vqe_solver: matrix must be symmetric; ...\".\n"
         "- complex entries: ValueError \"_vqe_solver: matrix must be real, got complex entries\".\n"
         "- NaN or infinite entries: ValueError \"_vqe_solver: matrix holds nan or inf\".\n"
         "- para not a whole number of layers: ValueError\n"
         "  \"_vqe_solver: a 2 x 2 matrix on 1 qubit takes 3 angles per layer of the ansatz, ...\"."},
        {"hardware_efficient_circuit", hardware_efficient_circuit,
         "The hardware-efficient ansatz on qubits 0 .. qubit_num - 1 as a new QCircuit.\n\n"
         "qubit_num: the number of qubits, an integer >= 1.\n"
         "para_list: the angles in radians, a whole number of layers: one layer is RZ, RX, RZ on\n"
         "    every qubit q (angles 3q, 3q+1, 3q+2), then, on two or more qubits, an RY on qubit\n"
         "    (q + 1) % qubit_num controlled by qubit q (angle 3*qubit_num + q) for every q: 3\n"
         "    angles on one qubit, 4*qubit_num on more. Other counts raise ValueError.\n\n"
         "Errors:\n"
         "- qubit_num below 1: ValueError\n"
         "  \"_HardwareEfficientCircuit: qubit_num must be at least 1, got 0\".\n"
         "- para_list not a whole number of layers: ValueError\n"
         "  \"_HardwareEfficientCircuit: 2 qubits takes 8 angles per layer of the ansatz, ...\"."},
    });
}
