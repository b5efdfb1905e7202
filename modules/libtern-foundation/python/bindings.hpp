#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "internal/unconstructed.hpp"
#include "libtern/foundation/Feedforward.hpp"
#include "libtern/foundation/Geometry.hpp"
#include "libtern/foundation/MotorCalibration.hpp"
#include "libtern/foundation/Pid.hpp"
#include "logging/levels.hpp"

namespace libtern::foundation::python {

namespace py = pybind11;

/// The transport's subscription handle; nothing in this build creates one.
struct PySubscription {
  std::uint64_t subscription_id = 0;  ///< numeric id of the subscription
};

/// Raises ReferenceError when `obj` is a `PidGains` view of a `MotorCalibration`'s gains and
/// that record no longer holds gains.
void checkGainsView(PyObject* obj);

/// Registration steps of the `foundation` module, called in this order by the module entry.
void bind_pid(py::module_& m);      // PidConfig, PidController
void bind_logging(py::module_& m);  // Level and the logging functions
void bind_feedforward(
    py::module_& m);  // PidGains, Feedforward, MotorCalibration, FeedforwardController
void bind_geometry(py::module_& m);    // ChassisVelocity, Pose
void bind_speed_mode(py::module_& m);  // is_speed_mode_enabled, set_speed_mode_enabled
void bind_transport(py::module_& m);   // Subscription, get_transport, shutdown_transport
void bind_drive(py::module_& m);       // _fast_method, _accept_number_type: terndrive's hot updates

}  // namespace libtern::foundation::python

// Every class of the module refuses an object made by __new__ without __init__.
LIBTERN_REFUSE_UNCONSTRUCTED(libtern::foundation::PidConfig)
LIBTERN_REFUSE_UNCONSTRUCTED(libtern::foundation::PidController)
LIBTERN_REFUSE_UNCONSTRUCTED(libtern::foundation::Feedforward)
LIBTERN_REFUSE_UNCONSTRUCTED(libtern::foundation::MotorCalibration)
LIBTERN_REFUSE_UNCONSTRUCTED(libtern::foundation::FeedforwardController)
LIBTERN_REFUSE_UNCONSTRUCTED(libtern::foundation::ChassisVelocity)
LIBTERN_REFUSE_UNCONSTRUCTED(libtern::foundation::Pose)
LIBTERN_REFUSE_UNCONSTRUCTED(libtern::foundation::python::PySubscription)
LIBTERN_REFUSE_UNCONSTRUCTED(logging::Level)

namespace pybind11::detail {

// PidGains also refuses a view of MotorCalibration.pid once the record holds no gains.
template <>
class type_caster<libtern::foundation::PidGains>
    : public ::libtern::python::ConstructedCaster<libtern::foundation::PidGains> {
 public:
  bool load(handle src, bool convert) {
    if (!ConstructedCaster::load(src, convert)) {
      return false;
    }
    libtern::foundation::python::checkGainsView(src.ptr());
    return true;
  }
};

}  // namespace pybind11::detail
