#include "convert.hpp"

#include <algorithm>

#include "objects.hpp"

namespace tamarin::py3 {

std::string type_name(py::handle h) { return py::str(py::type::handle_of(h).attr("__name__")); }

bool is_index_like(py::handle h) {
    if (h.is_none() || PyBool_Check(h.ptr()) || PyFloat_Check(h.ptr()) || !PyIndex_Check(h.ptr()))
        return false;
    // numpy arrays define __index__ too; a sized array is a list of qubits, not one.
    return PyLong_Check(h.ptr()) || !py::isinstance<py::iterable>(h);
}

// An index-like object (already type-checked) as an integer, refused when negative; `big` when it
// does not fit a long long. The interpreter's integer is kept for messages.
struct Index {
    py::object obj;
    long long value = 0;
    bool big = false;
};

static Index nonnegative_index(py::handle h, const char* what) {
    Index i;
    i.obj = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
    if (!i.obj) throw py::error_already_set();
    int overflow = 0;
    i.value = PyLong_AsLongLongAndOverflow(i.obj.ptr(), &overflow);
    if (i.value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && i.value < 0))
        throw py::value_error(std::string(what) + " must be non-negative, got " +
                              std::string(py::str(i.obj)));
    i.big = overflow > 0;
    return i;
}

qubit_t to_qubit(py::handle h, const char* what) {
    if (h.is_none() || PyBool_Check(h.ptr()) || !PyIndex_Check(h.ptr()) || PyFloat_Check(h.ptr()))
        throw py::type_error(std::string(what) + " must be a non-negative integer, got " + type_name(h));
    const Index i = nonnegative_index(h, what);
    if (i.big || i.value > 0xFFFFFFFELL)
        throw py::value_error(std::string(what) + " address " + std::string(py::str(i.obj)) +
                              " is too large");
    return static_cast<qubit_t>(i.value);
}

std::vector<qubit_t> to_qubits(py::handle h, const char* what) {
    if (is_index_like(h)) return {to_qubit(h, what)};
    if (h.is_none() || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || PyBool_Check(h.ptr()) ||
        !py::isinstance<py::iterable>(h))
        throw py::type_error(std::string(what) + "s must be an integer or a sequence of integers, got " +
                             type_name(h));
    // A range or a generator may yield billions of addresses without holding any: the list
    // grows by doubling as push_back would, and the memory guard refuses a doubling that would
    // not fit (the old list is held while it moves).
    std::vector<qubit_t> out;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(h)) {
        poll_signals_at(out.size());
        const qubit_t q = to_qubit(item, what);
        if (out.size() == out.capacity()) {
            const std::size_t cap = std::max<std::size_t>(16, 2 * out.capacity());
            sim::check_memory(
                static_cast<long double>(sizeof(qubit_t)) * static_cast<long double>(cap + out.size()),
                "a list of more than " + std::to_string(out.size()) + " " + what + " addresses");
            out.reserve(cap);
        }
        out.push_back(q);
    }
    return out;
}

double to_angle(py::handle h, const char* what) {
    if (h.is_none() || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || PyComplex_Check(h.ptr()))
        throw py::type_error(std::string(what) + " must be a real number, got " + type_name(h));
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error(std::string(what) + " must be a real number, got " + type_name(h));
    }
    return v;
}

std::uint64_t to_count(py::handle h, const char* what) {
    if (h.is_none() || PyBool_Check(h.ptr()) || PyFloat_Check(h.ptr()) || !PyIndex_Check(h.ptr()))
        throw py::type_error(std::string(what) + " must be an integer, got " + type_name(h));
    const Index i = nonnegative_index(h, what);
    if (i.big) throw py::value_error(std::string(what) + " is too large");
    return static_cast<std::uint64_t>(i.value);
}

py::list to_pylist(const std::vector<qubit_t>& qs) {
    py::list l(qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i) {
        poll_signals_at(i);
        l[i] = py::int_(qs[i]);
    }
    return l;
}

}  // namespace tamarin::py3
