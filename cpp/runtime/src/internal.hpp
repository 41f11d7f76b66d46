// Pieces shared by the runtime's own sources.
#pragma once

#include <tamarin_rt/runtime.hpp>

namespace rt {

// An interned Python string for a name (cached for the life of the process).
py::object interned(const char* name);
// The builtins module's namespace.
PyObject* builtins_dict();
void ready_function_type();

}  // namespace rt
