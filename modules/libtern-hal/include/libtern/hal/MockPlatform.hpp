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
#include "libtern/hal/Time.hpp"

namespace libtern::hal {

/// Seconds since the first call, from the monotonic clock: a clock of its own, independent of
/// the hardware layer's time source.
double defaultSimClock();

/// The process-wide mock hardware platform: six analog ports with stored values and noise, and
/// an optional attached simulation that supplies readings and advances with every read.
///
/// Locking: `stateMutex` guards the stored values and the noise generator, `simMutex` guards the
/// simulation and its clock. The two are never held together.
class MockPlatform {
 public:
  using SimClock = std::function<double()>;

  /// Analog ports kAnalogPortMin..kAnalogPortMax carry stored values and sensors.
  static constexpr int kAnalogPortMin = 0;
  static constexpr int kAnalogPortMax = 5;
  static constexpr int kAnalogPorts = kAnalogPortMax - kAnalogPortMin + 1;

  /// The one platform of the process, constructed on first use and never destroyed, so that it
  /// stays valid for threads still running while the process exits.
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
  /// Makes the simulation advance by `clock` (seconds) instead of the hardware layer's time
  /// source; an empty function stops advancing. The new clock is read once now as the baseline
  /// of the next advance.
  void setSimulationClock(SimClock clock);
  /// Makes the simulation advance by the hardware layer's time source (`timeSource()`), as it
  /// does from construction: installing another source with `setTimeSource` then switches the
  /// simulation too, the new source's reading at installation being the baseline of the next
  /// advance. Reads the source once now as the baseline.
  void followTimeSource();
  /// Upper bound of one simulation step, seconds; throws std::invalid_argument unless > 0.
  void setMaxSimStep(float seconds);
  /// Advances an attached, enabled simulation by the whole of the clock time elapsed since the
  /// previous advance, in equal steps of at most `maxSimStep`, so that a read right after it
  /// finds nothing left to step. Returns the number of steps taken.
  ///
  /// A long catch-up lets go of the simulation mutex after every `kCatchUpSliceNanoseconds` of
  /// stepping, letting any thread that waits for it go first, and runs `checkInterruption`
  /// between slices (with no lock held): a read in another thread waits one slice at most, and
  /// an interruption abandons the steps not yet taken (their time is not owed later). Attaching,
  /// enabling, disabling or changing the clock meanwhile ends the catch-up after the slice.
  std::uint64_t catchUpSimulation();
  /// Real time of stepping between two releases of the simulation mutex in a catch-up.
  static constexpr std::int64_t kCatchUpSliceNanoseconds = 2'000'000;

  /// Runs `fn` on the attached simulation under the simulation mutex; returns false, without
  /// calling `fn`, when none is attached. `fn` must not call back into the platform (the mutex
  /// is not recursive).
  bool withSimulation(const std::function<void(sim::Simulation&)>& fn);

  MockPlatform(const MockPlatform&) = delete;
  MockPlatform& operator=(const MockPlatform&) = delete;
  ~MockPlatform() = delete;

 private:
  MockPlatform();

  /// Advances the attached simulation by the elapsed clock time, bounded by `maxSimStep`.
  /// Requires `simMutex` to be held.
  void advanceSimulation();
  /// Takes the baseline from a time source installed since the last look, when following the
  /// time source. Requires `simMutex` to be held.
  void catchUpWithTimeSource();
  /// Reads the clock in use as the baseline of the next advance. Requires `simMutex` to be held.
  void takeBaseline();

  /// Holds `simMutex`, counted in `simWaiters` while waiting for it.
  class SimLock {
   public:
    explicit SimLock(MockPlatform& owner);
    ~SimLock() { platform.simMutex.unlock(); }
    SimLock(const SimLock&) = delete;
    SimLock& operator=(const SimLock&) = delete;

   private:
    MockPlatform& platform;
  };
  /// Waits, without the simulation mutex, until every thread waiting for it has taken it: a
  /// catch-up calls it between slices, since an unfair mutex would otherwise go back to it.
  void letWaitersIn();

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
  SimClock simClock = timeSourceSeconds;
  /// Whether `simClock` is the hardware layer's time source, whose replacements are followed.
  bool followsTimeSource = true;
  /// The time source installation that `lastSimTime` was measured on.
  std::uint64_t timeSourceSeen = 0;
  double lastSimTime = 0.0;
  float maxSimStep = 0.05f;
  /// Mirrors `simulation != nullptr` (written under `simMutex`), so that a read with nothing
  /// attached skips the simulation mutex: with no simulation there is nothing to advance or
  /// sample.
  std::atomic<bool> simAttached{false};
  /// Threads waiting for `simMutex` through SimLock.
  std::atomic<int> simWaiters{0};
  /// Counts changes that end a catch-up in progress: attach, enable, clock (under `simMutex`).
  std::uint64_t simEpoch = 0;
};

}  // namespace libtern::hal
