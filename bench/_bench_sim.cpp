// Benchmark-only module: native timing loops of the simulator. A two-wheel robot drives into and
// along the walls of a world with its four border walls and 100 wall elements; the figures are
// the cost of a step, of a distance-sensor sample, and the floor that a step is measured
// against: the contact search of a sweep pass alone, over the same segments.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "libtern/hal/Simulation.hpp"

namespace py = pybind11;
namespace sim = libtern::hal::sim;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Small deterministic generator, so that every run builds the same world and drive pattern.
class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : state(seed) {}
  float uniform(float lo, float hi) {
    state = state * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(state >> 8) / 16777216.0f;
  }

 private:
  std::uint32_t state;
};

constexpr float kWorldSize = 300.0f;

// 300 x 300 cm with 100 walls of 10 to 40 cm, every other one 2 cm thick.
sim::SimWorld makeWorld() {
  sim::SimWorld world{kWorldSize, kWorldSize, {}};
  Lcg rng(12345);
  for (int i = 0; i < 100; ++i) {
    const float x = rng.uniform(20, kWorldSize - 20);
    const float y = rng.uniform(20, kWorldSize - 20);
    const float a = rng.uniform(-sim::kPi, sim::kPi);
    const float len = rng.uniform(10, 40);
    world.elements.push_back(sim::WorldElement{sim::kWall, x, y, x + len * std::cos(a),
                                               y + len * std::sin(a), i % 2 == 0 ? 2.0f : 0.0f});
  }
  return world;
}

sim::Simulation makeRobot() {
  sim::Simulation s;
  s.world = makeWorld();
  s.footprintWidth = 15;
  s.footprintLength = 15;
  s.wheelRadius = 0.03f;
  s.trackWidth = 0.15f;
  s.motorTimeConstant = 0.1f;
  s.viscousFriction = 0.5f;
  s.coulombFriction = 1.0f;
  s.pose = {150, 150, 0.3f};
  s.sensors[0] = sim::SimSensor{sim::kDistanceSensor, 7, 0, 0, 80};
  return s;
}

// Mostly fast driving (up to 0.6 m/s, 3 cm per 0.05 s step) with gentle and sharp turns, the
// pattern changing every 40 steps, so the robot keeps running into walls and sliding along them.
void setCommands(sim::Simulation& s, int stepIndex) {
  static const float patterns[][2] = {{20, 20}, {20, 14}, {14, 20}, {20, 20}, {-8, 8}, {18, 20}};
  const auto& p = patterns[(stepIndex / 40) % 6];
  s.motorCommands[0] = p[0];
  s.motorCommands[1] = p[1];
}

struct StepRun {
  double seconds = 0;
  std::uint64_t segmentTests = 0;
  std::vector<sim::SimPose> poses;  // pose before every step
};

StepRun runSteps(int steps, bool editWorldEachStep) {
  sim::Simulation s = makeRobot();
  StepRun run;
  run.poses.reserve(static_cast<std::size_t>(steps));
  s.trajectory.reserve(static_cast<std::size_t>(steps));
  const std::uint64_t testsBefore = sim::detail::segmentTestsOnThisThread();
  const auto start = Clock::now();
  for (int i = 0; i < steps; ++i) {
    setCommands(s, i);
    run.poses.push_back(s.pose);
    // Nudging one wall by a tiny amount forces the wall segments to be rebuilt.
    if (editWorldEachStep) s.world.elements[0].x1 += (i % 2 == 0) ? 1e-3f : -1e-3f;
    s.step(0.05f);
  }
  run.seconds = secondsSince(start);
  run.segmentTests = sim::detail::segmentTestsOnThisThread() - testsBefore;
  return run;
}

