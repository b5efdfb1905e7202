// The `_sim` submodule of `opticline`: builds a simulation, attaches it to the mock platform that
// the sensors read, drives it and reads its state back; sets the platform's stored analog values;
// chooses between the real clock and deterministic virtual time. The public pure-Python package
// `ternsim` wraps it with validation and friendlier types.
#include <pybind11/stl.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind_sim.hpp"
#include "fast_calls.hpp"
#include "internal/interpreter_lock.hpp"
#include "libtern/hal/MockPlatform.hpp"
#include "libtern/hal/Simulation.hpp"
#include "libtern/hal/Time.hpp"
#include "libtern/hal/VirtualTime.hpp"

namespace libtern::hal::python {
namespace {

namespace py = pybind11;

using hal::MockPlatform;
using hal::sim::SimPose;
using hal::sim::SimSensor;
using hal::sim::Simulation;
using hal::sim::SimWorld;

using PoseTuple = std::tuple<float, float, float>;
using NumberTriple = std::tuple<double, double, double>;
using TimedPoseTuple = std::tuple<float, float, float, double>;

// Never destroyed: the platform may read it as its time source until the process exits.
hal::VirtualTimeSource& virtualTime() {
  static auto* source = new hal::VirtualTimeSource();
  return *source;
}

// What a field of each type expects, for conversion errors.
template <typename T>
constexpr const char* kExpected = "a value of another type";
template <>
constexpr const char* kExpected<double> = "a number";
template <>
constexpr const char* kExpected<int> = "an integer";
template <>
constexpr const char* kExpected<long long> = "an integer";
template <>
constexpr const char* kExpected<bool> = "True or False";
template <>
constexpr const char* kExpected<std::string> = "a string";
template <>
constexpr const char* kExpected<py::dict> = "a dict";
template <>
constexpr const char* kExpected<std::vector<py::object>> = "a list";
template <>
constexpr const char* kExpected<NumberTriple> = "(x, y, theta)";
template <typename T>
T castField(const py::handle& value, const std::string& name) {
  const auto refuse = [&] {
    return py::type_error(name + ": expected " + kExpected<T> + ", got " +
                          py::repr(value).cast<std::string>());
  };
  // A dict is taken as it is: converting another object would build a dict from it.
  if constexpr (std::is_same_v<T, py::dict>) {
    if (!py::isinstance<py::dict>(value)) {
      throw refuse();
    }
  }
  try {
    return value.cast<T>();
  } catch (const py::cast_error&) {
    throw refuse();
  }
}

std::string text(double value) { return py::repr(py::float_(value)).cast<std::string>(); }

// The shortest decimal that reads back as `value`: 0.03 rather than 0.029999999329447746.
std::string shortest(float value) {
  std::array<char, 32> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
  return std::string(buffer.data(), end);
}

// A whole number outside low..high, in ternsim's words.
py::value_error outOfRange(const std::string& name, long long low, long long high, long long got) {
  return py::value_error(name + ": must be from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", got " + std::to_string(got));
}

constexpr float kFloat32Max = std::numeric_limits<float>::max();

// The range of a 32-bit float in an error message; ternsim's checks say the same.
std::string float32Range() {
  return "from " + shortest(-kFloat32Max) + " to " + shortest(kFloat32Max) + " (a 32-bit float)";
}

// The simulator computes in 32-bit floats: a finite number beyond their range would turn into
// infinity there and freeze the robot, so it is refused here with the field's name.
float toFloat(double value, const std::string& name) {
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(kFloat32Max)) {
    throw py::value_error(name + ": must be " + float32Range() + ", got " + text(value));
  }
  return static_cast<float>(value);
}

float floatField(const py::handle& value, const std::string& name) {
  return toFloat(castField<double>(value, name), name);
}

// A reflectance is a share of light, 0 to 1.
constexpr double kReflectanceMin = 0.0;
constexpr double kReflectanceMax = 1.0;

float reflectanceField(const py::handle& item, const std::string& name) {
  const auto value = castField<double>(item, name);
  if (!(value >= kReflectanceMin && value <= kReflectanceMax)) {
    throw py::value_error(name + ": must be from " + shortest(float{kReflectanceMin}) + " to " +
                          shortest(float{kReflectanceMax}) + ", got " + text(value));
  }
  return static_cast<float>(value);
}

float nonNegativeField(const py::handle& item, const std::string& name) {
  const auto value = castField<double>(item, name);
  if (!(value >= 0.0)) {
    throw py::value_error(name + ": must not be negative, got " + text(value));
  }
  return toFloat(value, name);
}

/// The noise seed's range: any 32-bit unsigned value.
constexpr long long kSeedMax = std::numeric_limits<std::uint32_t>::max();
/// Encoder ticks per revolution: at least 1, and a count that a 32-bit signed integer holds.
constexpr long long kTicksPerRevMin = 1;
constexpr long long kTicksPerRevMax = std::numeric_limits<std::int32_t>::max();

std::uint32_t seedField(const py::handle& value, const std::string& name) {
  const auto seed = castField<long long>(value, name);
  if (seed < 0 || seed > kSeedMax) {
    throw outOfRange(name, 0, kSeedMax, seed);
  }
  return static_cast<std::uint32_t>(seed);
}

std::uint32_t ticksPerRevField(const py::handle& value, const std::string& name) {
  const auto ticks = castField<long long>(value, name);
  if (ticks < kTicksPerRevMin || ticks > kTicksPerRevMax) {
    throw outOfRange(name, kTicksPerRevMin, kTicksPerRevMax, ticks);
  }
  return static_cast<std::uint32_t>(ticks);
}

std::size_t capacityField(const py::handle& value, const std::string& name) {
  const auto capacity = castField<long long>(value, name);
  if (capacity < 0) {
    throw py::value_error(name + ": must not be negative, got " + std::to_string(capacity));
  }
  return static_cast<std::size_t>(capacity);
}

// None, or a number: a feature that is off unless given.
std::optional<float> optionalFloatField(const py::handle& value, const std::string& name) {
  if (value.is_none()) return std::nullopt;
  return floatField(value, name);
}

bool boolField(const py::handle& value, const std::string& name) {
  return castField<bool>(value, name);
}

int checkMotorIndex(int index, const std::string& name) {
  if (index < hal::sim::kMotorIndexMin || index > hal::sim::kMotorIndexMax) {
    throw outOfRange(name, hal::sim::kMotorIndexMin, hal::sim::kMotorIndexMax, index);
  }
  return index;
}

int checkPort(int port, const std::string& name) {
  if (port < MockPlatform::kAnalogPortMin || port > MockPlatform::kAnalogPortMax) {
    throw outOfRange(name, MockPlatform::kAnalogPortMin, MockPlatform::kAnalogPortMax, port);
  }
  return port;
}

std::uint8_t motorIndexField(const py::handle& value, const std::string& name) {
  return static_cast<std::uint8_t>(checkMotorIndex(castField<int>(value, name), name));
}

// A code that is either `first` or `second`; `meaning` says what each stands for.
std::uint8_t eitherCode(const py::handle& value, const std::string& name, int first, int second,
                        const char* meaning) {
  const auto code = castField<int>(value, name);
  if (code != first && code != second) {
    throw py::value_error(name + ": must be " + meaning + ", got " + std::to_string(code));
  }
  return static_cast<std::uint8_t>(code);
}

std::uint8_t driveTypeField(const py::handle& value, const std::string& name) {
  return eitherCode(value, name, hal::sim::kTwoWheelDrive, hal::sim::kFourWheelDrive,
                    "0 (two-wheel) or 1 (four-wheel)");
}

template <typename T, std::size_t N, T (*Convert)(const py::handle&, const std::string&)>
std::array<T, N> arrayField(const py::handle& value, const std::string& name) {
  const auto items = castField<std::vector<py::object>>(value, name);
  if (items.size() != N) {
    throw py::value_error(name + ": expected " + std::to_string(N) + " values, got " +
                          std::to_string(items.size()));
  }
  std::array<T, N> result{};
  for (std::size_t i = 0; i < N; ++i) {
    result[i] = Convert(items[i], name + "[" + std::to_string(i) + "]");
  }
  return result;
}

SimPose poseField(const py::handle& value, const std::string& name) {
  const auto [x, y, theta] = castField<NumberTriple>(value, name);
  return {toFloat(x, name + ".x"), toFloat(y, name + ".y"),
          hal::sim::wrapAngle(toFloat(theta, name + ".theta"))};
}

// One of the names a choice field takes in ternsim, with the simulator's code for it.
struct Choice {
  const char* name;
  int code;
};

constexpr Choice kDriveChoices[] = {{"differential", hal::sim::kTwoWheelDrive},
                                    {"four_wheel", hal::sim::kFourWheelDrive}};
constexpr Choice kBumperSideChoices[] = {{"front", hal::sim::kBumperFront},
                                         {"back", hal::sim::kBumperBack},
                                         {"left", hal::sim::kBumperLeft},
                                         {"right", hal::sim::kBumperRight}};

// What ternsim accepts for a field, described once: ternsim builds its checks from it (they run
// in Python, before a value reaches the simulator), and the records' annotations and the docs'
// field tables are generated from it (scripts/generate_records.py).
struct Rule {
  const char* kind = nullptr;  // "number", "integer", "boolean", "choice" or "pose"
  bool bounded = false;        // number: `minimum` applies
  double minimum = 0.0;        // number: inclusive lower bound
  bool positive = false;       // number: more than 0
  long long low = 0;           // integer: inclusive bounds
  long long high = 0;
  const char* what = nullptr;  // choice: what the names stand for
  const Choice* choices = nullptr;
  std::size_t choiceCount = 0;
  int count = 0;          // that many values of the rule, as a tuple; 0: one value
  bool optional = false;  // None is taken too: the feature is off
};

constexpr Rule number() { return {.kind = "number"}; }
constexpr Rule positive() { return {.kind = "number", .positive = true}; }
constexpr Rule notNegative() { return {.kind = "number", .bounded = true}; }
constexpr Rule integer(long long low, long long high) {
  return {.kind = "integer", .low = low, .high = high};
}
constexpr Rule boolean() { return {.kind = "boolean"}; }
constexpr Rule pose() { return {.kind = "pose"}; }
template <std::size_t N>
constexpr Rule choice(const char* what, const Choice (&choices)[N]) {
  return {.kind = "choice", .what = what, .choices = choices, .choiceCount = N};
}
constexpr Rule items(Rule rule, int count) {
  rule.count = count;
  return rule;
}
constexpr Rule optional(Rule rule) {
  rule.optional = true;
  return rule;
}
constexpr Rule kMotorIndex = integer(hal::sim::kMotorIndexMin, hal::sim::kMotorIndexMax);

// One field of a record `S` that a configuration dict may set: its key, how a Python value is
// stored into it, and its value as Python sees it; for a field of a ternsim record also its name
// there, its rule and one line of documentation.
template <typename S>
struct RecordField {
  const char* key;
  void (*assign)(S&, const py::handle&, const std::string&);
  py::object (*value)(const S&);
  const char* name = nullptr;
  Rule rule{};
  const char* doc = nullptr;
};

template <typename Member>
struct MemberOf;
template <typename S, typename T>
struct MemberOf<T S::*> {
  using Struct = S;
};

py::object toPython(float value);
py::object toPython(std::uint8_t value);
py::object toPython(std::uint32_t value);
py::object toPython(std::size_t value);
py::object toPython(bool value);
py::object toPython(const std::optional<float>& value);
template <typename T, std::size_t N>
py::object toPython(const std::array<T, N>& values);
py::object toPython(const SimPose& pose);
py::object toPython(const SimWorld& world);
py::object toPython(const std::map<std::uint8_t, SimSensor>&);
py::object toPython(const hal::sim::WorldElements& elements);

template <auto Member, auto Convert>
constexpr RecordField<typename MemberOf<decltype(Member)>::Struct> field(
    const char* key, const char* name = nullptr, Rule rule = {}, const char* doc = nullptr) {
  using S = typename MemberOf<decltype(Member)>::Struct;
  return {key,
          [](S& s, const py::handle& v, const std::string& n) { s.*Member = Convert(v, n); },
          [](const S& s) { return toPython(s.*Member); },
          name,
          rule,
          doc};
}

template <typename S>
using Fields = std::span<const RecordField<S>>;

// The field of `tables` keyed `key`, or nullptr.
template <typename S>
const RecordField<S>* findField(std::initializer_list<Fields<S>> tables, std::string_view key) {
  for (const Fields<S>& table : tables) {
    for (const RecordField<S>& candidate : table) {
      if (key == candidate.key) return &candidate;
    }
  }
  return nullptr;
}

// Reads a dict keyed by the fields of `S` into `record` (missing fields keep their values) at
// `path`; an unknown key is refused, so that a misspelt name cannot go unnoticed. `skip` names a
// key that the caller reads itself.
template <typename S>
S readRecord(const py::handle& value, const std::string& path,
             std::initializer_list<Fields<S>> tables, S record = {}, std::string_view skip = {}) {
  for (const auto& [key, item] : castField<py::dict>(value, path)) {
    const auto name = castField<std::string>(key, path + " key");
    if (name == skip) {
      continue;
    }
    const RecordField<S>* f = findField(tables, name);
    if (f == nullptr) {
      throw py::value_error(path + ": unknown field '" + name + "'");
    }
    f->assign(record, item, path + "." + name);
  }
  return record;
}

std::uint8_t elementKindField(const py::handle& value, const std::string& name) {
  return eitherCode(value, name, hal::sim::kFloorMark, hal::sim::kWall,
                    "0 (floor mark) or 1 (wall)");
}

std::uint8_t sensorKindField(const py::handle& value, const std::string& name) {
  const auto kind = castField<int>(value, name);
  constexpr int kMax = std::numeric_limits<std::uint8_t>::max();
  if (kind < 0 || kind > kMax) {
    throw outOfRange(name, 0, kMax, kind);
  }
  return static_cast<std::uint8_t>(kind);
}

// The keys of a wall or floor mark, as ternsim passes them.
const RecordField<hal::sim::WorldElement> kElementFields[] = {
    field<&hal::sim::WorldElement::kind, elementKindField>("kind"),
    field<&hal::sim::WorldElement::x1, floatField>("x1"),
    field<&hal::sim::WorldElement::y1, floatField>("y1"),
    field<&hal::sim::WorldElement::x2, floatField>("x2"),
    field<&hal::sim::WorldElement::y2, floatField>("y2"),
    field<&hal::sim::WorldElement::thickness, floatField>("thickness"),
    field<&hal::sim::WorldElement::reflectance, reflectanceField>("reflectance"),
};

std::uint8_t bumperSideField(const py::handle& value, const std::string& name) {
  const auto side = castField<int>(value, name);
  if (side < hal::sim::kBumperFront || side > hal::sim::kBumperRight) {
    throw py::value_error(name + ": must be 0 (front), 1 (back), 2 (left) or 3 (right), got " +
                          std::to_string(side));
  }
  return static_cast<std::uint8_t>(side);
}

// The fields of each sensor kind besides its port (which keys the sensors, `kPortRule`) and its
// kind, in the order of the ternsim record's parameters after the port. A sensor's record may
// set any key of any kind.
constexpr Rule kPortRule = integer(MockPlatform::kAnalogPortMin, MockPlatform::kAnalogPortMax);
constexpr const char* kPortDoc = "analog port the sensor is read on";
const RecordField<SimSensor> kSensorKindField[] = {
    field<&SimSensor::kind, sensorKindField>("kind")};
const RecordField<SimSensor> kFloorSensorFields[] = {
    field<&SimSensor::mountX, floatField>("mountX", "x", number(),
                                          "forward mounting coordinate, cm"),
    field<&SimSensor::mountY, floatField>("mountY", "y", number(),
                                          "lateral mounting coordinate (left), cm"),
};
const RecordField<SimSensor> kDistanceSensorFields[] = {
    kFloorSensorFields[0],
    kFloorSensorFields[1],
    field<&SimSensor::mountAngle, floatField>("mountAngle", "angle", number(),
                                              "direction of the ray from the heading, rad"),
    field<&SimSensor::maxRange, floatField>("maxRange", "max_range", positive(),
                                            "farthest wall it sees, cm"),
    field<&SimSensor::distanceNoise, nonNegativeField>(
        "distanceNoise", "noise", notNegative(),
        "standard deviation of the noise on each reading, counts"),
};
const RecordField<SimSensor> kReflectanceSensorFields[] = {
    kFloorSensorFields[0],
    kFloorSensorFields[1],
    field<&SimSensor::spotRadius, nonNegativeField>("spotRadius", "spot_radius", notNegative(),
                                                    "radius of the spot it sees, cm"),
    field<&SimSensor::noise, nonNegativeField>(
        "noise", "noise", notNegative(), "standard deviation of the noise on each reading, counts"),
    field<&SimSensor::ambient, floatField>("ambient", "ambient", number(),
                                           "offset added to each reading, counts"),
};
const RecordField<SimSensor> kBumperSensorFields[] = {
    field<&SimSensor::bumperSide, bumperSideField>("bumperSide", "side",
                                                   choice("bumper side", kBumperSideChoices),
                                                   "the side of the robot it sits on"),
    kFloorSensorFields[0],
    kFloorSensorFields[1],
};

hal::sim::WorldElements elementsField(const py::handle& value, const std::string& name) {
  const auto elements = castField<std::vector<py::object>>(value, name);
  hal::sim::WorldElements result;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    result.push_back(readRecord<hal::sim::WorldElement>(
        elements[i], name + "[" + std::to_string(i) + "]", {kElementFields}));
  }
  return result;
}

const RecordField<SimWorld> kWorldFields[] = {
    field<&SimWorld::width, floatField>("width"),
    field<&SimWorld::height, floatField>("height"),
    field<&SimWorld::floorReflectance, reflectanceField>("floorReflectance"),
    field<&SimWorld::elements, elementsField>("elements"),
};

SimWorld worldField(const py::handle& value, const std::string& name) {
  return readRecord<SimWorld>(value, name, {kWorldFields});
}

std::map<std::uint8_t, SimSensor> sensorsField(const py::handle& value, const std::string& name) {
  const auto sensors = castField<std::vector<py::object>>(value, name);
  std::map<std::uint8_t, SimSensor> result;
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const std::string at = name + "[" + std::to_string(i) + "]";
    const auto record = castField<py::dict>(sensors[i], at);
    if (!record.contains("port")) {
      throw py::value_error(at + ".port: required field missing");
    }
    const int port = checkPort(castField<int>(record["port"], at + ".port"), at + ".port");
    const auto key = static_cast<std::uint8_t>(port);
    if (result.count(key) != 0) {
      throw py::value_error(at + ".port: port " + std::to_string(port) + " already has a sensor");
    }
    result[key] =
        readRecord<SimSensor>(record, at,
                              {kSensorKindField, kFloorSensorFields, kDistanceSensorFields,
                               kReflectanceSensorFields, kBumperSensorFields},
                              SimSensor{}, "port");
  }
  return result;
}

