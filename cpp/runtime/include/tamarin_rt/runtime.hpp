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
//     static py::object add_one(rt::Params<"x">& f) { return f["x"] + py::int_(1); }
//     static py::object thing_init(rt::Params<"self, n: int = 3">& f) { ... }
//
//     TAMARIN_MODULE(Example, m, "What the module offers, in one paragraph.") {
//         m.imports("from tamarin3.core import QCircuit, H\n"
//                   "import numpy as np\n"
//                   "from ..plugin import *");
//         m.def("add_one", add_one);
//         m.cls("Thing", {}, "A thing.", {{"__init__", thing_init}});
//     }
//
// Names used inside function bodies are looked up at call time in the module's globals
// (then builtins), exactly as Python does: `f.g("QCircuit")`.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

// Runs the pending signal handlers (a flag test when none is pending) and throws what one of
// them raises, KeyboardInterrupt for Ctrl-C: a loop that runs no Python code of its own calls
// it at each step to stay interruptible.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw_pending();
}

// Translate the exception in flight into a pending Python error.  Use inside catch (...).
// `where` (a str, the function's qualified name, or null) names the call in the MemoryError of
// a failed allocation.
void set_python_error_from_current_exception(PyObject* where = nullptr);

// ---------------------------------------------------------------------------------------
// Function definitions
// ---------------------------------------------------------------------------------------

// Optional extras for a function definition: its doc (a plain string converts) and return
// annotation.
struct Extras {
    Extras() = default;
    Extras(const char* doc_text, const char* return_annotation = nullptr)
        : doc(doc_text), returns(return_annotation) {}
    const char* doc = nullptr;
    const char* returns = nullptr;  // return annotation, as text
};
inline Extras doc(const char* text) { return Extras{text, nullptr}; }
inline Extras returns(const char* annotation, const char* text = nullptr) { return Extras{text, annotation}; }

// ---------------------------------------------------------------------------------------
// Parameter lists written as Python text: "self, q_input=None, iternum: int = 1"
// ---------------------------------------------------------------------------------------
//
// Each parameter is `name`, `*name` or `**name`, optionally followed by `: annotation`
// (kept as text) and `= default`.  A default is a literal: None, True, False, (), an
// integer, a float or a quoted string without backslashes.  The text is read at compile
// time (rt::Params below) and again when the function is made, by the same code.

namespace detail {

enum class ParamKind { Plain, VarArgs, VarKwargs };

// A string literal as a template argument.
template <std::size_t N>
struct Text {
    char chars[N]{};
    constexpr Text(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_name_char(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
}

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The first `stop` character at or after `from` outside quotes and brackets (or the end).
constexpr std::size_t find_top_level(std::string_view s, char stop, std::size_t from = 0) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == stop && depth == 0) {
            return i;
        }
    }
    return s.size();
}

struct ParamText {
    ParamKind kind = ParamKind::Plain;
    std::string_view name, annotation, default_text;
    bool has_default = false;
    bool well_formed = true;  // nothing but `: annotation` / `= default` after the name
};

constexpr ParamText parse_param(std::string_view piece) {
    ParamText p;
    piece = trim(piece);
    if (piece.starts_with("**")) {
        p.kind = ParamKind::VarKwargs;
        piece.remove_prefix(2);
    } else if (piece.starts_with("*")) {
        p.kind = ParamKind::VarArgs;
        piece.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < piece.size() && is_name_char(piece[n])) ++n;
    p.name = piece.substr(0, n);
    const std::string_view rest = trim(piece.substr(n));
    const std::size_t eq = find_top_level(rest, '=');
    if (rest.starts_with(":"))
        p.annotation = trim(rest.substr(1, eq - 1));
    else if (eq != 0)
        p.well_formed = false;
    if (eq < rest.size()) {
        p.has_default = true;
        p.default_text = trim(rest.substr(eq + 1));
    }
    return p;
}

// visit(ParamText) for every parameter of the text, in order.
template <class Visit>
constexpr void for_each_param(std::string_view text, Visit&& visit) {
    if (trim(text).empty()) return;
    for (std::size_t start = 0;;) {
        const std::size_t end = find_top_level(text, ',', start);
        visit(parse_param(text.substr(start, end - start)));
        if (end == text.size()) return;
        start = end + 1;
    }
}