// The contact search alone: one pass per recorded pose, as many passes as the steps took.
double runFloor(const std::vector<sim::SimPose>& poses, std::uint64_t passes,
                const std::vector<sim::detail::PreparedSegment>& segments, int& sink) {
  const sim::Footprint fp{15, 15, 0, 0};
  std::vector<sim::FootprintBox> boxes;
  std::vector<float> dx, dy;
  for (const sim::SimPose& p : poses) {
    boxes.push_back(sim::footprintBox(p, fp));
    dx.push_back(std::cos(p.theta));
    dy.push_back(std::sin(p.theta));
  }
  const auto start = Clock::now();
  std::size_t j = 0;
  for (std::uint64_t i = 0; i < passes; ++i) {
    const sim::detail::PassContact c =
        sim::detail::findPassContact(boxes[j], segments.data(), segments.size(), dx[j], dy[j]);
    sink += c.index;
    if (++j == boxes.size()) j = 0;
  }
  return secondsSince(start);
}

py::dict run(int steps, int samples, int repeats) {
  if (steps < 1 || samples < 1 || repeats < 1) {
    throw std::invalid_argument("steps, samples and repeats must be positive");
  }
  const sim::SimWorld world = makeWorld();
  const std::vector<sim::WorldElement> segments = sim::buildWallSegments(world);
  std::vector<sim::detail::PreparedSegment> prepared;
  sim::detail::prepareSegments(segments, prepared);

  // Best of `repeats` for each figure, the three loops taking turns so that a busy spell of the
  // shared machine does not fall on one of them only. Every run drives the same path.
  StepRun best = runSteps(steps, false);
  const std::uint64_t passes = best.segmentTests / prepared.size();
  double rebuildSeconds = 0;
  double floorSeconds = 0;
  int sink = 0;
  for (int r = 0; r < repeats; ++r) {
    if (r > 0) best.seconds = std::min(best.seconds, runSteps(steps, false).seconds);
    const double rebuild = runSteps(steps, true).seconds;
    const double floor = runFloor(best.poses, passes, prepared, sink);
    rebuildSeconds = r == 0 ? rebuild : std::min(rebuildSeconds, rebuild);
    floorSeconds = r == 0 ? floor : std::min(floorSeconds, floor);
  }

  // Distance samples at the poses the robot went through.
  sim::Simulation s = makeRobot();
  double sampleSeconds = 0;
  std::uint64_t readingSum = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < samples; ++i) {
      s.pose = best.poses[static_cast<std::size_t>(i) % best.poses.size()];
      readingSum += s.sampleAnalog(0).value_or(0);
    }
    const double t = secondsSince(start);
    sampleSeconds = r == 0 ? t : std::min(sampleSeconds, t);
  }

  // How often the robot ended a step against a wall: its footprint grown by 0.01 cm touches one.
  std::uint64_t touching = 0;
  const sim::Footprint grown{15.01f, 15.01f, 0, 0};
  for (std::size_t i = 1; i < best.poses.size(); ++i) {
    for (const sim::WorldElement& seg : segments) {
      if (sim::testContact(best.poses[i], grown, seg).hit) {
        ++touching;
        break;
      }
    }
  }

  py::dict out;
  out["steps_ending_at_a_wall"] = touching;
  out["steps"] = steps;
  out["segments"] = segments.size();
  out["world_elements"] = world.elements.size();
  out["passes"] = passes;
  out["step_seconds"] = best.seconds;
  out["step_rebuild_seconds"] = rebuildSeconds;
  out["floor_seconds"] = floorSeconds;
  out["segment_tests"] = best.segmentTests;
  out["samples"] = samples;
  out["sample_seconds"] = sampleSeconds;
  out["checksum"] = static_cast<std::uint64_t>(sink) + readingSum;
  return out;
}

}  // namespace

PYBIND11_MODULE(_bench_sim, m) {
  m.doc() = "Native timing loops of the simulator";
  m.def("run", &run, py::arg("steps") = 20000, py::arg("samples") = 200000,
        py::arg("repeats") = 5,
        "Times `steps` steps of the benchmark robot, the contact-search floor over the same "
        "passes, and `samples` distance-sensor samples; best of `repeats`. Returns seconds and "
        "counts.");
}
