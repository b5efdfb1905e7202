#include "bind_sim.hpp"
#include "bindings.hpp"
#include "libtern/python/internals.hpp"

namespace {

void populate(pybind11::module_& m) {
  using namespace libtern::sensors::ir::python;
  // AnalogSensor must exist before IRSensor names it as its base, and IRSensor before the
  // calibration routine's signatures mention it.
  bind_sensors(m);
  bind_calibration(m);
  libtern::hal::python::bind_sim(m);  // underscore-named platform and simulator access
  bind_diagnostics(m);
}

}  // namespace

LIBTERN_SINGLE_PHASE_MODULE(opticline, "Python bindings for libtern-sensors-ir", populate)
