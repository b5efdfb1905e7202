#pragma once

// Releasing the interpreter lock: pybind11's gil_scoped_release takes it back in a destructor that
// may not throw, and while the interpreter finalizes, Python 3.13 ends a thread that asks for the
// lock by unwinding its stack (pthread_exit): through that destructor, which aborts the process.
// `InterpreterLockReleased` takes the lock back in a way that survives it.

#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

namespace libtern::python {

/// Suspends the calling thread until the process ends, touching nothing: for a thread that the
/// interpreter has ended while it was in native code, which must neither run Python nor return
/// into code that would.
[[noreturn]] inline void parkThreadForever() noexcept {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

/// Lets go of the interpreter lock for the life of the object, for native work that touches no
/// Python object (a sleep, a simulation catch-up), and takes it back at the end. In place of
/// pybind11's gil_scoped_release, for any code that may still run when the interpreter exits.
///
/// When the program ends while a daemon thread is inside such a scope, the interpreter finalizes
/// without it; Python 3.13 then ends a thread that asks for the lock back by unwinding its stack
/// from inside PyEval_RestoreThread (pthread_exit, a forced unwind), and later versions may park
/// it there instead. The unwind must not cross a frame that may not throw (a destructor: the
/// process would abort), nor the C++ frames above (their clean-ups would run without the lock,
/// on a finalized interpreter). So the destructor catches it and parks the thread for good,
/// where it stays until the process exits. A test of `Py_IsFinalizing` first would not do:
/// finalization may begin while the thread waits for the lock, and the finalizing thread itself
/// (an `atexit` handler or a destructor that sleeps) must get the lock as usual.
///
/// Whatever the released code reaches must stay valid until the process exits: process-wide
/// native objects are never destroyed (the mock platform, its time sources).
class InterpreterLockReleased {
 public:
  InterpreterLockReleased() : state(PyEval_SaveThread()) {}

  ~InterpreterLockReleased() {
    try {
      PyEval_RestoreThread(state);
    } catch (...) {
      // The interpreter ended this thread (glibc's abi::__forced_unwind). Never leaving the
      // handler means never rethrowing, which glibc requires only of a handler that returns.
      parkThreadForever();
    }
  }

  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

 private:
  PyThreadState* state;
};

}  // namespace libtern::python
