// tamarin3.core: amplitude encoding (Encode), the circuit that prepares a given state.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>

#include "convert.hpp"
#include "doc.hpp"
#include "objects.hpp"

namespace tamarin::py3 {

namespace {

// How far from 1 the norm of an encoded vector may be (the vector is then renormalised).
constexpr double kNormTolerance = 1e-6;

void amplitude_encode(Encode& e, py::handle qubits, py::handle vector) {
    const auto qs = to_qubits(qubits);
    auto arr = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(vector);
    if (!arr)
        throw py::type_error("amplitude_encode: the vector must be a sequence of numbers, got " +
                             type_name(vector));
    if (arr.ndim() != 1) throw py::value_error("amplitude_encode: the vector must be one-dimensional");
    const std::size_t len = static_cast<std::size_t>(arr.size());
    if (qs.size() > static_cast<std::size_t>(sim::kMaxStateQubits) || len != (std::size_t{1} << qs.size()))
        throw py::value_error("amplitude_encode: " + plural(qs.size(), "qubit") + " need a vector of 2^" +
                              std::to_string(qs.size()) + " entries, got " + std::to_string(len));
    // The copy below and the unit vector of the preparation are held at once.
    sim::check_memory(2.0L * sizeof(sim::cplx) * static_cast<long double>(len),
                      "an amplitude encoding of " + plural(qs.size(), "qubit"));
    // A vector of up to 2^40 entries: signals are checked every 2^16 entries of each pass.
    std::vector<std::complex<double>> v;
    v.reserve(len);
    for (std::size_t i = 0; i < len; i += 0x10000) {
        if (i) check_signals();
        v.insert(v.end(), arr.data() + i, arr.data() + std::min(len, i + 0x10000));
    }
    double n2 = 0, largest = 0;
    for (std::size_t i = 0; i < len; ++i) {
        poll_signals_at(i);
        const auto& z = v[i];
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
            throw py::value_error("amplitude_encode: the vector holds nan or inf");
        n2 += std::norm(z);
        largest = std::max({largest, std::abs(z.real()), std::abs(z.imag())});
    }
    if (largest == 0) throw py::value_error("amplitude_encode: the vector is zero");
    const double norm = std::sqrt(n2);
    if (!(std::abs(norm - 1.0) <= kNormTolerance)) {
        // The norm as the message states it, scaled so that huge or tiny entries neither overflow
        // nor vanish (their squares alone would read inf or 0).
        double scaled = 0;
        for (std::size_t i = 0; i < len; ++i) {
            poll_signals_at(i);
            scaled += std::norm(v[i] / largest);
        }
        throw py::value_error("amplitude_encode: the vector must have unit norm (its norm is " +
                              sim::format_double(largest * std::sqrt(scaled)) + ")");
    }
    for (std::size_t i = 0; i < len; ++i) {
        poll_signals_at(i);
        v[i] /= norm;
    }
    e.ops.push_back(sim::make_encode(qs, v, signal_poll()));
}

}  // namespace

void register_encode(py::module_& m) {
    const std::string text =
        "State preparation: amplitude_encode(qubits, vector) adds the preparation of a state, and\n"
        "get_circuit() returns the circuit that prepares it from all zeros.";
    py::class_<Encode> cls(m, "Encode", class_doc("Encode", text).c_str());
    def_init(cls, py::init<>(), text);
    def_method(cls, "amplitude_encode", &amplitude_encode,
               "Adds the preparation of vector on qubits, from all zeros on them.\n\n"
               "qubits: int or iterable of int, n distinct qubit addresses (non-negative integers).\n"
               "vector: sequence or 1-D numpy array of 2**n real or complex numbers, the amplitudes in\n"
               "    basis-index order over qubits (list position i of qubits weighs 2**i), of unit norm\n"
               "    within 1e-6 (it is then renormalised).\n"
               "Returns None.\n"
               "Raises TypeError for an address that is not an integer or a vector that is not numbers;\n"
               "ValueError for a negative or repeated address, a vector that is not 1-D, of another\n"
               "length, holding nan or inf, zero, or not of unit norm.",
               py::arg("qubits"), py::arg("vector"));
    def_method(
        cls, "get_circuit", [](const Encode& e) { return QCircuit{e.ops}; },
        "The preparation circuit of every vector added so far, as a new QCircuit.");
    cls.def("__repr__", [](const Encode& e) { return "<Encode: " + plural(e.ops.size(), "encoding") + ">"; });
}

}  // namespace tamarin::py3
