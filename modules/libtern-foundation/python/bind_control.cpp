// Bindings of the control primitives: PID, feedforward and motor calibration, geometry, the
// speed-mode flag and the transport stub; and the native cores of terndrive's hot updates.
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "bindings.hpp"
#include "internal/fast_binding.hpp"
#include "internal/fast_method.hpp"
#include "internal/numpy_flags.hpp"
#include "internal/unconstructed.hpp"
#include "libtern/foundation/Feedforward.hpp"
#include "libtern/foundation/Geometry.hpp"
#include "libtern/foundation/MotorCalibration.hpp"
#include "libtern/foundation/Pid.hpp"
#include "libtern/foundation/SpeedMode.hpp"

namespace libtern::foundation::python {
namespace {

/// A Pose position as it crosses the binding. Read: a read-only view of `view` (the pose's own
/// storage) that keeps the pose alive. Written: `value`, loaded from a (3,) or (3, 1) array-like.
struct PositionArray {
  const Eigen::Vector3f* view = nullptr;
  Eigen::Vector3f value = Eigen::Vector3f::Zero();
};

}  // namespace
}  // namespace libtern::foundation::python

namespace pybind11::detail {

// A caster of its own instead of the Eigen one: it keeps numpy out of the import (numpy is
// touched only inside load and cast), refuses every shape but (3,) and (3, 1), returns a 1-D
// read-only view and names the type as the interface does.
template <>
struct type_caster<libtern::foundation::python::PositionArray> {
  PYBIND11_TYPE_CASTER(libtern::foundation::python::PositionArray,
                       const_name("numpy.ndarray[numpy.float32[3, 1]]"));

  bool load(handle src, bool convert) {
    if (!convert && !array_t<float>::check_(src)) return false;
    // forcecast converts any numeric dtype to float32; ensure clears the error of a failed
    // conversion (strings, None, ragged sequences), which then refuses the argument.
    auto array = array_t<float, array::c_style | array::forcecast>::ensure(src);
    if (!array) return false;
    const bool column = array.ndim() == 1 && array.shape(0) == 3;
    const bool column_matrix = array.ndim() == 2 && array.shape(0) == 3 && array.shape(1) == 1;
    if (!column && !column_matrix) return false;
    const float* data = array.data();
    value.value = Eigen::Vector3f(data[0], data[1], data[2]);
    return true;
  }

  static handle cast(const libtern::foundation::python::PositionArray& src, return_value_policy,
                     handle parent) {
    const float* data = src.view != nullptr ? src.view->data() : src.value.data();
    // With a parent (the pose) the array borrows its storage and holds a reference to it;
    // without one it gets its own copy.
    array_t<float> array({ssize_t{3}}, {static_cast<ssize_t>(sizeof(float))}, data,
                         src.view != nullptr ? parent : handle());
    libtern::python::markReadOnly(array);
    return array.release();
  }
};

}  // namespace pybind11::detail

