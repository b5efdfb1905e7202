#pragma once

#include <pybind11/pybind11.h>

namespace libtern::sensors::ir::python {

namespace py = pybind11;

/// Registration steps of the `opticline` module, called in this order by the module entry.
void bind_sensors(py::module_& m);      // AnalogSensor, then IRSensor
void bind_calibration(py::module_& m);  // IRSensorCalibration
void bind_sim(py::module_& m);          // underscore-named platform and simulator access

}  // namespace libtern::sensors::ir::python