// Python values of the fields, for `defaults`.
py::object toPython(float value) {
  const std::string digits = shortest(value);
  double shortestValue = 0.0;
  std::from_chars(digits.data(), digits.data() + digits.size(), shortestValue);
  return py::float_(shortestValue);
}
py::object toPython(std::uint8_t value) { return py::int_(value); }
py::object toPython(std::uint32_t value) { return py::int_(value); }
py::object toPython(std::size_t value) { return py::int_(value); }
py::object toPython(bool value) { return py::bool_(value); }
py::object toPython(const std::optional<float>& value) {
  return value ? toPython(*value) : py::none();
}
template <typename T, std::size_t N>
py::object toPython(const std::array<T, N>& values) {
  py::list list;
  for (const T& v : values) list.append(toPython(v));
  return list;
}
py::object toPython(const SimPose& pose) {
  return py::make_tuple(toPython(pose.x), toPython(pose.y), toPython(pose.theta));
}
py::object toPython(const SimWorld& world) {
  py::dict dict;
  dict["width"] = toPython(world.width);
  dict["height"] = toPython(world.height);
  dict["floorReflectance"] = toPython(world.floorReflectance);
  dict["markReflectance"] = toPython(hal::sim::WorldElement{}.reflectance);
  return dict;
}
py::object toPython(const std::map<std::uint8_t, SimSensor>&) { return py::list(); }
py::object toPython(const hal::sim::WorldElements&) { return py::list(); }