namespace libtern::foundation::python {

namespace {

// Views of MotorCalibration.pid handed out and alive, each with the record it belongs to.
std::unordered_map<const PyObject*, const MotorCalibration*> gainsViews;

void registerGainsView(const py::object& view, const MotorCalibration& record) {
  if (gainsViews.contains(view.ptr())) {
    return;
  }
  gainsViews.emplace(view.ptr(), &record);
  // The entry goes with the view: a weak reference whose callback removes it.
  const PyObject* key = view.ptr();
  py::weakref(view, py::cpp_function([key](py::handle reference) {
                gainsViews.erase(key);
                reference.dec_ref();
              }))
      .release();
}

// PidController.update: the fast method and pybind11's binding of the same call, which takes
// the calls that the fast path declines.
libtern::python::FastBinding* update = nullptr;

// PidController.update runs once per control step. Called with two floats or ints, by position
// or keyword, it converts them and calls the controller directly; any other call goes to
// pybind11's binding of the same method, so conversions and errors stay pybind11's.
PyObject* fastUpdate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const libtern::python::ArgumentNames<2> kNames({"error", "dt"});
  PyObject* given[2];
  double error = 0.0;
  double dt = 0.0;
  if (!libtern::python::fastCallsEnabled() ||
      !libtern::python::matchArguments(args, nargs, kwnames, kNames, given) ||
      !libtern::python::plainDouble(given[0], error) ||
      !libtern::python::plainDouble(given[1], dt)) {
    return update->declineMethod(self, args, nargs, kwnames);
  }
  auto* controller = libtern::python::constructedSelf<PidController>(self);
  if (controller == nullptr) {
    return nullptr;
  }
  return PyFloat_FromDouble(controller->update(error, dt));
}

constexpr const char* kTransportUnavailable =
    "kestrel transport is not available in this build (mock driver bundle)";

// Pickling and copying of a value record: its state is the tuple of its fields in constructor
// order, so a copy is a new record with equal fields and a pickled record crosses to another
// process (a sweep's worker) intact. Only dunder methods are added: the listed members stay.
template <typename Record, typename State, typename Make>
void defValueProtocols(py::class_<Record>& cls, std::size_t size, State state, Make make) {
  const std::string name = py::cast<std::string>(cls.attr("__name__"));
  cls.def(py::pickle(state,
                     [name, size, make](const py::tuple& fields) {
                       if (fields.size() != size) {
                         throw std::invalid_argument(name + ".__setstate__: expected a tuple of " +
                                                     std::to_string(size) + " fields, got " +
                                                     std::to_string(fields.size()));
                       }
                       return make(fields);
                     }))
      .def("__copy__", [](const Record& self) { return Record(self); })
      .def(
          "__deepcopy__", [](const Record& self, const py::dict&) { return Record(self); },
          py::arg("memo"));
}

// A value record of three doubles: the default and the three-field constructors, the fields,
// its text form and its pickling and copying, in that order. `fields` names the fields in
// constructor order.
template <typename Record>
void bindTriple(py::class_<Record>& cls,
                const std::array<std::pair<const char*, double Record::*>, 3>& fields) {
  const auto& [a, b, c] = fields;
  cls.def(py::init<>())
      .def(py::init<double, double, double>(), py::arg(a.first), py::arg(b.first),
           py::arg(c.first));
  for (const auto& [name, member] : fields) {
    cls.def_readwrite(name, member);
  }
  cls.def("__repr__", py::overload_cast<const Record&>(&to_string))
      .def("__str__", py::overload_cast<const Record&>(&to_string));
  defValueProtocols<Record>(
      cls, 3,
      [fields](const Record& r) {
        return py::make_tuple(r.*fields[0].second, r.*fields[1].second, r.*fields[2].second);
      },
      [](const py::tuple& t) {
        return Record{t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>()};
      });
}

}  // namespace

void checkGainsView(PyObject* obj) {
  const auto view = gainsViews.find(obj);
  if (view != gainsViews.end() && !view->second->pid) {
    PyErr_SetString(PyExc_ReferenceError,
                    "MotorCalibration.pid: the record this view belongs to no longer holds gains");
    throw py::error_already_set();
  }
}

void bind_pid(py::module_& m) {
  py::class_<PidConfig> config(m, "PidConfig");
  config
      .def(py::init([](double kp, double ki, double kd, double integral_max,
                       double integral_deadband, double derivative_lpf_alpha, double output_min,
                       double output_max) {
             return PidConfig{
                 kp,         ki,        kd, integral_max, integral_deadband, derivative_lpf_alpha,
                 output_min, output_max};
           }),
           py::arg("kp") = 1.0, py::arg("ki") = 0.0, py::arg("kd") = 0.0,
           py::arg("integral_max") = 10.0, py::arg("integral_deadband") = 0.01,
           py::arg("derivative_lpf_alpha") = 0.1, py::arg("output_min") = -10.0,
           py::arg("output_max") = 10.0)
      .def_readwrite("kp", &PidConfig::kp)
      .def_readwrite("ki", &PidConfig::ki)
      .def_readwrite("kd", &PidConfig::kd)
      .def_readwrite("integral_max", &PidConfig::integral_max)
      .def_readwrite("integral_deadband", &PidConfig::integral_deadband)
      .def_readwrite("derivative_lpf_alpha", &PidConfig::derivative_lpf_alpha)
      .def_readwrite("output_min", &PidConfig::output_min)
      .def_readwrite("output_max", &PidConfig::output_max)
      .def("__repr__", py::overload_cast<const PidConfig&>(&to_string))
      .def("__str__", py::overload_cast<const PidConfig&>(&to_string));
  defValueProtocols<PidConfig>(
      config, 8,
      [](const PidConfig& c) {
        return py::make_tuple(c.kp, c.ki, c.kd, c.integral_max, c.integral_deadband,
                              c.derivative_lpf_alpha, c.output_min, c.output_max);
      },
      [](const py::tuple& t) {
        return PidConfig{t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>(),
                         t[3].cast<double>(), t[4].cast<double>(), t[5].cast<double>(),
                         t[6].cast<double>(), t[7].cast<double>()};
      });

  py::class_<PidController> controller(m, "PidController");
  controller.def(py::init<const PidConfig&>(), py::arg("config") = PidConfig{});
  // pybind11's binding of update gives the fast method its docstring and takes the calls that
  // the fast path does not.
  static libtern::python::FastBinding binding(
      "update",
      py::cpp_function(
          [](PidController& self, double error, double dt) { return self.update(error, dt); },
          py::name("update"), py::is_method(controller), py::arg("error"), py::arg("dt")),
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastUpdate)),
      METH_FASTCALL | METH_KEYWORDS);
  update = &binding;
  libtern::python::addMethod(controller, binding.def);
  controller.def("reset", [](PidController& self) { self.reset(); })
      .def(
          "set_gains",
          [](PidController& self, double kp, double ki, double kd) { self.set_gains(kp, ki, kd); },
          py::arg("kp"), py::arg("ki"), py::arg("kd"))
      .def_property_readonly("integral", [](const PidController& self) { return self.integral(); })
      .def_property_readonly("derivative",
                             [](const PidController& self) { return self.derivative(); });
}

