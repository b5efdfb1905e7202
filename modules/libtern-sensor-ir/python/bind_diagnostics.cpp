// opticline's diagnostics on request: its log statements and the calibration routine's status
// messages, handed to Python callables. Off by default, so the module stays silent.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bindings.hpp"
#include "libtern/hal/StatusChannel.hpp"
#include "logging/logging.hpp"

namespace libtern::sensors::ir::python {
namespace {

// The installed callables (strong references), or null. Read and written only with the
// interpreter lock held. They are never released at process exit: by then the interpreter is
// gone and releasing a Python object would crash.
PyObject* logHandler = nullptr;
PyObject* statusHandler = nullptr;

// Native text as str; bytes that are not UTF-8 (a file's raw text quoted in a message) become
// U+FFFD instead of failing the call.
py::str decode(std::string_view text) {
  PyObject* result =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(result);
}

// True when Python code may run: not during or after interpreter shutdown, when the handler's
// module may already be torn down.
bool pythonIsRunning() { return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0; }

// A KeyboardInterrupt or SystemExit (a BaseException that is not an Exception) raised in a
// handler, kept for the thread whose statement ran it, since a log statement cannot take an
// exception. It is raised as an interruption is: at that thread's next interruption check (long
// native work: sampling, sleeps, lock waits), and in the main thread at the latest where the
// interpreter runs signal handlers, when the call returns to Python (a pending call). Read and
// written with the interpreter lock held; `pendingThread` also without it, by the check.
PyObject* pendingInterruption = nullptr;
std::atomic<unsigned long> pendingThread{0};

// Sets the pending interruption as the current exception when it belongs to this thread:
// -1 then, 0 when there is none. With the interpreter lock held; also the pending call.
int restorePendingInterruption(void* /*unused*/) {
  if (pendingInterruption == nullptr ||
      pendingThread.load(std::memory_order_relaxed) != PyThread_get_thread_ident()) {
    return 0;
  }
  pendingThread.store(0, std::memory_order_relaxed);
  PyErr_SetRaisedException(std::exchange(pendingInterruption, nullptr));
  return -1;
}

// Keeps `error` as this thread's pending interruption; while one is pending, later ones are
// dropped.
void keepInterruption(py::error_already_set& error) {
  if (pendingInterruption != nullptr) {
    return;
  }
  error.restore();
  pendingInterruption = PyErr_GetRaisedException();
  pendingThread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
  (void)Py_AddPendingCall(&restorePendingInterruption, nullptr);
}

// Calls the handler in `slot` with `makeArguments()` under the interpreter lock (held already by
// every call from Python; taken here for any other caller). A handler that raises an Exception
// is reported once, as an unraisable exception (the code that logged or published cannot take
// it), and removed by `uninstall`, so the routine goes on without it. The slot is compared after
// the call since the handler may have replaced itself. A KeyboardInterrupt or SystemExit is an
// interruption instead: it is kept pending (above) and the handler stays. Nothing escapes:
// failures never reach the caller.
template <typename MakeArguments>
void callHandler(PyObject*& slot, const char* what, void (*uninstall)(),
                 const MakeArguments& makeArguments) noexcept {
  if (!pythonIsRunning()) {
    return;
  }
  const PyGILState_STATE gil = PyGILState_Ensure();
  try {
    if (slot != nullptr) {
      const auto handler = py::reinterpret_borrow<py::object>(slot);
      try {
        handler(*makeArguments());
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
          keepInterruption(error);
        } else {
          error.discard_as_unraisable(what);
          if (slot == handler.ptr()) {
            uninstall();
          }
        }
      }
    }
  } catch (...) {
    PyErr_Clear();
  }
  PyGILState_Release(gil);
}

void uninstallLogHandler() {
  ::logging::set_route(nullptr);
  Py_CLEAR(logHandler);
}

void uninstallStatusHandler() {
  hal::StatusChannel::instance().setSink(nullptr);
  Py_CLEAR(statusHandler);
}

void routeToPython(::logging::Level level, const char* filepath,
                   std::string_view message) noexcept {
  callHandler(logHandler, "opticline log handler", &uninstallLogHandler, [&] {
    return py::make_tuple(static_cast<int>(level), decode(filepath != nullptr ? filepath : ""),
                          decode(message));
  });
}

// Forwards the status channel's messages with the channel's current activity. The handler runs
// inside `calibrateSensors`, whose caller can take an exception: a KeyboardInterrupt or SystemExit
// (any BaseException that is not an Exception) raised in it ends the routine as an interruption
// does, thrown on from here with the handler left installed. Other exceptions are reported once,
// as unraisable, and the handler removed, as `callHandler` does.
class PythonStatusSink final : public hal::StatusSink {
 public:
  void publish(std::string_view message) override {
    if (!pythonIsRunning()) {
      return;
    }
    const PyGILState_STATE gil = PyGILState_Ensure();
    std::optional<py::error_already_set> interruption;
    try {
      if (statusHandler != nullptr) {
        const auto handler = py::reinterpret_borrow<py::object>(statusHandler);
        try {
          handler(decode(hal::StatusChannel::instance().activity()), decode(message));
        } catch (py::error_already_set& error) {
          if (!error.matches(PyExc_Exception)) {
            interruption.emplace(std::move(error));
          } else {
            error.discard_as_unraisable("opticline status handler");
            if (statusHandler == handler.ptr()) {
              uninstallStatusHandler();
            }
          }
        }
      }
    } catch (...) {
      PyErr_Clear();
    }
    PyGILState_Release(gil);
    if (interruption) {
      throw std::move(*interruption);
    }
  }
};

PythonStatusSink statusSink;

// Replaces the callable in `slot` with `handler` (None: none). Setting the same callable again
// leaves one route, since there is one slot.
bool replaceHandler(PyObject*& slot, const py::object& handler, const char* name) {
  if (!handler.is_none() && !PyCallable_Check(handler.ptr())) {
    throw py::type_error(std::string(name) + ": handler must be callable or None, got " +
                         std::string(py::str(py::type::handle_of(handler).attr("__name__"))));
  }
  PyObject* previous = slot;
  slot = handler.is_none() ? nullptr : handler.inc_ref().ptr();
  Py_XDECREF(previous);
  return slot != nullptr;
}

}  // namespace