// The robot's fields, in the order of `ternsim.Robot`'s parameters: every field of a simulation
// that a configuration dict may set besides `kSimulationFields`; the rest of a simulation is its
// running state.
const RecordField<Simulation> kRobotFields[] = {
    field<&Simulation::footprintWidth, floatField>(
        "footprintWidth", "footprint_width", positive(),
        "extent of the footprint across the heading, cm"),
    field<&Simulation::footprintLength, floatField>(
        "footprintLength", "footprint_length", positive(),
        "extent of the footprint along the heading, cm"),
    field<&Simulation::footprintOffsetForward, floatField>(
        "footprintOffsetForward", "offset_forward", number(),
        "the pose point lies this far ahead of the footprint's centre, cm"),
    field<&Simulation::footprintOffsetLateral, floatField>(
        "footprintOffsetLateral", "offset_lateral", number(),
        "the footprint's centre lies this far left of the pose point, cm"),
    field<&Simulation::driveType, driveTypeField>(
        "driveType", "drive", choice("drive type", kDriveChoices),
        "two wheels (differential) or four (front-left, front-right, rear-left, rear-right)"),
    field<&Simulation::wheelRadius, floatField>("wheelRadius", "wheel_radius", positive(),
                                                "nominal wheel radius, m"),
    field<&Simulation::trackWidth, floatField>("trackWidth", "track_width", positive(),
                                               "left-to-right wheel distance, m"),
    field<&Simulation::wheelBase, floatField>("wheelBase", "wheel_base", positive(),
                                              "front-to-rear wheel distance (four-wheel), m"),
    field<&Simulation::leftMotorPort, motorIndexField>("leftMotorPort", "left_motor", kMotorIndex,
                                                       "command index of the left wheel"),
    field<&Simulation::rightMotorPort, motorIndexField>(
        "rightMotorPort", "right_motor", kMotorIndex, "command index of the right wheel"),
    field<&Simulation::leftInverted, boolField>("leftInverted", "left_inverted", boolean(),
                                                "negate the left wheel's command"),
    field<&Simulation::rightInverted, boolField>("rightInverted", "right_inverted", boolean(),
                                                 "negate the right wheel's command"),
    field<&Simulation::wheelMotorPorts, arrayField<std::uint8_t, 4, motorIndexField>>(
        "wheelMotorPorts", "wheel_motors", items(kMotorIndex, 4),
        "command index of each wheel (four-wheel)"),
    field<&Simulation::wheelInverted, arrayField<bool, 4, boolField>>(
        "wheelInverted", "wheel_inverted", items(boolean(), 4),
        "negate each wheel's command (four-wheel)"),
    field<&Simulation::motorTimeConstant, floatField>(
        "motorTimeConstant", "motor_time_constant", notNegative(),
        "time for a wheel's speed to approach its command, s"),
    field<&Simulation::viscousFriction, floatField>("viscousFriction", "viscous_friction",
                                                    notNegative(),
                                                    "deceleration per unit wheel speed, 1/s"),
    field<&Simulation::coulombFriction, floatField>("coulombFriction", "coulomb_friction",
                                                    notNegative(),
                                                    "constant deceleration of a wheel, rad/s^2"),
    field<&Simulation::pose, poseField>("pose", "start", pose(),
                                        "initial pose (x, y in cm, theta in rad)"),
    field<&Simulation::encoderTicksPerRev, ticksPerRevField>(
        "encoderTicksPerRev", "encoder_ticks_per_rev", integer(kTicksPerRevMin, kTicksPerRevMax),
        "ticks per revolution of every wheel's encoder"),
    // The imperfections of a real robot, all off by default (see docs/simulator.md).
    field<&Simulation::maxWheelSpeed, optionalFloatField>(
        "maxWheelSpeed", "max_wheel_speed", optional(positive()),
        "every wheel's command is clamped to +-this, rad/s; None: unlimited"),
    field<&Simulation::wheelGains, arrayField<float, 4, floatField>>(
        "wheelGains", "wheel_gains", items(notNegative(), 4),
        "speed each wheel settles at per unit of command"),
    field<&Simulation::wheelRadiusScales, arrayField<float, 4, floatField>>(
        "wheelRadiusScales", "wheel_radius_scales", items(positive(), 4),
        "each wheel's true radius over `wheel_radius`"),
    field<&Simulation::traction, optionalFloatField>(
        "traction", "traction", optional(positive()),
        "most acceleration a wheel gives the ground, m/s^2; None: never slips"),
    field<&Simulation::gyroBias, floatField>("gyroBias", "gyro_bias", number(),
                                             "constant gyro rate error, rad/s"),
    field<&Simulation::gyroBiasWalk, nonNegativeField>(
        "gyroBiasWalk", "gyro_bias_walk", notNegative(),
        "random walk of the gyro's bias, rad/s per root second"),
    field<&Simulation::gyroNoise, nonNegativeField>(
        "gyroNoise", "gyro_noise", notNegative(),
        "white noise on each gyro reading, standard deviation in rad"),
};