constexpr bool is_number(std::string_view t) {
    std::size_t i = 0, digits = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    for (; i < t.size() && is_digit(t[i]); ++i) ++digits;
    if (i < t.size() && t[i] == '.')
        for (++i; i < t.size() && is_digit(t[i]); ++i) ++digits;
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        const std::size_t exponent = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        if (i == exponent) return false;
    }
    return i == t.size();
}

constexpr bool is_literal(std::string_view t) {
    if (t == "None" || t == "True" || t == "False" || t == "()") return true;
    if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
        const std::string_view inner = t.substr(1, t.size() - 2);
        return inner.find(t.front()) == std::string_view::npos && inner.find('\\') == std::string_view::npos;
    }
    return is_number(t);
}

enum class SignatureFault { none, malformed, duplicate, bad_default, required_after_default, after_star };

constexpr SignatureFault signature_fault(std::string_view text) {
    SignatureFault fault = SignatureFault::none;
    auto note = [&](SignatureFault f) {
        if (fault == SignatureFault::none) fault = f;
    };
    bool seen_default = false, seen_star = false;
    std::size_t index = 0;
    for_each_param(text, [&](const ParamText& p) {
        if (!p.well_formed || p.name.empty() || is_digit(p.name.front())) note(SignatureFault::malformed);
        std::size_t other = 0;
        for_each_param(text, [&](const ParamText& q) {
            if (other++ < index && q.name == p.name) note(SignatureFault::duplicate);
        });
        ++index;
        if (p.has_default && (p.kind != ParamKind::Plain || !is_literal(p.default_text)))
            note(SignatureFault::bad_default);
        if (p.kind != ParamKind::Plain) {
            if (p.kind == ParamKind::VarArgs && seen_star) note(SignatureFault::after_star);
            seen_star = true;
            return;
        }
        if (seen_star) note(SignatureFault::after_star);
        if (seen_default && !p.has_default) note(SignatureFault::required_after_default);
        seen_default = seen_default || p.has_default;
    });
    return fault;
}

// Where a parameter's value sits in a frame: plain parameter `index`, or *args / **kwargs.
struct Slot {
    ParamKind kind = ParamKind::Plain;
    std::size_t index = 0;
};

// Not constexpr: reaching it while compiling `f["name"]` stops the build, because the
// parameter list of the body has no parameter of that name.
void parameter_not_in_signature();

consteval Slot find_slot(std::string_view text, std::string_view name) {
    Slot slot;
    bool found = false;
    std::size_t plain = 0;
    for_each_param(text, [&](const ParamText& p) {
        if (p.name == name) {
            slot = Slot{p.kind, plain};
            found = true;
        }
        if (p.kind == ParamKind::Plain) ++plain;
    });
    if (!found) parameter_not_in_signature();
    return slot;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Call frames
// ---------------------------------------------------------------------------------------

// What a call gives its body: the bound parameters (read by name through rt::Params below),
// the module globals and, for closures, the captured values.  A body's rt::Params<...>&
// passes as a `const rt::Frame&` to helpers that look globals up.
class Frame {
  public:
    // Made by the runtime for each call: `values` holds the plain parameters in signature
    // order, `varargs` / `varkw` the collected *args tuple / **kwargs dict when declared.
    Frame(PyObject* const* values, PyObject* varargs, PyObject* varkw, PyObject* globals, PyObject* closure)
        : values_(values), varargs_(varargs), varkw_(varkw), globals_(globals), closure_(closure) {}

    // The module's global namespace.
    py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }
    // A global name, looked up now in the module namespace, then in builtins;
    // NameError "name '...' is not defined" when neither has it.
    py::object g(const char* name) const;
    // Captured value i of a closure made with make_closure.
    py::object captured(std::size_t i) const;

  protected:
    py::handle at(detail::Slot slot) const {
        if (slot.kind == detail::ParamKind::Plain) return values_[slot.index];
        return slot.kind == detail::ParamKind::VarArgs ? varargs_ : varkw_;
    }

  private:
    PyObject* const* values_;
    PyObject* varargs_;
    PyObject* varkw_;
    PyObject* globals_;
    PyObject* closure_;
};

