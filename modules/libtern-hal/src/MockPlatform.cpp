#include "libtern/hal/MockPlatform.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace libtern::hal {
namespace {

void checkStoredPort(int port) {
  if (port < 0 || port >= MockPlatform::kAnalogPorts) {
    throw std::out_of_range("Port number out of range");
  }
}

}  // namespace

double defaultSimClock() {
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1e9;
}

MockPlatform& MockPlatform::instance() {
  static MockPlatform platform;
  return platform;
}

MockPlatform::MockPlatform() : createdAt(std::chrono::steady_clock::now()) {
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(createdAt.time_since_epoch()).count();
  rng.seed(static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks)));
}

// Members go in reverse order of declaration: the clock before the attached simulation.
MockPlatform::~MockPlatform() = default;

std::uint16_t MockPlatform::analogRead(std::uint8_t port) {
  if (port >= kAnalogPorts) {
    return 0;
  }
  if (simAttached.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(simMutex);
    advanceSimulation();
    if (simulation) {
      if (const auto sampled = simulation->sampleAnalog(port)) {
        return *sampled;
      }
    }
  }
  float x = 0.0f;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    const float v = static_cast<float>(analogValues[port]);
    const float n = noise(rng);
    // Stored values are on a coarse scale: the reading is 11 v + 10 n, so stored values 0..93 span
    // the whole 0..1023 range of a reading, and the noise scales with the same factor of ten.
    // Larger stored values read full scale after the clamp below.
    const float r = v + n;
    x = r * 10.0f + v;
  }
  x = std::clamp(x, 0.0f, 1023.0f);
  return static_cast<std::uint16_t>(x);
}

void MockPlatform::advanceSimulation() {
  if (!simEnabled || !simulation || !simClock) {
    return;
  }
  catchUpWithTimeSource();
  const double t = simClock();
  const double dt = t - lastSimTime;
  lastSimTime = t;
  // Also refuses a NaN interval, which would otherwise pass as a full step.
  if (!(dt > 0.0)) {
    return;
  }
  simulation->step(static_cast<float>(std::min(static_cast<double>(maxSimStep), dt)));
}

std::uint64_t MockPlatform::catchUpSimulation() {
  std::lock_guard<std::mutex> lock(simMutex);
  if (!simEnabled || !simulation || !simClock) {
    return 0;
  }
  catchUpWithTimeSource();
  const double t = simClock();
  const double elapsed = t - lastSimTime;
  lastSimTime = t;
  if (!(elapsed > 0.0)) {
    return 0;
  }
  // Equal steps rather than full steps and a remainder: no sliver of a step at the end.
  const double limit = static_cast<double>(maxSimStep);
  const auto steps = static_cast<std::uint64_t>(std::max(1.0, std::ceil(elapsed / limit)));
  const auto dt = static_cast<float>(elapsed / static_cast<double>(steps));
  for (std::uint64_t i = 0; i < steps; ++i) {
    simulation->step(dt);
  }
  return steps;
}

void MockPlatform::catchUpWithTimeSource() {
  if (!followsTimeSource || timeSourceGeneration() == timeSourceSeen) {
    return;
  }
  // The jump from the old source's time to the new one's is not elapsed time: measure from the
  // new source's reading at its installation, as if it had been read then.
  const TimeSourceInstallation installed = timeSourceInstallation();
  timeSourceSeen = installed.generation;
  lastSimTime = static_cast<double>(installed.installedAtNs) / 1e9;
}

void MockPlatform::takeBaseline() {
  // The installation is looked up before the clock is read: a source installed in between is
  // then caught up with at the next advance.
  timeSourceSeen = timeSourceGeneration();
  lastSimTime = simClock ? simClock() : 0.0;
}

bool MockPlatform::checkReady() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return true;
}

void MockPlatform::setAnalogValue(int port, std::uint16_t value) {
  checkStoredPort(port);
  std::lock_guard<std::mutex> lock(stateMutex);
  analogValues[static_cast<std::size_t>(port)] = value;
}

std::uint16_t MockPlatform::analogValue(int port) {
  checkStoredPort(port);
  std::lock_guard<std::mutex> lock(stateMutex);
  return analogValues[static_cast<std::size_t>(port)];
}

void MockPlatform::attachSimulation(std::unique_ptr<sim::Simulation> newSimulation) {
  std::unique_ptr<sim::Simulation> previous;
  {
    std::lock_guard<std::mutex> lock(simMutex);
    previous = std::exchange(simulation, std::move(newSimulation));
    simAttached.store(simulation != nullptr, std::memory_order_release);
    takeBaseline();
  }
  // The replaced simulation is destroyed outside the lock.
}

void MockPlatform::setSimulationEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(simMutex);
  simEnabled = enabled;
}

void MockPlatform::setSimulationClock(SimClock clock) {
  // The new clock is read before it is installed, so a clock that throws changes nothing.
  const double baseline = clock ? clock() : 0.0;
  SimClock previous;
  {
    std::lock_guard<std::mutex> lock(simMutex);
    previous = std::exchange(simClock, std::move(clock));
    followsTimeSource = false;
    lastSimTime = baseline;
  }
}

void MockPlatform::followTimeSource() {
  std::lock_guard<std::mutex> lock(simMutex);
  simClock = timeSourceSeconds;
  followsTimeSource = true;
  takeBaseline();
}

void MockPlatform::setMaxSimStep(float seconds) {
  if (!(seconds > 0.0f)) {
    throw std::invalid_argument("Maximum simulation step must be positive");
  }
  std::lock_guard<std::mutex> lock(simMutex);
  maxSimStep = seconds;
}

bool MockPlatform::withSimulation(const std::function<void(sim::Simulation&)>& fn) {
  std::lock_guard<std::mutex> lock(simMutex);
  if (!simulation) {
    return false;
  }
  fn(*simulation);
  return true;
}

}  // namespace libtern::hal