// The fields of a configuration dict that are not the robot's.
const RecordField<Simulation> kSimulationFields[] = {
    field<&Simulation::world, worldField>("world"),
    field<&Simulation::sensors, sensorsField>("sensors"),
    field<&Simulation::noiseSeed, seedField>("noiseSeed", "seed", integer(0, kSeedMax),
                                             "seed of every noise of the run"),
    field<&Simulation::trajectoryCapacity, capacityField>("trajectoryCapacity"),
};

// Builds a simulation from a dict keyed by the simulation's field names; missing fields keep
// their defaults.
std::unique_ptr<Simulation> buildSimulation(const py::dict& config) {
  auto sim = std::make_unique<Simulation>();
  for (const auto& [key, value] : config) {
    const auto name = castField<std::string>(key, "field name");
    const RecordField<Simulation>* f =
        findField<Simulation>({kRobotFields, kSimulationFields}, name);
    if (f == nullptr) {
      throw py::value_error("unknown simulation field '" + name + "'");
    }
    f->assign(*sim, value, name);
  }
  return sim;
}

py::dict toPython(const Rule& rule) {
  py::dict result;
  result["kind"] = rule.kind;
  if (std::string_view(rule.kind) == "number") {
    result["minimum"] = rule.bounded ? py::object(py::float_(rule.minimum)) : py::none();
    result["positive"] = rule.positive;
  } else if (std::string_view(rule.kind) == "integer") {
    result["low"] = rule.low;
    result["high"] = rule.high;
  } else if (std::string_view(rule.kind) == "choice") {
    result["what"] = rule.what;
    py::dict codes;
    for (std::size_t i = 0; i < rule.choiceCount; ++i) {
      codes[rule.choices[i].name] = rule.choices[i].code;
    }
    result["codes"] = codes;
  }
  result["count"] = rule.count;
  result["optional"] = rule.optional;
  return result;
}

// The rows of a ternsim record: {"name", "key", "rule", "default", "doc"} for each field of
// `tables` that has a name there, the values of `record` as the defaults.
template <typename S>
py::list schemaRows(std::initializer_list<Fields<S>> tables, const S& record) {
  py::list rows;
  for (const Fields<S>& table : tables) {
    for (const RecordField<S>& f : table) {
      if (f.name == nullptr) continue;
      py::dict row;
      row["name"] = f.name;
      row["key"] = f.key;
      row["rule"] = toPython(f.rule);
      row["default"] = f.value(record);
      row["doc"] = f.doc;
      rows.append(row);
    }
  }
  return rows;
}

// A sensor kind's rows: its port (required, no default) and then its fields.
py::list sensorRows(Fields<SimSensor> fields) {
  py::dict port;
  port["name"] = "port";
  port["key"] = "port";
  port["rule"] = toPython(kPortRule);
  port["default"] = py::none();
  port["doc"] = kPortDoc;
  py::list rows;
  rows.append(port);
  for (const auto& row : schemaRows<SimSensor>({fields}, SimSensor{})) rows.append(row);
  return rows;
}

// Each ternsim record's fields, by record: the one declaration that ternsim's checks, defaults
// and world-file keys, and the generated annotations and docs, come from.
py::dict schema() {
  const Simulation simulation;
  py::dict result;
  result["robot"] = schemaRows<Simulation>({kRobotFields}, simulation);
  result["floor_sensor"] = sensorRows(kFloorSensorFields);
  result["distance_sensor"] = sensorRows(kDistanceSensorFields);
  result["reflectance_sensor"] = sensorRows(kReflectanceSensorFields);
  result["bumper_sensor"] = sensorRows(kBumperSensorFields);
  result["simulation"] = schemaRows<Simulation>({kSimulationFields}, simulation);
  return result;
}

// The native defaults by group, keyed as in a configuration dict: the robot's fields, the
// world's, each sensor kind's and the simulation's own.
py::dict defaults() {
  const Simulation s;
  const auto keyed = [](auto tables, const auto& record) {
    py::dict group;
    for (const auto& table : tables) {
      for (const auto& f : table) {
        if (f.name != nullptr) group[f.key] = f.value(record);
      }
    }
    return group;
  };
  const SimSensor sensor;
  using SensorFields = std::initializer_list<Fields<SimSensor>>;
  py::dict result;
  result["robot"] = keyed(std::initializer_list<Fields<Simulation>>{kRobotFields}, s);
  result["world"] = toPython(s.world);
  result["floor_sensor"] = keyed(SensorFields{kFloorSensorFields}, sensor);
  result["distance_sensor"] = keyed(SensorFields{kDistanceSensorFields}, sensor);
  result["reflectance_sensor"] = keyed(SensorFields{kReflectanceSensorFields}, sensor);
  result["bumper_sensor"] = keyed(SensorFields{kBumperSensorFields}, sensor);
  py::dict simulation;
  simulation["noiseSeed"] = toPython(s.noiseSeed);
  simulation["trajectoryCapacity"] = toPython(s.trajectoryCapacity);
  result["simulation"] = simulation;
  return result;
}

