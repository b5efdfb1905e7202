#include "bind_sim.hpp"
#include "bindings.hpp"
#include "internal/module_setup.hpp"
#include "libtern/hal/Time.hpp"

namespace {

// The thread that runs the interpreter's signal handlers.
unsigned long mainThread = 0;

// Runs the interpreter's signal handlers from long native work (sleeps, catch-ups, sampling,
// lock waits), so that Ctrl-C raises KeyboardInterrupt there as it does between two Python
// statements; the exception leaves the native call as the original Python exception. Handlers
// only ever run in the main thread, so other threads return without taking the interpreter
// lock, unless a log handler raised a KeyboardInterrupt or SystemExit in that very thread: that
// one is raised first, in any thread (bind_diagnostics.cpp).
void checkSignals() {
  if (Py_IsFinalizing()) {
    return;
  }
  libtern::sensors::ir::python::raisePendingInterruption();
  if (PyThread_get_thread_ident() != mainThread) {
    return;
  }
  const pybind11::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) {
    throw pybind11::error_already_set();
  }
}

void populate(pybind11::module_& m) {
  using namespace libtern::sensors::ir::python;
  // AnalogSensor must exist before IRSensor names it as its base, and IRSensor before the
  // calibration routine's signatures mention it.
  bind_sensors(m);
  bind_calibration(m);
  libtern::hal::python::bind_sim(m);  // underscore-named platform and simulator access
  bind_diagnostics(m);
  mainThread = pybind11::module_::import("threading")
                   .attr("main_thread")()
                   .attr("ident")
                   .cast<unsigned long>();
  libtern::hal::setInterruptionCheck(&checkSignals);
}

}  // namespace

LIBTERN_SINGLE_PHASE_MODULE(opticline, "Python bindings for libtern-sensors-ir", populate)
