// The compiled function type: argument binding with the interpreter's texts, method
// binding, and the attributes that introspection expects of a Python function.
#include "internal.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace rt {
namespace {

using detail::ParamKind;

// One declared parameter, its default made into a Python value.
struct Param {
    // The bare name: make_function takes it from the parsed text, with the * or ** prefix already
    // stripped into kind.
    std::string name;
    std::string annotation;    // kept as text; empty = none
    // Built from the literal text once, when the function is made; function_clear resets it to
    // null as it breaks a cycle, and function_traverse visits it.
    py::object default_value;  // null when the parameter is required
    ParamKind kind = ParamKind::Plain;
};

// Everything a call needs to bind its arguments, built once by make_function and owned by the
// function object, which deletes it on deallocation. The plain parameters come first in
// declaration order, and the first n_required of them have no default; rt::Params enforced that
// order while compiling. So default j belongs to plain parameter n_required + j.
struct Spec {
    std::string name;               // for error messages
    // Indexed like the values array of a call; interning lets a keyword usually match by pointer
    // identity alone.
    std::vector<py::object> names;  // interned parameter names of the plain parameters
    std::vector<Param> params;      // as declared, for signatures
    Py_ssize_t n_plain = 0;
    Py_ssize_t n_required = 0;
    bool has_varargs = false;
    bool has_varkw = false;
    std::string return_annotation;
    detail::Body body{};
};

// The instance layout. The vectorcall pointer sits right after the header, and its offset goes
// into tp_vectorcall_offset, so calls reach function_vectorcall without building an argument
// tuple. name and qualname hold only strings and stay out of cyclic_slots.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    Spec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* closure;
    PyObject* defaults;     // tuple, or None when no parameter has a default
    PyObject* annotations;  // dict
    PyObject* dict;         // __dict__
    PyObject* signature;    // inspect.Signature, built on first request
};

// "f() takes exactly 2 positional arguments (1 given)"
void raise_argtuple_invalid(const Spec& s, Py_ssize_t found) {
    // For "self, n=3" (n_plain 2, n_required 1): f() gives "takes at least 1 positional argument
    // (0 given)", and f(a, b, c) gives "at most 2 ... (3 given)". For "a, b" with no default and
    // no *args, exact is true, so the text reads "exactly 2".
    const bool exact = s.n_required == s.n_plain && !s.has_varargs;
    Py_ssize_t expected;
    const char* more_or_less;
    if (found < s.n_required) {
        expected = s.n_required;
        more_or_less = "at least";
    } else {
        expected = s.n_plain;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    // %.1s of "" leaves the noun singular when expected is 1.
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 s.name.c_str(), more_or_less, expected, (expected == 1) ? "" : "s", found);
}

// Identity first, then string equality, as keyword lookups do.
int same_name(PyObject* a, PyObject* b) {
    if (a == b) return 1;
    // Strings of different lengths cannot be equal, so the compare is skipped. PyUnicode_Compare
    // returns -1 both for "less" and for an error, and PyErr_Occurred tells the two apart.
    if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b)) return 0;
    return PyUnicode_Compare(a, b) == 0 ? 1 : (PyErr_Occurred() ? -1 : 0);
}

// The value passed for keyword `name`, or nullptr.
PyObject* find_keyword(PyObject* kwnames, PyObject* const* kwvalues, PyObject* name) {
    // The first pass compares pointers only, so the common interned case never calls the string
    // comparison. The second pass catches equal strings that are distinct objects.
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(kwnames, i) == name) return kwvalues[i];
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = same_name(PyTuple_GET_ITEM(kwnames, i), name);
        // Returns null with the error still pending; the caller tells this apart from "not found"
        // through PyErr_Occurred.
        if (eq < 0) return nullptr;
        if (eq) return kwvalues[i];
    }
    return nullptr;
}

// Every keyword: fill the parameter it names (those not given by position), refuse one
// that repeats a positional argument, collect unknown ones into **kwargs or refuse them.
int parse_keywords(const Spec& s, PyObject* kwnames, PyObject* const* kwvalues, PyObject** values,
                   Py_ssize_t nargs, PyObject* varkw) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // Parameters below first_kw were already filled by position. With nargs 1 and n_plain 3,
    // keywords may fill indices 1 and 2, and a keyword naming index 0 is the "multiple values"
    // error below.
    const Py_ssize_t first_kw = std::min(nargs, s.n_plain);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = kwvalues[k];
        bool done = false;
        // A keyword that the caller's first pass already placed matches the same slot again and
        // stores the same value, so parse_keywords can go over every keyword.
        for (Py_ssize_t i = first_kw; i < s.n_plain && !done; ++i) {
            int eq = same_name(s.names[i].ptr(), key);
            if (eq < 0) return -1;
            if (eq) {
                values[i] = value;
                done = true;
            }
        }
        if (done) continue;
        for (Py_ssize_t i = 0; i < first_kw; ++i) {
            int eq = same_name(s.names[i].ptr(), key);
            if (eq < 0) return -1;
            if (eq) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             s.name.c_str(), key);
                return -1;
            }
        }
        // varkw is null when the signature has no **kwargs, so an unmatched name is refused rather
        // than collected.
        if (varkw) {
            if (PyDict_SetItem(varkw, key, value) < 0) return -1;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name.c_str(),
                         key);
            return -1;
        }
    }
    return 0;
}

