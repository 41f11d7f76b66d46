// Multi-phase module definition, imports, module and class building.
#include "internal.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace rt {
namespace {

// One extension module per shared object: its definition and the module it made.
const char* g_short_name = nullptr;
// The function exec hands the module wrapper to; the ModuleDefinition constructor sets it.
ModuleDefinition::Body g_body = nullptr;
// Filled in by the constructor, and its address goes to PyModuleDef_Init, so it must outlive every
// module made from it, which static storage gives.
PyModuleDef g_def;
// Three entries: the create slot, the exec slot, and the zero entry the interpreter needs to end
// the list.
PyModuleDef_Slot g_slots[3];
// Holds a strong reference, so create can hand the same object back to a later import.
PyObject* g_module = nullptr;  // the module this definition has executed into
// -1 means no interpreter has passed check_single_interpreter yet; it is set once, by the first
// load that succeeds.
int64_t g_interpreter_id = -1;

// Modules whose body is run by a second interpreter share the static state above with
// the first one, so only the interpreter that loaded the module first, the main one, may
// load it.  Checked in the create slot, which runs in the importing interpreter (PyInit may
// run with the main interpreter active whichever interpreter imports).
int check_single_interpreter() {
    // PyInterpreterState_GetID gives -1 with an error set when it fails, and that failure is
    // passed up so the create slot fails too.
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
        // The id is recorded only after the main-interpreter check, so a refused subinterpreter
        // attempt does not claim the module.
        g_interpreter_id = current;
        return 0;
    }
    // Because the first recorded interpreter is always the main one, any later create from a
    // subinterpreter ends here.
    if (g_interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter "
                        "per process.");
        return -1;
    }
    return 0;
}

// Copy one attribute of the module spec into the new module's namespace.
int copy_spec_attribute(PyObject* spec, PyObject* moddict, const char* from, const char* to,
                        bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    int result = 0;
    if (value) {
        // With allow_none false a None value is skipped and the key stays absent: a spec whose
        // submodule_search_locations is None gets no __path__, so the module is not treated as a
        // package.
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
    // %R quotes the module name and %S inserts the location as text; with no __file__ this gives
    // "cannot import name 'x' from 'pkg' (unknown location)".
    py::object message = py::reinterpret_steal<py::object>(
        PyUnicode_FromFormat("cannot import name '%s' from %R (%S)", item, modname.ptr(), where.ptr()));
    if (!message) throw_pending();
    // Sets an ImportError whose name attribute is the module name and whose path is the file, or
    // null when the module has none.
    PyErr_SetImportError(message.ptr(), modname.ptr(), file.is_none() ? nullptr : file.ptr());
    throw_pending();
}

// module.item, or the submodule "<module>.<item>" already imported, as `from m import item` does.
py::object import_item(py::handle module, const char* item) {
    PyObject* value = PyObject_GetAttrString(module.ptr(), item);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only an AttributeError falls through to the submodule lookup; any other error, such as one
    // raised by a module __getattr__, propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    PyObject* modname = PyObject_GetAttrString(module.ptr(), "__name__");
    if (modname && PyUnicode_Check(modname)) {
        // Module "pkg" and item "sub" give "pkg.sub", which is looked up in sys.modules only and
        // never imported here.
        PyObject* full = PyUnicode_FromFormat("%U.%s", modname, item);
        Py_DECREF(modname);
        if (!full) throw_pending();
        PyObject* sub = PyImport_GetModule(full);
        Py_DECREF(full);
        if (sub) return py::reinterpret_steal<py::object>(sub);
        // A null result with no error set means the submodule is not in sys.modules, so the code
        // falls through to the "cannot import name" error.
        if (PyErr_Occurred()) throw_pending();
    } else {
        // A missing or non-str __name__ skips the submodule lookup and goes straight to the
        // "cannot import name" error.
        Py_XDECREF(modname);
        PyErr_Clear();
    }
    raise_cannot_import(module, item);
}

py::object import_level(const char* name, py::dict globals, py::object fromlist, int level) {
    // No locals are passed. With fromlist None a dotted name returns its top-level package; a
    // non-empty fromlist returns the leaf module.
    PyObject* m = PyImport_ImportModuleLevel(name, globals.ptr(), nullptr, fromlist.ptr(), level);
    if (!m) throw_pending();
    return py::reinterpret_steal<py::object>(m);
}

}  // namespace

