// tamarin3.core: QGate and the gate constructors (H, CNOT, RX, ...).
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <span>

#include "convert.hpp"
#include "doc.hpp"
#include "objects.hpp"

namespace tamarin::py3 {

using sim::GateKind;

namespace {

// Angles must be finite, and so must the matrix they give (U2 and U3 add two of them).  Qubits
// and angles are read in order into fixed arrays: a gate has at most three of each.
QGate gate(GateKind kind, std::initializer_list<py::handle> qubits,
           std::initializer_list<py::handle> angles) {
    // Only the first nq qubits and np angles are ever filled, and the spans passed to make_gate
    // cover exactly those, so the unset slots of these arrays are never read.
    std::array<sim::qubit_t, 3> qs;
    std::array<double, 3> ps;
    std::size_t nq = 0, np = 0;
    // Qubits are converted before any angle, in the order the constructor lists them, so a bad
    // qubit is reported before a bad angle; for CNOT the control lands in qs[0] and the target in
    // qs[1].
    for (py::handle h : qubits) qs[nq++] = to_qubit(h);
    for (py::handle h : angles) {
        ps[np] = to_angle(h);
        // Each angle is tested as soon as it is converted, so with several angles the message
        // quotes the first non-finite one by its Python repr, such as inf or nan.
        if (!std::isfinite(ps[np]))
            throw py::value_error(std::string(sim::gate_info(kind).name) + ": angles must be finite, got " +
                                  std::string(py::repr(py::float_(ps[np]))));
        // np counts the accepted angles and becomes the length of the angle span below.
        ++np;
    }
    QGate g{sim::make_gate(kind, std::span(qs.data(), nq), std::span(ps.data(), np))};
    // The matrix is built only for gates with angles, since only finite angles can still give a
    // non-finite entry; the first entry with an inf or nan real or imaginary part rejects the
    // gate.
    if (np)
        for (const sim::cplx& z : sim::target_matrix(g.op))
            if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
                throw py::value_error(std::string(sim::gate_info(kind).name) +
                                      ": the angles are too large (the matrix holds inf or nan)");
    return g;
}

using Role = std::pair<const char*, const char*>;  // parameter name, what it is

// The docstring of a gate constructor: what the gate does, then its qubits and angles.
std::string gate_doc(std::string_view what, std::initializer_list<Role> qubits,
                     std::initializer_list<Role> angles = {}) {
    // The text is the description, a blank line, one line per qubit parameter, one per angle, then
    // the Returns and Raises lines.
    std::string s(what);
    s += "\n\n";
    // For example, the CNOT control reads "control: int, the address of the control qubit (a
    // non-negative integer).".
    for (const auto& [name, role] : qubits)
        s += std::string(name) + ": int, the address of " + role + " (a non-negative integer).\n";
    for (const auto& [name, role] : angles)
        s += std::string(name) + ": float, " + role + " in radians (finite).\n";
    s +=
        "Returns a new QGate.\nRaises TypeError for a qubit that is not an integer (bool, float and None are refused)";
    if (angles.size()) s += "\nor an angle that is not a real number";
    s += ";\nValueError for a negative qubit";
    // The Raises sentence follows the parameter counts: CR (two qubits, one angle) ends
    // "ValueError for a negative qubit, a qubit listed twice or an angle that is nan or
    // infinite.", and H ends "ValueError for a negative qubit.".
    if (qubits.size() > 1) s += angles.size() ? ", a qubit listed twice" : " or a qubit listed twice";
    if (angles.size() == 1) s += " or an angle that is nan or infinite";
    // Only with two or more angles is the overflow clause added; U3 (one qubit, three angles) ends
    // "a negative qubit, an angle that is nan or infinite, or angles so large that the matrix
    // overflows.".
    if (angles.size() > 1)
        s += ", an angle that is nan or infinite,\nor angles so large that the matrix overflows";
    return s + ".";
}

void register_gate_class(py::module_& m) {
    const std::string text =
        "One gate on given qubits, made by the gate constructors (H, CNOT, RX, ...): QGate() itself\n"
        "raises TypeError. Gates are values: control() and dagger() return new gates.";
    // No init is defined, so pybind11 raises TypeError for QGate(); gates come only from the
    // constructors and from control() and dagger().
    py::class_<QGate> cls(m, "QGate", class_doc("QGate", text).c_str());
    def_method(
        cls, "control",
        [](const QGate& g, py::handle qs) {
            // The copy is changed, not g, so the caller's gate keeps its controls; an empty
            // iterable adds none and returns a plain copy.
            QGate r = g;
            sim::add_controls(r.op, to_qubits(qs, "control qubit"));
            return r;
        },
        "A new gate that acts only when every listed qubit is 1; this gate is unchanged.\n\n"
        "qubits: int or iterable of int, the control qubit addresses (a list, tuple, range or numpy\n"
        "    array; an empty one gives a plain copy).\n"
        "Returns a new QGate.\n"
        "Raises TypeError for an address that is not an integer, ValueError for a negative one or\n"
        "one that is also a target of the gate.",
        py::arg("qubits"));
    def_method(
        cls, "dagger",
        [](const QGate& g) {
            // The same copy-then-change pattern: invert works on the copy only.
            QGate r = g;
            sim::invert(r.op);
            return r;
        },
        "The inverse gate, as a new QGate (is_dagger flips; self-inverse gates stay as they are).");
    cls.def_property_readonly(
           "name", [](const QGate& g) { return sim::gate_info(g.op.kind).name; },
           "str: the gate's kind, e.g. \"H\", \"CNOT\", \"RX\", \"BARRIER\".")
        .def_property_readonly(
            "qubits",
            [](const QGate& g) {
                // A gate with a payload, such as a barrier, lists the payload's qubits; any other
                // gate gives the first nq entries of q, built-in controls first.
                if (g.op.payload) return to_pylist(g.op.payload->qubits);
                return to_pylist(std::vector<sim::qubit_t>(g.op.q.begin(), g.op.q.begin() + g.op.nq));
            },
            "list of int: the gate's own qubits in the order given (controls of CNOT, CZ, CR and TOFFOLI\n"
            "first); controls added by control() are not included.")
        .def_property_readonly(
            "targets", [](const QGate& g) { return to_pylist(g.op.targets()); },
            "list of int: the qubits acted upon, every control excluded.")
        .def_property_readonly(
            "controls", [](const QGate& g) { return to_pylist(g.op.all_controls()); },
            "list of int: every control qubit, built-in and added, ascending.")
        .def_property_readonly(
            "params",
            [](const QGate& g) {
                // The count comes from the kind, so only that many entries of p are exposed; a
                // gate without angles gives an empty list.
                const int k = sim::gate_info(g.op.kind).num_params;
                return std::vector<double>(g.op.p.begin(), g.op.p.begin() + k);
            },
            "list of float: the angles in radians, in the constructor's order (empty for gates without).")
        .def_property_readonly(
            "is_dagger", [](const QGate& g) { return g.op.dagger; },
            "bool: True when the gate is the inverse of the one its constructor made.")
        .def("__copy__", [](const QGate& g) { return g; })
        .def("__deepcopy__", [](const QGate& g, py::handle) { return g; })
        .def("__repr__", [](const QGate& g) { return sim::op_text(g.op); });
}

}  // namespace

void register_gates(py::module_& m) {
    // QGate is registered first so that the constructors defined below, which return it, refer to
    // the Python QGate.
    register_gate_class(m);
    using A = py::arg;
    // The first part of each pair is the parameter name in the docstring and must match the
    // py::arg beside it; the second completes "the address of ...".
    const Role qubit{"qubit", "the qubit"}, control{"control", "the control qubit"},
        target{"target", "the target qubit"};
    const Role theta{"theta", "the rotation angle"};
    // Each constructor hands its Python handles unconverted to gate(); the brace lists fix the
    // order, qubits first, then angles in the order params later reports.
    def_function(
        m, "I", [](py::handle q) { return gate(GateKind::I, {q}, {}); },
        gate_doc("The identity gate.", {qubit}), A("qubit"));
    def_function(
        m, "H", [](py::handle q) { return gate(GateKind::H, {q}, {}); },
        gate_doc("The Hadamard gate, [[1, 1], [1, -1]] / sqrt(2).", {qubit}), A("qubit"));
    def_function(
        m, "X", [](py::handle q) { return gate(GateKind::X, {q}, {}); },
        gate_doc("The Pauli X gate (NOT), [[0, 1], [1, 0]].", {qubit}), A("qubit"));
    def_function(
        m, "Y", [](py::handle q) { return gate(GateKind::Y, {q}, {}); },
        gate_doc("The Pauli Y gate, [[0, -i], [i, 0]].", {qubit}), A("qubit"));
    def_function(
        m, "Z", [](py::handle q) { return gate(GateKind::Z, {q}, {}); },
        gate_doc("The Pauli Z gate, diag(1, -1).", {qubit}), A("qubit"));
    def_function(
        m, "S", [](py::handle q) { return gate(GateKind::S, {q}, {}); },
        gate_doc("The phase gate S, diag(1, i).", {qubit}), A("qubit"));
    def_function(
        m, "T", [](py::handle q) { return gate(GateKind::T, {q}, {}); },
        gate_doc("The T gate, diag(1, e^(i pi/4)).", {qubit}), A("qubit"));
    def_function(
        m, "RX", [](py::handle q, py::handle t) { return gate(GateKind::RX, {q}, {t}); },
        gate_doc("Rotation about X, exp(-i theta X / 2); RX(q, 2*pi) is minus the identity.", {qubit},
                 {theta}),
        A("qubit"), A("theta"));
    def_function(
        m, "RY", [](py::handle q, py::handle t) { return gate(GateKind::RY, {q}, {t}); },
        gate_doc("Rotation about Y, exp(-i theta Y / 2).", {qubit}, {theta}), A("qubit"), A("theta"));
    def_function(
        m, "RZ", [](py::handle q, py::handle t) { return gate(GateKind::RZ, {q}, {t}); },
        gate_doc("Rotation about Z, exp(-i theta Z / 2).", {qubit}, {theta}), A("qubit"), A("theta"));
    def_function(
        m, "U1", [](py::handle q, py::handle l) { return gate(GateKind::U1, {q}, {l}); },
        gate_doc("The phase gate diag(1, e^(i lam)).", {qubit}, {{"lam", "the phase"}}), A("qubit"),
        A("lam"));
    // U2 passes two angles, phi then lam, so its params list has two entries.
    def_function(
        m, "U2", [](py::handle q, py::handle p, py::handle l) { return gate(GateKind::U2, {q}, {p, l}); },
        gate_doc("U3(qubit, pi/2, phi, lam).", {qubit},
                 {{"phi", "the first phase"}, {"lam", "the second phase"}}),
        A("qubit"), A("phi"), A("lam"));
    def_function(
        m, "U3",
        [](py::handle q, py::handle t, py::handle p, py::handle l) {
            return gate(GateKind::U3, {q}, {t, p, l});
        },
        gate_doc("The general one-qubit gate [[cos(theta/2), -e^(i lam) sin(theta/2)],\n"
                 "[e^(i phi) sin(theta/2), e^(i (phi + lam)) cos(theta/2)]].",
                 {qubit},
                 {{"theta", "the rotation angle"}, {"phi", "the first phase"}, {"lam", "the second phase"}}),
        A("qubit"), A("theta"), A("phi"), A("lam"));
    // CNOT, CZ, CR and TOFFOLI give their controls first; the kind's num_controls says how many
    // leading qubits are controls.
    def_function(
        m, "CNOT", [](py::handle c, py::handle t) { return gate(GateKind::CNOT, {c, t}, {}); },
        gate_doc("Controlled NOT: X on target when control is 1.", {control, target}), A("control"),
        A("target"));
    def_function(
        m, "CZ", [](py::handle c, py::handle t) { return gate(GateKind::CZ, {c, t}, {}); },
        gate_doc("Controlled Z: the phase -1 when both qubits are 1.", {control, target}), A("control"),
        A("target"));
    def_function(
        m, "CR", [](py::handle c, py::handle t, py::handle a) { return gate(GateKind::CR, {c, t}, {a}); },
        gate_doc("Controlled phase diag(1, 1, 1, e^(i theta)).", {control, target}, {{"theta", "the phase"}}),
        A("control"), A("target"), A("theta"));
    def_function(
        m, "SWAP", [](py::handle a, py::handle b) { return gate(GateKind::SWAP, {a, b}, {}); },
        gate_doc("Exchanges the states of two qubits.",
                 {{"qubit1", "the first qubit"}, {"qubit2", "the second qubit"}}),
        A("qubit1"), A("qubit2"));
    // TOFFOLI's three qubits fill every slot of the fixed arrays in gate().
    def_function(
        m, "TOFFOLI",
        [](py::handle c1, py::handle c2, py::handle t) { return gate(GateKind::TOFFOLI, {c1, c2, t}, {}); },
        gate_doc("Doubly controlled NOT: X on target when both controls are 1.",
                 {{"control1", "the first control qubit"}, {"control2", "the second control qubit"}, target}),
        A("control1"), A("control2"), A("target"));
    // BARRIER bypasses gate(): it takes any number of qubits, more than its three slots hold, and
    // has no angles or matrix to check.
    def_function(
        m, "BARRIER", [](py::handle qs) { return QGate{sim::make_barrier(to_qubits(qs))}; },
        "A barrier over the listed qubits: no effect on the state; it shows in text forms and\n"
        "drawings.\n\n"
        "qubits: int or iterable of int, the qubit addresses (non-negative integers).\n"
        "Returns a new QGate.\n"
        "Raises TypeError for an address that is not an integer, ValueError for a negative one.",
        A("qubits"));
}

}  // namespace tamarin::py3
