// Benchmark-only module for bench_program.py: the whole robot program of the benchmark (calibrate
// while crossing the line, then follow it with a PID controller) written in C++ against the same
// library code, on this module's own copy of the platform and the virtual clock. It is the floor
// of the Python program: the same steps without the interpreter.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "libtern/foundation/Pid.hpp"
#include "libtern/hal/MockPlatform.hpp"
#include "libtern/hal/Simulation.hpp"
#include "libtern/hal/Time.hpp"
#include "libtern/hal/VirtualTime.hpp"
#include "libtern/sensors/ir/IRSensor.hpp"
#include "libtern/sensors/ir/IRSensorCalibration.hpp"

namespace py = pybind11;
namespace sim = libtern::hal::sim;
using libtern::hal::MockPlatform;
using libtern::sensors::ir::IRSensor;

namespace {

// The program's constants, handed over from Python so both run the same program.
struct Program {
  // Seconds slept in every pass of the following loop, and the time step given to the PID
  // controller.
  double period = 0.0;
  // Base command of both wheels while a sensor sees the line; it also bounds the PID output on
  // either side of zero.
  double cruise = 0.0;
  double search = 0.0;
  double calibrationSpeed = 0.0;
  // Length of one attempt, not of the whole calibration.
  double calibrationSeconds = 0.0;
  int calibrationAttempts = 0;
  libtern::foundation::PidConfig pid;
  double seconds = 0.0;
};

// Narrows through double to the float that the simulation stores; a value that does not convert
// throws.
float single(const py::handle& value) { return static_cast<float>(value.cast<double>()); }

// The simulation of a world described by bench_program.describe (plain numbers only).
std::unique_ptr<sim::Simulation> build(const py::dict& d) {
  auto s = std::make_unique<sim::Simulation>();
  s->world.width = single(d["width"]);
  s->world.height = single(d["height"]);
  s->world.floorReflectance = single(d["floor_reflectance"]);
  // Each wall lists both end points and then the thickness, in the field order of WorldElement.
  for (const auto& wall : d["walls"]) {
    const auto w = wall.cast<py::sequence>();
    s->world.elements.push_back(
        {sim::kWall, single(w[0]), single(w[1]), single(w[2]), single(w[3]), single(w[4])});
  }
  // A mark has one more value than a wall, so its sequence needs six entries.
  for (const auto& mark : d["marks"]) {
    const auto m = mark.cast<py::sequence>();
    s->world.elements.push_back({sim::kFloorMark, single(m[0]), single(m[1]), single(m[2]),
                                 single(m[3]), single(m[4]), single(m[5])});
  }
  const auto r = d["robot"].cast<py::dict>();
  s->footprintWidth = single(r["footprint_width"]);
  s->footprintLength = single(r["footprint_length"]);
  s->footprintOffsetForward = single(r["offset_forward"]);
  s->footprintOffsetLateral = single(r["offset_lateral"]);
  s->wheelRadius = single(r["wheel_radius"]);
  s->trackWidth = single(r["track_width"]);
  s->leftMotorPort = r["left_motor"].cast<std::uint8_t>();
  s->rightMotorPort = r["right_motor"].cast<std::uint8_t>();
  s->leftInverted = r["left_inverted"].cast<bool>();
  s->rightInverted = r["right_inverted"].cast<bool>();
  s->motorTimeConstant = single(r["motor_time_constant"]);
  s->viscousFriction = single(r["viscous_friction"]);
  s->coulombFriction = single(r["coulomb_friction"]);
  const auto start = r["start"].cast<py::sequence>();
  s->pose = {single(start[0]), single(start[1]), single(start[2])};
  // Entry 0 is the port that keys the sensor and entry 1 its kind; a later entry for the same port
  // replaces the earlier one.
  for (const auto& sensor : d["sensors"]) {
    const auto v = sensor.cast<py::sequence>();
    sim::SimSensor mounted;
    mounted.kind = v[1].cast<std::uint8_t>();
    mounted.mountX = single(v[2]);
    mounted.mountY = single(v[3]);
    mounted.mountAngle = single(v[4]);
    mounted.maxRange = single(v[5]);
    mounted.spotRadius = single(v[6]);
    mounted.noise = single(v[7]);
    mounted.ambient = single(v[8]);
    s->sensors[v[0].cast<std::uint8_t>()] = mounted;
  }
  s->noiseSeed = d["seed"].cast<std::uint32_t>();
  return s;
}

// Wall time and CPU time of the calling thread, seconds.
struct Times {
  // Counted from the steady clock's arbitrary origin, so only the difference of two readings means
  // anything.
  double wall = 0.0;
  double cpu = 0.0;

