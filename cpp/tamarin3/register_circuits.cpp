// tamarin3.core: QCircuit, and appending (`<<`) shared by circuits, programs and states.
#include <pybind11/stl.h>

#include <algorithm>

#include "convert.hpp"
#include "doc.hpp"
#include "objects.hpp"

namespace tamarin::py3 {

namespace {

// Lists and tuples nested deeper than this are refused (no unbounded recursion on a list that
// holds itself).
constexpr int kMaxNesting = 32;

// Text forms list at most this many operations, then say how many more there are.
constexpr std::size_t kMaxListedOperations = 2000;

// The exact type of a gate: checked by pointer before the general (subclass-aware) lookup,
// since appending gates one at a time is the commonest call of all.
bool is_gate(py::handle x) {
    static PyTypeObject* const gate_type = reinterpret_cast<PyTypeObject*>(py::type::of<QGate>().ptr());
    return Py_TYPE(x.ptr()) == gate_type || py::isinstance<QGate>(x);
}

// Room for `more` operations in `dst`, its capacity doubled as push_back would: the memory
// guard refuses (MemoryError) before a list grows past what this process may use (while it
// moves, the old list is held too), so that a loop appending without end stops with the guard's
// words.  `heap` is what the control lists of the operations being appended hold (copies of a
// gate with many controls each hold their own): counted with the list, and checked as well
// when an operation adds `added_heap` >= kCheckedHeap bytes of it to a list that keeps its room.
constexpr long double kCheckedHeap = 4096;

void make_room(sim::OpList& dst, std::size_t more, const char* target_name, long double heap = 0,
               long double added_heap = 0) {
    const bool grows = more > dst.capacity() - dst.size();
    if (!grows && added_heap < kCheckedHeap) return;
    const std::size_t need = dst.size() + more;
    const std::size_t cap = grows ? std::max(need, 2 * dst.capacity()) : dst.capacity();
    sim::check_memory(static_cast<long double>(sizeof(sim::Op)) *
                              static_cast<long double>(cap + (grows ? dst.capacity() : 0)) +
                          heap,
                      std::string("a ") + target_name + " of " + std::to_string(need) + " operations");
    if (grows) dst.reserve(cap);
}

long double control_bytes(const sim::Op& op) {
    return static_cast<long double>(sizeof(sim::qubit_t)) * static_cast<long double>(op.ctrl.size());
}

// A QGate handed to Python in a list, with its list slot (about 210 bytes measured).
constexpr long double kGateObjectBytes = 224;

// The control lists of a list of operations, in bytes.
long double control_bytes(const sim::OpList& ops) {
    long double b = 0;
    for (const sim::Op& op : ops) b += control_bytes(op);
    return b;
}

// Refuses (MemoryError) a copy of `ops` whose operations each get up to `more_controls` more
// controls (each copy of an operation holds its own list), when it would not fit.
template <class What>
void check_copy_of(const sim::OpList& ops, std::size_t more_controls, What what) {
    const long double n = static_cast<long double>(ops.size());
    sim::check_memory(
        static_cast<long double>(sizeof(sim::Op)) * n + control_bytes(ops) +
            static_cast<long double>(sizeof(sim::qubit_t)) * n * static_cast<long double>(more_controls),
        what());
}

}  // namespace

void copy_ops(sim::OpList& tmp, const sim::OpList& src) {
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    const std::size_t n = src.size();
    tmp.reserve(tmp.size() + n);
    for (std::size_t i = 0; i < n; i += kPiece) {
        if (i) check_signals();
        const std::size_t end = std::min({n, i + kPiece, src.size()});
        if (end <= i) break;
        tmp.insert(tmp.end(), src.begin() + static_cast<std::ptrdiff_t>(i),
                   src.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

namespace {

// `heap`: what the control lists of the operations collected so far hold.
void collect(sim::OpList& tmp, py::handle x, bool allow_measure, const char* target_name, int depth,
             std::uint64_t* min_width, long double& heap) {
    if (is_gate(x)) {
        const sim::Op& op = x.cast<const QGate&>().op;
        heap += control_bytes(op);
        make_room(tmp, 1, target_name, heap, control_bytes(op));
        tmp.push_back(op);
    } else if (py::isinstance<QCircuit>(x)) {
        // A share of the list: a signal handler appending to the circuit meanwhile changes a
        // copy of its own.
        const std::shared_ptr<const sim::OpList> ops = x.cast<const QCircuit&>().ops.share();
        heap += control_bytes(*ops);
        make_room(tmp, ops->size(), target_name, heap, kCheckedHeap);
        copy_ops(tmp, *ops);
    } else if (py::isinstance<QProg>(x)) {
        const auto& p = x.cast<const QProg&>();
        if (!allow_measure && p.has_measurements())
            throw py::type_error(std::string("a program with measurements cannot be appended to a ") +
                                 target_name);
        const std::uint64_t width = p.width();
        const std::shared_ptr<const sim::OpList> ops = p.ops.share();
        heap += control_bytes(*ops);
        make_room(tmp, ops->size(), target_name, heap, kCheckedHeap);
        copy_ops(tmp, *ops);
        if (min_width) *min_width = std::max(*min_width, width);
    } else if (py::isinstance<QMeasure>(x)) {
        if (!allow_measure)
            throw py::type_error(std::string("measurements can only be appended to a QProg, not to a ") +
                                 target_name);
        const auto& pairs = x.cast<const QMeasure&>().pairs;
        make_room(tmp, pairs.size(), target_name, heap);
        for (auto [q, c] : pairs) tmp.push_back(sim::make_measure(q, c));
    } else if ((py::isinstance<py::list>(x) || py::isinstance<py::tuple>(x)) && depth < kMaxNesting) {
        std::size_t i = 0;
        for (py::handle item : x) {
            poll_signals_at(i++);
            collect(tmp, item, allow_measure, target_name, depth + 1, min_width, heap);
        }
    } else {
        throw py::type_error("cannot append an object of type " + type_name(x) + " to a " + target_name +
                             " (expected a gate, circuit" +
                             (allow_measure ? ", measurement or program)" : " or program)"));
    }
}

}  // namespace

void append_object(sim::OpList& dst, py::handle x, bool allow_measure, const char* target_name,
                   std::uint64_t* min_width) {
    if (is_gate(x)) {  // the commonest call: one gate, appended whole or not at all by itself
        const sim::Op& op = x.cast<const QGate&>().op;
        make_room(dst, 1, target_name, control_bytes(op), control_bytes(op));
        dst.push_back(op);
        return;
    }
    sim::OpList tmp;
    std::uint64_t width = min_width ? *min_width : 0;
    long double heap = 0;
    collect(tmp, x, allow_measure, target_name, 0, &width, heap);
    // Nothing below checks signals: the append happens whole (the width last, once the
    // operations are in).
    if (dst.empty()) {
        dst.swap(tmp);
    } else {
        make_room(dst, tmp.size(), target_name);
        dst.insert(dst.end(), std::make_move_iterator(tmp.begin()), std::make_move_iterator(tmp.end()));
    }
    if (min_width) *min_width = width;
}

void append_object(SharedOps& dst, py::handle x, bool allow_measure, const char* target_name,
                   std::uint64_t* min_width) {
    building(
        [&] { return std::string("a ") + target_name + " of more than " + plural(dst.size(), "operation"); },
        [&] { append_object(dst.edit(), x, allow_measure, target_name, min_width); });
}

std::string plural(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string circuit_text(const sim::OpList& ops, const std::string& header) {
    // Copies of one wide barrier share its qubits, but each lists them: the text is counted as
    // it grows, and signals are checked between the operations.
    std::string s = header;
    for (std::size_t i = 0; i < ops.size() && i < kMaxListedOperations; ++i) {
        poll_signals_at(i, 16);
        const std::string line = sim::op_text(ops[i]);
        sim::text_room(s, line.size() + 3, [&] { return "the text of " + plural(ops.size(), "operation"); });
        s += "\n  ";
        s += line;
    }
    if (ops.size() > kMaxListedOperations)
        s += "\n  ... (" + std::to_string(ops.size() - kMaxListedOperations) + " more)";
    return s;
}

std::string append_doc(const char* target, bool measurements) {
    return std::string("Appends item in place and returns this ") + target +
           ", so chains apply left to right.\n\n" +
           "item: what to append: a QGate, a QCircuit, a QProg, or a list or tuple of these (nested\n"
           "    lists too); its operations are copied, so one object may be appended many times." +
           (measurements ? " A QMeasure\n    (from measure()) appends measurements.\n" : "\n") +
           "Returns this " + target +
           ".\n"
           "Raises TypeError for anything else" +
           (measurements ? "" : ", or for measurements (a QMeasure or a QProg\nholding some)") +
           "; nothing is appended then.";
}

void register_circuits(py::module_& m) {
    const std::string text =
        "An ordered list of gates. c << item appends in place and returns c; measurements belong\n"
        "to a QProg. Circuits are run by CPUQVM.run, evolve a quantum_info.StateVector, and append\n"
        "to other circuits and programs.";
    py::class_<QCircuit> cls(m, "QCircuit", class_doc("QCircuit", text).c_str());
    def_init(cls, py::init<>(), "A new empty circuit.");
    const auto append = [](py::object self, py::handle x) {
        append_object(self.cast<QCircuit&>().ops, x, false, "QCircuit");
        return self;
    };
    def_method(cls, "__lshift__", append, append_doc("circuit", false), py::arg("item"));
    def_method(cls, "insert", append, "The same as self << item.\n\n" + append_doc("circuit", false),
               py::arg("item"));
    def_method(
        cls, "dagger",
        [](const QCircuit& c) {
            // A share of the list: a signal handler appending to the circuit meanwhile changes a
            // copy of its own.
            return QCircuit{sim::inverse(*c.ops.share(), signal_poll())};
        },
        "The inverse circuit, as a new QCircuit: the inverse of each gate, in reverse order.");
    def_method(
        cls, "control",
        [](const QCircuit& c, py::handle qs) {
            const std::vector<sim::qubit_t> controls = to_qubits(qs, "control qubit");
            if (controls.empty()) return QCircuit{c.ops};
            // The copy is controlled, checking for signals: an interrupted call changes nothing.
            const std::shared_ptr<const sim::OpList> ops = c.ops.share();
            check_copy_of(*ops, controls.size(), [&] {
                return "a controlled copy of a circuit of " + plural(ops->size(), "operation");
            });
            sim::OpList r;
            copy_ops(r, *ops);
            sim::add_controls(r, controls, signal_poll());
            return QCircuit{std::move(r)};
        },
        "A new circuit acting only when every listed qubit is 1: each gate gets the controls.\n\n"
        "qubits: int or iterable of int, the control qubit addresses (an empty list gives a copy).\n"
        "Returns a new QCircuit; this one is unchanged.\n"
        "Raises TypeError for an address that is not an integer, ValueError for a negative one or\n"
        "one that a gate of the circuit targets.",
        py::arg("qubits"));
    def_method(
        cls, "size", [](const QCircuit& c) { return sim::count_gates(c.ops); },
        "The number of gates, an int (barriers excluded).");
    def_method(
        cls, "depth", [](const QCircuit& c) { return sim::depth(*c.ops.share(), signal_poll()); }, kDepthDoc);
    def_method(
        cls, "qubits",
        [](const QCircuit& c) {
            // Signals are checked as it goes; operations a handler appends take no part (they
            // go to a copy of the list, since this call holds a share of it).
            const std::shared_ptr<const sim::OpList> ops = c.ops.share();
            std::vector<sim::qubit_t> qs;
            for (std::size_t i = 0; i < ops->size(); ++i) {
                poll_signals_at(i);
                for (auto q : (*ops)[i].touched()) qs.push_back(q);
            }
            std::sort(qs.begin(), qs.end());
            qs.erase(std::unique(qs.begin(), qs.end()), qs.end());
            return to_pylist(qs);
        },
        "The qubits the gates act on or control, a list of int, ascending (barriers do not count).");
    def_method(
        cls, "gates",
        [](const QCircuit& c) {
            // Signals are checked while the list is filled; a handler may append to the circuit
            // (to a copy of its list, since this call holds a share of it).
            const std::shared_ptr<const sim::OpList> ops = c.ops.share();
            sim::check_memory(kGateObjectBytes * static_cast<long double>(ops->size()) + control_bytes(*ops),
                              "a list of " + plural(ops->size(), "gate"));
            py::list g(ops->size());
            for (std::size_t i = 0; i < ops->size(); ++i) {
                poll_signals_at(i, 4096);
                g[i] = py::cast(QGate{(*ops)[i]});
            }
            return g;
        },
        "The operations in order, as a list of new QGate objects.");
    cls.def("__len__", [](const QCircuit& c) { return c.ops.size(); })
        .def("__copy__", [](const QCircuit& c) { return c; })
        .def("__deepcopy__", [](const QCircuit& c, py::handle) { return c; })
        .def("__str__",
             [](const QCircuit& c) {
                 std::string s = sim::ops_text(*c.ops.share(), "", signal_poll());
                 if (!s.empty()) s.pop_back();
                 return s;
             })
        .def("__repr__", [](const QCircuit& c) {
            return circuit_text(c.ops, "<QCircuit: " + plural(c.ops.size(), "operation") + ">");
        });
}

}  // namespace tamarin::py3
