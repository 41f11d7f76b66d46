// tamarin_alg.VQE.vqe: the public front of the package's native variational eigensolver
// (tamarin_alg.VQE._vqe).  Each function hands its two arguments, by position and unchanged,
// to its native counterpart and returns what that returns; errors pass through untouched.
#include <tamarin_rt/runtime.hpp>

namespace py = pybind11;

namespace {

// vqe_solver(matrix, para)
py::object vqe_solver(rt::Frame& f) { return f.g("_vqe_solver")(f[0], f[1]); }

// hardware_efficient_circuit(qubit_num, para_list)
py::object hardware_efficient_circuit(rt::Frame& f) { return f.g("_HardwareEfficientCircuit")(f[0], f[1]); }

}  // namespace

TAMARIN_MODULE(vqe, m) {
    m.from_import("_vqe", {"_vqe_solver"}, 1);
    m.from_import("_vqe", {"_HardwareEfficientCircuit"}, 1);
    m.def("vqe_solver", vqe_solver, {rt::arg("matrix"), rt::arg("para")},
          rt::doc("The minimum eigenvalue of the real symmetric matrix, found variationally from the start\n"
                  "parameters para by the package's native eigensolver."));
    m.def("hardware_efficient_circuit", hardware_efficient_circuit, {rt::arg("qubit_num"), rt::arg("para_list")},
          rt::doc("The hardware-efficient ansatz on qubit_num qubits with the angles para_list, as a QCircuit."));
}