// Binds arguments the way the interpreter does: positional arguments first, the rest into *args,
// then keywords by name, then defaults. It then runs the body through its thunk with a Frame over
// the bound values.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* fn = reinterpret_cast<FunctionObject*>(callable);
    const Spec& s = *fn->spec;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t n = s.n_plain;

    // Up to 12 plain parameters fit on the stack, and larger lists use the heap. The slots hold
    // borrowed pointers: the caller's args and the defaults tuple keep them alive for the call.
    PyObject* small[12];
    std::vector<PyObject*> large;
    PyObject** values = small;
    if (n > 12) {
        large.resize(static_cast<std::size_t>(n));
        values = large.data();
    }
    std::fill(values, values + n, nullptr);

    // Surplus positional arguments are an error unless *args can take them.
    if (nargs > n && !s.has_varargs) {
        raise_argtuple_invalid(s, nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < std::min(nargs, n); ++i) values[i] = args[i];

    py::object varargs, varkw;
    if (s.has_varargs) {
        // Positional arguments past the plain parameters form the *args tuple. The tuple owns its
        // items, hence the increfs. With no surplus, the tuple is empty.
        Py_ssize_t extra = nargs > n ? nargs - n : 0;
        PyObject* t = PyTuple_New(extra);
        if (!t) return nullptr;
        for (Py_ssize_t i = 0; i < extra; ++i) {
            Py_INCREF(args[n + i]);
            PyTuple_SET_ITEM(t, i, args[n + i]);
        }
        varargs = py::reinterpret_steal<py::object>(t);
    }
    if (s.has_varkw) {
        PyObject* d = PyDict_New();
        if (!d) return nullptr;
        varkw = py::reinterpret_steal<py::object>(d);
    }

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw > 0) {
        // By the vectorcall convention, the keyword values follow the positional ones in args, in
        // kwnames order.
        PyObject* const* kwvalues = args + nargs;
        Py_ssize_t kw_left = nkw;
        // The parameters not given by position, by name: every required one (the first one
        // missing is the error), then the others while keywords are left.
        for (Py_ssize_t i = nargs; i < n && (i < s.n_required || kw_left > 0); ++i) {
            PyObject* v = find_keyword(kwnames, kwvalues, s.names[i].ptr());
            if (v) {
                values[i] = v;
                --kw_left;
            } else if (PyErr_Occurred()) {
                return nullptr;
            } else if (i < s.n_required) {
                // Passing i as the "given" count reports how many leading parameters were bound:
                // for "a, b, c" called as f(1, c=3), b is missing at i = 1, giving "takes exactly
                // 3 positional arguments (1 given)".
                raise_argtuple_invalid(s, i);
                return nullptr;
            }
        }
        // Keywords left over either repeat a positional argument, name no parameter, or fill a
        // parameter the loop above did not reach; parse_keywords sorts out each case.
        if (kw_left > 0 && parse_keywords(s, kwnames, kwvalues, values, nargs, varkw.ptr()) < 0)
            return nullptr;
    } else if (nargs < s.n_required) {
        raise_argtuple_invalid(s, nargs);
        return nullptr;
    }
    // Only parameters with a default can still be empty here. For "self, n=3", values[1] is taken
    // from defaults[0].
    for (Py_ssize_t i = s.n_required; i < n; ++i)
        if (!values[i]) values[i] = PyTuple_GET_ITEM(fn->defaults, i - s.n_required);

    try {
        Frame frame(values, varargs.ptr(), varkw.ptr(), fn->globals, fn->closure);
        py::object result = s.body.thunk(s.body.target, frame);
        // A body that returns a null object gives None, as a Python function without a return
        // does.
        if (!result) return py::none().release().ptr();
        return result.release().ptr();
    } catch (...) {
        // The qualified name lets a failed allocation's MemoryError name this function.
        set_python_error_from_current_exception(fn->qualname);
        return nullptr;
    }
}