// Runs `fn` on the attached simulation under the platform's simulation mutex.
template <typename Fn>
void withAttached(Fn&& fn) {
  if (!MockPlatform::instance().withSimulation(std::forward<Fn>(fn))) {
    throw std::runtime_error("no simulation is attached");
  }
}

PoseTuple toTuple(const SimPose& pose) { return {pose.x, pose.y, pose.theta}; }

struct StateSnapshot {
  SimPose pose;
  std::array<float, hal::sim::kMotorCommands> motorCommands{};
  std::array<float, 4> wheelSpeeds{};
  std::array<float, 4> groundSpeeds{};
  std::array<double, 4> wheelTravel{};
  std::array<std::int64_t, hal::sim::kMotorCommands> encoderTicks{};
  float angularVelocity = 0.0f;
  double heading = 0.0;
  std::size_t trajectoryLength = 0;
  std::uint64_t trajectoryDropped = 0;
  double time = 0.0;
  bool wallContact = false;
  std::uint64_t contactSteps = 0;
  std::optional<std::array<float, 2>> contactNormal;
};

py::dict state() {
  StateSnapshot s;
  withAttached([&s](Simulation& sim) {
    s = {sim.pose,
         sim.motorCommands,
         sim.wheelSpeeds,
         sim.groundSpeeds,
         sim.wheelTravelExact,
         {},
         sim.angularVelocity,
         sim.heading,
         sim.trajectory.size(),
         sim.trajectoryDropped,
         sim.time,
         sim.wallContact,
         sim.contactSteps,
         sim.contactNormal};
    for (std::size_t i = 0; i < s.encoderTicks.size(); ++i) {
      s.encoderTicks[i] = sim.encoderTicks(static_cast<int>(i));
    }
  });
  py::dict result;
  result["pose"] = toTuple(s.pose);
  result["motorCommands"] = s.motorCommands;
  result["wheelSpeeds"] = s.wheelSpeeds;
  result["groundSpeeds"] = s.groundSpeeds;
  result["wheelTravel"] = s.wheelTravel;
  result["encoderTicks"] = s.encoderTicks;
  result["angularVelocity"] = s.angularVelocity;
  result["heading"] = s.heading;
  result["trajectoryLength"] = s.trajectoryLength;
  result["trajectoryDropped"] = s.trajectoryDropped;
  result["time"] = s.time;
  result["wallContact"] = s.wallContact;
  result["contactSteps"] = s.contactSteps;
  result["contactNormal"] = s.contactNormal;
  return result;
}

// One field of the attached simulation, read under the simulation mutex by `read`.
template <typename Read>
auto readField(Read read) {
  std::invoke_result_t<Read, const Simulation&> value{};
  withAttached([&](Simulation& sim) { value = read(sim); });
  return value;
}

// A field's Python value, as `state()` gives it but with tuples for its lists.
template <typename T>
py::object fieldValue(const T& value) {
  return py::cast(value);
}
template <typename T, std::size_t N>
py::object fieldValue(const std::array<T, N>& values) {
  py::tuple result(N);
  for (std::size_t i = 0; i < N; ++i) {
    result[i] = py::cast(values[i]);
  }
  return result;
}
template <typename T, std::size_t N>
py::object fieldValue(const std::optional<std::array<T, N>>& values) {
  return values ? fieldValue(*values) : py::none();
}

// The value of `Member` of the attached simulation.
template <auto Member>
py::object memberValue() {
  return fieldValue(readField([](const Simulation& s) { return s.*Member; }));
}

py::object encoderTicksValue() {
  return fieldValue(readField([](const Simulation& s) {
    std::array<std::int64_t, hal::sim::kMotorCommands> ticks{};
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      ticks[i] = s.encoderTicks(static_cast<int>(i));
    }
    return ticks;
  }));
}

// The getters of the state's fields one by one, for accessors that read one field: each gives
// the value that `state()` holds under the key of the same name (tuples for its lists).
struct FieldGetter {
  const char* name;
  py::object (*value)();
  const char* doc;
};
const FieldGetter kFieldGetters[] = {
    {"motor_commands", &memberValue<&Simulation::motorCommands>, "Motor commands 0..3, rad/s."},
    {"wheel_speeds", &memberValue<&Simulation::wheelSpeeds>, "Speeds of wheels 0..3, rad/s."},
    {"ground_speeds", &memberValue<&Simulation::groundSpeeds>, "Wheels' ground rates, rad/s."},
    {"wheel_travel", &memberValue<&Simulation::wheelTravelExact>, "Wheels 0..3 travel, rad."},
    {"encoder_ticks", &encoderTicksValue, "Encoder counts of motor command indices 0..3."},
    {"angular_velocity", &memberValue<&Simulation::angularVelocity>, "Last turn rate, rad/s."},
    {"heading", &memberValue<&Simulation::heading>, "Heading turned since the start, rad."},
    {"time", &memberValue<&Simulation::time>, "Simulated seconds since the attach."},
    {"wall_contact", &memberValue<&Simulation::wallContact>, "A wall touched in the last step."},
    {"contact_steps", &memberValue<&Simulation::contactSteps>, "Steps in a row with a contact."},
    {"contact_normal", &memberValue<&Simulation::contactNormal>, "Last contact's normal or None."},
};

void bindFields(py::module_& sim) {
  for (const FieldGetter& getter : kFieldGetters) {
    sim.def(getter.name, getter.value, getter.doc);
  }
}

std::vector<PoseTuple> trajectory(std::size_t start) {
  std::vector<PoseTuple> poses;
  withAttached([&poses, start](Simulation& sim) {
    if (start < sim.trajectory.size()) {
      poses.reserve(sim.trajectory.size() - start);
      for (auto it = sim.trajectory.begin() + static_cast<std::ptrdiff_t>(start);
           it != sim.trajectory.end(); ++it) {
        poses.push_back(toTuple(*it));
      }
    }
  });
  return poses;
}

// The trajectory from the pose numbered `first` on, counting every pose ever recorded (those
// dropped off the front as well): the number of the first pose returned (later than `first` when
// the ones asked for are gone) and the poses with their times.
std::pair<std::uint64_t, std::vector<TimedPoseTuple>> trajectorySince(std::uint64_t first) {
  std::uint64_t from = first;
  std::vector<TimedPoseTuple> poses;
  withAttached([&](Simulation& sim) {
    from = std::max(first, sim.trajectoryDropped);
    const auto end = sim.trajectoryDropped + sim.trajectory.size();
    if (from >= end) {
      from = end;
      return;
    }
    poses.reserve(static_cast<std::size_t>(end - from));
    for (auto i = static_cast<std::size_t>(from - sim.trajectoryDropped); i < sim.trajectory.size();
         ++i) {
      const SimPose& p = sim.trajectory[i];
      poses.emplace_back(p.x, p.y, p.theta, sim.trajectoryTimes[i]);
    }
  });
  return {from, std::move(poses)};
}

// The trajectory as a `ternsim.Simulation` handle keeps it: the poses fetched from the
// simulation, the oldest dropped beyond the handle's capacity, kept natively after the
// simulation is detached or replaced. Its methods run with the interpreter lock held and never
// let go of it, so each sees the store whole; the handle holds a lock of its own around a fetch
// and the reads that must see the same poses.
//
// `pathLength` gives the very float that `sum(math.hypot(b.x - a.x, b.y - a.y) for a, b in
// pairs)` gives in CPython 3.13 over the start point and the poses: the same hypot and the same
// compensated sum, operation for operation. No multiply-add may be fused in them.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

