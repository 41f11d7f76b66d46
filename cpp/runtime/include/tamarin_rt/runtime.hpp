// The extension-module runtime shared by every algorithm module of tamarin_alg.
//
// An algorithm module is written in C++ but behaves like a module of plain Python
// functions and classes: it is loaded through multi-phase initialisation, binds its
// names in a fixed order, and its functions bind arguments with the interpreter's
// own error texts.  All arithmetic, comparisons and calls on caller values go through
// the interpreter (pybind11 object operations), so results and errors are Python's.
//
// A module looks like this:
//
//     #include <tamarin_rt/runtime.hpp>
//     namespace py = pybind11;
//
//     static py::object add_one(rt::Frame& f) { return f[0] + py::int_(1); }
//
//     TAMARIN_MODULE(Example, m) {
//         m.from_import("tamarin3.core", {"QCircuit", "H"});
//         m.import_as("numpy", "np");
//         m.star_import("plugin", 2);                   // from ..plugin import *
//         m.def("add_one", add_one, {rt::arg("x")});
//         m.cls("Thing", {}, [](rt::ClassBuilder& c) {
//             c.def("__init__", thing_init, {rt::arg("self"), rt::arg("n", "int") = py::int_(3)});
//         });
//     }
//
// Names used inside function bodies are looked up at call time in the module's globals
// (then builtins), exactly as Python does: `f.g("QCircuit")`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace rt {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------

// Raise a Python exception from C++ (formats like PyErr_Format, so %U/%S/%R work).
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raisef(PyObject* type, const char* format, ...);
// Re-throw the pending Python error as a C++ exception (after a failed C API call).
[[noreturn]] void throw_pending();

// Translate the exception in flight into a pending Python error.  Use inside catch (...).
void set_python_error_from_current_exception();

// ---------------------------------------------------------------------------------------
// Function parameters
// ---------------------------------------------------------------------------------------

struct Arg {
    enum class Kind { Plain, VarArgs, VarKwargs };
    std::string name;
    std::string annotation;  // kept as text; empty = none
    py::object default_value;  // null when the parameter is required
    Kind kind = Kind::Plain;

    explicit Arg(const char* n, const char* ann = nullptr) : name(n), annotation(ann ? ann : "") {}
    // `rt::arg("x") = value` gives the parameter a default, as in a Python signature.
    Arg& operator=(py::object value) {
        default_value = std::move(value);
        return *this;
    }
};

inline Arg arg(const char* name, const char* annotation = nullptr) { return Arg(name, annotation); }
inline Arg star_args(const char* name) {
    Arg a(name);
    a.kind = Arg::Kind::VarArgs;
    return a;
}
inline Arg star_kwargs(const char* name) {
    Arg a(name);
    a.kind = Arg::Kind::VarKwargs;
    return a;
}

// Optional extras for a function definition.
struct Extras {
    const char* doc = nullptr;
    const char* returns = nullptr;  // return annotation, as text
};
inline Extras doc(const char* text) { return Extras{text, nullptr}; }
inline Extras returns(const char* annotation, const char* text = nullptr) { return Extras{text, annotation}; }

// ---------------------------------------------------------------------------------------
// Call frames
// ---------------------------------------------------------------------------------------

// What a function body sees: its bound parameters (in signature order; for methods the
// object is parameter 0), the collected *args / **kwargs when declared, the module
// globals and, for closures, the captured values.
class Frame {
public:
    Frame(PyObject* const* values, Py_ssize_t count, PyObject* varargs, PyObject* varkw,
          PyObject* globals, PyObject* closure)
        : values_(values), count_(count), varargs_(varargs), varkw_(varkw), globals_(globals),
          closure_(closure) {}