// The references that may take part in a cycle (name and qualname, strings, go on deallocation).
std::array<PyObject**, 8> cyclic_slots(FunctionObject* fn) {
    return {&fn->module,   &fn->doc,         &fn->globals, &fn->closure,
            &fn->defaults, &fn->annotations, &fn->dict,    &fn->signature};
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    // Py_VISIT skips null slots, so fields that are still unset or already cleared are fine.
    for (PyObject** slot : cyclic_slots(fn)) Py_VISIT(*slot);
    if (fn->spec)
        for (const Param& a : fn->spec->params) Py_VISIT(a.default_value.ptr());
    return 0;
}

int function_clear(PyObject* self) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    for (PyObject** slot : cyclic_slots(fn)) Py_CLEAR(*slot);
    if (fn->spec)
        for (Param& a : fn->spec->params) a.default_value = py::object();
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    // The object leaves the collector's lists before its fields are torn down.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    delete fn->spec;
    fn->spec = nullptr;
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

// Read through a class (obj null) it returns the function itself; read through an instance it
// returns a bound method with obj as the first argument. This is how a row of a class table
// becomes a method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// --- attributes ---

#define FN reinterpret_cast<FunctionObject*>(self)

// __name__ and __qualname__ accept only strings, as on Python functions.
int set_string(PyObject*& slot, PyObject* value, const char* what) {
    // A null value means deletion, so del f.__name__ also raises this TypeError.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // Py_SETREF stores the new value before releasing the old one.
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}
PyObject* get_name(PyObject* self, void*) { return Py_NewRef(FN->name); }
int set_name(PyObject* self, PyObject* value, void*) { return set_string(FN->name, value, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(FN->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string(FN->qualname, value, "__qualname__");
}
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(FN->module); }
int set_module(PyObject* self, PyObject* value, void*) {
    // Deleting __module__ or __doc__ leaves None, not a missing attribute.
    Py_XSETREF(FN->module, Py_NewRef(value ? value : Py_None));
    return 0;
}
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(FN->doc); }
int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(FN->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}
PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(FN->defaults); }
// Always None: a signature has no keyword-only parameters.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject* self, void*) { return Py_NewRef(FN->annotations); }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(FN->globals); }

