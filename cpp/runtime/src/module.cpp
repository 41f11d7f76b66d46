// Multi-phase module definition, imports, module and class building.
#include "internal.hpp"

#include <stdexcept>

namespace rt {
namespace {

// One extension module per shared object: its definition and the module it made.
const char* g_short_name = nullptr;
ModuleDefinition::Body g_body = nullptr;
PyModuleDef g_def;
PyModuleDef_Slot g_slots[3];
PyObject* g_module = nullptr;  // the module this definition has executed into
int64_t g_interpreter_id = -1;

// Modules whose body is run by a second interpreter share the static state above with
// the first one, so only the interpreter that loaded the module first, the main one, may
// load it.
int check_single_interpreter() {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return -1;
    if (g_interpreter_id == -1) {
        // The bindings take the GIL through the thread's main-interpreter state, which would
        // deadlock inside a subinterpreter: a first load there is refused instead.
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            PyErr_SetString(PyExc_ImportError,
                            "this module can only be loaded into the main interpreter of a process.");
            return -1;
        }
        g_interpreter_id = current;
        return 0;
    }
    if (g_interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter "
                        "per process.");
        return -1;
    }
    return 0;
}

// Copy one attribute of the module spec into the new module's namespace.
int copy_spec_attribute(PyObject* spec, PyObject* moddict, const char* from, const char* to, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    int result = 0;
    if (value) {
        if (allow_none || value != Py_None) result = PyDict_SetItemString(moddict, to, value);
        Py_DECREF(value);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        result = -1;
    }
    return result;
}

// "cannot import name 'x' from 'pkg' (path)"
[[noreturn]] void raise_cannot_import(py::handle module, const char* item) {
    py::object modname = py::getattr(module, "__name__", py::str("<unknown module name>"));
    py::object file = py::getattr(module, "__file__", py::none());
    py::object where = file.is_none() ? py::object(py::str("unknown location")) : py::object(py::str(file));
    py::object message = py::reinterpret_steal<py::object>(
        PyUnicode_FromFormat("cannot import name '%s' from %R (%S)", item, modname.ptr(), where.ptr()));
    if (!message) throw_pending();
    PyErr_SetImportError(message.ptr(), modname.ptr(), file.is_none() ? nullptr : file.ptr());
    throw_pending();
}

// module.item, or the submodule "<module>.<item>" already imported, as `from m import item` does.
py::object import_item(py::handle module, const char* item) {
    PyObject* value = PyObject_GetAttrString(module.ptr(), item);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    PyObject* modname = PyObject_GetAttrString(module.ptr(), "__name__");
    if (modname && PyUnicode_Check(modname)) {
        PyObject* full = PyUnicode_FromFormat("%U.%s", modname, item);
        Py_DECREF(modname);
        if (!full) throw_pending();
        PyObject* sub = PyImport_GetModule(full);
        Py_DECREF(full);
        if (sub) return py::reinterpret_steal<py::object>(sub);
        if (PyErr_Occurred()) throw_pending();
    } else {
        Py_XDECREF(modname);
        PyErr_Clear();
    }
    raise_cannot_import(module, item);
}

py::object import_level(const char* name, py::dict globals, py::object fromlist, int level) {
    PyObject* m = PyImport_ImportModuleLevel(name, globals.ptr(), nullptr, fromlist.ptr(), level);
    if (!m) throw_pending();
    return py::reinterpret_steal<py::object>(m);
}

}  // namespace

// --- definition ---

ModuleDefinition::ModuleDefinition(const char* short_name, Body body) {
    g_short_name = short_name;
    g_body = body;
    g_slots[0] = {Py_mod_create, reinterpret_cast<void*>(&ModuleDefinition::create)};
    g_slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&ModuleDefinition::exec)};
    g_slots[2] = {0, nullptr};
    g_def = PyModuleDef{};
    g_def.m_base = PyModuleDef_HEAD_INIT;
    g_def.m_name = short_name;
    g_def.m_doc = nullptr;
    g_def.m_size = 0;
    g_def.m_slots = g_slots;
}

PyObject* ModuleDefinition::init() { return PyModuleDef_Init(&g_def); }