    // Parameter i (borrowed).
    py::handle operator[](std::size_t i) const { return values_[i]; }
    // Parameter i as an owned object.
    py::object arg(std::size_t i) const { return py::reinterpret_borrow<py::object>(values_[i]); }
    Py_ssize_t size() const { return count_; }
    py::tuple varargs() const { return py::reinterpret_borrow<py::tuple>(varargs_); }
    py::dict varkw() const { return py::reinterpret_borrow<py::dict>(varkw_); }
    // The module's global namespace.
    py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }
    // A global name, looked up now in the module namespace, then in builtins;
    // NameError "name '...' is not defined" when neither has it.
    py::object g(const char* name) const;
    // Captured value i of a closure made with make_closure.
    py::object captured(std::size_t i) const;

private:
    PyObject* const* values_;
    Py_ssize_t count_;
    PyObject* varargs_;
    PyObject* varkw_;
    PyObject* globals_;
    PyObject* closure_;
};

using Impl = py::object (*)(Frame&);

// A compiled function object.  It binds as a method when placed in a class, carries
// __name__, __qualname__, __module__, __doc__, __defaults__, __annotations__ (text) and a
// signature for inspect, and binds arguments with the interpreter's error texts.
py::object make_function(const char* name, const char* qualname, std::vector<Arg> params,
                         Impl impl, py::dict globals, Extras extras = {},
                         py::tuple closure = py::tuple());

// A function created at run time that keeps `captured` values (a nested def).
// `qualname` is e.g. "Grover.__init__.<locals>.s_f".
py::object make_closure(const char* name, const char* qualname, std::vector<Arg> params,
                        Impl impl, const Frame& outer, py::tuple captured, Extras extras = {});

// ---------------------------------------------------------------------------------------
// Module and class building
// ---------------------------------------------------------------------------------------

class ClassBuilder {
public:
    ClassBuilder(py::dict globals, std::string class_name, py::dict ns)
        : globals_(std::move(globals)), name_(std::move(class_name)), ns_(std::move(ns)) {}
    // A method (the object is parameter 0, named by the signature, usually "self").
    void def(const char* name, Impl impl, std::vector<Arg> params, Extras extras = {});
    void staticmethod(const char* name, Impl impl, std::vector<Arg> params, Extras extras = {});
    void classmethod(const char* name, Impl impl, std::vector<Arg> params, Extras extras = {});
    // A class attribute.
    void attr(const char* name, py::object value);
    const std::string& name() const { return name_; }

private:
    py::dict globals_;
    std::string name_;
    py::dict ns_;
};

class Module {
public:
    explicit Module(py::module_ m);
    py::module_ module() const { return module_; }
    py::dict globals() const { return globals_; }
    // The module's full dotted name, e.g. "tamarin_alg.Grover.Ashlar".
    const std::string& name() const { return name_; }

    // import <name> [as <alias>]   (a dotted name binds its top-level package unless aliased)
    void import(const char* name);
    void import_as(const char* name, const char* alias);
    // from <name> import a, b, ...   (level > 0: a relative import, e.g. "plugin" at 2 = ..plugin)
    void from_import(const char* name, std::initializer_list<const char*> names, int level = 0);
    // from <name> import a as b
    void from_import_as(const char* name, const char* item, const char* alias, int level = 0);
    // from <name> import *   (__all__ when present, else every name not starting with "_")
    void star_import(const char* name, int level = 0);

    py::object def(const char* name, Impl impl, std::vector<Arg> params, Extras extras = {});
    // class <name>(<bases>): ...  built with the bases' metaclass, bound in the module.
    template <class Body>
    py::object cls(const char* name, std::initializer_list<py::object> bases, Body&& body) {
        py::dict ns = class_namespace(name);
        ClassBuilder builder(globals_, name, ns);
        body(builder);
        return finish_class(name, bases, ns);
    }
    // Bind a module-level value.
    void set(const char* name, py::object value);
    // Look a global up now (like Frame::g).
    py::object g(const char* name) const;

private:
    py::dict class_namespace(const char* name);
    py::object finish_class(const char* name, std::initializer_list<py::object> bases, py::dict ns);