// --- definition ---

ModuleDefinition::ModuleDefinition(const char* short_name, const char* doc, Body body) {
    // Everything is written into file-level statics, so constructing a second definition would
    // replace the first one's name, body and slots.
    g_short_name = short_name;
    g_body = body;
    g_slots[0] = {Py_mod_create, reinterpret_cast<void*>(&ModuleDefinition::create)};
    g_slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&ModuleDefinition::exec)};
    g_slots[2] = {0, nullptr};
    // Zeroed before filling, so the fields set nowhere here (methods, traverse, clear, free) stay
    // null.
    g_def = PyModuleDef{};
    g_def.m_base = PyModuleDef_HEAD_INIT;
    g_def.m_name = short_name;
    g_def.m_doc = doc;  // the interpreter sets __doc__ from it once create() has made the module
    // No per-module state is allocated; all state lives in the statics above.
    g_def.m_size = 0;
    g_def.m_slots = g_slots;
}

// Returns the definition itself as an object; the interpreter then runs the create and exec slots
// in that order.
PyObject* ModuleDefinition::init() { return PyModuleDef_Init(&g_def); }

PyObject* ModuleDefinition::create(PyObject* spec, PyModuleDef*) {
    if (check_single_interpreter() < 0) return nullptr;
    // A repeat create, for instance after the module was removed from sys.modules, returns the
    // same object, and exec then sees g_module == module and returns 0.
    if (g_module) return Py_NewRef(g_module);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    // The new module takes the spec's full dotted name.
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* moddict = PyModule_GetDict(module);
    // The attributes are copied in order and the chain stops at the first failure, dropping the
    // half-built module.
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
    // If a body imports this same module again while it runs, create hands back g_module and this
    // early return lets that nested load succeed without running the body twice.
    if (g_module) {
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g_short_name);
        return -1;
    }
    // Set before the body runs, which is what lets that nested import find the module.
    g_module = Py_NewRef(module);
    try {
        ready_function_type();
        Module m(py::reinterpret_borrow<py::module_>(module));
        g_body(m);
        return 0;
    } catch (...) {
        // Turns the C++ exception into a Python error, so the -1 returned comes with an exception
        // set.
        set_python_error_from_current_exception();
        Py_CLEAR(g_module);  // a failed load may be retried
        return -1;
    }
}

// --- module building ---

Module::Module(py::module_ m) : module_(std::move(m)) {
    // A borrowed dict; it stays valid because module_ keeps the module alive.
    globals_ = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module_.ptr()));
    // Cached, so cls can use it as the __module__ of every class it builds.
    name_ = py::str(module_.attr("__name__")).cast<std::string>();
}

