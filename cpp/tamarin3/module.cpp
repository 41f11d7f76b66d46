// The native extension behind tamarin3.core, tamarin3.quantum_info and tamarin3.hamiltonian.
// One module, so that circuits, states and operators pass freely between them.
#include <pybind11/pybind11.h>

#include <vector>

#include "objects.hpp"

namespace py = pybind11;

namespace {

py::module_ submodule(py::module_& parent, const char* name) {
    py::module_ sub = parent.def_submodule(name);
    // Classes report the public module they are used from; `from ._tamarin3.<name> import ...`
    // finds the submodule through sys.modules.
    const std::string parent_name = py::str(parent.attr("__name__"));
    py::module_::import("sys").attr("modules")[py::str(parent_name + "." + name)] = sub;
    sub.attr("__name__") = std::string("tamarin3.") + name;
    return sub;
}

}  // namespace

// The module's body, run by pybind11's exec slot; PyInit__tamarin3 below wraps its definition
// so that only the main interpreter gets to run it.
PYBIND11_MODULE(_tamarin3_main_interpreter, m) {
    // Every docstring opens with its own signature line (doc.hpp), which inspect.signature reads;
    // pybind11's lines (C++ types, `object` for every argument) would hide it.
    py::options options;
    options.disable_function_signatures();
    // Refusals keep their own words; an allocation that failed anywhere else says so in words
    // of its own, never the bare "std::bad_alloc" (the calls that build large things name them).
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const std::bad_alloc& e) {
            PyErr_SetString(PyExc_MemoryError,
                            tamarin::py3::failed_allocation(e)
                                ? "out of memory: tamarin3 could not allocate what the call was building"
                                : e.what());
        }
    });
    m.doc() =
        "Native core of tamarin3: one extension module holding the submodules core (gates,\n"
        "circuits, programs, measurements, the CPU state-vector simulator, amplitude encoding,\n"
        "drawing), quantum_info (state vectors) and hamiltonian (Pauli operators), so that their\n"
        "objects pass freely between them. Re-exported by tamarin3.core, tamarin3.quantum_info and\n"
        "tamarin3.hamiltonian: import those.";
    auto core = submodule(m, "core");
    auto qi = submodule(m, "quantum_info");
    auto ham = submodule(m, "hamiltonian");
    core.doc() =
        "Gates (H, X, RX, CNOT, ...), circuits (QCircuit), programs (QProg), measurements (measure),\n"
        "the CPU state-vector simulator (CPUQVM) and its results (QResult), amplitude encoding\n"
        "(Encode) and text drawings (draw_qprog). Re-exported by tamarin3.core.";
    qi.doc() =
        "State vectors (StateVector) evolved by gates and circuits. Re-exported by tamarin3.quantum_info.";
    ham.doc() =
        "Pauli operators (PauliOperator): sums of Pauli strings with complex coefficients and their\n"
        "algebra. Re-exported by tamarin3.hamiltonian.";
    tamarin::py3::register_gates(core);
    tamarin::py3::register_circuits(core);
    tamarin::py3::register_programs(core);
    tamarin::py3::register_results(core);
    tamarin::py3::register_machines(core);
    tamarin::py3::register_encode(core);
    tamarin::py3::register_drawing(core);
    tamarin::py3::register_quantum_info(qi);
    tamarin::py3::register_hamiltonian(ham);
}

// Loading into a subinterpreter would deadlock: pybind11 takes the GIL through the thread's
// main-interpreter state while the subinterpreter already holds it.  Refuse it instead.
//
// The refusal must sit in the module's create slot, which runs in the interpreter that imports:
// Python 3.13 runs every PyInit function with the main interpreter active, whichever
// interpreter imports, so a check there alone lets a subinterpreter through.  The check in
// PyInit__tamarin3 stays, so that where PyInit does run in the importing interpreter nothing of
// pybind11 runs there either.
namespace {

bool refuse_subinterpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyErr_SetString(PyExc_ImportError, "tamarin3 can only be loaded into the main interpreter of a process.");
    return true;
}

using CreateSlot = PyObject* (*)(PyObject*, PyModuleDef*);
CreateSlot g_body_create = nullptr;  // the create slot of the body's own definition

PyObject* create_in_main_interpreter(PyObject* spec, PyModuleDef* def) {
    if (refuse_subinterpreter()) return nullptr;
    if (g_body_create) return g_body_create(spec, def);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

// The body's definition with its create slot replaced by the one above; every other slot
// (exec, the interpreter and GIL declarations) kept as it is.
PyModuleDef* guarded_definition(PyModuleDef* body) {
    static std::vector<PyModuleDef_Slot> slots;
    static PyModuleDef def;
    if (!slots.empty()) return &def;
    for (PyModuleDef_Slot* slot = body->m_slots; slot && slot->slot; ++slot) {
        if (slot->slot == Py_mod_create)
            g_body_create = reinterpret_cast<CreateSlot>(slot->value);
        else
            slots.push_back(*slot);
    }
    slots.insert(slots.begin(), {Py_mod_create, reinterpret_cast<void*>(&create_in_main_interpreter)});
    slots.push_back({0, nullptr});
    def = *body;
    def.m_base = PyModuleDef_HEAD_INIT;
    def.m_name = "_tamarin3";
    def.m_slots = slots.data();
    return &def;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__tamarin3() {
    if (refuse_subinterpreter()) return nullptr;
    // Runs holding the main interpreter's GIL: the static definition above is built once.
    PyObject* body = PyInit__tamarin3_main_interpreter();
    if (!body) return nullptr;
    if (!PyObject_TypeCheck(body, &PyModuleDef_Type)) {
        Py_DECREF(body);
        PyErr_SetString(PyExc_SystemError, "tamarin3: the module body has no multi-phase definition");
        return nullptr;
    }
    return PyModuleDef_Init(guarded_definition(reinterpret_cast<PyModuleDef*>(body)));
}
