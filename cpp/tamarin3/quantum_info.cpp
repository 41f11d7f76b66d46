// tamarin3.quantum_info: a state vector that circuits evolve in place.
#include <pybind11/numpy.h>

#include <algorithm>

#include "convert.hpp"
#include "doc.hpp"
#include "objects.hpp"
#include "sim/parallel.hpp"
#include "sim/poll.hpp"

namespace tamarin::py3 {

void register_quantum_info(py::module_& m) {
    const std::string text =
        "A state of num_qubits qubits, |0...0> when created, that circuits evolve in place. Several\n"
        "threads may share one: each evolution is applied whole.\n\n"
        "num_qubits: int, the number of qubits (a non-negative integer).\n"
        "Raises TypeError for a num_qubits that is not an integer, ValueError for a negative one,\n"
        "MemoryError for more than " +
        std::to_string(sim::kMaxStateQubits) + " qubits or a state beyond the machine's memory.";
    py::class_<PyStateVector> cls(m, "StateVector",
                                  class_doc("StateVector", text, py::arg("num_qubits")).c_str());
    // The count is refused with TypeError or ValueError by to_count, and check_state_size refuses
    // it with MemoryError when it is too large, before any amplitudes are allocated; the later
    // cast to int therefore sees only accepted widths.
    def_init(cls, py::init([](py::handle n) {
                 const std::uint64_t k = to_count(n, "number of qubits");
                 sim::check_state_size(k);
                 auto sv = std::make_unique<PyStateVector>();
                 sv->state = sim::StateVector(static_cast<int>(k), sim::max_threads(), signal_poll());
                 return sv;
             }),
             text, py::arg("num_qubits"));
    def_method(
        cls, "evolve",
        [](py::object self, py::handle circuit) {
            auto& sv = self.cast<PyStateVector&>();
            sim::OpList ops;
            // The argument is gathered into a fresh list with measurements allowed, so that they
            // reach the loop below and fail there with ValueError rather than TypeError. Every
            // check runs before the lock is taken, so a refused call leaves the amplitudes
            // untouched.
            append_object(ops, circuit, true, "StateVector");
            for (const auto& op : ops) {
                if (op.is_measure()) throw py::value_error("evolve: the program holds measurements");
                // Each qubit an operation uses must lie below the width: on a 3-qubit state, a
                // gate on qubit 3 is refused.
                if (op.max_qubit() >= sv.state.num_qubits())
                    throw py::value_error("evolve: " + sim::op_text(op) + " uses a qubit outside this " +
                                          std::to_string(sv.state.num_qubits()) + "-qubit state");
            }
            {
                // The GIL goes first and the lock second, matching the rule that this mutex is
                // only taken with the GIL released.
                ReleasedGil release;
                std::lock_guard lock(sv.mutex);
                // States of kMinThreadedQubits (15) qubits or more use the default thread count; a
                // 14-qubit state runs on one thread.
                sim::SimOptions opt{static_cast<std::uint64_t>(sv.state.num_qubits()) >= kMinThreadedQubits
                                        ? sim::default_threads()
                                        : 1,
                                    true};
                opt.poll = signal_poll();
                opt.prepare_first = true;  // Ctrl-C while preparing leaves the state as it was
                // A failed allocation inside the evolution becomes a MemoryError that names the
                // number of operations; the text is built only in that case.
                building([&] { return "the evolution of a state by " + plural(ops.size(), "operation"); },
                         [&] { sim::evolve(sv.state, ops, opt); });
            }
            // Returning the same Python object lets evolve calls chain.
            return self;
        },
        "Applies circuit to this state in place and returns self.\n\n"
        "circuit: QCircuit, QGate or QProg without measurements (or a list of them), on qubits\n"
        "    below num_qubits.\n"
        "Raises TypeError for anything else; ValueError for measurements or a qubit outside the\n"
        "state (the state is then unchanged); KeyboardInterrupt when Ctrl-C stops it.",
        py::arg("circuit"));
    def_method(
        cls, "ndarray",
        [](PyStateVector& sv) {
            // Checked before the numpy array is allocated, so a copy that cannot sit beside the
            // state is refused before any memory is taken.
            check_copy(sv.state);
            py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(sv.state.size()));
            std::complex<double>* out = a.mutable_data();
            {
                // Gigabytes take a second: copied in pieces, polling for signals between them.
                ReleasedGil release;
                std::lock_guard lock(sv.mutex);
                sim::Poller poll(signal_poll());
                const std::size_t n = sv.state.size();
                // Copies go in steps of kCopyPiece amplitudes, and the last piece is clamped by
                // min: 2^20 + 5 amplitudes copy as one full piece, then 5.
                for (std::size_t i = 0; i < n; i += kCopyPiece) {
                    std::copy(sv.state.data() + i, sv.state.data() + std::min(n, i + kCopyPiece), out + i);
                    poll();
                }
            }
            return a;
        },
        "A copy of the amplitudes: a new numpy complex128 array of 2**num_qubits entries in\n"
        "basis-index order (qubit q is bit q of the index). Raises MemoryError when the copy would\n"
        "not fit in memory beside the state.");
    cls.def_property_readonly(
           "num_qubits", [](const PyStateVector& sv) { return sv.state.num_qubits(); },
           "int: the number of qubits of the state.")
        .def("__len__", [](const PyStateVector& sv) { return sv.state.size(); })
        .def("__repr__", [](const PyStateVector& sv) {
            return "<StateVector: " + std::to_string(sv.state.num_qubits()) + " qubits>";
        });
}

}  // namespace tamarin::py3