// A double-length number: `hi` rounded, `lo` what rounding left out.
struct DoubleLength {
  double hi = 0.0;
  double lo = 0.0;
};

// x * y exactly, as CPython's math module forms a product.
DoubleLength exactProduct(double x, double y) {
  const double z = x * y;
  return {z, std::fma(x, y, -z)};
}

// a + b exactly, for |a| >= |b|.
DoubleLength fastSum(double a, double b) {
  const double x = a + b;
  return {x, (a - x) + b};
}

// CPython's vector norm of two magnitudes, `max` the larger: scaled to a power of two,
// squared and summed without rounding, rooted and corrected once.
double vectorNorm(std::array<double, 2> vec, double max, bool foundNan) {
  if (std::isinf(max)) {
    return max;
  }
  if (foundNan) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (max == 0.0) {
    return max;
  }
  // frexp's exponent of `max`, read from its bits when it is normal (the library call costs
  // more than the rest of the norm).
  constexpr int kExponentBias = 1022;
  const auto biased = static_cast<int>((std::bit_cast<std::uint64_t>(max) >> 52) & 0x7ff);
  int maxE = biased - kExponentBias;
  if (biased == 0) {
    std::frexp(max, &maxE);
  }
  if (maxE < -1023) {
    // Subnormals are made normal first; 2 to the -maxE would overflow.
    for (double& x : vec) {
      x /= std::numeric_limits<double>::min();
    }
    return std::numeric_limits<double>::min() *
           vectorNorm(vec, max / std::numeric_limits<double>::min(), foundNan);
  }
  // 2 to the -maxE, built from its bits while it is a normal number, as ldexp gives it.
  const double scale = maxE <= kExponentBias
                           ? std::bit_cast<double>(static_cast<std::uint64_t>(1023 - maxE) << 52)
                           : std::ldexp(1.0, -maxE);
  double csum = 1.0;
  double frac1 = 0.0;
  double frac2 = 0.0;
  for (const double v : vec) {
    const double x = v * scale;
    const DoubleLength pr = exactProduct(x, x);
    const DoubleLength sm = fastSum(csum, pr.hi);
    csum = sm.hi;
    frac1 += pr.lo;
    frac2 += sm.lo;
  }
  double h = std::sqrt(csum - 1.0 + (frac1 + frac2));
  const DoubleLength pr = exactProduct(-h, h);
  const DoubleLength sm = fastSum(csum, pr.hi);
  csum = sm.hi;
  frac1 += pr.lo;
  frac2 += sm.lo;
  const double x = csum - 1.0 + (frac1 + frac2);
  h += x / (2.0 * h);
  return h / scale;
}

// math.hypot(dx, dy) as CPython computes it.
double pythonHypot(double dx, double dy) {
  const std::array<double, 2> vec{std::fabs(dx), std::fabs(dy)};
  double max = 0.0;
  bool foundNan = false;
  for (const double x : vec) {
    foundNan = foundNan || std::isnan(x);
    if (x > max) {
      max = x;
    }
  }
  return vectorNorm(vec, max, foundNan);
}

// The running state of CPython's sum() of floats (Neumaier's compensated summation): `total`
// and the compensation added to it at the end.
struct FloatSum {
  double total = 0.0;
  double compensation = 0.0;

  // sum() starts from the integer 0: the first float is added to it plainly.
  static FloatSum startingWith(double x) { return {0.0 + x, 0.0}; }

  void add(double x) {
    const double t = total + x;
    if (std::fabs(total) >= std::fabs(x)) {
      compensation += (total - t) + x;
    } else {
      compensation += (x - t) + total;
    }
    total = t;
  }

  double value() const {
    return compensation != 0.0 && std::isfinite(compensation) ? total + compensation : total;
  }
};

double stepLength(const SimPose& a, const SimPose& b) {
  return pythonHypot(static_cast<double>(b.x) - static_cast<double>(a.x),
                     static_cast<double>(b.y) - static_cast<double>(a.y));
}

#pragma GCC pop_options

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

class TrajectoryStore {
 public:
  explicit TrajectoryStore(std::uint64_t capacity) : capacity(capacity) {}

  std::size_t size() const { return poses.size(); }

  // Appends the attached simulation's poses recorded since the last fetch, as many of them as
  // the capacity keeps, and drops the oldest beyond it; nothing while the store is being read.
  void fetch() {
    if (readers > 0) {
      return;
    }
    withAttached([this](Simulation& sim) {
      const std::uint64_t dropped = sim.trajectoryDropped;
      const std::uint64_t end = dropped + sim.trajectory.size();
      std::uint64_t from = std::max(fetched, dropped);
      fetched = end;
      if (from >= end) {
        return;
      }
      // Of more new poses than the store keeps, the older ones would be dropped at once.
      if (end - from > capacity) {
        from = end - capacity;
      }
      const auto offset = static_cast<std::ptrdiff_t>(from - dropped);
      poses.insert(poses.end(), sim.trajectory.begin() + offset, sim.trajectory.end());
      times.insert(times.end(), sim.trajectoryTimes.begin() + offset, sim.trajectoryTimes.end());
      appended += end - from;
      while (poses.size() > capacity) {
        poses.pop_front();
        times.pop_front();
      }
    });
  }

  // Writes the poses as rows of x, y, theta and t into `out`, a writable C-contiguous buffer of
  // 4 x size() float64.
  void copyInto(const py::handle& out) const {
    Py_buffer view;
    if (PyObject_GetBuffer(out.ptr(), &view, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) !=
        0) {
      throw py::error_already_set();
    }
    const std::unique_ptr<Py_buffer, decltype(&PyBuffer_Release)> release(&view, &PyBuffer_Release);
    std::string_view format(view.format == nullptr ? "B" : view.format);
    if (format.size() == 2 && (format[0] == '@' || format[0] == '=' ||
                               (format[0] == '<' && std::endian::native == std::endian::little))) {
      format.remove_prefix(1);
    }
    const auto wanted = static_cast<Py_ssize_t>(4 * poses.size() * sizeof(double));
    if (format != "d" || view.itemsize != sizeof(double) || view.len != wanted) {
      throw py::value_error("out: expected a writable buffer of " +
                            std::to_string(4 * poses.size()) + " float64, got " +
                            std::to_string(view.len) + " bytes of format '" +
                            std::string(view.format == nullptr ? "B" : view.format) + "'");
    }
    auto* row = static_cast<double*>(view.buf);
    auto time = times.begin();
    for (const SimPose& pose : poses) {
      row[0] = pose.x;
      row[1] = pose.y;
      row[2] = pose.theta;
      row[3] = *time++;
      row += 4;
    }
  }

  // A new list of `cls(x, y, theta, t)`, one per pose: each a tuple of `cls` (a subclass of
  // tuple with an instance dictionary, as ternsim's TimedPose) allocated and filled as tuple's
  // constructor fills it, with `t` set as an attribute.
  py::list timedPoses(const py::handle& cls) {
    if (!PyType_Check(cls.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), &PyTuple_Type)) {
      throw py::type_error("cls: expected a subclass of tuple, got " +
                           py::repr(cls).cast<std::string>());
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Making the objects may run a collection, whose finalizers may read this store again:
    // the fetch of such a read leaves it as it is.
    const Reading reading(*this);
    const py::str t("t");
    py::list result(poses.size());
    auto time = times.begin();
    Py_ssize_t i = 0;
    for (const SimPose& kept : poses) {
      auto pose = py::reinterpret_steal<py::object>(type->tp_alloc(type, 3));
      if (!pose) {
        throw py::error_already_set();
      }
      const double values[] = {kept.x, kept.y, kept.theta};
      for (Py_ssize_t k = 0; k < 3; ++k) {
        PyObject* item = PyFloat_FromDouble(values[k]);
        if (item == nullptr) {
          throw py::error_already_set();
        }
        PyTuple_SET_ITEM(pose.ptr(), k, item);
      }
      pose.attr(t) = py::float_(*time++);
      PyList_SET_ITEM(result.ptr(), i++, pose.release().ptr());
    }
    return result;
  }

