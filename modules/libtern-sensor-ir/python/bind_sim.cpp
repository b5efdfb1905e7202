// The `_sim` submodule of `opticline`: builds a simulation, attaches it to the mock platform that
// the sensors read, drives it and reads its state back; sets the platform's stored analog values;
// chooses between the real clock and deterministic virtual time. The public pure-Python package
// `ternsim` wraps it with validation and friendlier types.
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "libtern/hal/MockPlatform.hpp"
#include "libtern/hal/Simulation.hpp"
#include "libtern/hal/Time.hpp"
#include "libtern/hal/VirtualTime.hpp"

namespace libtern::sensors::ir::python {
namespace {

using hal::MockPlatform;
using hal::sim::SimPose;
using hal::sim::Simulation;

using PoseTuple = std::tuple<float, float, float>;

// Bounds motor indexes both in configuration fields and in `setMotorCommand`, before they reach
// the four-element arrays. The error texts spell out "0 to 3" by hand, so they have to change
// along with this value.
constexpr int kMotorCommands = 4;
constexpr int kSimSensorPorts = MockPlatform::kAnalogPorts;

// Never destroyed: the platform's simulation clock may read it until the process exits.
hal::VirtualTimeSource& virtualTime() {
  static auto* source = new hal::VirtualTimeSource();
  return *source;
}

// Only a record for `clock_mode`; it switches nothing by itself. `useVirtualClock` and
// `useRealClock` set it last, after both the time source and the simulation clock have been
// changed.
bool virtualClockInUse = false;

using ElementTuple = std::tuple<int, float, float, float, float, float>;
using SensorTuple = std::tuple<int, int, float, float, float, float>;

// What a field of each type expects, for conversion errors.
template <typename T>
constexpr const char* kExpected = "a value of another type";
template <>
constexpr const char* kExpected<float> = "a number";
template <>
constexpr const char* kExpected<int> = "an integer";
template <>
constexpr const char* kExpected<bool> = "True or False";
template <>
constexpr const char* kExpected<std::string> = "a string";
template <>
constexpr const char* kExpected<py::dict> = "a dict";
template <>
constexpr const char* kExpected<std::vector<py::object>> = "a list";
template <>
constexpr const char* kExpected<PoseTuple> = "(x, y, theta)";
// The order named in the text is the order in which `worldField` unpacks the tuple. The four
// coordinates and the thickness are floats alike, so a swap would still compile.
template <>
constexpr const char* kExpected<std::vector<ElementTuple>> =
    "a list of (kind, x1, y1, x2, y2, thickness)";
template <>
constexpr const char* kExpected<std::vector<SensorTuple>> =
    "a list of (port, kind, mountX, mountY, mountAngle, maxRange)";

// Converts with pybind11's caster and turns its failure into a TypeError that names the field.
// With `name` "wheelRadius", T float and the string 'a', the text is "wheelRadius: expected a
// number, got 'a'". Without the catch, Python would get pybind11's cast_error as a RuntimeError
// that does not say which field was wrong.
template <typename T>
T castField(const py::handle& value, const std::string& name) {
  try {
    return value.cast<T>();
  } catch (const py::cast_error&) {
    throw py::type_error(name + ": expected " + kExpected<T> + ", got " +
                         py::repr(value).cast<std::string>());
  }
}

// The range is checked on the int, before narrowing: 256 cast straight to uint8_t would become
// motor 0. The parameter list is the one `arrayField` wants for its `convert`, so this serves
// single fields and array items alike.
std::uint8_t motorIndexField(const py::handle& value, const std::string& name) {
  const auto index = castField<int>(value, name);
  if (index < 0 || index >= kMotorCommands) {
    throw py::value_error(name + ": motor index must be 0 to 3, got " + std::to_string(index));
  }
  return static_cast<std::uint8_t>(index);
}

// Converts a list of exactly N items, handing each to `convert` under its own indexed name. A 7 as
// the third item of "wheelMotorPorts" is reported as "wheelMotorPorts[2]: motor index must be 0 to
// 3, got 7".
template <typename T, std::size_t N>
std::array<T, N> arrayField(const py::handle& value, const std::string& name,
                            T (*convert)(const py::handle&, const std::string&)) {
  const auto items = castField<std::vector<py::object>>(value, name);
  // A short list is refused rather than padded: the missing items would otherwise stay at the zero
  // or false that `result` starts with.
  if (items.size() != N) {
    throw py::value_error(name + ": expected " + std::to_string(N) + " values, got " +
                          std::to_string(items.size()));
  }
  std::array<T, N> result{};
  for (std::size_t i = 0; i < N; ++i) {
    result[i] = convert(items[i], name + "[" + std::to_string(i) + "]");
  }
  return result;
}

bool boolField(const py::handle& value, const std::string& name) {
  return castField<bool>(value, name);
}

// Starts from a default world and overwrites just the keys present, so an empty dict gives the
// defaults. Nested names such as "world.width" go into the errors to show where in the
// configuration the bad value sits.
hal::sim::SimWorld worldField(const py::handle& value) {
  const auto world = castField<py::dict>(value, "world");
  hal::sim::SimWorld result;
  for (const auto& [key, item] : world) {
    const auto name = castField<std::string>(key, "world key");
    if (name == "width") {
      result.width = castField<float>(item, "world.width");
    } else if (name == "height") {
      result.height = castField<float>(item, "world.height");
    } else if (name == "elements") {
      const auto elements = castField<std::vector<ElementTuple>>(item, "world.elements");
      for (const auto& [kind, x1, y1, x2, y2, thickness] : elements) {
        // Checked before the cast below, since narrowing would disguise bad input: 257 would turn
        // into 1 and be taken for a wall.
        if (kind != hal::sim::kFloorMark && kind != hal::sim::kWall) {
          throw py::value_error("world.elements: kind must be 0 (floor mark) or 1 (wall), got " +
                                std::to_string(kind));
        }
        result.elements.push_back(
            {static_cast<std::uint8_t>(kind), x1, y1, x2, y2, thickness});
      }
    } else {
      throw py::value_error("world: unknown field '" + name + "'");
    }
  }
  return result;
}

// Turns the list into a map keyed by port, so list order does not matter and each port holds at
// most one sensor. An empty list gives an empty map.
std::map<std::uint8_t, hal::sim::SimSensor> sensorsField(const py::handle& value) {
  const auto sensors = castField<std::vector<SensorTuple>>(value, "sensors");
  std::map<std::uint8_t, hal::sim::SimSensor> result;
  for (const auto& [port, kind, mountX, mountY, mountAngle, maxRange] : sensors) {
    if (port < 0 || port >= kSimSensorPorts) {
      throw py::value_error("sensors: port must be 0 to 5, got " + std::to_string(port));
    }
    // Only makes sure that the number fits the uint8_t field; whether it is a known kind is not
    // decided here.
    if (kind < 0 || kind > std::numeric_limits<std::uint8_t>::max()) {
      throw py::value_error("sensors: kind must be 0 to 255, got " + std::to_string(kind));
    }
    const auto key = static_cast<std::uint8_t>(port);
    // The assignment through operator[] below would silently replace the earlier sensor, so a
    // second entry for a port is refused first.
    if (result.count(key) != 0) {
      throw py::value_error("sensors: port " + std::to_string(port) + " has two sensors");
    }
    result[key] = {static_cast<std::uint8_t>(kind), mountX, mountY, mountAngle, maxRange};
  }
  return result;
}

// Builds a simulation from a dict keyed by the simulation's field names; missing fields keep
// their defaults, unknown ones are refused so that a misspelt name cannot go unnoticed.
std::unique_ptr<Simulation> buildSimulation(const py::dict& config) {
  // Owned here until it is complete: if a field throws, the half-built simulation is destroyed and
  // the platform has not been touched. Each branch below writes a field of its own, so the order
  // of the dict's keys has no effect.
  auto sim = std::make_unique<Simulation>();
  for (const auto& [key, value] : config) {
    const auto name = castField<std::string>(key, "field name");
    if (name == "footprintWidth") {
      sim->footprintWidth = castField<float>(value, name);
    } else if (name == "footprintLength") {
      sim->footprintLength = castField<float>(value, name);
    } else if (name == "footprintOffsetForward") {
      sim->footprintOffsetForward = castField<float>(value, name);
    } else if (name == "footprintOffsetLateral") {
      sim->footprintOffsetLateral = castField<float>(value, name);
    } else if (name == "wheelRadius") {
      sim->wheelRadius = castField<float>(value, name);
    } else if (name == "trackWidth") {
      sim->trackWidth = castField<float>(value, name);
    } else if (name == "wheelBase") {
      sim->wheelBase = castField<float>(value, name);
    } else if (name == "driveType") {
      const auto drive = castField<int>(value, name);
      if (drive != hal::sim::kTwoWheelDrive && drive != hal::sim::kFourWheelDrive) {
        throw py::value_error("driveType: must be 0 (two-wheel) or 1 (four-wheel), got " +
                              std::to_string(drive));
      }
      sim->driveType = static_cast<std::uint8_t>(drive);
    } else if (name == "leftMotorPort") {
      sim->leftMotorPort = motorIndexField(value, name);
    } else if (name == "rightMotorPort") {
      sim->rightMotorPort = motorIndexField(value, name);
    } else if (name == "leftInverted") {
      sim->leftInverted = castField<bool>(value, name);
    } else if (name == "rightInverted") {
      sim->rightInverted = castField<bool>(value, name);
    } else if (name == "wheelMotorPorts") {
      sim->wheelMotorPorts = arrayField<std::uint8_t, 4>(value, name, motorIndexField);
    } else if (name == "wheelInverted") {
      sim->wheelInverted = arrayField<bool, 4>(value, name, boolField);
    } else if (name == "motorTimeConstant") {
      sim->motorTimeConstant = castField<float>(value, name);
    } else if (name == "viscousFriction") {
      sim->viscousFriction = castField<float>(value, name);
    } else if (name == "coulombFriction") {
      sim->coulombFriction = castField<float>(value, name);
    } else if (name == "world") {
      sim->world = worldField(value);
    } else if (name == "pose") {
      // x and y are stored as given, but theta goes through `wrapAngle` first, so the heading read
      // back need not be the number that was passed in.
      const auto [x, y, theta] = castField<PoseTuple>(value, name);
      sim->pose = {x, y, hal::sim::wrapAngle(theta)};
    } else if (name == "sensors") {
      sim->sensors = sensorsField(value);
    } else {
      throw py::value_error("unknown simulation field '" + name + "'");
    }
  }
  return sim;
}

// Runs `fn` on the attached simulation under the platform's simulation mutex.
template <typename Fn>
void withAttached(Fn&& fn) {
  // `withSimulation` answers false when there is no simulation to run `fn` on. That becomes a
  // RuntimeError in Python, so callers need no check of their own and their results are filled in
  // whenever this returns.
  if (!MockPlatform::instance().withSimulation(std::forward<Fn>(fn))) {
    throw std::runtime_error("no simulation is attached");
  }
}

PoseTuple toTuple(const SimPose& pose) { return {pose.x, pose.y, pose.theta}; }

// Plain values copied out in one go under the mutex, so they belong to the same moment. Of the
// trajectory only the length is taken; the poses are fetched separately by `trajectory`.
struct StateSnapshot {
  SimPose pose;
  std::array<float, 4> motorCommands{};
  std::array<float, 4> wheelSpeeds{};
  std::array<float, 4> wheelTravel{};
  float angularVelocity = 0.0f;
  std::size_t trajectoryLength = 0;
};

py::dict state() {
  StateSnapshot s;
  withAttached([&s](Simulation& sim) {
    // Filled by position, so the order must match the members of `StateSnapshot`. The three arrays
    // have the same type, and exchanging two of them would compile and report wrong values.
    s = {sim.pose,           sim.motorCommands,   sim.wheelSpeeds,
         sim.wheelTravel,    sim.angularVelocity, sim.trajectory.size()};
  });
  // Python objects are created only from here on, with the simulation mutex already released, so
  // it is not held while the interpreter allocates.
  py::dict result;
  result["pose"] = toTuple(s.pose);
  result["motorCommands"] = s.motorCommands;
  result["wheelSpeeds"] = s.wheelSpeeds;
  result["wheelTravel"] = s.wheelTravel;
  result["angularVelocity"] = s.angularVelocity;
  result["trajectoryLength"] = s.trajectoryLength;
  return result;
}

// Lets a caller fetch only what is new by passing the number of poses it already has. With 10
// poses stored, a `start` of 7 returns the last 3, and 10 or more returns an empty list.
std::vector<PoseTuple> trajectory(std::size_t start) {
  std::vector<PoseTuple> poses;
  withAttached([&poses, start](Simulation& sim) {
    // Guards the unsigned subtraction and the iterator below: with 10 poses and a `start` of 12,
    // the difference would wrap to a huge count and the iterator would lie past the end.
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

void setMotorCommand(int index, float command) {
  // Checked while still signed, as -1 converted to size_t would index far outside the array. A bad
  // index is therefore reported even when no simulation is attached.
  if (index < 0 || index >= kMotorCommands) {
    throw py::value_error("index: motor index must be 0 to 3, got " + std::to_string(index));
  }
  withAttached([index, command](Simulation& sim) {
    sim.motorCommands[static_cast<std::size_t>(index)] = command;
  });
}

// Separates three outcomes: a port out of range is a ValueError, a missing simulation a
// RuntimeError, and None means that the simulation gave no reading for this port.
std::optional<std::uint16_t> sample(int port) {
  if (port < 0 || port >= kSimSensorPorts) {
    throw py::value_error("port: must be 0 to 5, got " + std::to_string(port));
  }
  std::optional<std::uint16_t> reading;
  withAttached([&reading, port](Simulation& sim) {
    reading = sim.sampleAnalog(static_cast<std::uint8_t>(port));
  });
  return reading;
}

// Converts to whole nanoseconds, dropping any fraction: 1.5 gives 1500000000. Zero and negative
// durations give 0, and very long ones are capped, so 1e10 seconds (1e19 ns) becomes 9.2e18.
std::int64_t toNanoseconds(double seconds) {
  // NaN has to be stopped here: it compares false with both limits below and would reach the
  // integer cast, where its result is undefined.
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

void useVirtualClock() {
  auto& source = virtualTime();
  // Reset before it is installed, so the first reading through the new source already starts from
  // 0. Calling this again in virtual mode restarts the time as well.
  source.reset();
  hal::setTimeSource(&source);
  // The lambda outlives this call. Its capture refers to the object behind `source`, which is
  // never destroyed, and not to the local name.
  MockPlatform::instance().setSimulationClock([&source] { return source.nowSeconds(); });
  virtualClockInUse = true;
}

void useRealClock() {
  hal::setTimeSource(nullptr);
  // Has to change together with the time source: otherwise sleeps would run on one clock while the
  // simulation took its steps from the other.
  MockPlatform::instance().setSimulationClock(hal::defaultSimClock);
  virtualClockInUse = false;
}

}  // namespace

void bind_sim(py::module_& m) {
  auto sim = m.def_submodule(
      "_sim", "Mock platform and simulator access for the ternsim package (internal).");

  sim.def(
      "attach",
      [](const py::dict& config, bool enabled) {
        // Built completely before the platform is touched, so a configuration error leaves the
        // attached simulation and the enabled flag as they were.
        auto simulation = buildSimulation(config);
        auto& platform = MockPlatform::instance();
        platform.attachSimulation(std::move(simulation));
        platform.setSimulationEnabled(enabled);
      },
      py::arg("config"), py::arg("enabled") = true,
      "Builds a simulation from a dict of its fields and attaches it to the platform, replacing "
      "any attached one.");
  sim.def(
      "detach", [] { MockPlatform::instance().attachSimulation(nullptr); },
      "Detaches and destroys the attached simulation, if any.");
  // The callback is empty because only the return value matters: whether there was a simulation to
  // call it on.
  sim.def(
      "is_attached",
      [] { return MockPlatform::instance().withSimulation([](Simulation&) {}); },
      "Whether a simulation is attached.");
  sim.def(
      "set_enabled", [](bool enabled) { MockPlatform::instance().setSimulationEnabled(enabled); },
      py::arg("enabled"), "Whether analog reads advance simulated time.");
  sim.def(
      "set_max_step",
      [](float seconds) {
        // Zero and negative numbers fail the first test and infinity the second. The first is
        // written as a negation so that NaN, which compares false, is refused too.
        if (!(seconds > 0.0f) || !std::isfinite(seconds)) {
          throw py::value_error("seconds: maximum step must be positive and finite");
        }
        MockPlatform::instance().setMaxSimStep(seconds);
      },
      py::arg("seconds"), "Upper bound of the simulation step taken by one analog read.");
  sim.def("set_motor_command", &setMotorCommand, py::arg("index"), py::arg("command"),
          "Sets the target wheel speed (rad/s) of motor command index 0..3.");
  sim.def("state", &state,
          "Pose, motor commands, wheel speeds, wheel travel, angular velocity and trajectory "
          "length of the attached simulation.");
  sim.def("trajectory", &trajectory, py::arg("start") = 0,
          "Poses (x, y, theta) of the trajectory from index `start` on.");
  sim.def("sample", &sample, py::arg("port"),
          "Reading of the simulated sensor on `port` at the current pose, or None; no simulated "
          "time passes.");

  sim.def(
      "analog_read",
      [](int port) -> int {
        // Such ports answer 0 here because they do not fit the uint8_t parameter: 256 would be
        // narrowed to 0 and read port 0 instead.
        if (port < 0 || port > std::numeric_limits<std::uint8_t>::max()) {
          return 0;
        }
        return MockPlatform::instance().analogRead(static_cast<std::uint8_t>(port));
      },
      py::arg("port"), "The platform's reading of `port` (0 for ports outside 0..5).");
  sim.def(
      "set_analog_value",
      [](int port, int value) {
        // The value is taken as an int so that a number out of range gets this message; narrowed
        // directly, 65536 would be stored as 0.
        if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) {
          throw py::value_error("value: must be 0 to 65535, got " + std::to_string(value));
        }
        MockPlatform::instance().setAnalogValue(port, static_cast<std::uint16_t>(value));
      },
      py::arg("port"), py::arg("value"), "Sets the stored value of analog port 0..5.");
  sim.def(
      "analog_value", [](int port) { return MockPlatform::instance().analogValue(port); },
      py::arg("port"), "The stored value of analog port 0..5.");

  sim.def("use_virtual_clock", &useVirtualClock,
          "Deterministic time: sleeps advance a virtual clock, which restarts at 0 and drives "
          "the simulation and the calibration routine's timing.");
  sim.def("use_real_clock", &useRealClock, "Real time: the steady clock and real sleeps.");
  sim.def(
      "clock_mode", [] { return virtualClockInUse ? "deterministic" : "real"; },
      "'deterministic' or 'real'.");
  // A double holds nanosecond counts exactly up to 2^53, about 104 days; beyond that the last
  // digits are rounded.
  sim.def(
      "now", [] { return static_cast<double>(hal::timeSource().nowNanoseconds()) / 1e9; },
      "Seconds on the clock in use (virtual time in deterministic mode).");
  sim.def(
      "sleep",
      [](double seconds) {
        const auto ns = toNanoseconds(seconds);
        // Released so that other Python threads can run during a real sleep. This scope uses only
        // the plain integer `ns`, and the lock is taken again on the way out, also when the sleep
        // throws.
        py::gil_scoped_release release;
        hal::timeSource().sleepNanoseconds(ns);
      },
      py::arg("seconds"),
      "Sleeps on the clock in use; in deterministic mode returns at once after advancing "
      "virtual time.");
}

}  // namespace libtern::sensors::ir::python
