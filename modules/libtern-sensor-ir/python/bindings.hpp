#pragma once

#include <pybind11/pybind11.h>

#include "internal/unconstructed.hpp"
#include "libtern/hal/analog/Analog.hpp"
#include "libtern/sensors/ir/IRSensor.hpp"

namespace libtern::sensors::ir::python {

namespace py = pybind11;

/// Registration steps of the `opticline` module, called in this order by the module entry.
void bind_sensors(py::module_& m);      // AnalogSensor, then IRSensor
void bind_calibration(py::module_& m);  // IRSensorCalibration
void bind_diagnostics(py::module_& m);  // underscore-named log and status handlers

/// Throws the KeyboardInterrupt or SystemExit that a log handler raised in this thread and that
/// the log statement could not take, if any; for the interruption check.
void raisePendingInterruption();

}  // namespace libtern::sensors::ir::python

// Every class of the module with instances refuses an object made by __new__ without __init__.
LIBTERN_REFUSE_UNCONSTRUCTED(libtern::hal::analog::AnalogSensor)
LIBTERN_REFUSE_UNCONSTRUCTED(libtern::sensors::ir::IRSensor)
