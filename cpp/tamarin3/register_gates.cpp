// tamarin3.core: QGate and the gate constructors (H, CNOT, RX, ...).
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <span>

#include "convert.hpp"
#include "objects.hpp"

namespace tamarin::py3 {

using sim::GateKind;

namespace {

// Angles must be finite, and so must the matrix they give (U2 and U3 add two of them).  Qubits
// and angles are read in order into fixed arrays: a gate has at most three of each.
QGate gate(GateKind kind, std::initializer_list<py::handle> qubits, std::initializer_list<py::handle> angles) {
  std::array<sim::qubit_t, 3> qs;
  std::array<double, 3> ps;
  std::size_t nq = 0, np = 0;
  for (py::handle h : qubits) qs[nq++] = to_qubit(h);
  for (py::handle h : angles) {
    ps[np] = to_angle(h);
    if (!std::isfinite(ps[np]))
      throw py::value_error(std::string(sim::gate_info(kind).name) + ": angles must be finite, got " +
                            std::string(py::repr(py::float_(ps[np]))));
    ++np;
  }
  QGate g{sim::make_gate(kind, std::span(qs.data(), nq), std::span(ps.data(), np))};
  if (np)
    for (const sim::cplx& z : sim::target_matrix(g.op))
      if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
        throw py::value_error(std::string(sim::gate_info(kind).name) +
                              ": the angles are too large (the matrix holds inf or nan)");
  return g;
}

void register_gate_class(py::module_& m) {
  py::class_<QGate>(m, "QGate", "One quantum gate on given qubits (built by H, CNOT, RX, ...).")
      .def("control", [](const QGate& g, py::handle qs) {
            QGate r = g;
            sim::add_controls(r.op, to_qubits(qs, "control qubit"));
            return r;
          }, py::arg("qubits"),
          "A new gate that acts only when every listed qubit is 1 (an empty list gives a copy).")
      .def("dagger", [](const QGate& g) {
            QGate r = g;
            sim::invert(r.op);
            return r;
          }, "The inverse gate (a new object).")
      .def_property_readonly("name", [](const QGate& g) { return sim::gate_info(g.op.kind).name; })
      .def_property_readonly("qubits", [](const QGate& g) {
            if (g.op.payload) return to_pylist(g.op.payload->qubits);
            return to_pylist(std::vector<sim::qubit_t>(g.op.q.begin(), g.op.q.begin() + g.op.nq));
          }, "The gate's own qubits (controls of CNOT, CZ, CR, TOFFOLI first).")
      .def_property_readonly("targets", [](const QGate& g) { return to_pylist(g.op.targets()); })
      .def_property_readonly("controls", [](const QGate& g) { return to_pylist(g.op.all_controls()); },
                             "Every control qubit, built-in and added, ascending.")
      .def_property_readonly("params", [](const QGate& g) {
            const int k = sim::gate_info(g.op.kind).num_params;
            return std::vector<double>(g.op.p.begin(), g.op.p.begin() + k);
          })
      .def_property_readonly("is_dagger", [](const QGate& g) { return g.op.dagger; })
      .def("__copy__", [](const QGate& g) { return g; })
      .def("__deepcopy__", [](const QGate& g, py::handle) { return g; })
      .def("__repr__", [](const QGate& g) { return sim::op_text(g.op); });
}

}  // namespace

void register_gates(py::module_& m) {
  register_gate_class(m);
  using A = py::arg;
  m.def("I", [](py::handle q) { return gate(GateKind::I, {q}, {}); }, A("qubit"), "Identity.");
  m.def("H", [](py::handle q) { return gate(GateKind::H, {q}, {}); }, A("qubit"), "Hadamard.");
  m.def("X", [](py::handle q) { return gate(GateKind::X, {q}, {}); }, A("qubit"), "Pauli X.");
  m.def("Y", [](py::handle q) { return gate(GateKind::Y, {q}, {}); }, A("qubit"), "Pauli Y.");
  m.def("Z", [](py::handle q) { return gate(GateKind::Z, {q}, {}); }, A("qubit"), "Pauli Z.");
  m.def("S", [](py::handle q) { return gate(GateKind::S, {q}, {}); }, A("qubit"), "diag(1, i).");
  m.def("T", [](py::handle q) { return gate(GateKind::T, {q}, {}); }, A("qubit"), "diag(1, e^{i pi/4}).");
  m.def("RX", [](py::handle q, py::handle t) { return gate(GateKind::RX, {q}, {t}); }, A("qubit"), A("theta"),
        "exp(-i theta X / 2); RX(q, 2*pi) is minus the identity.");
  m.def("RY", [](py::handle q, py::handle t) { return gate(GateKind::RY, {q}, {t}); }, A("qubit"), A("theta"),
        "exp(-i theta Y / 2).");
  m.def("RZ", [](py::handle q, py::handle t) { return gate(GateKind::RZ, {q}, {t}); }, A("qubit"), A("theta"),
        "exp(-i theta Z / 2).");
  m.def("U1", [](py::handle q, py::handle l) { return gate(GateKind::U1, {q}, {l}); }, A("qubit"), A("lam"),
        "diag(1, e^{i lam}).");
  m.def("U2", [](py::handle q, py::handle p, py::handle l) { return gate(GateKind::U2, {q}, {p, l}); },
        A("qubit"), A("phi"), A("lam"), "U3(pi/2, phi, lam).");
  m.def("U3", [](py::handle q, py::handle t, py::handle p, py::handle l) {
          return gate(GateKind::U3, {q}, {t, p, l});
        }, A("qubit"), A("theta"), A("phi"), A("lam"),
        "[[cos(t/2), -e^{i lam} sin(t/2)], [e^{i phi} sin(t/2), e^{i(phi+lam)} cos(t/2)]].");
  m.def("CNOT", [](py::handle c, py::handle t) { return gate(GateKind::CNOT, {c, t}, {}); }, A("control"), A("target"));
  m.def("CZ", [](py::handle c, py::handle t) { return gate(GateKind::CZ, {c, t}, {}); }, A("control"), A("target"));
  m.def("CR", [](py::handle c, py::handle t, py::handle a) { return gate(GateKind::CR, {c, t}, {a}); },
        A("control"), A("target"), A("theta"), "Controlled phase diag(1, 1, 1, e^{i theta}).");
  m.def("SWAP", [](py::handle a, py::handle b) { return gate(GateKind::SWAP, {a, b}, {}); }, A("qubit1"), A("qubit2"));
  m.def("TOFFOLI", [](py::handle c1, py::handle c2, py::handle t) {
          return gate(GateKind::TOFFOLI, {c1, c2, t}, {});
        }, A("control1"), A("control2"), A("target"));
  m.def("BARRIER", [](py::handle qs) { return QGate{sim::make_barrier(to_qubits(qs))}; }, A("qubits"),
        "A barrier over the listed qubits (no effect on the state).");
}

}  // namespace tamarin::py3
