// tamarin3.core: programs (QProg) and the measurements they hold (QMeasure, measure).
#include <pybind11/stl.h>

#include <algorithm>

#include "convert.hpp"
#include "objects.hpp"

namespace tamarin::py3 {

namespace {

// QProg(n) refuses larger n: far beyond any simulable width, and keeps qubits() from building
// giant lists.
constexpr std::uint64_t kMaxDeclaredQubits = 65536;

std::int64_t max_qubit(const sim::OpList& ops) {
  std::int64_t m = -1;
  for (const auto& op : ops) m = std::max(m, op.max_qubit());
  return m;
}

py::list addresses(std::uint64_t n) {
  py::list l(n);
  for (std::uint64_t i = 0; i < n; ++i) l[i] = py::int_(i);
  return l;
}

void register_measure(py::module_& m) {
  py::class_<QMeasure>(m, "QMeasure", "Measurements of qubits into classical bits; append to a QProg.")
      .def("__repr__", [](const QMeasure& q) {
        std::string a, b;
        for (std::size_t i = 0; i < q.pairs.size(); ++i) {
          if (i) a += ", ", b += ", ";
          a += std::to_string(q.pairs[i].first);
          b += std::to_string(q.pairs[i].second);
        }
        return "measure([" + a + "], [" + b + "])";
      });
  m.def("measure", [](py::handle qubits, py::handle cbits) {
        const auto qs = to_qubits(qubits), cs = to_qubits(cbits, "classical bit");
        if (qs.size() != cs.size())
          throw py::value_error("measure: " + plural(qs.size(), "qubit") + " but " + plural(cs.size(), "classical bit"));
        QMeasure r;
        for (std::size_t i = 0; i < qs.size(); ++i) r.pairs.emplace_back(qs[i], cs[i]);
        return r;
      }, py::arg("qubits"), py::arg("cbits"),
      "Measure qubit(s) into classical bit(s): measure(q, c) or measure([q...], [c...]).");
}

}  // namespace

std::uint64_t QProg::width() const {
  return std::max({declared, min_width, static_cast<std::uint64_t>(max_qubit(ops) + 1)});
}

bool QProg::has_measurements() const {
  return std::any_of(ops.begin(), ops.end(), [](const sim::Op& op) { return op.is_measure(); });
}

ProgramView program_of(py::handle prog, const char* who) {
  if (py::isinstance<QProg>(prog)) {
    const auto& p = prog.cast<const QProg&>();
    return {p.ops, p.width()};
  }
  if (py::isinstance<QCircuit>(prog)) {
    const auto& c = prog.cast<const QCircuit&>();
    return {c.ops, static_cast<std::uint64_t>(max_qubit(c.ops) + 1)};
  }
  throw py::type_error(std::string(who) + " expects a QProg or QCircuit, got " + type_name(prog));
}

void register_programs(py::module_& m) {
  register_measure(m);
  py::class_<QProg>(m, "QProg", "A program: gates, circuits and measurements, run by a simulator.")
      .def(py::init([](py::handle n) {
             QProg p;
             if (!n.is_none()) p.declared = to_count(n, "number of qubits");
             if (p.declared > kMaxDeclaredQubits)
               throw py::value_error("QProg(n): n must be at most " + std::to_string(kMaxDeclaredQubits) +
                                     ", got " + std::to_string(p.declared));
             return p;
           }), py::arg("num_qubits") = py::none())
      .def("qubits", [](const QProg& p) { return addresses(p.declared); },
           "The allocated qubit addresses 0 .. n-1 of QProg(n).")
      .def("cbits", [](const QProg& p) { return addresses(p.declared); },
           "The allocated classical bits 0 .. n-1 of QProg(n).")
      .def("__lshift__", [](py::object self, py::handle x) {
            auto& p = self.cast<QProg&>();
            append_object(p.ops, x, true, "QProg", &p.min_width);
            return self;
          })
      .def("insert", [](py::object self, py::handle x) {
            auto& p = self.cast<QProg&>();
            append_object(p.ops, x, true, "QProg", &p.min_width);
            return self;
          }, py::arg("item"), "Same as `self << item`.")
      .def("num_qubits", &QProg::width, "Simulated width: allocated qubits and every address used.")
      .def("size", [](const QProg& p) { return sim::count_gates(p.ops); }, "Number of gates.")
      .def("depth", [](const QProg& p) { return sim::depth(p.ops); })
      .def("__len__", [](const QProg& p) { return p.ops.size(); })
      .def("__copy__", [](const QProg& p) { return p; })
      .def("__deepcopy__", [](const QProg& p, py::handle) { return p; })
      .def("__str__", [](const QProg& p) {
            return circuit_text(p.ops, "QProg(" + plural(p.width(), "qubit") + "):");
          })
      .def("__repr__", [](const QProg& p) {
            return circuit_text(p.ops, "<QProg: " + plural(p.width(), "qubit") + ", " +
                                           plural(p.ops.size(), "operation") + ">");
          });
}

}  // namespace tamarin::py3
