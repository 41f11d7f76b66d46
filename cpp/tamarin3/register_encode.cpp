// tamarin3.core: amplitude encoding (Encode), the circuit that prepares a given state.
#include <pybind11/numpy.h>

#include <cmath>

#include "convert.hpp"
#include "objects.hpp"

namespace tamarin::py3 {

namespace {

// How far from 1 the norm of an encoded vector may be (the vector is then renormalised).
constexpr double kNormTolerance = 1e-6;

void amplitude_encode(Encode& e, py::handle qubits, py::handle vector) {
  const auto qs = to_qubits(qubits);
  auto arr = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(vector);
  if (!arr) throw py::type_error("amplitude_encode: the vector must be a sequence of numbers, got " + type_name(vector));
  if (arr.ndim() != 1) throw py::value_error("amplitude_encode: the vector must be one-dimensional");
  const std::size_t len = static_cast<std::size_t>(arr.size());
  if (qs.size() > static_cast<std::size_t>(sim::kMaxStateQubits) || len != (std::size_t{1} << qs.size()))
    throw py::value_error("amplitude_encode: " + plural(qs.size(), "qubit") + " need a vector of 2^" +
                          std::to_string(qs.size()) + " entries, got " + std::to_string(len));
  std::vector<std::complex<double>> v(arr.data(), arr.data() + len);
  double n2 = 0;
  for (const auto& z : v) n2 += std::norm(z);
  const double norm = std::sqrt(n2);
  if (!std::isfinite(norm)) throw py::value_error("amplitude_encode: the vector holds nan or inf");
  if (norm == 0) throw py::value_error("amplitude_encode: the vector is zero");
  if (std::abs(norm - 1.0) > kNormTolerance)
    throw py::value_error("amplitude_encode: the vector must have unit norm (its norm is " +
                          sim::format_double(norm) + ")");
  for (auto& z : v) z /= norm;
  e.ops.push_back(sim::make_encode(qs, v));
}

}  // namespace

void register_encode(py::module_& m) {
  py::class_<Encode>(m, "Encode", "State preparation: amplitude_encode(qubits, vector), then get_circuit().")
      .def(py::init<>())
      .def("amplitude_encode", &amplitude_encode, py::arg("qubits"), py::arg("vector"),
           "Adds the preparation of `vector` (2^len(qubits) entries, index order over `qubits`, unit norm "
           "within 1e-6, renormalised) from all zeros on `qubits`.")
      .def("get_circuit", [](const Encode& e) { return QCircuit{e.ops}; }, "The preparation circuit (new).")
      .def("__repr__", [](const Encode& e) { return "<Encode: " + plural(e.ops.size(), "encoding") + ">"; });
}

}  // namespace tamarin::py3