// Builds text such as "(self, n=3)" or "(*args, **kw)". Annotations are left out, and each default
// is written by its repr, so a string default keeps its quotes.
PyObject* get_text_signature(PyObject* self, void*) {
    try {
        std::string text = "(";
        bool first = true;
        for (const Param& a : FN->spec->params) {
            if (!first) text += ", ";
            first = false;
            if (a.kind == ParamKind::VarArgs) text += "*";
            if (a.kind == ParamKind::VarKwargs) text += "**";
            text += a.name;
            if (a.default_value) {
                text += '=';
                text += py::repr(a.default_value).cast<std::string>();
            }
        }
        text += ")";
        return PyUnicode_FromString(text.c_str());
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

PyObject* get_signature(PyObject* self, void*) {
    // The Signature is built on the first request and cached. function_clear drops the cache, and
    // the next request builds it again.
    if (FN->signature) return Py_NewRef(FN->signature);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list params;
        for (const Param& a : FN->spec->params) {
            py::object kind = a.kind == ParamKind::VarArgs     ? Parameter.attr("VAR_POSITIONAL")
                              : a.kind == ParamKind::VarKwargs ? Parameter.attr("VAR_KEYWORD")
                                                               : Parameter.attr("POSITIONAL_OR_KEYWORD");
            py::object def = a.default_value ? a.default_value : empty;
            py::object ann = a.annotation.empty() ? empty : py::object(py::str(a.annotation));
            params.append(
                Parameter(py::str(a.name), kind, py::arg("default") = def, py::arg("annotation") = ann));
        }
        py::object ret = FN->spec->return_annotation.empty()
                             ? py::object(inspect.attr("Signature").attr("empty"))
                             : py::object(py::str(FN->spec->return_annotation));
        py::object sig = inspect.attr("Signature")(params, py::arg("return_annotation") = ret);
        FN->signature = sig.release().ptr();
        return Py_NewRef(FN->signature);
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

#undef FN

// __defaults__, __annotations__, __globals__ and the signature entries have no setter, so
// assigning them raises AttributeError.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static type filled in by a lambda. Zeroing first leaves every slot not set below null, which
// PyType_Ready then fills with inherited defaults.
PyTypeObject function_type = [] {
    PyTypeObject t;
    std::memset(&t, 0, sizeof t);
    t.ob_base.ob_base.ob_refcnt = 1;  // a static type lives as long as the module
    t.tp_name = "compiled_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    // The method-descriptor flag lets obj.m(...) call the function with obj as the first argument
    // without creating a bound method object.
    t.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A function of a compiled module.";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    // Instance __dict__ lives in the dict field; the generic attribute code creates it on first
    // use.
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    return t;
}();

}  // namespace

void ready_function_type() {
    // The ready flag lets each later make_function skip PyType_Ready.
    if (!(function_type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&function_type) < 0) throw_pending();
}

namespace {

// A default written in a parameter list, as a Python value.
py::object literal_value(std::string_view text) {
    // The text was checked by is_literal while compiling, so it is one of these forms. For
    // example, "-5" becomes int -5, "1e3" becomes float 1000.0 and "'x'" becomes str x. Strings
    // have no escapes, because backslashes are refused.
    if (text == "None") return py::none();
    if (text == "True") return py::bool_(true);
    if (text == "False") return py::bool_(false);
    if (text == "()") return py::tuple();
    if (text.front() == '\'' || text.front() == '"')
        return py::str(std::string(text.substr(1, text.size() - 2)));
    const std::string digits(text);
    if (digits.find_first_of(".eE") == std::string::npos)
        return checked(PyLong_FromString(digits.c_str(), nullptr, 10));
    return checked(PyFloat_FromString(py::str(digits).ptr()));
}

// The declared parameters of a parameter list's text.
std::vector<Param> params_from_text(std::string_view text) {
    std::vector<Param> params;
    detail::for_each_param(text, [&](const detail::ParamText& p) {
        Param param{std::string(p.name), std::string(p.annotation), py::object(), p.kind};
        if (p.has_default) param.default_value = literal_value(p.default_text);
        params.push_back(std::move(param));
    });
    return params;
}

}  // namespace

namespace detail {

// Builds the function object from a body's parameter text. For example, "self, q_input=None,
// iternum: int = 1" gives n_plain 3, n_required 1, __defaults__ (None, 1) and __annotations__
// {'iternum': 'int'}.
py::object make_function(const char* name, const char* qualname, Body body, py::dict globals, Extras extras,
                         py::tuple closure) {
    ready_function_type();
    std::vector<Param> params = params_from_text(body.signature);
    auto spec = std::make_unique<Spec>();
    spec->name = name;
    spec->body = body;
    spec->return_annotation = extras.returns ? extras.returns : "";
    // rt::Params checked the list while compiling: the plain parameters, those without a
    // default first, then *args and **kwargs.
    py::list defaults;
    for (const Param& a : params) {
        if (a.kind == ParamKind::VarArgs) {
            spec->has_varargs = true;
        } else if (a.kind == ParamKind::VarKwargs) {
            spec->has_varkw = true;
        } else {
            if (a.default_value)
                defaults.append(a.default_value);
            else
                ++spec->n_required;
            ++spec->n_plain;
            // Interned, so that find_keyword's identity pass usually matches.
            spec->names.push_back(interned(a.name.c_str()));
        }
    }
    py::dict annotations;
    for (const Param& a : params)
        if (!a.annotation.empty()) annotations[py::str(a.name)] = py::str(a.annotation);
    // The return annotation goes under the key "return", as in Python function annotations.
    if (extras.returns) annotations["return"] = py::str(extras.returns);
    spec->params = std::move(params);

    // The object starts untracked, and every field is set before the collector may see it.
    auto* fn = PyObject_GC_New(FunctionObject, &function_type);
    if (!fn) throw_pending();
    fn->vectorcall = function_vectorcall;
    fn->spec = spec.release();
    fn->name = PyUnicode_FromString(name);
    fn->qualname = PyUnicode_FromString(qualname);
    // A borrowed lookup; the module name (or None) gets its own reference on the next line.
    PyObject* module_name = PyDict_GetItemString(globals.ptr(), "__name__");
    fn->module = Py_NewRef(module_name ? module_name : Py_None);
    fn->doc = extras.doc ? PyUnicode_FromString(extras.doc) : Py_NewRef(Py_None);
    fn->globals = Py_NewRef(globals.ptr());
    fn->closure = Py_NewRef(closure.ptr());
    fn->defaults = defaults.empty() ? Py_NewRef(Py_None) : PySequence_Tuple(defaults.ptr());
    fn->annotations = Py_NewRef(annotations.ptr());
    fn->dict = nullptr;
    fn->signature = nullptr;
    // From here, result owns the object. If the check below throws, its release runs
    // function_dealloc, which frees the spec and whatever fields were made.
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(fn));
    if (!fn->name || !fn->qualname || !fn->doc || !fn->defaults) throw_pending();
    // Tracked only once every field holds a valid value or null.
    PyObject_GC_Track(fn);
    return result;
}

}  // namespace detail

py::object Frame::captured(std::size_t i) const {
    // An index past the captured tuple throws std::out_of_range, which the catch in
    // function_vectorcall turns into a pending Python error.
    if (!closure_ || static_cast<Py_ssize_t>(i) >= PyTuple_GET_SIZE(closure_))
        throw std::out_of_range("closure value out of range");
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(closure_, static_cast<Py_ssize_t>(i)));
}

}  // namespace rt
