// Docstrings that open with the call's signature, "name(a, b=1)" and a line "--", the form the
// interpreter's own built-in functions use: inspect.signature, help() and IDEs read the
// parameters from it (pybind11's own signature lines are switched off in module.cpp).  The line
// is written from the same py::arg list that binds the call, so the two cannot disagree.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

namespace tamarin::py3 {

namespace py = pybind11;

namespace doc_detail {

inline std::string parameter(const py::arg& a) { return a.name; }
inline std::string parameter(const py::arg_v& a) {
    return std::string(a.name) + "=" + std::string(py::repr(a.value));
}
// The marker after which parameters are keyword-only.
inline std::string parameter(const py::kw_only&) { return "*"; }

}  // namespace doc_detail

// "name(self, a, b=1)\n--\n\n" + text for a method, "name(a, b=1)\n--\n\n" + text otherwise.
template <class... Args>
std::string signed_doc(std::string_view name, bool method, std::string_view text, const Args&... args) {
    std::string s(name);
    s += '(';
    std::string_view sep;
    if (method) {
        s += "self";
        sep = ", ";
    }
    ((s += sep, s += doc_detail::parameter(args), sep = ", "), ...);
    s += ")\n--\n\n";
    s += text;
    return s;
}

// A module-level function.
template <class F, class... Args>
void def_function(py::module_& m, const char* name, F&& f, std::string_view text, const Args&... args) {
    m.def(name, std::forward<F>(f), args..., py::doc(signed_doc(name, false, text, args...).c_str()));
}

// A method; `self` comes first in the signature.
template <class Cls, class F, class... Args>
Cls& def_method(Cls& cls, const char* name, F&& f, std::string_view text, const Args&... args) {
    return cls.def(name, std::forward<F>(f), args..., py::doc(signed_doc(name, true, text, args...).c_str()));
}

// The docstring of a class built as Name(args): pass its .c_str() to py::class_, and the same
// text and arguments to def_init.  A class that Python code cannot build takes no arguments
// and says so in its text.
template <class... Args>
std::string class_doc(std::string_view name, std::string_view text, const Args&... args) {
    return signed_doc(name, false, text, args...);
}

// The constructor (a py::init), documented with the class's text.
template <class Cls, class Init, class... Args>
Cls& def_init(Cls& cls, Init&& init, std::string_view text, const Args&... args) {
    return cls.def(std::forward<Init>(init), args...,
                   py::doc(signed_doc("__init__", true, text, args...).c_str()));
}

}  // namespace tamarin::py3