  // The distance along the start point and the poses, as ternsim has always summed it: 0 (the
  // integer sum() gives) without poses. Updated for the poses added since the last call, and
  // summed afresh when the oldest have been dropped or the start point has changed.
  py::object pathLength(double startX, double startY) {
    if (poses.empty()) {
      return py::int_(0);
    }
    const std::uint64_t first = appended - poses.size();
    if (!length || length->first != first || !sameBits(length->startX, startX) ||
        !sameBits(length->startY, startY)) {
      const SimPose& pose = poses.front();
      length = RunningLength{
          startX,
          startY,
          first,
          first + 1,
          FloatSum::startingWith(pythonHypot(static_cast<double>(pose.x) - startX,
                                             static_cast<double>(pose.y) - startY)),
      };
    }
    auto it = poses.begin() + static_cast<std::ptrdiff_t>(length->upTo - first);
    for (const SimPose* previous = &*(it - 1); it != poses.end(); previous = &*it++) {
      length->sum.add(stepLength(*previous, *it));
    }
    length->upTo = appended;
    return py::float_(length->sum.value());
  }

 private:
  // Marks the store as being read while it lives.
  class Reading {
   public:
    explicit Reading(TrajectoryStore& store) : store(store) { ++store.readers; }
    ~Reading() { --store.readers; }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    TrajectoryStore& store;
  };

  // The sum over the poses from the one numbered `first` (counting every pose ever appended)
  // up to `upTo`, for a start point.
  struct RunningLength {
    double startX = 0.0;
    double startY = 0.0;
    std::uint64_t first = 0;
    std::uint64_t upTo = 0;
    FloatSum sum;
  };

  std::uint64_t capacity;  ///< most poses kept
  std::deque<SimPose> poses;
  std::deque<double> times;    ///< simulated time at which each pose was reached, s
  std::uint64_t fetched = 0;   ///< number of the simulation's next pose to fetch
  std::uint64_t appended = 0;  ///< poses ever appended, the dropped ones included
  std::optional<RunningLength> length;
  int readers = 0;  ///< reads under way, which a fetch must not disturb
};

void setMaxStep(double seconds) {
  if (!(seconds > 0.0) || !std::isfinite(seconds)) {
    throw py::value_error("seconds: maximum step must be positive and finite");
  }
  const float step = toFloat(seconds, "seconds");
  // The simulator's time steps are 32-bit floats: a bound below their smallest positive value
  // would become a bound of 0, under which no read could ever advance the simulation.
  if (step == 0.0f) {
    throw py::value_error("seconds: maximum step " + text(seconds) +
                          " is too small: as a 32-bit float it becomes 0, and the smallest "
                          "positive step is " +
                          shortest(std::numeric_limits<float>::denorm_min()));
  }
  MockPlatform::instance().setMaxSimStep(step);
}

std::int64_t toNanoseconds(double seconds) {
  if (!std::isfinite(seconds)) {
    throw py::value_error("seconds: must be a finite number of seconds");
  }
  constexpr double kLimit = 9.2e18;  // just below the largest signed 64-bit count
  const double ns = seconds * 1e9;
  if (ns <= 0.0) {
    return 0;
  }
  return ns >= kLimit ? static_cast<std::int64_t>(kLimit) : static_cast<std::int64_t>(ns);
}

// The platform follows the hardware layer's time source, so installing one switches the
// simulation, the calibration routine and `sleep` together.
void useVirtualClock() {
  auto& source = virtualTime();
  source.reset();
  hal::setTimeSource(&source);
}

void useRealClock() { hal::setTimeSource(nullptr); }

const char* clockMode() { return &hal::timeSource() == &virtualTime() ? "deterministic" : "real"; }

void bindConstants(py::module_& sim) {
  sim.attr("PORT_MIN") = MockPlatform::kAnalogPortMin;
  sim.attr("PORT_MAX") = MockPlatform::kAnalogPortMax;
  sim.attr("MOTOR_INDEX_MIN") = hal::sim::kMotorIndexMin;
  sim.attr("MOTOR_INDEX_MAX") = hal::sim::kMotorIndexMax;
  sim.attr("MIN_MARK_RADIUS") = toPython(hal::sim::kMinMarkRadius);
  sim.attr("FLOOR_MARK") = hal::sim::kFloorMark;
  sim.attr("WALL") = hal::sim::kWall;
  sim.attr("FLOOR_SENSOR") = hal::sim::kFloorSensor;
  sim.attr("DISTANCE_SENSOR") = hal::sim::kDistanceSensor;
  sim.attr("REFLECTANCE_SENSOR") = hal::sim::kReflectanceSensor;
  sim.attr("BUMPER_SENSOR") = hal::sim::kBumperSensor;
  sim.attr("BUMPER_FRONT") = hal::sim::kBumperFront;
  sim.attr("BUMPER_BACK") = hal::sim::kBumperBack;
  sim.attr("BUMPER_LEFT") = hal::sim::kBumperLeft;
  sim.attr("BUMPER_RIGHT") = hal::sim::kBumperRight;
  sim.attr("DEFAULT_TRAJECTORY_CAPACITY") = hal::sim::kDefaultTrajectoryCapacity;
  sim.attr("TWO_WHEEL_DRIVE") = hal::sim::kTwoWheelDrive;
  sim.attr("FOUR_WHEEL_DRIVE") = hal::sim::kFourWheelDrive;
  sim.attr("FLOAT32_MAX") = static_cast<double>(kFloat32Max);
  sim.attr("FLOAT32_RANGE") = float32Range();
  sim.attr("REFLECTANCE_MIN") = kReflectanceMin;
  sim.attr("REFLECTANCE_MAX") = kReflectanceMax;
}

