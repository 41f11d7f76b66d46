// The GIL given up for C++ work (a simulation, a draw) and taken back at the end of the scope.
// Header only: the framework bindings and the modules that simulate directly both use it.
//
// A daemon thread that comes back while the interpreter is exiting must not ask for the GIL
// again: the interpreter would end the thread by unwinding its stack, which no destructor can
// carry, and the process would abort.  Such a thread sleeps until the process is gone instead,
// as the interpreter's own threads do in newer versions.  The thread that runs the exit (the
// process's first thread) is never put to sleep.
#pragma once

#include <Python.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace rt {

// Called without the GIL, before taking it: returns when this thread may take it.
inline void wait_out_interpreter_exit() {
#if PY_VERSION_HEX >= 0x030D0000
    const bool exiting = Py_IsFinalizing();
#else
    const bool exiting = _Py_IsFinalizing();
#endif
#if defined(__linux__)
    if (exiting && syscall(SYS_gettid) != getpid())
        for (;;) pause();
#else
    (void)exiting;
#endif
}

class ReleasedGil {
  public:
    ReleasedGil() : tstate_(PyEval_SaveThread()) {}
    ~ReleasedGil() {
        wait_out_interpreter_exit();
        PyEval_RestoreThread(tstate_);
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

  private:
    PyThreadState* tstate_;
};

}  // namespace rt