// The frame of a body whose parameter list is written out as Python text, read by name:
//
//     py::object grover_cir(rt::Params<"self, q_input=None, iternum: int = 1">& f) {
//         py::object q_input = rt::wrap_list(f["q_input"]);
//
// `f["name"]` (borrowed handle) and `f.arg("name")` (owned) are resolved while compiling:
// a name the list does not declare is a build error, and reordering the list cannot
// rebind a read.  `*args` / `**kwargs` parameters read as their tuple / dict.  The list is
// also the function's signature: `m.def("cir", grover_cir)` takes it from the body.
template <detail::Text S>
class Params : public Frame {
    static constexpr detail::SignatureFault fault = detail::signature_fault(S.view());
    static_assert(fault != detail::SignatureFault::malformed,
                  "each parameter is `name`, `*name` or `**name`, then `: annotation` and/or `= default`");
    static_assert(fault != detail::SignatureFault::duplicate, "a parameter name is declared twice");
    static_assert(fault != detail::SignatureFault::bad_default,
                  "a default is None, True, False, (), a number or a quoted string without backslashes");
    static_assert(fault != detail::SignatureFault::required_after_default,
                  "a parameter without a default follows one with a default");
    static_assert(fault != detail::SignatureFault::after_star,
                  "only **kwargs may follow *args (no keyword-only parameters)");

  public:
    // A parameter name, checked against the list while compiling.
    class Name {
      public:
        template <std::size_t N>
        consteval Name(const char (&name)[N])
            : slot(detail::find_slot(S.view(), std::string_view(name, N - 1))) {}
        detail::Slot slot;
    };

    explicit Params(const Frame& frame) : Frame(frame) {}
    py::handle operator[](Name name) const { return at(name.slot); }
    py::object arg(Name name) const { return py::reinterpret_borrow<py::object>(at(name.slot)); }
};

namespace detail {
// A body as the function object stores it: called through a thunk that rebuilds its type
// (function pointers convert to void (*)() and back unchanged), with its parameter list.
using Target = void (*)();
using Thunk = py::object (*)(Target, Frame&);
struct Body {
    Thunk thunk;
    Target target;
    std::string_view signature;  // the list's text, which lives as long as the program
};
template <Text S>
py::object call_typed(Target target, Frame& frame) {
    Params<S> params(frame);
    return reinterpret_cast<py::object (*)(Params<S>&)>(target)(params);
}
template <Text S>
Body body_of(py::object (*impl)(Params<S>&)) {
    return Body{&call_typed<S>, reinterpret_cast<Target>(impl), S.view()};
}

// A compiled function object.  It binds as a method when placed in a class, carries
// __name__, __qualname__, __module__, __doc__, __defaults__, __annotations__ (text) and a
// signature for inspect, and binds arguments with the interpreter's error texts.
py::object make_function(const char* name, const char* qualname, Body body, py::dict globals, Extras extras,
                         py::tuple closure = py::tuple());
}  // namespace detail

// A function created at run time that keeps `captured` values (a nested def).
// `qualname` is e.g. "Grover.__init__.<locals>.s_f".
template <detail::Text S>
py::object make_closure(const char* name, const char* qualname, py::object (*impl)(Params<S>&),
                        const Frame& outer, py::tuple captured, Extras extras = {}) {
    return detail::make_function(name, qualname, detail::body_of(impl), outer.globals(), extras,
                                 std::move(captured));
}

// ---------------------------------------------------------------------------------------
// Module and class building
// ---------------------------------------------------------------------------------------

// One row of a registration table: a name, a body (its parameter list is the signature)
// and, optionally, its doc or `rt::returns(annotation, doc)`:
//
//     m.defs({{"iter_num", iter_num, "The usual optimal number of Grover iterations."},
//             {"_bit_to_list", bit_to_list}});
//
// In a class a row is a method (the object is its first parameter, usually "self");
// rt::staticmethod(...) and rt::classmethod(...) make the other two kinds.
class Def {
  public:
    enum class Binding { function, static_method, class_method };