  static Times now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    const auto wall = std::chrono::steady_clock::now().time_since_epoch();
    return {std::chrono::duration<double>(wall).count(),
            static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9};
  }
  Times operator-(const Times& other) const { return {wall - other.wall, cpu - other.cpu}; }
};

// The time source is installed by address and stays installed after a run, so it has to outlive
// the call; a function-local static does, and each run resets it.
libtern::hal::VirtualTimeSource& virtualTime() {
  static libtern::hal::VirtualTimeSource source;
  return source;
}

// The platform owns the running simulation, so the commands go through withSimulation; `config`
// only supplies the port numbers.
void drive(const sim::Simulation& config, double left, double right) {
  MockPlatform::instance().withSimulation([&](sim::Simulation& s) {
    s.motorCommands[config.leftMotorPort] = static_cast<float>(left);
    s.motorCommands[config.rightMotorPort] = static_cast<float>(right);
  });
}

// Clears the whole set of commands, not just the two drive ports.
void stop() {
  MockPlatform::instance().withSimulation([](sim::Simulation& s) { s.motorCommands = {}; });
}

// Rounding keeps a product just below a whole nanosecond from losing one: 0.005 s gives 5000000
// ns. The clock moves first, then the simulation catches up with it, so the next sensor reading
// belongs to the new time.
void sleep(double seconds) {
  libtern::hal::timeSource().sleepNanoseconds(std::llround(seconds * 1e9));
  MockPlatform::instance().catchUpSimulation();
}

// Program time from the installed source, unlike Times::now, which measures what the run really
// costs.
double now() { return libtern::hal::timeSourceSeconds(); }

// Calibrates while driving across the line, back and forth, as bench_program.calibrate does.
bool calibrate(const sim::Simulation& config, const Program& p, IRSensor& left, IRSensor& right) {
  double speed = p.calibrationSpeed;
  for (int attempt = 0; attempt < p.calibrationAttempts; ++attempt) {
    // The motors start before the sampling so that the sensors pass over both floor and line
    // during it.
    drive(config, speed, speed);
    if (libtern::sensors::ir::IRSensorCalibration::calibrateSensors(
            {&left, &right}, static_cast<float>(p.calibrationSeconds), false, "default")) {
      stop();
      return true;
    }
    // Three failed attempts at speed 5 drive at 5, -5 and 5, so the robot does not keep moving
    // away from the line.
    speed = -speed;
  }
  stop();
  return false;
}

// Follows the line as bench_program.follow does.
void follow(const sim::Simulation& config, const Program& p, IRSensor& left, IRSensor& right,
            bool floorIsBlack) {
  libtern::foundation::PidController pid(p.pid);
  // Turns the probability of black into that of the line: on a black floor the line is the bright
  // part, so 0.9 black becomes 0.1 line.
  auto onLine = [floorIsBlack](IRSensor& sensor) {
    const double black = sensor.probabilityOfBlack();
    return floorIsBlack ? 1.0 - black : black;
  };
  // Side of the last sighting, 1 for left and -1 for right; until there is one, the search turns
  // right if the gains are positive.
  double lastSide = -1.0;
  const double start = now();
  while (now() - start < p.seconds) {
    sleep(p.period);
    const double seenLeft = onLine(left);
    const double seenRight = onLine(right);
    // With both sensors off the line their difference says nothing about its side, so a fixed
    // error of 2 towards the last side replaces it. The `continue` leaves lastSide as it was.
    if (seenLeft < 0.5 && seenRight < 0.5) {
      const double correction = pid.update(2.0 * lastSide, p.period);
      drive(config, p.search - correction, p.search + correction);
      continue;
    }
    const double error = seenLeft - seenRight;
    // Equal readings name no side, and copysign would turn a zero error into 1, so the earlier
    // side is kept.
    if (error != 0.0) {
      lastSide = std::copysign(1.0, error);
    }
    // A line more to the left, say 0.9 against 0.2, gives an error of 0.7; a positive correction
    // slows the left wheel and speeds up the right, turning the robot towards it.
    const double correction = pid.update(error, p.period);
    drive(config, p.cruise - correction, p.cruise + correction);
  }
  stop();
}

}  // namespace

