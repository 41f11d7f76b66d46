// Argument conversion shared by the binding files: qubit addresses, qubit lists, angles.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "sim/types.hpp"

namespace tamarin::py3 {

namespace py = pybind11;
using sim::qubit_t;

std::string type_name(py::handle h);

// A qubit (or classical bit) address: a Python or numpy integer >= 0; bool, float, None and
// everything else are refused with TypeError, negative values with ValueError.
qubit_t to_qubit(py::handle h, const char* what = "qubit");
// One address or any iterable of addresses (list, tuple, range, numpy integer array, ...).
std::vector<qubit_t> to_qubits(py::handle h, const char* what = "qubit");
bool is_index_like(py::handle h);
// A real angle in radians: anything float() accepts except strings.
double to_angle(py::handle h, const char* what = "angle");
// A non-negative count (shots, sizes): an integer, not bool.
std::uint64_t to_count(py::handle h, const char* what);

py::list to_pylist(const std::vector<qubit_t>& qs);

}  // namespace tamarin::py3