void bind_feedforward(py::module_& m) {
  py::class_<PidGains> gains(m, "PidGains");
  bindTriple(gains, {{{"kp", &PidGains::kp}, {"ki", &PidGains::ki}, {"kd", &PidGains::kd}}});

  py::class_<Feedforward> feedforward(m, "Feedforward");
  bindTriple(feedforward,
             {{{"kS", &Feedforward::kS}, {"kV", &Feedforward::kV}, {"kA", &Feedforward::kA}}});

  py::class_<MotorCalibration> calibration(m, "MotorCalibration");
  calibration.def(py::init<>())
      .def(py::init([](double ticks_to_rad, double vel_lpf_alpha) {
             return MotorCalibration{ticks_to_rad, vel_lpf_alpha, std::nullopt};
           }),
           py::arg("ticks_to_rad"), py::arg("vel_lpf_alpha"))
      .def(py::init([](double ticks_to_rad, double vel_lpf_alpha, std::optional<PidGains> pid) {
             return MotorCalibration{ticks_to_rad, vel_lpf_alpha, pid};
           }),
           py::arg("ticks_to_rad"), py::arg("vel_lpf_alpha"), py::arg("pid") = py::none())
      .def_readwrite("ticks_to_rad", &MotorCalibration::ticks_to_rad)
      .def_readwrite("vel_lpf_alpha", &MotorCalibration::vel_lpf_alpha)
      // The gains come back as a view of the record's own storage that keeps the record alive
      // and that refuses to be read once the record holds no gains.
      .def_property(
          "pid",
          [](MotorCalibration& record) -> py::typing::Optional<PidGains> {
            if (!record.pid) {
              return py::none();
            }
            // The record's own Python object, looked up by address.
            const py::object self = py::cast(&record, py::return_value_policy::reference);
            py::object view =
                py::cast(&*record.pid, py::return_value_policy::reference_internal, self);
            registerGainsView(view, record);
            return view;
          },
          [](MotorCalibration& self, std::optional<PidGains> pid) { self.pid = pid; })
      .def("__repr__", py::overload_cast<const MotorCalibration&>(&to_string))
      .def("__str__", py::overload_cast<const MotorCalibration&>(&to_string));
  defValueProtocols<MotorCalibration>(
      calibration, 3,
      [](const MotorCalibration& c) {
        return py::make_tuple(c.ticks_to_rad, c.vel_lpf_alpha, c.pid);
      },
      [](const py::tuple& t) {
        return MotorCalibration{t[0].cast<double>(), t[1].cast<double>(),
                                t[2].cast<std::optional<PidGains>>()};
      });

  py::class_<FeedforwardController>(m, "FeedforwardController")
      .def(py::init<const Feedforward&>(), py::arg("config") = Feedforward{})
      // def_property returns the reference with reference_internal: a view that keeps the
      // controller alive. The setter copies the assigned values in.
      .def_property(
          "config", [](FeedforwardController& self) -> Feedforward& { return self.config; },
          [](FeedforwardController& self, const Feedforward& config) { self.config = config; })
      .def(
          "calculate",
          [](const FeedforwardController& self, double velocity, double acceleration) {
            return self.calculate(velocity, acceleration);
          },
          py::arg("velocity"), py::arg("acceleration") = 0.0);
}

