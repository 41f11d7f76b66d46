// tamarin3.quantum_info: a state vector that circuits evolve in place.
#include <pybind11/numpy.h>

#include <algorithm>

#include "convert.hpp"
#include "objects.hpp"
#include "sim/parallel.hpp"

namespace tamarin::py3 {

void register_quantum_info(py::module_& m) {
  py::class_<PyStateVector>(m, "StateVector", "An n-qubit state, |0...0> when created.")
      .def(py::init([](py::handle n) {
             const std::uint64_t k = to_count(n, "number of qubits");
             sim::check_state_size(k);
             auto sv = std::make_unique<PyStateVector>();
             sv->state = sim::StateVector(static_cast<int>(k), sim::max_threads());
             return sv;
           }), py::arg("num_qubits"))
      .def("evolve", [](py::object self, py::handle circuit) {
            auto& sv = self.cast<PyStateVector&>();
            sim::OpList ops;
            append_object(ops, circuit, true, "StateVector");
            for (const auto& op : ops) {
              if (op.is_measure()) throw py::value_error("evolve: the program holds measurements");
              if (op.max_qubit() >= sv.state.num_qubits())
                throw py::value_error("evolve: " + sim::op_text(op) + " uses a qubit outside this " +
                                      std::to_string(sv.state.num_qubits()) + "-qubit state");
            }
            {
              py::gil_scoped_release release;
              std::lock_guard lock(sv.mutex);
              sim::SimOptions opt{static_cast<std::uint64_t>(sv.state.num_qubits()) >= kMinThreadedQubits ? sim::default_threads() : 1, true};
              opt.poll = signal_poll();
              sim::evolve(sv.state, ops, opt);
            }
            return self;
          }, py::arg("circuit"), "Applies a circuit (or a program without measurements) in place; returns self.")
      .def("ndarray", [](PyStateVector& sv) {
            check_copy(sv.state);
            py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(sv.state.size()));
            std::complex<double>* out = a.mutable_data();
            {
              py::gil_scoped_release release;
              std::lock_guard lock(sv.mutex);
              std::copy(sv.state.data(), sv.state.data() + sv.state.size(), out);
            }
            return a;
          }, "The 2^n amplitudes in index order (a new complex128 array).")
      .def_property_readonly("num_qubits", [](const PyStateVector& sv) { return sv.state.num_qubits(); })
      .def("__len__", [](const PyStateVector& sv) { return sv.state.size(); })
      .def("__repr__", [](const PyStateVector& sv) {
        return "<StateVector: " + std::to_string(sv.state.num_qubits()) + " qubits>";
      });
}

}  // namespace tamarin::py3
