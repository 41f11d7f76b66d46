// tamarin3.core: programs (QProg) and the measurements they hold (QMeasure, measure).
#include <pybind11/stl.h>

#include <algorithm>

#include "convert.hpp"
#include "doc.hpp"
#include "objects.hpp"

namespace tamarin::py3 {

namespace {

// QProg(n) refuses larger n: far beyond any simulable width, and keeps qubits() from building
// giant lists.
constexpr std::uint64_t kMaxDeclaredQubits = 65536;

// Returns the highest qubit address any op uses, or -1 for an empty list, so that callers adding 1
// get a width of 0; ops touching qubits 0 and 3 give 3, hence width 4.
std::int64_t max_qubit(const sim::OpList& ops) {
    std::int64_t m = -1;
    for (const auto& op : ops) m = std::max(m, op.max_qubit());
    return m;
}

// Builds the Python list [0, 1, ..., n - 1]; QProg's constructor caps n at kMaxDeclaredQubits, so
// the list stays bounded.
py::list addresses(std::uint64_t n) {
    py::list l(n);
    for (std::uint64_t i = 0; i < n; ++i) l[i] = py::int_(i);
    return l;
}

void register_measure(py::module_& m) {
    const std::string text =
        "Measurements of qubits into classical bits, made by measure() and appended to a QProg:\n"
        "QMeasure() itself raises TypeError.";
    // Only __repr__ is bound and no constructor is defined, so QMeasure objects come from
    // measure() alone.
    py::class_<QMeasure>(m, "QMeasure", class_doc("QMeasure", text).c_str())
        .def("__repr__", [](const QMeasure& q) {
            const auto what = [&] {
                return "the text of a measurement of " + plural(q.pairs.size(), "qubit");
            };
            // Builds the qubit list in a and the classical bit list in b in a single pass. Each
            // piece's length plus two for the separator goes to sim::text_room, with what()
            // describing the text, before the piece is appended.
            std::string a, b;
            for (std::size_t i = 0; i < q.pairs.size(); ++i) {
                poll_signals_at(i);
                const std::string x = std::to_string(q.pairs[i].first), y = std::to_string(q.pairs[i].second);
                sim::text_room(a, x.size() + 2, what);
                sim::text_room(b, y.size() + 2, what);
                if (i) a += ", ", b += ", ";
                a += x;
                b += y;
            }
            return "measure([" + a + "], [" + b + "])";
        });
    def_function(
        m, "measure",
        [](py::handle qubits, py::handle cbits) {
            // Both arguments go through the same conversion; only the label passed for classical
            // bits differs.
            const auto qs = to_qubits(qubits), cs = to_qubits(cbits, "classical bit");
            // The pairing is positional, so a length mismatch is refused here rather than
            // truncated; measure([0, 1], [0]) reports 2 qubits but 1 classical bit.
            if (qs.size() != cs.size())
                throw py::value_error("measure: " + plural(qs.size(), "qubit") + " but " +
                                      plural(cs.size(), "classical bit"));
            // The lists of addresses and the pairs made of them are held at once.
            sim::check_memory(
                2.0L * sizeof(sim::qubit_t) * static_cast<long double>(qs.size()) +
                    sizeof(decltype(QMeasure::pairs)::value_type) * static_cast<long double>(qs.size()),
                "a measurement of " + plural(qs.size(), "qubit"));
            // Pairs keep the caller's order, so measure([1, 0], [5, 6]) stores (1, 5) and then (0,
            // 6).
            QMeasure r;
            r.pairs.reserve(qs.size());
            for (std::size_t i = 0; i < qs.size(); ++i) {
                poll_signals_at(i);
                r.pairs.emplace_back(qs[i], cs[i]);
            }
            return r;
        },
        "Measurements to append to a QProg: qubits[i] is measured into classical bit cbits[i];\n"
        "measure(q, c) measures one qubit. A run's keys then read the measured classical bits.\n\n"
        "qubits: int or iterable of int, the qubit addresses (non-negative integers).\n"
        "cbits: int or iterable of int, the classical bit addresses, as many as qubits.\n"
        "Returns a new QMeasure.\n"
        "Raises TypeError for an address that is not an integer, ValueError for a negative one or\n"
        "for lists of different lengths.",
        py::arg("qubits"), py::arg("cbits"));
}

}  // namespace

// Takes the largest of the declared count, min_width (raised when programs are appended through
// append_object), and the highest used address + 1. QProg(2) with a gate on qubit 5 is 6 wide; an
// empty QProg() is 0 wide, since max_qubit gives -1.
std::uint64_t QProg::width() const {
    return std::max({declared, min_width, static_cast<std::uint64_t>(max_qubit(ops) + 1)});
}

bool QProg::has_measurements() const {
    return std::any_of(ops.begin(), ops.end(), [](const sim::Op& op) { return op.is_measure(); });
}

// Accepts either program type and returns the op list together with a shared owner and a width.
// The reference points at the shared pointee, which moving the pointer into the result does not
// relocate, so it stays valid as long as the view holds that owner.
ProgramView program_of(py::handle prog, const char* who) {
    if (py::isinstance<QProg>(prog)) {
        const auto& p = prog.cast<const QProg&>();
        std::shared_ptr<const sim::OpList> held = p.ops.share();
        const sim::OpList& ops = *held;
        return {std::move(held), ops, p.width()};
    }
    if (py::isinstance<QCircuit>(prog)) {
        const auto& c = prog.cast<const QCircuit&>();
        std::shared_ptr<const sim::OpList> held = c.ops.share();
        const sim::OpList& ops = *held;
        // A QCircuit has no declared or minimum width, so its width comes only from its highest
        // address + 1.
        return {std::move(held), ops, static_cast<std::uint64_t>(max_qubit(ops) + 1)};
    }
    throw py::type_error(std::string(who) + " expects a QProg or QCircuit, got " + type_name(prog));
}

void register_programs(py::module_& m) {
    register_measure(m);
    const std::string text =
        std::string(
            "A program: gates, circuits and measurements in order, run by CPUQVM.run. p << item\n"
            "appends in place and returns p.\n\n"
            "num_qubits: int or None, the number of qubits allocated, addresses 0 .. num_qubits - 1 (at\n"
            "    most ") +
        std::to_string(kMaxDeclaredQubits) +
        "); None allocates none. Any address may be used either way:\n"
        "    the program is as wide as its highest address + 1 (see num_qubits()).\n"
        "Raises TypeError for a num_qubits that is not an integer, ValueError for a negative one or\n"
        "one above " +
        std::to_string(kMaxDeclaredQubits) + ".";
    py::class_<QProg> cls(m, "QProg", class_doc("QProg", text, py::arg("num_qubits") = py::none()).c_str());
    // A None argument leaves declared at QProg's default; any other value must convert as a count.
    def_init(cls, py::init([](py::handle n) {
                 QProg p;
                 if (!n.is_none()) p.declared = to_count(n, "number of qubits");
                 // The bound is checked after conversion, so negative and non-integer values are
                 // already refused by to_count.
                 if (p.declared > kMaxDeclaredQubits)
                     throw py::value_error("QProg(n): n must be at most " +
                                           std::to_string(kMaxDeclaredQubits) + ", got " +
                                           std::to_string(p.declared));
                 return p;
             }),
             text, py::arg("num_qubits") = py::none());
    // Both qubits() and cbits() are derived from declared alone, so they return the same list, and
    // addresses used beyond declared never appear in it.
    def_method(
        cls, "qubits", [](const QProg& p) { return addresses(p.declared); },
        "The allocated qubit addresses, the list [0, 1, ..., n - 1] of QProg(n) (empty for QProg()).");
    def_method(
        cls, "cbits", [](const QProg& p) { return addresses(p.declared); },
        "The allocated classical bits, the list [0, 1, ..., n - 1] of QProg(n) (empty for QProg()).");
    // Returns self, not a new object, so p << a << b appends both to p in order. The min_width
    // pointer lets appended items widen the program.
    const auto append = [](py::object self, py::handle x) {
        auto& p = self.cast<QProg&>();
        append_object(p.ops, x, true, "QProg", &p.min_width);
        return self;
    };
    def_method(cls, "__lshift__", append, append_doc("program", true), py::arg("item"));
    def_method(cls, "insert", append, "The same as self << item.\n\n" + append_doc("program", true),
               py::arg("item"));
    def_method(cls, "num_qubits", &QProg::width,
               "The simulated width, an int: the allocated qubits, every address an operation or a\n"
               "measurement uses, and the width of every program appended.");
    def_method(
        cls, "size", [](const QProg& p) { return sim::count_gates(p.ops); },
        "The number of gates, an int (barriers and measurements excluded).");
    // Computes the depth on the shared op list and passes signal_poll() into the computation.
    def_method(
        cls, "depth", [](const QProg& p) { return sim::depth(*p.ops.share(), signal_poll()); }, kDepthDoc);
    // __copy__ and __deepcopy__ both return the QProg by value; __deepcopy__ ignores its memo
    // argument.
    cls.def("__len__", [](const QProg& p) { return p.ops.size(); })
        .def("__copy__", [](const QProg& p) { return p; })
        .def("__deepcopy__", [](const QProg& p, py::handle) { return p; })
        .def("__str__",
             [](const QProg& p) { return circuit_text(p.ops, "QProg(" + plural(p.width(), "qubit") + "):"); })
        .def("__repr__", [](const QProg& p) {
            return circuit_text(p.ops, "<QProg: " + plural(p.width(), "qubit") + ", " +
                                           plural(p.ops.size(), "operation") + ">");
        });
}

}  // namespace tamarin::py3
