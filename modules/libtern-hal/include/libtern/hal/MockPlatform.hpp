#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include "libtern/hal/Simulation.hpp"

namespace libtern::hal {

/// Seconds since the first call, from the monotonic clock; the simulation's default time source.
double defaultSimClock();

/// The process-wide mock hardware platform: six analog ports with stored values and noise, and
/// an optional attached simulation that supplies readings and advances with every read.
///
/// Locking: `stateMutex` guards the stored values and the noise generator, `simMutex` guards the
/// simulation and its clock. The two are never held together.
class MockPlatform {
 public:
  using SimClock = std::function<double()>;

  static constexpr int kAnalogPorts = 6;

  /// The one platform of the process, constructed on first use.
  static MockPlatform& instance();

  /// Reading of `port` in 0..1023 (0 for ports 6 and above); may step an attached simulation.
  std::uint16_t analogRead(std::uint8_t port);

  /// Locks and releases the state mutex; returns true. Called once by every new AnalogSensor.
  bool checkReady();

  /// Stored value of analog port 0..5 (the reading is 11 x value plus noise, clamped).
  /// Throws std::out_of_range for other ports.
  void setAnalogValue(int port, std::uint16_t value);
  std::uint16_t analogValue(int port);

  /// Attaches `simulation` (replacing and destroying any previous one); null detaches.
  /// The clock is read once now as the baseline, so the first advance measures from here.
  void attachSimulation(std::unique_ptr<sim::Simulation> simulation);
  /// Whether reads advance simulated time.
  void setSimulationEnabled(bool enabled);
  /// Replaces the time source of the simulation (seconds); an empty function stops advancing.
  /// The new clock is read once now as the baseline of the next advance.
  void setSimulationClock(SimClock clock);
  /// Upper bound of one simulation step, seconds; throws std::invalid_argument unless > 0.
  void setMaxSimStep(float seconds);

  /// Runs `fn` on the attached simulation under the simulation mutex; returns false, without
  /// calling `fn`, when none is attached. `fn` must not call back into the platform (the mutex
  /// is not recursive).
  bool withSimulation(const std::function<void(sim::Simulation&)>& fn);

  MockPlatform(const MockPlatform&) = delete;
  MockPlatform& operator=(const MockPlatform&) = delete;
  ~MockPlatform();

 private:
  MockPlatform();

  /// Advances the attached simulation by the elapsed clock time, bounded by `maxSimStep`.
  /// Requires `simMutex` to be held.
  void advanceSimulation();

  struct MotorSlot {
    std::uint8_t mode = 0;
    std::int32_t command = 0;
    std::int32_t position = 0;
    std::int32_t velocity = 0;
  };
  struct ServoSlot {
    std::uint8_t enabled = 1;
    std::uint16_t position = 1500;
  };

  std::mutex stateMutex;
  std::array<MotorSlot, 4> motors{};
  std::array<ServoSlot, 4> servos{};
  std::array<std::uint16_t, kAnalogPorts> analogValues{512, 512, 512, 512, 512, 512};
  std::mt19937 rng;
  std::normal_distribution<float> noise{0.0f, 0.01f};
  std::array<float, 9> inertial{0, 0, 0, 0, 0, 9.81f, 0, 0, 1.0f};
  std::chrono::steady_clock::time_point createdAt;

  std::mutex simMutex;
  std::unique_ptr<sim::Simulation> simulation;
  bool simEnabled = false;
  SimClock simClock = defaultSimClock;
  double lastSimTime = 0.0;
  float maxSimStep = 0.05f;
  /// Mirrors `simulation != nullptr` (written under `simMutex`), so that a read with nothing
  /// attached skips the simulation mutex: with no simulation there is nothing to advance or
  /// sample.
  std::atomic<bool> simAttached{false};
};

}  // namespace libtern::hal