    py::module_ module_;
    py::dict globals_;
    std::string name_;
};

// The single-definition holder behind TAMARIN_MODULE: multi-phase initialisation with the
// two refusals (a second interpreter, and the body run on a second module object).
class ModuleDefinition {
public:
    using Body = void (*)(Module&);
    ModuleDefinition(const char* short_name, Body body);
    PyObject* init();

private:
    static PyObject* create(PyObject* spec, PyModuleDef* def);
    static int exec(PyObject* module);
};

#define TAMARIN_MODULE(short_name, m)                                                         \
    static void tamarin_module_body_##short_name(::rt::Module& m);                             \
    static ::rt::ModuleDefinition tamarin_module_def_##short_name(#short_name,                 \
                                                                  &tamarin_module_body_##short_name); \
    extern "C" PyMODINIT_FUNC PyInit_##short_name() { return tamarin_module_def_##short_name.init(); } \
    static void tamarin_module_body_##short_name(::rt::Module& m)

// ---------------------------------------------------------------------------------------
// Python semantics that several modules need
// ---------------------------------------------------------------------------------------

inline py::object none() { return py::none(); }
inline py::object boolean(bool b) { return py::bool_(b); }

// Whether looking up `__len__` on the value succeeds (any error counts as absent).
bool has_len(py::handle value);
// The value itself when it has `__len__`, else a new one-element list holding it.
py::object wrap_list(py::handle value);

// Exact-type check of a typed parameter: TypeError
// "Argument '<name>' has incorrect type (expected <type>, got <type of value>)".
// None passes only when `none_allowed`.
void check_exact_type(py::handle value, PyTypeObject* type, const char* arg_name, bool none_allowed);

// print(*items) through the interpreter's built-in print (items separated by one blank).
template <class... Items>
void print(Items&&... items) {
    py::tuple args = py::make_tuple(std::forward<Items>(items)...);
    py::object builtin_print = py::module_::import("builtins").attr("print");
    builtin_print(*args);
}

// Truth value (bool(x)), comparisons that return the interpreter's result objects and
// their truth, and the arithmetic that pybind11's operators leave out.
bool truth(py::handle value);
py::object compare(py::handle a, py::handle b, int op);  // op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE
bool lt(py::handle a, py::handle b);
bool le(py::handle a, py::handle b);
bool gt(py::handle a, py::handle b);
bool ge(py::handle a, py::handle b);
bool eq(py::handle a, py::handle b);
bool ne(py::handle a, py::handle b);
py::object pow(py::handle a, py::handle b);
py::object floordiv(py::handle a, py::handle b);
py::object mod(py::handle a, py::handle b);
// a += b with Python's in-place protocol; returns the new binding of a.
py::object iadd(py::handle a, py::handle b);
py::object isub(py::handle a, py::handle b);
py::object imul(py::handle a, py::handle b);

// x[i] / x[key] / x[start:stop:step] through the interpreter.
py::object item(py::handle obj, Py_ssize_t index);
py::object item(py::handle obj, py::handle key);
py::object slice(py::handle obj, std::optional<Py_ssize_t> start, std::optional<Py_ssize_t> stop,
                 std::optional<Py_ssize_t> step = std::nullopt);
void set_item(py::handle obj, py::handle key, py::handle value);
bool contains(py::handle container, py::handle value);  // value in container
Py_ssize_t len(py::handle obj);
// a, b, ... = value: exactly `count` items of an iterable, with the interpreter's errors
// ("cannot unpack non-iterable ...", "not enough values to unpack ...", "too many ...").
std::vector<py::object> unpack(py::handle value, Py_ssize_t count);

inline py::int_ int_(long long v) { return py::int_(v); }
inline py::float_ float_(double v) { return py::float_(v); }
inline py::str str(const char* s) { return py::str(s); }

// numpy's process-wide random generator (numpy.random), imported on first use.
py::object numpy_random();

}  // namespace rt