void bindSimulation(py::module_& sim) {
  sim.def(
      "attach",
      [](const py::dict& config, bool enabled) {
        auto simulation = buildSimulation(config);
        auto& platform = MockPlatform::instance();
        clearFastOwner();
        platform.attachSimulation(std::move(simulation));
        platform.setSimulationEnabled(enabled);
      },
      py::arg("config"), py::arg("enabled") = true,
      "Builds a simulation from a dict of its fields and attaches it to the platform, replacing "
      "any attached one.");
  sim.def(
      "detach",
      [] {
        clearFastOwner();
        MockPlatform::instance().attachSimulation(nullptr);
      },
      "Detaches and destroys the attached simulation, if any.");
  sim.def(
      "is_attached", [] { return MockPlatform::instance().withSimulation([](Simulation&) {}); },
      "Whether a simulation is attached.");
  sim.def(
      "set_enabled", [](bool enabled) { MockPlatform::instance().setSimulationEnabled(enabled); },
      py::arg("enabled"), "Whether analog reads advance simulated time.");
  sim.def("set_max_step", &setMaxStep, py::arg("seconds"),
          "Upper bound of the simulation step taken by one analog read.");
  sim.def("set_motor_command", &hot::setMotorCommand, py::arg("index"), py::arg("command"),
          "Sets the target wheel speed (rad/s) of motor command index 0..3.");
  sim.def("set_drive_commands", &hot::setDriveCommands, py::arg("left_index"), py::arg("left"),
          py::arg("right_index"), py::arg("right"),
          "Sets the target wheel speeds (rad/s) of two motor command indices 0..3, left and "
          "right, at once (right last, should they be the same).");
  sim.def("state", &state,
          "Pose, motor commands, wheel speeds, wheel travel, angular velocity and trajectory "
          "length of the attached simulation.");
  sim.def(
      "pose", [] { return toTuple(hot::pose()); },
      "The pose (x, y, theta) of the attached simulation.");
  sim.def("trajectory", &trajectory, py::arg("start") = 0,
          "Poses (x, y, theta) of the trajectory from index `start` on.");
  sim.def("trajectory_since", &trajectorySince, py::arg("first") = 0,
          "(number of the first pose returned, [(x, y, theta, t), ...]): the trajectory from "
          "pose number `first` on, numbering every pose ever recorded, with the simulated time "
          "(s) at which each was reached.");
  py::class_<TrajectoryStore>(
      sim, "TrajectoryStore",
      "The poses of a trajectory fetched from the attached simulation, kept natively: the "
      "newest `capacity` of them, after the simulation has gone as well.",
      py::is_final())
      .def(py::init<std::uint64_t>(), py::arg("capacity"),
           "An empty store that keeps at most `capacity` poses (0 keeps none).")
      .def("__len__", &TrajectoryStore::size, "The number of poses kept.")
      .def("fetch", &TrajectoryStore::fetch,
           "Appends the attached simulation's poses recorded since the last fetch, dropping the "
           "oldest beyond the capacity (RuntimeError when none is attached).")
      .def("copy_into", &TrajectoryStore::copyInto, py::arg("out"),
           "Writes the poses as rows of x, y, theta and t into `out`, a writable C-contiguous "
           "buffer of 4 x len(self) float64 (ValueError for another).")
      .def("timed_poses", &TrajectoryStore::timedPoses, py::arg("cls"),
           "A new list of `cls(x, y, theta, t)` per pose, for a subclass of tuple that keeps `t` "
           "as an attribute (ternsim's TimedPose).")
      .def("path_length", &TrajectoryStore::pathLength, py::arg("start_x"), py::arg("start_y"),
           "sum(math.hypot(b.x - a.x, b.y - a.y)) over consecutive points of the start point and "
           "the poses, the very same float; 0 without poses.");
  sim.def("read_encoder", &hot::readEncoder, py::arg("motor"),
          "Whole ticks counted by the encoder of the wheel that motor command index `motor` "
          "drives, in the motor's positive direction (0 when no wheel takes that index); no "
          "simulated time passes.");
  sim.def("read_gyro", &hot::readGyro,
          "What the gyro reads: the heading turned since the start (rad, unwrapped) plus its "
          "bias, drift and noise; no simulated time passes.");
  sim.def("sample", &hot::sample, py::arg("port"),
          "Reading of the simulated sensor on `port` at the current pose, or None; no simulated "
          "time passes.");
  sim.def("defaults", &defaults,
          "Native defaults: {'robot': ..., 'world': ..., 'floor_sensor': ..., "
          "'distance_sensor': ...}, each keyed by the field names of a configuration dict.");
  sim.def("schema", &schema,
          "The fields of each ternsim record, by record ('robot', 'floor_sensor', ...): a list "
          "of {'name', 'key', 'rule', 'default', 'doc'}, in the order of the record's "
          "parameters.");
}

void bindPlatform(py::module_& sim) {
  sim.def("analog_read", &hot::analogRead, py::arg("port"),
          "The platform's reading of `port` (0 for ports outside 0..5).");
  sim.def("set_analog_value", &hot::setAnalogValue, py::arg("port"), py::arg("value"),
          "Sets the stored value of analog port 0..5.");
  sim.def("analog_value", &hot::analogValue, py::arg("port"),
          "The stored value of analog port 0..5.");
}

void bindClock(py::module_& sim) {
  sim.def("use_virtual_clock", &useVirtualClock,
          "Deterministic time: sleeps advance a virtual clock, which restarts at 0 and drives "
          "the simulation and the calibration routine's timing.");
  sim.def("use_real_clock", &useRealClock, "Real time: the steady clock and real sleeps.");
  sim.def("clock_mode", &clockMode, "'deterministic' or 'real'.");
  sim.def("now", &hot::now, "Seconds on the clock in use (virtual time in deterministic mode).");
  sim.def("sleep", &hot::sleep, py::arg("seconds"),
          "Sleeps on the clock in use (in deterministic mode returns at once after advancing "
          "virtual time), then advances an attached, enabled simulation by all the time elapsed "
          "since its previous step, in steps of at most the maximum step; returns the number of "
          "steps taken.");
}

}  // namespace

void bind_sim(py::module_& m) {
  auto sim = m.def_submodule(
      "_sim", "Mock platform and simulator access for the ternsim package (internal).");
  bindConstants(sim);
  bindSimulation(sim);
  bindFields(sim);
  bindPlatform(sim);
  bindClock(sim);
  addFastCalls(sim);
}

namespace hot {

int analogRead(int port) {
  if (port < 0 || port > std::numeric_limits<std::uint8_t>::max()) {
    return 0;
  }
  return MockPlatform::instance().analogRead(static_cast<std::uint8_t>(port));
}

int analogValue(int port) { return MockPlatform::instance().analogValue(port); }

void setAnalogValue(int port, int value) {
  if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) {
    throw outOfRange("value", 0, std::numeric_limits<std::uint16_t>::max(), value);
  }
  MockPlatform::instance().setAnalogValue(port, static_cast<std::uint16_t>(value));
}

double now() { return hal::timeSourceSeconds(); }

std::uint64_t sleep(double seconds) {
  const auto ns = toNanoseconds(seconds);
  // Not gil_scoped_release: a daemon thread may still be here when the interpreter exits.
  const libtern::python::InterpreterLockReleased released;
  hal::timeSource().sleepNanoseconds(ns);
  return MockPlatform::instance().catchUpSimulation();
}

std::optional<std::uint16_t> sample(int port) {
  checkPort(port, "port");
  std::optional<std::uint16_t> reading;
  withAttached([&reading, port](Simulation& sim) {
    reading = sim.sampleAnalog(static_cast<std::uint8_t>(port));
  });
  return reading;
}

std::int64_t readEncoder(int motor) {
  checkMotorIndex(motor, "motor");
  std::int64_t ticks = 0;
  withAttached([&ticks, motor](Simulation& sim) { ticks = sim.encoderTicks(motor); });
  return ticks;
}

double readGyro() {
  double reading = 0.0;
  withAttached([&reading](Simulation& sim) { reading = sim.gyroReading(); });
  return reading;
}

void setMotorCommand(int index, double command) {
  checkMotorIndex(index, "index");
  const float value = toFloat(command, "command");
  withAttached([index, value](Simulation& sim) {
    sim.motorCommands[static_cast<std::size_t>(index)] = value;
  });
}

void setDriveCommands(int leftIndex, double left, int rightIndex, double right) {
  checkMotorIndex(leftIndex, "left_index");
  checkMotorIndex(rightIndex, "right_index");
  const float leftValue = toFloat(left, "left");
  const float rightValue = toFloat(right, "right");
  withAttached([&](Simulation& sim) {
    sim.motorCommands[static_cast<std::size_t>(leftIndex)] = leftValue;
    sim.motorCommands[static_cast<std::size_t>(rightIndex)] = rightValue;
  });
}

SimPose pose() {
  SimPose pose;
  withAttached([&pose](Simulation& s) { pose = s.pose; });
  return pose;
}

}  // namespace hot

}  // namespace libtern::hal::python
