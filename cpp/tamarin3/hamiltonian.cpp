// tamarin3.hamiltonian: Pauli operators with the usual arithmetic.
#include <pybind11/numpy.h>

#include <cmath>

#include "convert.hpp"
#include "doc.hpp"
#include "objects.hpp"
#include "sim/pauli.hpp"

namespace tamarin::py3 {

namespace {

using sim::PauliSum;
using cplx = std::complex<double>;

// to_matrix refuses wider operators: a dense matrix over 14 qubits already takes 4 GiB.
constexpr std::int64_t kMaxMatrixQubits = 14;

// `+=` and `-=` with an operator of at most this many terms take well under a millisecond and
// add its terms one by one; longer ones poll for signals and apply the change whole at the end.
constexpr std::size_t kInPlaceTerms = 1024;

// Loops that handle one term a step (about a microsecond each) check signals this often.
constexpr std::size_t kTermsPerCheck = 4096;

// A Python number (int, float, complex, numpy scalar, anything with __complex__/__float__).
bool as_number(py::handle h, cplx& out) {
    // Operators, str, bytes and None are refused before any conversion, so the arithmetic methods
    // below return NotImplemented for them instead of treating them as a coefficient, and the
    // constructor raises its own TypeError.
    if (py::isinstance<PauliSum>(h) || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || h.is_none())
        return false;
    // Only int, float and complex objects, or objects with __complex__, __float__ or __index__, go
    // on to the conversion call; anything else returns false without running any Python code.
    if (!PyComplex_Check(h.ptr()) && !PyFloat_Check(h.ptr()) && !PyLong_Check(h.ptr()) &&
        !PyObject_HasAttrString(h.ptr(), "__complex__") && !PyObject_HasAttrString(h.ptr(), "__float__") &&
        !PyIndex_Check(h.ptr()))
        return false;
    // The conversion may run the object's __complex__, __float__ or __index__ method.
    const Py_complex c = PyComplex_AsCComplex(h.ptr());
    // PyComplex_AsCComplex reports failure as a real part of -1.0 with an error set; a true -1 has
    // no error set, so both are tested. Clearing the error lets the caller raise its own TypeError
    // or return NotImplemented.
    if (c.real == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = cplx(c.real, c.imag);
    return true;
}

// Returning NotImplemented from an operator makes Python try the other operand's reflected method,
// or raise TypeError if none applies.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// The number c as an operator: a single term on the empty Pauli string, the identity. Reflected +
// and - build on it, and so does == against a number.
PauliSum identity_times(cplx c) {
    PauliSum s;
    s.add(sim::PauliString{}, c);
    return s;
}

// The phase that parse_pauli returns along with the string is multiplied into c before the term is
// added. Adding a string already present combines it with the existing term.
void add_term(PauliSum& s, const std::string& text, cplx c) {
    auto [ps, ph] = sim::parse_pauli(text);
    s.add(ps, sim::coefficient_product(c, ph));
}

PauliSum from_dict(py::dict d) {
    // The items as they are now, owned: a coefficient's __complex__ or __float__ may change the
    // dict and drop its keys.  Taken without a tuple per item: millions of new tuples would
    // start the interpreter's cycle collector, which no signal interrupts.
    std::vector<std::pair<py::object, py::object>> items;
    // Only a size hint: PyDict_Next below sets how many items are actually taken.
    items.reserve(static_cast<std::size_t>(PyDict_Size(d.ptr())));
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next hands out borrowed references. reinterpret_borrow takes a new reference to each
    // key and value, so they stay alive even if a coefficient's conversion changes the dict.
    for (Py_ssize_t pos = 0; PyDict_Next(d.ptr(), &pos, &key, &value);)
        items.emplace_back(py::reinterpret_borrow<py::object>(key),
                           py::reinterpret_borrow<py::object>(value));
    PauliSum s;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The polls run once per 4096 items, starting at the first. A signal that raises leaves
        // the local sum to be discarded, so the caller never sees a partly built operator.
        poll_signals_at(i, kTermsPerCheck);
        const auto& [k, v] = items[i];
        // Keys are checked one by one in dict order. The first bad key or coefficient raises, and
        // the terms built so far are thrown away with `s`.
        if (!PyUnicode_Check(k.ptr())) throw py::type_error("Pauli strings must be str, got " + type_name(k));
        cplx c;
        if (!as_number(v, c))
            throw py::type_error("coefficient of '" + std::string(py::str(k)) + "' must be a number, got " +
                                 type_name(v));
        add_term(s, std::string(py::str(k)), c);
    }
    return s;
}

// A coefficient whose imaginary part is zero is shown as a float, so 1+0j appears as 1.0 in repr.
// Any other coefficient is shown as a Python complex.
py::object coeff_obj(cplx c) {
    if (c.imag() == 0) return py::float_(c.real());
    return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(c.real(), c.imag()));
}

// Calls fn(string, coefficient) for each term that `s` has now, checking signals every
// kTermsPerCheck terms.  A signal handler may change the operator (or let another thread
// change it): the terms are taken by position, no reference is held across a check, and terms
// added meanwhile take no part.
template <class Fn>
void for_each_term(const PauliSum& s, Fn fn) {
    // `n` is read once, so terms added during the walk are skipped. The second bound stops the
    // loop if the operator has shrunk in the meantime.
    const std::size_t n = s.terms().size();
    for (std::size_t i = 0; i < n && i < s.terms().size(); ++i) {
        poll_signals_at(i, kTermsPerCheck);
        // The reference is taken only after the poll and is used only inside fn, so it cannot
        // dangle across a signal handler.
        const auto& [ps, c] = s.terms()[i];
        fn(ps, c);
    }
}

// Builds the same dict form the constructor accepts, PauliOperator({'<string>': <coefficient>,
// ...}), with terms in their stored order. An empty operator gives PauliOperator({}).
std::string repr_of(const PauliSum& s) {
    std::string r = "PauliOperator({";
    bool first = true;
    for_each_term(s, [&](const sim::PauliString& ps, cplx c) {
        if (!first) r += ", ";
        first = false;
        r += '\'';
        r += ps.text();
        r += "': ";
        r += std::string(py::repr(coeff_obj(c)));
    });
    return r + "})";
}

py::array_t<cplx> to_matrix(const PauliSum& s, py::handle nq) {
    // num_qubits first: its __index__ may change the operator.
    const std::uint64_t want = nq.is_none() ? 0 : to_count(nq, "num_qubits");
    // max_qubit() + 1 is the width the operator needs. num_qubits() is documented as 0 when no
    // term has a factor, so an identity-only operator gives a 1x1 matrix.
    std::int64_t n = s.max_qubit() + 1;
    if (!nq.is_none()) {
        // A requested width may only widen the matrix. For example, an operator touching qubit 3
        // needs n = 4, so num_qubits=2 raises ValueError and num_qubits=6 gives a 64x64 matrix.
        if (want < static_cast<std::uint64_t>(n))
            throw py::value_error("the operator acts on " + std::to_string(n) + " qubits");
        n = static_cast<std::int64_t>(want);
    }
    // The fixed limit is checked before the memory check, so a too-wide request fails quickly with
    // ValueError rather than MemoryError.
    if (n > kMaxMatrixQubits)
        throw py::value_error("a dense matrix over more than " + std::to_string(kMaxMatrixQubits) +
                              " qubits is too large");
    sim::check_memory(sizeof(cplx) * sim::entries(2 * static_cast<std::uint64_t>(n)),
                      "a dense matrix over " + std::to_string(n) + " qubits");
    // The terms as they are now (a signal handler run below may change the operator), each
    // with the basis bits it flips.
    struct Term {
        sim::PauliString string;
        cplx coefficient;
        std::size_t flip = 0;
    };
    std::vector<Term> terms;
    for_each_term(s, [&](const sim::PauliString& ps, cplx c) {
        Term t{ps, c};
        // X and Y flip their qubit's bit; Z does not. For example, "X0 Z1 Y2" gives flip = 0b101 =
        // 5.
        for (const auto& [q, l] : ps.factors)
            if (l != 'Z') t.flip |= std::size_t{1} << q;
        terms.push_back(std::move(t));
    });
    const std::size_t dim = std::size_t{1} << n;
    // The numpy array is allocated without being zeroed, so each row is cleared before its terms
    // are summed into it.
    py::array_t<cplx> a({dim, dim});
    auto m = a.mutable_unchecked<2>();
    // Row by row, each row filled while it is in cache; every entry sums its terms in their order.
    // Signals are checked at each row and every 4096 terms.
    for (std::size_t y = 0; y < dim; ++y) {
        check_signals();
        for (std::size_t x = 0; x < dim; ++x) m(y, x) = 0;
        for (std::size_t k = 0; k < terms.size(); ++k) {
            // True at k = 4095, 8191 and so on: once every 4096 terms, alongside the per-row check
            // above.
            if ((k & 0xFFF) == 0xFFF) check_signals();
            const Term& t = terms[k];
            // A Pauli string maps each basis state to exactly one other basis state. Each term
            // therefore adds to exactly one entry of each row, at column y XOR flip.
            const std::size_t x = y ^ t.flip;  // the column: term t maps |x> to a multiple of |y>
            cplx ph = t.coefficient;
            for (const auto& [q, l] : t.string.factors) {
                // b is bit q of the column's basis state x. Z contributes -1 when that bit is 1,
                // and Y contributes i or -i. Traced for Y0 with coefficient 1 at row y = 1: x = 0
                // and b = 0, so ph = i, giving m(1,0) = i as in Y = [[0,-i],[i,0]].
                const bool b = x >> q & 1;
                if (l == 'Z' && b) ph = -ph;
                if (l == 'Y') ph *= b ? cplx(0, -1) : cplx(0, 1);  // Y|0> = i|1>, Y|1> = -i|0>
            }
            // The += is needed because different terms can share an entry. X0 and Y0 both land on
            // (1,0), for example, and they add in term order.
            m(y, x) += ph;
        }
    }
    return a;
}

PauliSum single_term(const std::string& text, py::handle coefficient) {
    cplx c;
    if (!as_number(coefficient, c))
        throw py::type_error("coefficient must be a number, got " + type_name(coefficient));
    PauliSum r;
    add_term(r, text, c);
    return r;
}

PauliSum from_terms(py::handle terms, py::handle coefficient) {
    // A str takes the given coefficient. A dict or None must leave the coefficient at its default.
    if (PyUnicode_Check(terms.ptr())) return single_term(std::string(py::str(terms)), coefficient);
    if (!terms.is_none() && !py::isinstance<py::dict>(terms))
        throw py::type_error(
            "PauliOperator: terms must be a dict from Pauli strings to coefficients or one Pauli "
            "string, got " +
            type_name(terms));
    cplx c;
    // The coefficient must equal exactly 1: 1, 1.0 and 1+0j all pass. With a dict, a coefficient
    // of 2 or a coefficient that is not a number both raise the same TypeError.
    if (!as_number(coefficient, c) || c != cplx(1.0))
        throw py::type_error(
            "PauliOperator: a coefficient goes with one Pauli string, not with a dict of terms");
    return terms.is_none() ? PauliSum{} : from_dict(py::reinterpret_borrow<py::dict>(terms));
}

// PauliOperator(terms=None, coefficient=1.0, *, pauli=None): one constructor, so that the signature
// that help() and inspect show names every form it takes.
PauliSum from_arguments(py::handle terms, py::handle coefficient, py::handle pauli) {
    // Without pauli=, the positional forms apply. With it, pauli= behaves like a str passed as
    // terms, using the same coefficient.
    if (pauli.is_none()) return from_terms(terms, coefficient);
    if (!terms.is_none()) throw py::type_error("PauliOperator: give terms or pauli=, not both");
    if (!PyUnicode_Check(pauli.ptr()))
        throw py::type_error("PauliOperator: pauli must be one Pauli string (str), got " + type_name(pauli));
    return single_term(std::string(py::str(pauli)), coefficient);
}

// s += other * factor, whole or not at all: a long sum polls for signals.
void add_in_place(PauliSum& s, const PauliSum& other, cplx factor) {
    // Operators of up to kInPlaceTerms terms are added directly with no polling. Longer ones go
    // through add_whole with a signal poll.
    if (other.terms().size() <= kInPlaceTerms)
        s.add(other, factor);
    else
        s.add_whole(other, factor, signal_poll());
}

}  // namespace