namespace {

// One import statement: `import <module> [as <alias>], ...`, or
// `from <dots><module> import <item> [as <alias>], ...` / `from <dots><module> import *`.
struct ImportName {
    std::string name, alias;  // alias empty: none
};
struct Import {
    // Set only for the `from` form.
    bool from = false;
    // The number of leading dots, e.g. 2 for `from ..pkg import x`.
    int level = 0;
    std::string module;             // of `from`
    std::vector<ImportName> names;  // the modules of `import`, the items of `from`; none: `*`
};

bool is_identifier(std::string_view s) {
    // An empty name or one that starts with a digit is rejected; every character must then pass
    // is_name_char.
    if (s.empty() || detail::is_digit(s.front())) return false;
    for (char c : s)
        if (!detail::is_name_char(c)) return false;
    return true;
}

// Every dot-separated piece must be an identifier: "a.b" passes, while "a..b", "a." and ".a" fail
// on an empty piece.
bool is_dotted(std::string_view s) {
    for (std::size_t start = 0;;) {
        const std::size_t dot = s.find('.', start);
        // When no dot is left the length is npos, so substr takes the rest of the string.
        if (!is_identifier(s.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The words of `s` between blanks.
std::vector<std::string_view> words(std::string_view s) {
    // Runs of blanks act as one separator and leading or trailing blanks give no word, e.g. "  x
    // as y " gives ["x", "as", "y"].
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < s.size();) {
        while (i < s.size() && detail::is_blank(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !detail::is_blank(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// `a, b as c, ...`: names (dotted ones for `import`), each optionally `as` an identifier.
bool parse_names(std::string_view list, bool dotted, std::vector<ImportName>& names) {
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        const std::vector<std::string_view> w =
            words(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
        const bool plain = w.size() == 1, aliased = w.size() == 3 && w[1] == "as" && is_identifier(w[2]);
        if (!(plain || aliased) || !(dotted ? is_dotted(w[0]) : is_identifier(w[0]))) return false;
        names.push_back({std::string(w[0]), aliased ? std::string(w[2]) : std::string()});
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

bool parse_import(std::string_view line, Import& statement) {
    // "import" must be followed by a blank, so "importx" and a bare "import" are rejected;
    // substr(7) starts right after that blank.
    if (line.starts_with("import") && line.size() > 6 && detail::is_blank(line[6]))
        return parse_names(line.substr(7), true, statement.names);
    if (!line.starts_with("from") || line.size() <= 4 || !detail::is_blank(line[4])) return false;
    statement.from = true;
    const std::vector<std::string_view> w = words(line.substr(5));
    // At least a module, the word "import" and one item are needed.
    if (w.size() < 3 || w[1] != "import") return false;
    std::string_view module = w[0];
    while (module.starts_with(".")) {
        ++statement.level;
        module.remove_prefix(1);
    }
    // An empty module is allowed only for relative imports: "from . import x" gives level 1 and
    // module "". "from import x" fails, because w[1] is then "x" rather than "import".
    if (!(module.empty() ? statement.level > 0 : is_dotted(module))) return false;
    statement.module = std::string(module);
    // The words are views into line, so pointer arithmetic finds where the item list starts in the
    // original text, keeping its commas for parse_names.
    const std::size_t after_import = static_cast<std::size_t>(w[1].data() - line.data()) + w[1].size();
    const std::string_view items = detail::trim(line.substr(after_import));
    // Only a lone "*" means a star import; anything else, such as "*, a", fails in parse_names
    // because "*" is not an identifier.
    if (items == "*") return true;
    return parse_names(items, false, statement.names);
}

void import_module(Module& m, const ImportName& item) {
    // A fromlist of None makes "a.b.c" return the top package a, after a.b and a.b.c have been
    // imported.
    py::object top = import_level(item.name.c_str(), m.globals(), py::none(), 0);
    const std::size_t dot = item.name.find('.');
    if (item.alias.empty()) {
        // Without an alias only the first segment is bound: "a.b.c" binds "a". For an undotted
        // name dot is npos, so the whole name is bound.
        m.set(item.name.substr(0, dot).c_str(), top);
        return;
    }
    // `import a.b.c as d` binds the leaf module.
    py::object mod = top;
    // For "a.b.c" the loop starts at the first dot and takes "b", then "c". On the last piece next
    // is npos, so the length wraps and substr takes the rest. With no dot the loop never runs and
    // mod stays top.
    for (std::size_t start = dot; start != std::string::npos;) {
        const std::size_t next = item.name.find('.', start + 1);
        mod = import_item(mod, item.name.substr(start + 1, next - start - 1).c_str());
        start = next;
    }
    m.set(item.alias.c_str(), mod);
}

// from <module> import *: the names of __all__ when present, else every name not starting with "_".
void star_import(Module& m, py::handle mod) {
    auto bind = [&](py::handle name) {
        py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttr(mod.ptr(), name.ptr()));
        if (!value) throw_pending();
        // Written straight into the globals dict, because the names are already str objects and
        // need no interning.
        if (PyDict_SetItem(m.globals().ptr(), name.ptr(), value.ptr()) < 0) throw_pending();
    };
    py::object all = py::getattr(mod, "__all__", py::none());
    if (!all.is_none()) {
        for (py::handle n : all) {
            if (!PyUnicode_Check(n.ptr())) {
                PyErr_Format(PyExc_TypeError, "Item in %s.__all__ must be str, not %.100s",
                             py::str(py::getattr(mod, "__name__", py::str("?"))).cast<std::string>().c_str(),
                             Py_TYPE(n.ptr())->tp_name);
                throw_pending();
            }
            bind(n);
        }
        return;
    }
    py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(mod.ptr()));
    // The keys are copied to a list first, so the loop does not walk the live namespace while bind
    // runs attribute lookups.
    py::list keys(ns.attr("keys")());
    for (py::handle k : keys) {
        if (!PyUnicode_Check(k.ptr())) continue;
        // Only names starting with "_" are skipped; an empty name is still bound.
        if (PyUnicode_GET_LENGTH(k.ptr()) > 0 && PyUnicode_READ_CHAR(k.ptr(), 0) == '_') continue;
        bind(k);
    }
}

void run_import(Module& m, const Import& statement) {
    if (!statement.from) {
        for (const ImportName& item : statement.names) import_module(m, item);
        return;
    }
    py::list fromlist;
    for (const ImportName& item : statement.names) fromlist.append(py::str(item.name));
    // The `from` form always passes a non-empty fromlist, so the leaf module comes back and the
    // named submodules get imported.
    if (statement.names.empty()) fromlist.append(py::str("*"));
    py::object mod =
        import_level(statement.module.c_str(), m.globals(), py::tuple(fromlist), statement.level);
    if (statement.names.empty()) return star_import(m, mod);
    for (const ImportName& item : statement.names)
        m.set((item.alias.empty() ? item.name : item.alias).c_str(), import_item(mod, item.name.c_str()));
}

}  // namespace

void Module::imports(std::string_view statements) {
    std::vector<Import> parsed;
    // `<=` lets a last line with no trailing newline be read; empty input becomes one empty line,
    // which is skipped.
    for (std::size_t start = 0; start <= statements.size();) {
        std::size_t end = statements.find('\n', start);
        if (end == std::string_view::npos) end = statements.size();
        const std::string_view line = detail::trim(statements.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        Import statement;
        // Every line is parsed before any import runs, so one bad line raises SyntaxError before
        // anything is imported.
        if (!parse_import(line, statement))
            raisef(PyExc_SyntaxError, "not an import statement: '%s'", std::string(line).c_str());
        parsed.push_back(std::move(statement));
    }
    for (const Import& statement : parsed) run_import(*this, statement);
}

py::object Module::define(const Def& def) {
    // Module functions take only the plain binding; static and class methods make sense only
    // inside cls.
    if (def.binding != Def::Binding::function)
        throw std::logic_error(std::string("a module function cannot be a static or class method: ") +
                               def.name);
    // The name also serves as the qualname, and the functions receive this module's globals for
    // their name lookups.
    py::object fn = detail::make_function(def.name, def.name, def.body, globals_, def.extras);
    set(def.name, fn);
    return fn;
}

void Module::defs(std::initializer_list<Def> table) {
    for (const Def& def : table) define(def);
}

void Module::set(const char* name, py::object value) {
    if (PyDict_SetItem(globals_.ptr(), interned(name).ptr(), value.ptr()) < 0) throw_pending();
}

py::object Module::g(const char* name) const {
    // A frame with only globals set, so lookups go through the module namespace, then builtins,
    // then raise NameError.
    Frame f(nullptr, nullptr, nullptr, globals_.ptr(), nullptr);
    return f.g(name);
}

py::object Module::cls(const char* name, std::initializer_list<py::object> bases, const char* doc,
                       std::initializer_list<Def> methods) {
    py::dict ns;
    ns["__module__"] = py::str(name_);
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(doc);
    for (const Def& def : methods) {
        // Methods get "Class.method" as their qualname.
        const std::string qualname = std::string(name) + "." + def.name;
        py::object fn = detail::make_function(def.name, qualname.c_str(), def.body, globals_, def.extras);
        // The descriptor constructors return new references; the plain function gets an extra
        // reference so that checked, which steals, leaves fn still valid.
        PyObject* bound = def.binding == Def::Binding::static_method  ? PyStaticMethod_New(fn.ptr())
                          : def.binding == Def::Binding::class_method ? PyClassMethod_New(fn.ptr())
                                                                      : fn.inc_ref().ptr();
        ns[def.name] = checked(bound);
    }
    py::tuple base_tuple(bases.size());
    std::size_t i = 0;
    for (const py::object& b : bases) base_tuple[i++] = b;
    // The metaclass of the first base (type for none); type() itself picks the most
    // derived metaclass among the bases and refuses conflicting ones.
    py::object meta = bases.size()
                          ? py::object(py::type::of(base_tuple[0]))
                          : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // Calls meta(name, bases, ns) the way a class statement does, though without __prepare__; the
    // new class is then bound in the module.
    py::object cls = meta(py::str(name), base_tuple, ns);
    set(name, cls);
    return cls;
}

}  // namespace rt