    template <detail::Text S>
    Def(const char* name, py::object (*impl)(Params<S>&), Extras extras = {})
        : name(name), body(detail::body_of(impl)), extras(extras) {}

    const char* name;
    detail::Body body;
    Extras extras;
    Binding binding = Binding::function;
};

template <detail::Text S>
Def staticmethod(const char* name, py::object (*impl)(Params<S>&), Extras extras = {}) {
    Def def(name, impl, extras);
    def.binding = Def::Binding::static_method;
    return def;
}
template <detail::Text S>
Def classmethod(const char* name, py::object (*impl)(Params<S>&), Extras extras = {}) {
    Def def(name, impl, extras);
    def.binding = Def::Binding::class_method;
    return def;
}

class Module {
  public:
    explicit Module(py::module_ m);
    py::module_ module() const { return module_; }
    py::dict globals() const { return globals_; }
    // The module's full dotted name, e.g. "tamarin_alg.Grover.Ashlar".
    const std::string& name() const { return name_; }

    // The module's import statements, written as in Python, one a line, run in order:
    //
    //     m.imports("import numpy as np\n"
    //               "from tamarin3.core import QCircuit, H\n"
    //               "from ..plugin import *");
    //
    // `import a.b` binds a, `import a.b as c` the module a.b; `from` takes relative names
    // (leading dots), `name as alias` items and `*` (__all__ when present, else every name
    // not starting with "_").  Every line is read before the first runs: anything but these
    // forms raises SyntaxError and imports nothing.
    void imports(std::string_view statements);

    // A function; the body's parameter list is the signature: `m.def("iter_num", iter_num, rt::doc(...))`.
    template <detail::Text S>
    py::object def(const char* name, py::object (*impl)(Params<S>&), Extras extras = {}) {
        return define(Def(name, impl, extras));
    }
    // The functions of a table, bound in its order.
    void defs(std::initializer_list<Def> table);
    // class <name>(<bases>): with the doc (nullptr: none) and the methods of the table, built
    // with the bases' metaclass and bound in the module.
    py::object cls(const char* name, std::initializer_list<py::object> bases, const char* doc,
                   std::initializer_list<Def> methods);
    py::object cls(const char* name, std::initializer_list<py::object> bases,
                   std::initializer_list<Def> methods) {
        return cls(name, bases, nullptr, methods);
    }
    // Bind a module-level value.
    void set(const char* name, py::object value);
    // Look a global up now (like Frame::g).
    py::object g(const char* name) const;

  private:
    py::object define(const Def& def);

    py::module_ module_;
    py::dict globals_;
    std::string name_;
};

// The single-definition holder behind TAMARIN_MODULE: multi-phase initialisation with the
// two refusals (a second interpreter, and the body run on a second module object).  `doc`
// becomes the module's __doc__.
class ModuleDefinition {
  public:
    using Body = void (*)(Module&);
    ModuleDefinition(const char* short_name, const char* doc, Body body);
    PyObject* init();

  private:
    static PyObject* create(PyObject* spec, PyModuleDef* def);
    static int exec(PyObject* module);
};

#define TAMARIN_MODULE(short_name, m, doc)                                                             \
    static void tamarin_module_body_##short_name(::rt::Module& m);                                     \
    static ::rt::ModuleDefinition tamarin_module_def_##short_name(#short_name, doc,                    \
                                                                  &tamarin_module_body_##short_name);  \
    extern "C" PyMODINIT_FUNC PyInit_##short_name() { return tamarin_module_def_##short_name.init(); } \
    static void tamarin_module_body_##short_name(::rt::Module& m)

// ---------------------------------------------------------------------------------------
// Python semantics that several modules need
// ---------------------------------------------------------------------------------------

inline py::object none() { return py::none(); }
inline py::object boolean(bool b) { return py::bool_(b); }

// The new reference a C API call returned, or its pending error thrown.
py::object checked(PyObject* result);

// obj.name, read now (a pybind11 `obj.attr("name")` reads when first converted, then keeps it).
py::object attr(py::handle obj, const char* name);