void register_hamiltonian(py::module_& m) {
    const std::string text =
        "A sum of Pauli strings with complex coefficients: PauliOperator({\"Z0 Z1\": 0.5, \"\": 1}),\n"
        "PauliOperator(\"X2\", 3), or PauliOperator() for the zero operator. It takes numbers and\n"
        "other operators in +, -, * (the Pauli algebra), / by a number, and += and -=.\n\n"
        "terms: dict from str to number, one Pauli string (str), or None. A Pauli string is a letter\n"
        "    X, Y or Z followed by its qubit, e.g. \"Z0 Z1 X3\" (spaces optional; \"\" is the identity).\n"
        "    Terms keep their first-seen order, equal strings combine, zero coefficients are kept.\n"
        "coefficient: number (int, float, complex or numpy scalar), the coefficient of a single\n"
        "    string; with a dict or None it must be 1.\n"
        "pauli: keyword only, one Pauli string, the same as passing it as terms; not with terms.\n"
        "Raises TypeError for terms of another type, keys that are not str or coefficients that are\n"
        "not numbers, a coefficient other than 1 with a dict, or pauli= with terms or not a str;\n"
        "ValueError for a malformed Pauli string.";
    // These argument objects are shared by the class docstring and the constructor, so both show
    // the same signature: PauliOperator(terms=None, coefficient=1.0, *, pauli=None).
    const py::arg_v terms_arg = py::arg("terms") = py::none(), coefficient_arg = py::arg("coefficient") = 1.0,
                    pauli_arg = py::arg("pauli") = py::none();
    py::class_<PauliSum> cls(
        m, "PauliOperator",
        class_doc("PauliOperator", text, terms_arg, coefficient_arg, py::kw_only(), pauli_arg).c_str());
    def_init(cls, py::init(&from_arguments), text, terms_arg, coefficient_arg, py::kw_only(), pauli_arg);
    def_method(
        cls, "terms",
        [](const PauliSum& s) {
            // Each tuple holds the Pauli string's text and its coefficient as a Python complex,
            // even when the imaginary part is zero.
            py::list l;
            for_each_term(
                s, [&](const sim::PauliString& ps, cplx c) { l.append(py::make_tuple(ps.text(), c)); });
            return l;
        },
        "The terms in first-seen order, a list of (Pauli string, complex coefficient) tuples.");
    def_method(
        cls, "to_dict",
        [](const PauliSum& s) {
            py::dict d;
            // Writing by key means a later term with the same text would overwrite an earlier one
            // in the dict.
            for_each_term(s, [&](const sim::PauliString& ps, cplx c) { d[py::str(ps.text())] = c; });
            return d;
        },
        "The terms as a new dict from Pauli string to complex coefficient, in first-seen order.");
    def_method(
        cls, "is_diagonal", [](const PauliSum& s) { return s.is_diagonal(0.0); },
        "True when every term with a non-zero coefficient is made of Z factors only (a bool).");
    // An operator whose only term is the identity gives 1 + max_qubit(), documented here as 0.
    def_method(
        cls, "num_qubits", [](const PauliSum& s) { return s.max_qubit() + 1; },
        "The highest qubit used + 1, an int (0 when no term has a factor).");
    def_method(
        cls, "to_matrix", &to_matrix,
        "The dense matrix, a numpy complex128 array of shape (2**n, 2**n) in basis-index order\n"
        "(qubit q is bit q of the index).\n\n"
        "num_qubits: int or None, n: at least num_qubits() (None: exactly that), at most " +
            std::to_string(kMaxMatrixQubits) +
            ".\n"
            "Raises TypeError for a num_qubits that is not an integer; ValueError for a negative one,\n"
            "one below the qubits the operator acts on, or above " +
            std::to_string(kMaxMatrixQubits) + "; MemoryError when the\nmatrix would not fit in memory.",
        py::arg("num_qubits") = py::none());
    def_method(
        cls, "dagger",
        [](const PauliSum& s) {
            PauliSum r;
            // The snapshot walk means a term added by a signal handler during the walk is not
            // copied into the adjoint.
            for_each_term(s, [&](const sim::PauliString& ps, cplx c) { r.add(ps, std::conj(c)); });
            return r;
        },
        "The adjoint, a new PauliOperator: every coefficient conjugated (Pauli strings are Hermitian).");
    // Terms with zero coefficients are kept, so they count toward the length: PauliOperator({"Z0":
    // 0}) has length 1.
    cls.def("__len__", [](const PauliSum& s) { return s.terms().size(); })
        .def("__neg__", [](const PauliSum& s) { return s.times(-1.0, signal_poll()); })
        .def("__pos__", [](const PauliSum& s) { return s.copy(signal_poll()); })
        .def(
            "__mul__",
            [](const PauliSum& s, py::handle o) -> py::object {
                // Operator times operator multiplies in the Pauli algebra, and operator times
                // number scales every coefficient. Anything else is left to the other operand.
                if (py::isinstance<PauliSum>(o))
                    return py::cast(s.times(o.cast<const PauliSum&>(), signal_poll()));
                cplx c;
                if (as_number(o, c)) return py::cast(s.times(c, signal_poll()));
                return not_implemented();
            },
            py::is_operator())
        .def(
            "__rmul__",
            [](const PauliSum& s, py::handle o) -> py::object {
                // Only numbers are handled on the right side. A product of two operators is always
                // dispatched to the left operand's __mul__.
                cplx c;
                if (as_number(o, c)) return py::cast(s.times(c, signal_poll()));
                return not_implemented();
            },
            py::is_operator())
        .def(
            "__truediv__",
            [](const PauliSum& s, py::handle o) -> py::object {
                cplx c;
                if (as_number(o, c)) {
                    // Only exact zero is refused here. A tiny non-zero divisor goes on to the
                    // overflow check below.
                    if (c == cplx(0.0)) throw py::value_error("division of a PauliOperator by zero");
                    const cplx r = 1.0 / c;
                    if (std::isfinite(r.real()) && std::isfinite(r.imag()))
                        return py::cast(s.times(r, signal_poll()));
                    // 1 / c overflows (c below 1 / DBL_MAX, e.g. subnormal) while the quotients may
                    // not: divide by c * 2^64 and scale back by 2^64, both exact.
                    constexpr double k = 0x1p64;
                    // Traced for c = 1e-310: 1/c overflows to inf, but 1/(c·2^64) ≈ 5.4e290 is
                    // finite. A coefficient of 1e-10 becomes about 5.4e280, then about 1e300 after
                    // scaling by 2^64.
                    return py::cast(s.times(1.0 / (c * k), signal_poll()).times(cplx(k), signal_poll()));
                }
                return not_implemented();
            },
            py::is_operator())
        .def(
            "__add__",
            [](const PauliSum& s, py::handle o) -> py::object {
                // The left operand is copied first, so `s` itself never changes. A number adds to
                // the identity term.
                PauliSum r = s.copy(signal_poll());
                cplx c;
                if (py::isinstance<PauliSum>(o))
                    r.add(o.cast<const PauliSum&>(), 1.0, signal_poll());
                else if (as_number(o, c))
                    r.add(sim::PauliString{}, c);
                else
                    return not_implemented();
                return py::cast(r);
            },
            py::is_operator())
        .def(
            "__radd__",
            [](const PauliSum& s, py::handle o) -> py::object {
                cplx c;
                if (!as_number(o, c)) return not_implemented();
                PauliSum r = identity_times(c);
                r.add(s, 1.0, signal_poll());
                return py::cast(r);
            },
            py::is_operator())
        .def(
            "__sub__",
            [](const PauliSum& s, py::handle o) -> py::object {
                PauliSum r = s.copy(signal_poll());
                cplx c;
                if (py::isinstance<PauliSum>(o))
                    r.add(o.cast<const PauliSum&>(), -1.0, signal_poll());
                else if (as_number(o, c))
                    r.add(sim::PauliString{}, -c);
                else
                    return not_implemented();
                return py::cast(r);
            },
            py::is_operator())
        .def(
            "__rsub__",
            [](const PauliSum& s, py::handle o) -> py::object {
                cplx c;
                if (!as_number(o, c)) return not_implemented();
                PauliSum r = identity_times(c);
                r.add(s, -1.0, signal_poll());
                return py::cast(r);
            },
            py::is_operator())
        .def(
            "__iadd__",
            [](py::object self, py::handle o) -> py::object {
                // `self` is taken as a py::object so the same Python object can be returned after
                // being changed in place; Python then rebinds the name to it. Returning
                // NotImplemented instead makes Python fall back to __add__ or __radd__.
                auto& s = self.cast<PauliSum&>();
                cplx c;
                if (py::isinstance<PauliSum>(o))
                    add_in_place(s, o.cast<const PauliSum&>(), 1.0);
                else if (as_number(o, c))
                    s.add(sim::PauliString{}, c);
                else
                    return not_implemented();
                return self;
            },
            py::is_operator())
        .def(
            "__isub__",
            [](py::object self, py::handle o) -> py::object {
                // The same as += with the signs flipped: an operator is added times -1, and a
                // number is subtracted from the identity term.
                auto& s = self.cast<PauliSum&>();
                cplx c;
                if (py::isinstance<PauliSum>(o))
                    add_in_place(s, o.cast<const PauliSum&>(), -1.0);
                else if (as_number(o, c))
                    s.add(sim::PauliString{}, -c);
                else
                    return not_implemented();
                return self;
            },
            py::is_operator())
        .def(
            "__eq__",
            [](const PauliSum& s, py::handle o) -> py::object {
                // Equality allows a tolerance of 1e-12. A number compares equal to the operator
                // c·I.
                cplx c;
                if (py::isinstance<PauliSum>(o))
                    return py::bool_(s.equals(o.cast<const PauliSum&>(), 1e-12, signal_poll()));
                // The single-term comparison operand is passed without a signal poll.
                if (as_number(o, c)) return py::bool_(s.equals(identity_times(c), 1e-12));
                // For any other type, Python falls back to its default comparison, so op == "Z0"
                // is False rather than an error.
                return not_implemented();
            },
            py::is_operator())
        .def("__copy__", [](const PauliSum& s) { return s.copy(signal_poll()); })
        .def("__deepcopy__", [](const PauliSum& s, py::handle) { return s.copy(signal_poll()); })
        .def("__repr__", &repr_of);
    // Let numpy scalars defer to our reflected operators (np.float64(2) * op -> op.__rmul__).
    cls.attr("__array_ufunc__") = py::none();
    cls.attr("__array_priority__") = 1000;
}

}  // namespace tamarin::py3
