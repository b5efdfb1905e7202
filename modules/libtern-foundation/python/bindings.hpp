#pragma once

#include <pybind11/pybind11.h>

namespace libtern::foundation::python {

namespace py = pybind11;

/// Registration steps of the `foundation` module, called in this order by the module entry.
void bind_pid(py::module_& m);          // PidConfig, PidController
void bind_logging(py::module_& m);      // Level and the logging functions
void bind_feedforward(py::module_& m);  // PidGains, Feedforward, MotorCalibration, FeedforwardController
void bind_geometry(py::module_& m);     // ChassisVelocity, Pose
void bind_speed_mode(py::module_& m);   // is_speed_mode_enabled, set_speed_mode_enabled
void bind_transport(py::module_& m);    // Subscription, get_transport, shutdown_transport

}  // namespace libtern::foundation::python