// ---------------------------------------------------------------------------------------
// Calls, lists and tuples in the interpreter's order
// ---------------------------------------------------------------------------------------
//
// C++ leaves the order of a call's arguments open (GCC builds them right to left), but
// evaluates the items of a braced list left to right, each one completely before the next.
// These take their items as a braced list, so they evaluate as Python does:
//
//     rt::call({f.g("Grover"), py::arg("in_operator") = rt::attr(self, "_init_circuit")})
//     rt::call({self.attr("cir"), q, rt::slice(ls, {}, k)})   // self.cir(q, ls[:k])
//     rt::list_of({q})                                          // [q]
//
// The first item of a call is the callable: an attribute read there (`obj.attr("m")`) is
// done before any argument is formed, as `obj.m(...)` looks `m` up first.

// One item: a Python object, an attribute or item read (done when the item is formed), or a
// C++ bool, integer, floating-point number or string.
class Value {
  public:
    template <class T>
        requires py::detail::is_pyobject<std::remove_cvref_t<T>>::value
    Value(T&& value) : object_(to_object(std::forward<T>(value))) {}
    template <std::same_as<bool> B>
    Value(B b) : object_(py::bool_(b)) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Value(I i) : object_(py::int_(i)) {}
    template <std::floating_point D>
    Value(D d) : object_(py::float_(static_cast<double>(d))) {}
    Value(const char* text) : object_(py::str(text)) {}

    const py::object& object() const { return object_; }

  private:
    template <class T>
    static py::object to_object(T&& value) {
        using D = std::remove_cvref_t<T>;
        static_assert(
            !std::is_base_of_v<py::detail::args_proxy, D> && !std::is_base_of_v<py::detail::kwargs_proxy, D>,
            "*args / **kwargs unpacking is not supported in a braced list");
        if constexpr (std::is_base_of_v<py::object, D>)
            return py::object(std::forward<T>(value));
        else if constexpr (std::is_base_of_v<py::handle, D>)
            return py::reinterpret_borrow<py::object>(value);
        else
            return py::object(value);  // an accessor: the read happens here
    }
    py::object object_;
};

// A call argument: a Value, or a keyword argument written `py::arg("name") = value`.
class CallArg {
  public:
    template <class T>
        requires std::constructible_from<Value, T>
    CallArg(T&& value) : value_(std::forward<T>(value)) {}
    CallArg(py::arg_v keyword) : value_(keyword.value), keyword_(keyword.name) {}

    const py::object& object() const { return value_.object(); }
    const char* keyword() const { return keyword_; }  // nullptr for a positional argument

  private:
    Value value_;
    const char* keyword_ = nullptr;
};

// callable(positional..., keyword=...): the first item is the callable; positional arguments
// come before keyword ones, as in Python.
py::object call(std::initializer_list<CallArg> items);
// [items...] and (items...)
py::list list_of(std::initializer_list<Value> items);
py::tuple tuple_of(std::initializer_list<Value> items);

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

// One bound of a slice: omitted (`{}` or std::nullopt), a C++ integer or a Python object.
class SliceBound {
  public:
    SliceBound() : object_(py::none()) {}
    SliceBound(std::nullopt_t) : SliceBound() {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    SliceBound(I i) : object_(py::int_(i)) {}
    template <class T>
        requires py::detail::is_pyobject<std::remove_cvref_t<T>>::value
    SliceBound(T&& value) : object_(Value(std::forward<T>(value)).object()) {}
    const py::object& object() const { return object_; }

  private:
    py::object object_;
};

// x[i] / x[key] / x[start:stop:step] through the interpreter: `q[:-1]` is
// rt::slice(q, {}, -1), `q[:self.n]` is rt::slice(q, {}, rt::attr(self, "n")).
py::object item(py::handle obj, Py_ssize_t index);
py::object item(py::handle obj, py::handle key);
py::object slice(py::handle obj, const SliceBound& start, const SliceBound& stop,
                 const SliceBound& step = {});
// x[:, index]: one column of a two-dimensional array, with the array's own indexing errors.
py::object column(py::handle obj, Py_ssize_t index);
py::object column(py::handle obj, py::handle index);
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
