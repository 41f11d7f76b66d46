// Errors, name lookups and the small pieces of Python semantics the modules share.
#include "internal.hpp"

#include <cstdarg>
#include <functional>
#include <iterator>
#include <new>
#include <typeinfo>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rt {

// --- errors ---

void throw_pending() {
    // Makes sure an exception is always set, so error_already_set has something to capture even
    // when a caller forgot to set one.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw py::error_already_set();
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_pending();
}

void raisef(PyObject* type, const char* format, ...) {
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(type, format, vargs);
    va_end(vargs);
    throw_pending();
}

void set_python_error_from_current_exception(PyObject* where) {
    // Rethrows the exception currently being handled, so this may be called only from inside a
    // catch block; outside one, `throw;` calls std::terminate.
    try {
        throw;
    } catch (py::error_already_set& e) {
        // Puts the captured Python error back as the pending exception.
        e.restore();
    } catch (const py::builtin_exception& e) {
        // pybind11's built-in exception types set their own matching Python error.
        e.set_error();
    } catch (const std::bad_alloc& e) {
        // A refusal that says what was too large keeps its words; an allocation that failed says
        // which call was building it, never the bare "std::bad_alloc".
        if (typeid(e) != typeid(std::bad_alloc) && typeid(e) != typeid(std::bad_array_new_length))
            PyErr_SetString(PyExc_MemoryError, e.what());
        else if (where)
            PyErr_Format(PyExc_MemoryError, "out of memory: %S() could not allocate what it was building",
                         where);
        else
            PyErr_SetString(PyExc_MemoryError, "out of memory: an allocation failed");
    } catch (const std::out_of_range& e) {
        // Out-of-range errors become IndexError and keep their message.
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::exception& e) {
        // Any other standard exception becomes RuntimeError carrying what().
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// --- names ---

namespace {
struct NameHash {
    using is_transparent = void;
    // Together with is_transparent and std::equal_to<>, this lets find take a string_view without
    // building a std::string.
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace

py::object interned(const char* name) {
    // The map owns one strong reference for each string and never releases it.
    static std::unordered_map<std::string, PyObject*, NameHash, std::equal_to<>> cache;
    auto it = cache.find(std::string_view(name));
    // Borrowing gives the caller its own reference while the cache keeps its own.
    if (it != cache.end()) return py::reinterpret_borrow<py::object>(it->second);
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw_pending();
    cache.emplace(name, s);  // kept for the life of the process
    return py::reinterpret_borrow<py::object>(s);
}

PyObject* builtins_dict() {
    // Filled on the first call and reused afterwards.
    static PyObject* dict = nullptr;
    if (!dict) {
        PyObject* mod = PyImport_ImportModule("builtins");
        if (!mod) throw_pending();
        dict = PyModule_GetDict(mod);  // the module stays alive for the process
        // The extra reference keeps the cached dict alive after the module reference is dropped.
        Py_INCREF(dict);
        Py_DECREF(mod);
    }
    return dict;
}

py::object Frame::g(const char* name) const {
    py::object key = interned(name);
    // Returns a borrowed reference. Null with no error set means the key is absent; null with an
    // error means the lookup itself failed.
    PyObject* value = PyDict_GetItemWithError(globals_, key.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw_pending();
        value = PyDict_GetItemWithError(builtins_dict(), key.ptr());
        if (!value) {
            // NameError is raised only when both globals and builtins miss without error.
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
            throw_pending();
        }
    }
    return py::reinterpret_borrow<py::object>(value);
}

// --- semantics ---

bool has_len(py::handle value) {
    // Only checks that the attribute exists; any error during the lookup is cleared and counted as
    // "no length".
    PyObject* attr = PyObject_GetAttrString(value.ptr(), "__len__");
    if (!attr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(attr);
    return true;
}

py::object wrap_list(py::handle value) {
    // An object with __len__ is returned unchanged, so "ab" stays "ab"; anything else is wrapped,
    // so 5 becomes [5].
    if (has_len(value)) return py::reinterpret_borrow<py::object>(value);
    py::list l;
    l.append(value);
    return l;
}

void check_exact_type(py::handle value, PyTypeObject* type, const char* arg_name, bool none_allowed) {
    if (none_allowed && value.is_none()) return;
    // An exact match is required, so subclasses are rejected.
    if (Py_TYPE(value.ptr()) == type) return;
    raisef(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg_name,
           type->tp_name, Py_TYPE(value.ptr())->tp_name);
}

bool truth(py::handle value) {
    // PyObject_IsTrue returns -1 on error, 0 for false and 1 for true.
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw_pending();
    return r != 0;
}

py::object compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw_pending();
    return py::reinterpret_steal<py::object>(r);
}

py::object checked(PyObject* result) {
    // Steals the reference; a null result is turned into a C++ throw.
    if (!result) throw_pending();
    return py::reinterpret_steal<py::object>(result);
}

py::object attr(py::handle obj, const char* name) {
    return checked(PyObject_GetAttr(obj.ptr(), interned(name).ptr()));
}

// --- calls, lists and tuples ---

py::object call(std::initializer_list<CallArg> items) {
    // The first item is the callable and must be positional.
    if (items.size() == 0 || items.begin()->keyword())
        throw std::logic_error("rt::call: the first item is the callable");
    const std::size_t n = items.size() - 1;
    // Slot 0 stays free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET lets it prepend `self`).
    PyObject* small[16];
    std::vector<PyObject*> large;
    PyObject** stack = small;
    if (n + 1 > std::size(small)) {
        large.resize(n + 1);
        stack = large.data();
    }
    std::size_t n_keywords = 0;
    const CallArg* args = items.begin() + 1;
    for (std::size_t i = 0; i < n; ++i) {
        // Keyword items must all come after the positional ones, since vectorcall expects the
        // keyword values at the end of the stack.
        if (args[i].keyword())
            ++n_keywords;
        else if (n_keywords)
            throw std::logic_error("rt::call: a positional argument follows a keyword argument");
        // The pointers are borrowed; the items outlive the call.
        stack[i + 1] = args[i].object().ptr();
    }
    py::object kwnames;
    if (n_keywords) {
        kwnames = checked(PyTuple_New(static_cast<Py_ssize_t>(n_keywords)));
        for (std::size_t k = 0; k < n_keywords; ++k) {
            // The names come from the last n_keywords items. release() hands an owned reference to
            // the tuple, whose SET_ITEM steals it. For the callable f, then a, b and a keyword
            // item x=c: n=3, n_keywords=1, stack[1..3] holds a, b, c, kwnames is ("x",) and 2
            // arguments are positional.
            PyObject* name = interned(args[n - n_keywords + k].keyword()).release().ptr();
            PyTuple_SET_ITEM(kwnames.ptr(), static_cast<Py_ssize_t>(k), name);
        }
    }
    const auto n_positional = n - n_keywords;
    // The offset flag tells the callee it may overwrite stack[0], the free slot.
    return checked(PyObject_Vectorcall(items.begin()->object().ptr(), stack + 1,
                                       n_positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

py::list list_of(std::initializer_list<Value> items) {
    py::list list(items.size());
    Py_ssize_t i = 0;
    // SET_ITEM steals a reference, so each item is increfed first to keep the Value's own
    // reference.
    for (const Value& v : items) PyList_SET_ITEM(list.ptr(), i++, v.object().inc_ref().ptr());
    return list;
}

py::tuple tuple_of(std::initializer_list<Value> items) {
    py::tuple tuple(items.size());
    Py_ssize_t i = 0;
    for (const Value& v : items) PyTuple_SET_ITEM(tuple.ptr(), i++, v.object().inc_ref().ptr());
    return tuple;
}

// Unlike RichCompareBool these do not short-cut on identity, so NaN < NaN is False
// and objects with unusual __eq__ see every comparison, as in `if a < b:`.
bool lt(py::handle a, py::handle b) { return truth(compare(a, b, Py_LT)); }
bool le(py::handle a, py::handle b) { return truth(compare(a, b, Py_LE)); }
bool gt(py::handle a, py::handle b) { return truth(compare(a, b, Py_GT)); }
bool ge(py::handle a, py::handle b) { return truth(compare(a, b, Py_GE)); }
bool eq(py::handle a, py::handle b) { return truth(compare(a, b, Py_EQ)); }
bool ne(py::handle a, py::handle b) { return truth(compare(a, b, Py_NE)); }

// Passing None as the third argument means no modulus, as in a ** b.
py::object pow(py::handle a, py::handle b) { return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object floordiv(py::handle a, py::handle b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object mod(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }
py::object iadd(py::handle a, py::handle b) { return checked(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
py::object isub(py::handle a, py::handle b) { return checked(PyNumber_InPlaceSubtract(a.ptr(), b.ptr())); }
py::object imul(py::handle a, py::handle b) { return checked(PyNumber_InPlaceMultiply(a.ptr(), b.ptr())); }

py::object item(py::handle obj, Py_ssize_t index) {
    // The index goes through __getitem__ as an int object, so negative indices are handled by the
    // object itself.
    py::object key = checked(PyLong_FromSsize_t(index));
    return checked(PyObject_GetItem(obj.ptr(), key.ptr()));
}

py::object item(py::handle obj, py::handle key) { return checked(PyObject_GetItem(obj.ptr(), key.ptr())); }

py::object slice(py::handle obj, const SliceBound& start, const SliceBound& stop, const SliceBound& step) {
    py::object s = checked(PySlice_New(start.object().ptr(), stop.object().ptr(), step.object().ptr()));
    return checked(PyObject_GetItem(obj.ptr(), s.ptr()));
}

py::object column(py::handle obj, Py_ssize_t index) { return column(obj, py::int_(index)); }

py::object column(py::handle obj, py::handle index) {
    // A slice with all three bounds null is `:`, so column(a, 2) evaluates a[:, 2].
    py::object all = checked(PySlice_New(nullptr, nullptr, nullptr));
    return item(obj, py::make_tuple(all, index));
}

void set_item(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw_pending();
}

bool contains(py::handle container, py::handle value) {
    // Follows the `in` operator: __contains__ when there is one, otherwise iteration.
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw_pending();
    return r != 0;
}

Py_ssize_t len(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw_pending();
    return n;
}

std::vector<py::object> unpack(py::handle value, Py_ssize_t count) {
    // Checked up front so a non-iterable gets the interpreter's own wording instead of the message
    // from PyObject_GetIter.
    if (!Py_TYPE(value.ptr())->tp_iter && !PySequence_Check(value.ptr()))
        raisef(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) throw_pending();
    py::object iterator = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    items.reserve(static_cast<std::size_t>(count));
    // Like the interpreter, read one item past the count to tell "too many" from exact.
    for (;;) {
        PyObject* next = PyIter_Next(iterator.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw_pending();
            break;
        }
        py::object item = py::reinterpret_steal<py::object>(next);
        // Reading one item past count tells "too many" apart from an exact match; for count 2 and
        // three items the third item raises, and an endless iterator stops there too.
        if (static_cast<Py_ssize_t>(items.size()) == count)
            raisef(PyExc_ValueError, "too many values to unpack (expected %zd)", count);
        items.push_back(std::move(item));
    }
    const auto got = static_cast<Py_ssize_t>(items.size());
    // Fewer items than count gives the "not enough values" error with both numbers.
    if (got < count)
        raisef(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", count, got);
    return items;
}

py::object numpy_random() {
    // Imported on the first call and cached for the life of the process.
    static PyObject* mod = nullptr;
    if (!mod) {
        mod = PyImport_ImportModule("numpy.random");
        if (!mod) throw_pending();
    }
    return py::reinterpret_borrow<py::object>(mod);
}

}  // namespace rt