PYBIND11_MODULE(_floor_program, m) {
  m.doc() = "Benchmark helper: the line-following program of bench_program.py in C++";
  m.def(
      "run",
      [](const py::dict& world, const py::dict& constants, int leftPort, int rightPort) {
        Program p;
        p.period = constants["period"].cast<double>();
        p.cruise = constants["cruise"].cast<double>();
        p.search = constants["search"].cast<double>();
        p.calibrationSpeed = constants["calibration_speed"].cast<double>();
        p.calibrationSeconds = constants["calibration_seconds"].cast<double>();
        p.calibrationAttempts = constants["calibration_attempts"].cast<int>();
        p.seconds = constants["seconds"].cast<double>();
        const auto gains = constants["gains"].cast<std::tuple<double, double, double>>();
        p.pid.kp = std::get<0>(gains);
        p.pid.ki = std::get<1>(gains);
        p.pid.kd = std::get<2>(gains);
        p.pid.integral_max = constants["integral_max"].cast<double>();
        // Limiting the correction to the cruise command keeps both wheels from reversing while
        // following: a cruise of 6 gives commands from 0 to 12.
        p.pid.output_min = -p.cruise;
        p.pid.output_max = p.cruise;

        // The virtual clock is reset and installed before the simulation is attached and the
        // sensors are built.
        virtualTime().reset();
        libtern::hal::setTimeSource(&virtualTime());
        auto simulation = build(world);
        // Copied before the move below empties the pointer. The copy keeps the ports at hand, but
        // its pose and time stay at the start.
        const sim::Simulation config = *simulation;
        auto& platform = MockPlatform::instance();
        platform.attachSimulation(std::move(simulation));
        platform.setSimulationEnabled(true);

        bool calibrated = false;
        Times calibration;
        Times following;
        {
          // Python objects must not be touched in this block; the constants and the world were
          // converted above.
          py::gil_scoped_release release;
          Times started = Times::now();
          IRSensor left(leftPort);
          IRSensor right(rightPort);
          // The robot starts off the line: what the sensors see now is the bare floor.
          const double floorReading = static_cast<double>(left.read()) + right.read();
          calibrated = calibrate(config, p, left, right);
          calibration = Times::now() - started;
          // Restarted even when calibration failed, in which case the following time is close to
          // zero.
          started = Times::now();
          if (calibrated) {
            // Sum of four thresholds, so a quarter of it is their mean. With thresholds of 1000
            // and 3000 on both sensors the mean is 2000, and a mean floor reading of 600 counts as
            // a white floor.
            const double thresholds = (static_cast<double>(left.whiteThreshold) +
                                       static_cast<double>(left.blackThreshold)) +
                                      (static_cast<double>(right.whiteThreshold) +
                                       static_cast<double>(right.blackThreshold));
            follow(config, p, left, right, floorReading / 2 > thresholds / 4);
          }
          following = Times::now() - started;
        }
        sim::SimPose pose;
        double simulated = 0.0;
        // The final state must be copied out before the simulation is detached below.
        platform.withSimulation([&](sim::Simulation& s) {
          pose = s.pose;
          simulated = s.time;
        });
        platform.attachSimulation(nullptr);
        return py::make_tuple(calibration.wall, calibration.cpu, following.wall, following.cpu,
                              simulated, calibrated, py::make_tuple(pose.x, pose.y, pose.theta));
      },
      py::arg("world"), py::arg("constants"), py::arg("left_port"), py::arg("right_port"),
      "Runs the program once; returns the wall and CPU seconds of the calibration and of the "
      "line following, the simulated seconds, whether it calibrated and the final pose");
}