PyObject* ModuleDefinition::create(PyObject* spec, PyModuleDef*) {
    if (check_single_interpreter() < 0) return nullptr;
    if (g_module) return Py_NewRef(g_module);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* moddict = PyModule_GetDict(module);
    if (copy_spec_attribute(spec, moddict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, moddict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, moddict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, moddict, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

int ModuleDefinition::exec(PyObject* module) {
    if (g_module) {
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", g_short_name);
        return -1;
    }
    g_module = Py_NewRef(module);
    try {
        ready_function_type();
        Module m(py::reinterpret_borrow<py::module_>(module));
        g_body(m);
        return 0;
    } catch (...) {
        set_python_error_from_current_exception();
        Py_CLEAR(g_module);  // a failed load may be retried
        return -1;
    }
}

// --- module building ---

Module::Module(py::module_ m) : module_(std::move(m)) {
    globals_ = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module_.ptr()));
    name_ = py::str(module_.attr("__name__")).cast<std::string>();
}

void Module::import(const char* name) {
    py::object top = import_level(name, globals_, py::none(), 0);
    std::string first(name);
    first = first.substr(0, first.find('.'));
    set(first.c_str(), top);
}

void Module::import_as(const char* name, const char* alias) {
    py::object mod = import_level(name, globals_, py::none(), 0);
    // `import a.b.c as d` binds the leaf module.
    std::string rest(name);
    std::size_t dot = rest.find('.');
    while (dot != std::string::npos) {
        rest = rest.substr(dot + 1);
        std::size_t next = rest.find('.');
        std::string part = rest.substr(0, next);
        mod = import_item(mod, part.c_str());
        dot = next;
    }
    set(alias, mod);
}

void Module::from_import(const char* name, std::initializer_list<const char*> names, int level) {
    py::list fromlist;
    for (const char* n : names) fromlist.append(py::str(n));
    py::object mod = import_level(name, globals_, py::tuple(fromlist), level);
    for (const char* n : names) set(n, import_item(mod, n));
}

void Module::from_import_as(const char* name, const char* item, const char* alias, int level) {
    py::object mod = import_level(name, globals_, py::make_tuple(py::str(item)), level);
    set(alias, import_item(mod, item));
}

void Module::star_import(const char* name, int level) {
    py::object mod = import_level(name, globals_, py::make_tuple(py::str("*")), level);
    py::object all = py::getattr(mod, "__all__", py::none());
    if (!all.is_none()) {
        for (py::handle n : all) {
            if (!PyUnicode_Check(n.ptr())) {
                PyErr_Format(PyExc_TypeError, "Item in %s.__all__ must be str, not %.100s",
                             py::str(py::getattr(mod, "__name__", py::str("?"))).cast<std::string>().c_str(),
                             Py_TYPE(n.ptr())->tp_name);
                throw_pending();
            }
            py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttr(mod.ptr(), n.ptr()));
            if (!value) throw_pending();
            if (PyDict_SetItem(globals_.ptr(), n.ptr(), value.ptr()) < 0) throw_pending();
        }
        return;
    }
    py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(mod.ptr()));
    py::list keys(ns.attr("keys")());
    for (py::handle k : keys) {
        if (!PyUnicode_Check(k.ptr())) continue;
        if (PyUnicode_GET_LENGTH(k.ptr()) > 0 && PyUnicode_READ_CHAR(k.ptr(), 0) == '_') continue;
        py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttr(mod.ptr(), k.ptr()));
        if (!value) throw_pending();
        if (PyDict_SetItem(globals_.ptr(), k.ptr(), value.ptr()) < 0) throw_pending();
    }
}

py::object Module::define(const char* name, detail::Body body, Extras extras) {
    py::object fn = detail::make_function(name, name, body, globals_, extras);
    set(name, fn);
    return fn;
}

void Module::set(const char* name, py::object value) {
    if (PyDict_SetItem(globals_.ptr(), interned(name).ptr(), value.ptr()) < 0) throw_pending();
}

py::object Module::g(const char* name) const {
    Frame f(nullptr, nullptr, nullptr, globals_.ptr(), nullptr);
    return f.g(name);
}

py::dict Module::class_namespace(const char* name) {
    py::dict ns;
    ns["__module__"] = py::str(name_);
    ns["__qualname__"] = py::str(name);
    return ns;
}

py::object Module::finish_class(const char* name, std::initializer_list<py::object> bases, py::dict ns) {
    py::tuple base_tuple(bases.size());
    std::size_t i = 0;
    for (const py::object& b : bases) base_tuple[i++] = b;
    // The metaclass of the first base (type for none); type() itself picks the most
    // derived metaclass among the bases and refuses conflicting ones.
    py::object meta = bases.size() ? py::object(py::type::of(base_tuple[0]))
                                   : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = meta(py::str(name), base_tuple, ns);
    set(name, cls);
    return cls;
}

// --- class building ---

void ClassBuilder::add(const char* name, Binding binding, detail::Body body, Extras extras) {
    std::string qualname = name_ + "." + name;
    py::object fn = detail::make_function(name, qualname.c_str(), body, globals_, extras);
    PyObject* wrapped = binding == Binding::static_method  ? PyStaticMethod_New(fn.ptr())
                        : binding == Binding::class_method ? PyClassMethod_New(fn.ptr())
                                                           : fn.inc_ref().ptr();
    ns_[name] = checked(wrapped);
}

void ClassBuilder::attr(const char* name, py::object value) { ns_[name] = std::move(value); }

}  // namespace rt
