#include "libtern/hal/MockPlatform.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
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
  // Never destroyed: a thread may still sleep or step in it while the process exits (a daemon
  // thread's control loop when the program ends), after static destructors would have run.
  static MockPlatform* const platform = new MockPlatform();
  return *platform;
}

MockPlatform::MockPlatform() : createdAt(std::chrono::steady_clock::now()) {
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(createdAt.time_since_epoch()).count();
  rng.seed(static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks)));
}

std::uint16_t MockPlatform::analogRead(std::uint8_t port) {
  if (port >= kAnalogPorts) {
    return 0;
  }
  if (simAttached.load(std::memory_order_acquire)) {
    SimLock lock(*this);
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
  std::uint64_t steps = 0;
  std::uint64_t taken = 0;
  float dt = 0.0f;
  std::uint64_t epoch = 0;
  InterruptionPoint interruption;
  for (;;) {
    {
      SimLock lock(*this);
      if (steps == 0) {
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
        steps = static_cast<std::uint64_t>(std::max(1.0, std::ceil(elapsed / limit)));
        dt = static_cast<float>(elapsed / static_cast<double>(steps));
        epoch = simEpoch;
      } else if (simEpoch != epoch) {
        return taken;
      }
      // The clock is read every few steps only: a step costs about as much as a clock read.
      constexpr std::uint64_t kStepsPerClockRead = 16;
      const std::int64_t sliceEnd = steadyNanoseconds() + kCatchUpSliceNanoseconds;
      do {
        simulation->step(dt);
        ++taken;
      } while (taken < steps &&
               (taken % kStepsPerClockRead != 0 || steadyNanoseconds() < sliceEnd));
    }
    if (taken == steps) {
      return taken;
    }
    letWaitersIn();
    interruption.poll();
  }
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

MockPlatform::SimLock::SimLock(MockPlatform& owner) : platform(owner) {
  platform.simWaiters.fetch_add(1, std::memory_order_acq_rel);
  platform.simMutex.lock();
  platform.simWaiters.fetch_sub(1, std::memory_order_acq_rel);
}

void MockPlatform::letWaitersIn() {
  while (simWaiters.load(std::memory_order_acquire) > 0) {
    std::this_thread::yield();
  }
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
    SimLock lock(*this);
    previous = std::exchange(simulation, std::move(newSimulation));
    ++simEpoch;
    simAttached.store(simulation != nullptr, std::memory_order_release);
    takeBaseline();
  }
  // The replaced simulation is destroyed outside the lock.
}

void MockPlatform::setSimulationEnabled(bool enabled) {
  SimLock lock(*this);
  if (simEnabled != enabled) {
    simEnabled = enabled;
    ++simEpoch;
  }
}

void MockPlatform::setSimulationClock(SimClock clock) {
  // The new clock is read before it is installed, so a clock that throws changes nothing.
  const double baseline = clock ? clock() : 0.0;
  SimClock previous;
  {
    SimLock lock(*this);
    previous = std::exchange(simClock, std::move(clock));
    followsTimeSource = false;
    lastSimTime = baseline;
    ++simEpoch;
  }
}

void MockPlatform::followTimeSource() {
  SimLock lock(*this);
  simClock = timeSourceSeconds;
  followsTimeSource = true;
  takeBaseline();
  ++simEpoch;
}

void MockPlatform::setMaxSimStep(float seconds) {
  if (!(seconds > 0.0f)) {
    throw std::invalid_argument("Maximum simulation step must be positive");
  }
  SimLock lock(*this);
  maxSimStep = seconds;
}

bool MockPlatform::withSimulation(const std::function<void(sim::Simulation&)>& fn) {
  SimLock lock(*this);
  if (!simulation) {
    return false;
  }
  fn(*simulation);
  return true;
}

}  // namespace libtern::hal