void bind_geometry(py::module_& m) {
  py::class_<ChassisVelocity> velocity(m, "ChassisVelocity");
  bindTriple(
      velocity,
      {{{"vx", &ChassisVelocity::vx}, {"vy", &ChassisVelocity::vy}, {"wz", &ChassisVelocity::wz}}});

  py::class_<Pose> pose(m, "Pose");
  pose.def(py::init<>())
      .def_property(
          "position", [](const Pose& self) { return PositionArray{&self.position}; },
          [](Pose& self, const PositionArray& position) { self.position = position.value; })
      .def_readwrite("heading", &Pose::heading)
      .def("__repr__", py::overload_cast<const Pose&>(&to_string))
      .def("__str__", py::overload_cast<const Pose&>(&to_string));
  // The position's three floats and the heading; float32 values round-trip exactly as doubles.
  defValueProtocols<Pose>(
      pose, 4,
      [](const Pose& p) {
        return py::make_tuple(p.position.x(), p.position.y(), p.position.z(), p.heading);
      },
      [](const py::tuple& t) {
        Pose p;
        p.position = Eigen::Vector3f(t[0].cast<float>(), t[1].cast<float>(), t[2].cast<float>());
        p.heading = t[3].cast<float>();
        return p;
      });
}

namespace {

using libtern::python::ArgumentNames;
using libtern::python::exactCount;
using libtern::python::exactFloat;
using libtern::python::FastArgument;
using libtern::python::FastCallState;
using libtern::python::FastOutcome;
using libtern::python::FastRule;
using libtern::python::kCountRule;
using libtern::python::keptCount;
using libtern::python::kFiniteRule;
using libtern::python::kPositiveRule;
using libtern::python::readArguments;
using libtern::python::readAttributes;
using libtern::python::writeAttributes;

// math.tau.
constexpr double kTau = 2.0 * std::numbers::pi;

// libm's sine and cosine, called one at a time as Python's math module calls them: through
// pointers that the compiler cannot see through, so that it cannot fuse the sine and cosine of
// one angle into one sincos call, which need not round alike.
double (*volatile librarySin)(double) = &::sin;
double (*volatile libraryCos)(double) = &::cos;

FastOutcome raised() noexcept { return {true, nullptr}; }

py::object newFloat(double value) noexcept {
  return py::reinterpret_steal<py::object>(PyFloat_FromDouble(value));
}

// terndrive.Odometry.update(left_ticks, right_ticks, heading=None): the arithmetic of its body,
// operation for operation and in its order, on the attributes that it reads and writes. The
// counts are ints or values of the types terndrive's checks took as integers, converted by int();
// the heading a finite number, converted by float() when it is not an int or float. Declines to
// the body whatever would take another path there: an argument the checks would refuse or
// convert otherwise, an attribute that is not a plain int or float, travel beyond 64 bits, a
// zero track width, a pose that is not finite (where the body raises).
FastOutcome odometryUpdate(FastCallState& state, PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static const ArgumentNames<3> kParameters({"left_ticks", "right_ticks", "heading"});
  enum { kLeft, kRight, kMetresPerTick, kTrackWidth, kPose, kOffset, kDistance, kAttributes };
  static const ArgumentNames<kAttributes> kNames(
      {"_left", "_right", "_metres_per_tick", "track_width", "_pose", "_offset", "_distance"});
  static constexpr FastRule kRules[] = {kCountRule, kCountRule, kFiniteRule};
  PyObject* given[3];
  if (!libtern::python::matchWithOptionalLast(args, nargs, kwnames, kParameters, given)) {
    return {};
  }
  const bool withGyro = given[2] != nullptr && given[2] != Py_None;
  FastArgument values[3];
  if (!readArguments(given, kRules, withGyro ? 3 : 2, values)) {
    return {};
  }
  const long long left = values[0].integer;
  const long long right = values[1].integer;
  const double gyro = withGyro ? values[2].number : 0.0;
  py::object held[kAttributes];
  long long lastLeft = 0;
  long long lastRight = 0;
  double metresPerTick = 0.0;
  double trackWidth = 0.0;
  double covered = 0.0;
  if (!readAttributes(self, kNames, held) || !exactCount(held[kLeft].ptr(), lastLeft) ||
      !exactCount(held[kRight].ptr(), lastRight) ||
      !exactFloat(held[kMetresPerTick].ptr(), metresPerTick) ||
      !exactFloat(held[kTrackWidth].ptr(), trackWidth) || trackWidth == 0.0 ||
      !exactFloat(held[kDistance].ptr(), covered)) {
    return {};
  }
  const bool offsetKnown = held[kOffset].ptr() != Py_None;
  double offset = 0.0;
  if (offsetKnown && !exactFloat(held[kOffset].ptr(), offset)) {
    return {};
  }
  PyObject* pose = held[kPose].ptr();
  double current[3];
  if (!PyTuple_Check(pose) || PyTuple_GET_SIZE(pose) != 3) {
    return {};
  }
  for (Py_ssize_t i = 0; i < 3; ++i) {
    if (!exactFloat(PyTuple_GET_ITEM(pose, i), current[i])) {
      return {};
    }
  }
  // The body takes the difference of the counts exactly, then rounds it to a float as this
  // conversion does.
  long long leftTravel = 0;
  long long rightTravel = 0;
  if (__builtin_sub_overflow(left, lastLeft, &leftTravel) ||
      __builtin_sub_overflow(right, lastRight, &rightTravel)) {
    return {};
  }
  const auto [x, y, theta] = current;
  const double dLeft = static_cast<double>(leftTravel) * metresPerTick;
  const double dRight = static_cast<double>(rightTravel) * metresPerTick;
  const double distance = 0.5 * (dLeft + dRight);
  double turn = 0.0;
  if (!withGyro) {
    turn = (dRight - dLeft) / trackWidth;
  } else {
    if (!offsetKnown) {
      offset = theta + (dRight - dLeft) / trackWidth - gyro;
    }
    turn = std::remainder(gyro + offset - theta, kTau);
  }
  const double half = 0.5 * turn;
  const double chord = half != 0.0 ? distance * librarySin(half) / half : distance;
  const double headingMid = theta + half;
  const double newX = x + 100.0 * chord * libraryCos(headingMid);
  const double newY = y + 100.0 * chord * librarySin(headingMid);
  const double newTheta = std::remainder(theta + turn, kTau);
  // The body raises here (or in math's functions, given an infinite angle, which makes the pose
  // NaN here), before it records anything.
  if (!(std::isfinite(newX) && std::isfinite(newY) && std::isfinite(newTheta))) {
    return {};
  }
  const py::object newOffset = withGyro && !offsetKnown ? newFloat(offset) : held[kOffset];
  const py::object leftCount = keptCount(given[0], values[0]);
  const py::object rightCount = keptCount(given[1], values[1]);
  if (!writeAttributes(self, {{kNames.interned[kLeft], leftCount.ptr()},
                              {kNames.interned[kRight], rightCount.ptr()},
                              {kNames.interned[kOffset], newOffset.ptr()}})) {
    return raised();
  }
  auto result = py::reinterpret_steal<py::object>(
      libtern::python::floatTuple(state.resultType, {newX, newY, newTheta}));
  const py::object newDistance = newFloat(covered + std::fabs(distance) * 100.0);
  if (!writeAttributes(self, {{kNames.interned[kPose], result.ptr()},
                              {kNames.interned[kDistance], newDistance.ptr()}})) {
    return raised();
  }
  return {true, result.release().ptr()};
}

// terndrive.WheelVelocityController.update(target, ticks, dt, acceleration=0.0): its body on
// the attributes that it reads and writes, with the native feedforward and PID controllers it
// holds called directly. The arguments are read as Odometry.update's are (the count by int(), the
// others by float() when they are not ints or floats), `dt` positive. Declines to the body
// whatever would take another path there: an argument the checks would refuse or convert
// otherwise, an attribute that is not a plain int or float, controllers of other types (a
// subclass may override their methods), travel beyond 64 bits.
FastOutcome wheelVelocityUpdate(FastCallState& /*state*/, PyObject* self, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static const ArgumentNames<4> kParameters({"target", "ticks", "dt", "acceleration"});
  enum { kTicks, kTicksToRad, kAlpha, kVelocity, kFeedforward, kPid, kMaxCommand, kAttributes };
  static const ArgumentNames<kAttributes> kNames(
      {"_ticks", "ticks_to_rad", "alpha", "_velocity", "feedforward", "_pid", "max_command"});
  static const ArgumentNames<1> kCommand({"_command"});
  static constexpr FastRule kRules[] = {kFiniteRule, kCountRule, kPositiveRule, kFiniteRule};
  PyObject* given[4];
  if (!libtern::python::matchWithOptionalLast(args, nargs, kwnames, kParameters, given)) {
    return {};
  }
  const bool withAcceleration = given[3] != nullptr;
  FastArgument values[4];
  if (!readArguments(given, kRules, withAcceleration ? 4 : 3, values)) {
    return {};
  }
  const double target = values[0].number;
  const long long count = values[1].integer;
  const double dt = values[2].number;
  const double acceleration = withAcceleration ? values[3].number : 0.0;
  py::object held[kAttributes];
  long long lastCount = 0;
  double ticksToRad = 0.0;
  double alpha = 0.0;
  double velocity = 0.0;
  double maxCommand = 0.0;
  if (!readAttributes(self, kNames, held) || !exactCount(held[kTicks].ptr(), lastCount) ||
      !exactFloat(held[kTicksToRad].ptr(), ticksToRad) || !exactFloat(held[kAlpha].ptr(), alpha) ||
      !exactFloat(held[kVelocity].ptr(), velocity) ||
      !exactFloat(held[kMaxCommand].ptr(), maxCommand)) {
    return {};
  }
  const auto* feedforward =
      libtern::python::exactInstanceValue<FeedforwardController>(held[kFeedforward].ptr());
  PidController* pid = nullptr;
  if (held[kPid].ptr() != Py_None) {
    pid = libtern::python::exactInstanceValue<PidController>(held[kPid].ptr());
  }
  long long travel = 0;
  if (feedforward == nullptr || (pid == nullptr && held[kPid].ptr() != Py_None) ||
      __builtin_sub_overflow(count, lastCount, &travel)) {
    return {};
  }
  const double measured = static_cast<double>(travel) * ticksToRad / dt;
  const double newVelocity = velocity + alpha * (measured - velocity);
  if (!writeAttributes(self, {{kNames.interned[kTicks], keptCount(given[1], values[1]).ptr()},
                              {kNames.interned[kVelocity], newFloat(newVelocity).ptr()}})) {
    return raised();
  }
  double command = feedforward->calculate(target, acceleration);
  if (pid != nullptr) {
    command += pid->update(target - newVelocity, dt);
  }
  // max(-max_command, min(max_command, command)), as Python's min and max pick.
  const double upper = command < maxCommand ? command : maxCommand;
  const double limited = upper > -maxCommand ? upper : -maxCommand;
  py::object result = newFloat(limited);
  if (!writeAttributes(self, {{kCommand.interned[0], result.ptr()}})) {
    return raised();
  }
  return {true, result.release().ptr()};
}

// The kinds of foundation._FastMethod.
const libtern::python::FastHandler kDriveKinds[] = {
    libtern::python::fastMethodKind("odometry_update"),
    libtern::python::fastMethodKind("wheel_velocity_update"),
};
const libtern::python::FastMethodRun kDriveRuns[] = {&odometryUpdate, &wheelVelocityUpdate};

}  // namespace

void bind_drive(py::module_& m) {
  libtern::python::addFastMethods(m, "_fast_method", "_FastMethod", kDriveKinds, kDriveRuns);
  libtern::python::addAcceptNumberType(m, "_accept_number_type");
}

void bind_speed_mode(py::module_& m) {
  m.def("is_speed_mode_enabled", &is_speed_mode_enabled,
        "Return True if SpeedMode is currently active (BEMF disabled).");
  m.def("set_speed_mode_enabled", &set_speed_mode_enabled, py::arg("enabled"),
        "Set the process-wide SpeedMode flag. Should only be called by the `SetSpeedMode` step "
        "after the firmware has acknowledged the BEMF-disable command; calling it directly "
        "bypasses the firmware handshake and leaves the library/firmware state inconsistent.");
}

void bind_transport(py::module_& m) {
  py::class_<PySubscription>(m, "Subscription")
      .def_readonly("subscription_id", &PySubscription::subscription_id);
  m.def("get_transport", []() -> py::object { throw std::runtime_error(kTransportUnavailable); });
  m.def("shutdown_transport", []() {});
}

}  // namespace libtern::foundation::python
