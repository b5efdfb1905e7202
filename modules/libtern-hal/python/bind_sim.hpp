#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::python {

/// Registers the `_sim` submodule (mock platform and simulator access for the pure-Python
/// simulator package) on `m`. Compiled into the extension that owns the platform.
void bind_sim(pybind11::module_& m);

/// The work of the `_sim` calls that a control loop makes once per step. Each is bound by one
/// `.def` line of `_sim` and called by the fast paths of fast_calls.cpp, so both call paths run
/// the same function; each throws as its binding reports errors.
namespace hot {

/// The platform's reading of `port` (0 for ports outside 0..255).
int analogRead(int port);
/// The stored value of analog port 0..5.
int analogValue(int port);
/// Sets the stored value (0..65535) of analog port 0..5.
void setAnalogValue(int port, int value);
/// Seconds on the clock in use.
double now();
/// Sleeps `seconds` on the clock in use with the interpreter lock released, then steps an
/// attached, enabled simulation up to now; returns the number of steps taken.
std::uint64_t sleep(double seconds);
/// The reading of the simulated sensor on `port` (0..5), or none.
std::optional<std::uint16_t> sample(int port);
/// Whole ticks counted by the encoder of the wheel that motor command index `motor` (0..3)
/// drives in the attached simulation (see `Simulation::encoderTicks`).
std::int64_t readEncoder(int motor);
/// What the gyro of the attached simulation reads (see `Simulation::gyroReading`), radians.
double readGyro();
/// Sets the target wheel speed (rad/s) of motor command `index` (0..3).
void setMotorCommand(int index, double command);
/// Sets the target wheel speeds (rad/s) of the motor commands of a differential drive, left
/// and right (0..3 each), at once: the right one last, should they be the same.
void setDriveCommands(int leftIndex, double left, int rightIndex, double right);
/// The pose of the attached simulation.
hal::sim::SimPose pose();

}  // namespace hot

}  // namespace libtern::hal::python