void raisePendingInterruption() {
  if (pendingThread.load(std::memory_order_relaxed) != PyThread_get_thread_ident()) {
    return;
  }
  const py::gil_scoped_acquire gil;
  if (restorePendingInterruption(nullptr) != 0) {
    throw py::error_already_set();
  }
}

void bind_diagnostics(py::module_& m) {
  m.def(
      "_set_log_handler",
      [](const py::object& handler) {
        const bool installed = replaceHandler(logHandler, handler, "_set_log_handler");
        ::logging::set_route(installed ? &routeToPython : nullptr);
      },
      py::arg("handler"),
      "Routes opticline's log lines to handler(level: int, source_file: str, message: str), "
      "level as foundation.Level's values and source_file the full native path; None restores "
      "the default silence. A KeyboardInterrupt or SystemExit raised in the handler is raised "
      "in the program as an interruption is; any other exception is reported as unraisable and "
      "the handler removed.");
  m.def(
      "_set_status_handler",
      [](const py::object& handler) {
        const bool installed = replaceHandler(statusHandler, handler, "_set_status_handler");
        hal::StatusChannel::instance().setSink(installed ? &statusSink : nullptr);
      },
      py::arg("handler"),
      "Hands the calibration routine's status messages to handler(activity: str, text: str); "
      "None discards them again. A KeyboardInterrupt or SystemExit raised in the handler ends "
      "the calibration with that exception; any other exception is reported as unraisable and "
      "the handler removed.");
}

}  // namespace libtern::sensors::ir::python
