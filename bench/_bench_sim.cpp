// Benchmark-only module: native timing loops of the simulator in worlds of growing size at
// constant density. A two-wheel robot drives into and along the walls; the figures are the cost
// of a step and of a distance-sensor sample, and the world's segments for a peer written in
// numpy.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "libtern/hal/Simulation.hpp"
#include "sim/SimulationHelpers.hpp"
#include "sim/SimulationInternals.hpp"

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

// 100 walls per 300 x 300 cm, whatever the number of walls: the side grows with its square root.
float worldSide(int walls) { return 300.0f * std::sqrt(static_cast<float>(walls) / 100.0f); }

// A straight piece of `kind` and `thickness` from a point with both coordinates between `low`
// and `high`, at any angle, `shortest` to `longest` centimetres long.
sim::WorldElement randomPiece(Lcg& rng, std::uint8_t kind, float low, float high, float shortest,
                              float longest, float thickness) {
  const float x = rng.uniform(low, high);
  const float y = rng.uniform(low, high);
  const float a = rng.uniform(-sim::kPi, sim::kPi);
  const float len = rng.uniform(shortest, longest);
  return sim::WorldElement{kind, x, y, x + len * std::cos(a), y + len * std::sin(a), thickness};
}

// `walls` walls of 10 to 40 cm, every other one 2 cm thick, kept 20 cm from the border.
sim::SimWorld makeWorld(int walls) {
  const float side = worldSide(walls);
  sim::SimWorld world{side, side, {}};
  Lcg rng(12345);
  for (int i = 0; i < walls; ++i) {
    world.elements.push_back(
        randomPiece(rng, sim::kWall, 20, side - 20, 10, 40, i % 2 == 0 ? 2.0f : 0.0f));
  }
  return world;
}

// A robot in the middle of the world with `sensors` distance sensors on ports 0.. looking
// ahead, to the sides and behind.
sim::Simulation makeRobot(int walls, int sensors) {
  sim::Simulation s;
  s.world = makeWorld(walls);
  s.footprintWidth = 15;
  s.footprintLength = 15;
  s.wheelRadius = 0.03f;
  s.trackWidth = 0.15f;
  s.motorTimeConstant = 0.1f;
  s.viscousFriction = 0.5f;
  s.coulombFriction = 1.0f;
  const float middle = worldSide(walls) / 2;
  s.pose = {middle, middle, 0.3f};
  for (int i = 0; i < sensors; ++i) {
    const float angle = static_cast<float>(i) * sim::kTwoPi / static_cast<float>(sensors);
    s.sensors[static_cast<std::uint8_t>(i)] =
        sim::SimSensor{sim::kDistanceSensor, 7 * std::cos(angle), 7 * std::sin(angle), angle, 80};
  }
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
  std::vector<sim::SimPose> poses;  // pose before every step
};

StepRun runSteps(int walls, int steps) {
  sim::Simulation s = makeRobot(walls, 1);
  s.sampleAnalog(0);  // builds what the simulation derives from the world, outside the timing
  StepRun run;
  run.poses.reserve(static_cast<std::size_t>(steps));
  const auto start = Clock::now();
  for (int i = 0; i < steps; ++i) {
    setCommands(s, i);
    run.poses.push_back(s.pose);
    s.step(0.05f);
  }
  run.seconds = secondsSince(start);
  return run;
}

// Seconds for `samples` rounds of reading all `sensors` distance sensors, at the poses of a run.
double runSamples(int walls, int sensors, int samples, const std::vector<sim::SimPose>& poses,
                  std::uint64_t& checksum) {
  sim::Simulation s = makeRobot(walls, sensors);
  s.sampleAnalog(0);
  const auto start = Clock::now();
  for (int i = 0; i < samples; ++i) {
    s.pose = poses[static_cast<std::size_t>(i) % poses.size()];
    for (int port = 0; port < sensors; ++port) {
      checksum += s.sampleAnalog(static_cast<std::uint8_t>(port)).value_or(0);
    }
  }
  return secondsSince(start);
}

sim::detail::SegmentSearch searchNamed(const std::string& name) {
  if (name == "automatic") return sim::detail::SegmentSearch::automatic;
  if (name == "exhaustive") return sim::detail::SegmentSearch::exhaustive;
  if (name == "indexed") return sim::detail::SegmentSearch::indexed;
  throw std::invalid_argument("search must be 'automatic', 'exhaustive' or 'indexed'");
}

// Sets the segment search of this thread for the life of the object.
class SearchScope {
 public:
  explicit SearchScope(sim::detail::SegmentSearch search)
      : previous(sim::detail::setSegmentSearch(search)) {}
  ~SearchScope() { sim::detail::setSegmentSearch(previous); }
  SearchScope(const SearchScope&) = delete;
  SearchScope& operator=(const SearchScope&) = delete;

 private:
  sim::detail::SegmentSearch previous;
};

py::dict run(int walls, int steps, int samples, int repeats, const std::string& search) {
  if (walls < 1 || steps < 1 || samples < 1 || repeats < 1) {
    throw std::invalid_argument("walls, steps, samples and repeats must be positive");
  }
  const SearchScope scope(searchNamed(search));
  // Best of `repeats` for each figure, the loops taking turns so that a busy spell of the shared
  // machine does not fall on one of them only. Every run drives the same path.
  StepRun best = runSteps(walls, steps);
  std::vector<double> sampleSeconds(7, 0.0);
  std::uint64_t checksum = 0;
  for (int r = 0; r < repeats; ++r) {
    if (r > 0) best.seconds = std::min(best.seconds, runSteps(walls, steps).seconds);
    for (int sensors = 1; sensors <= 6; ++sensors) {
      const double t = runSamples(walls, sensors, samples, best.poses, checksum);
      double& kept = sampleSeconds[static_cast<std::size_t>(sensors)];
      kept = r == 0 ? t : std::min(kept, t);
    }
  }
  py::dict out;
  out["walls"] = walls;
  out["side"] = worldSide(walls);
  out["segments"] = sim::buildWallSegments(makeWorld(walls)).size();
  out["steps"] = steps;
  out["step_seconds"] = best.seconds;
  out["samples"] = samples;
  py::list perSensors;
  for (int sensors = 1; sensors <= 6; ++sensors) {
    perSensors.append(sampleSeconds[static_cast<std::size_t>(sensors)]);
  }
  out["sample_seconds"] = perSensors;  // entry k - 1: `samples` rounds over k sensors
  out["checksum"] = checksum;
  return out;
}

// What the numpy peer needs: the segments of the world, the robot and the drive pattern.
py::dict scene(int walls) {
  const sim::Simulation s = makeRobot(walls, 1);
  std::vector<std::tuple<float, float, float, float>> segments;
  for (const sim::WorldElement& e : sim::buildWallSegments(s.world)) {
    segments.emplace_back(e.x1, e.y1, e.x2, e.y2);
  }
  py::dict out;
  out["segments"] = segments;
  out["pose"] = std::make_tuple(s.pose.x, s.pose.y, s.pose.theta);
  out["footprint"] = std::make_tuple(s.footprintLength, s.footprintWidth);
  out["wheel_radius"] = s.wheelRadius;
  out["track_width"] = s.trackWidth;
  out["motor_time_constant"] = s.motorTimeConstant;
  out["viscous_friction"] = s.viscousFriction;
  out["coulomb_friction"] = s.coulombFriction;
  return out;
}

// A closed line of 26 pieces, 3 cm wide (two straights joined by half circles of radius 50 cm),
// on a 300 x 200 floor.
sim::SimWorld makeLineWorld() {
  sim::SimWorld world{300, 200, {}};
  std::vector<std::pair<float, float>> points;
  for (int i = 0; i <= 12; ++i) {  // right half circle, bottom to top
    const float a = -sim::kPi / 2 + sim::kPi * static_cast<float>(i) / 12.0f;
    points.emplace_back(220 + 50 * std::cos(a), 100 + 50 * std::sin(a));
  }
  for (int i = 0; i <= 12; ++i) {  // left half circle, top to bottom
    const float a = sim::kPi / 2 + sim::kPi * static_cast<float>(i) / 12.0f;
    points.emplace_back(80 + 50 * std::cos(a), 100 + 50 * std::sin(a));
  }
  points.push_back(points.front());
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    world.elements.push_back(sim::WorldElement{sim::kFloorMark, points[i].first, points[i].second,
                                               points[i + 1].first, points[i + 1].second, 3.0f});
  }
  return world;
}

// The timings of the floor sensor on port 0 and the reflectance sensor on port 1.
struct FloorTimes {
  double seconds[2] = {0, 0};    ///< best time of `samples` samples on each port, seconds
  std::uint64_t readingSum = 0;  ///< sum of every reading, timed or not
};

// Samples both floor sensors at `poses` in turn: one untimed pass of each (it builds the index
// and warms up, so that neither is timed cold), then `repeats` timed runs of `samples` samples.
FloorTimes timeFloorSamples(sim::Simulation& s, const std::vector<sim::SimPose>& poses, int samples,
                            int repeats) {
  FloorTimes times;
  for (std::uint8_t port = 0; port < 2; ++port) {
    for (const sim::SimPose& p : poses) {
      s.pose = p;
      times.readingSum += s.sampleAnalog(port).value_or(0);
    }
  }
  for (int r = 0; r < repeats; ++r) {
    for (std::uint8_t port = 0; port < 2; ++port) {
      const auto start = Clock::now();
      for (int i = 0; i < samples; ++i) {
        s.pose = poses[static_cast<std::size_t>(i) % poses.size()];
        times.readingSum += s.sampleAnalog(port).value_or(0);
      }
      const double t = secondsSince(start);
      times.seconds[port] = r == 0 ? t : std::min(times.seconds[port], t);
    }
  }
  return times;
}

// Floor-sensor samples: the binary floor sensor and the reflectance sensor, at the same poses
// over the line world (a third of them on or at the edge of the line).
py::dict floorSamples(int samples, int repeats) {
  if (samples < 1 || repeats < 1) {
    throw std::invalid_argument("samples and repeats must be positive");
  }
  sim::Simulation s;
  s.world = makeLineWorld();
  s.sensors[0] = sim::SimSensor{sim::kFloorSensor, 0, 0, 0, 80};
  sim::SimSensor reflectance;
  reflectance.kind = sim::kReflectanceSensor;
  s.sensors[1] = reflectance;
  std::vector<sim::SimPose> poses;
  Lcg rng(777);
  for (int i = 0; i < 3000; ++i) {
    if (i % 3 == 0) {  // near the lower straight, within 3 cm of its centre line
      poses.push_back({rng.uniform(80, 220), 50 + rng.uniform(-3, 3), 0});
    } else {
      poses.push_back({rng.uniform(0, 300), rng.uniform(0, 200), 0});
    }
  }
  const FloorTimes times = timeFloorSamples(s, poses, samples, repeats);
  py::dict out;
  out["samples"] = samples;
  out["marks"] = s.world.elements.size();
  out["floor_seconds"] = times.seconds[0];
  out["reflectance_seconds"] = times.seconds[1];
  out["checksum"] = times.readingSum;
  return out;
}

// Floor-sensor samples in a world of `walls` walls (as for the steps) and `marks` floor marks at
// the same density, each a piece of line 5 to 20 cm long and 3 cm wide, listed among the walls.
// Times `samples` samples of a binary floor sensor and of a reflectance sensor (no noise, so
// only the floor is timed) at points all over the world, a third of them on a mark's centre.
py::dict floorScaling(int walls, int marks, int samples, int repeats, const std::string& search) {
  if (walls < 1 || marks < 0 || samples < 1 || repeats < 1) {
    throw std::invalid_argument("walls, samples and repeats must be positive, marks not negative");
  }
  SearchScope scope(searchNamed(search));
  sim::Simulation s;
  const sim::SimWorld walled = makeWorld(walls);
  const float side = worldSide(walls);
  std::vector<sim::WorldElement> elements(walled.elements.begin(), walled.elements.end());
  Lcg rng(4242);
  for (int i = 0; i < marks; ++i) {
    const sim::WorldElement mark = randomPiece(rng, sim::kFloorMark, 10, side - 10, 5, 20, 3.0f);
    const auto at =
        static_cast<std::ptrdiff_t>(rng.uniform(0, static_cast<float>(elements.size())));
    elements.insert(elements.begin() + at, mark);
  }
  s.world = sim::SimWorld{side, side, sim::WorldElements(std::move(elements))};
  s.sensors[0] = sim::SimSensor{sim::kFloorSensor, 0, 0, 0, 80};
  sim::SimSensor reflectance;
  reflectance.kind = sim::kReflectanceSensor;
  reflectance.noise = 0.0f;
  s.sensors[1] = reflectance;
  std::vector<sim::SimPose> poses;
  std::vector<const sim::WorldElement*> markList;
  for (const sim::WorldElement& e : s.world.elements) {
    if (e.kind == sim::kFloorMark) markList.push_back(&e);
  }
  for (int i = 0; i < 3000; ++i) {
    if (i % 3 == 0 && !markList.empty()) {
      const sim::WorldElement& m =
          *markList[static_cast<std::size_t>(rng.uniform(0, 1) *
                                             static_cast<float>(markList.size())) %
                    markList.size()];
      const float t = rng.uniform(0, 1);
      poses.push_back({m.x1 + t * (m.x2 - m.x1), m.y1 + t * (m.y2 - m.y1), 0});
    } else {
      poses.push_back({rng.uniform(0, side), rng.uniform(0, side), 0});
    }
  }
  const FloorTimes times = timeFloorSamples(s, poses, samples, repeats);
  py::dict out;
  out["samples"] = samples;
  out["floor_seconds"] = times.seconds[0];
  out["reflectance_seconds"] = times.seconds[1];
  out["checksum"] = times.readingSum;
  return out;
}

}  // namespace

PYBIND11_MODULE(_bench_sim, m) {
  m.doc() = "Native timing loops of the simulator";
  m.def("run", &run, py::arg("walls"), py::arg("steps") = 2000, py::arg("samples") = 20000,
        py::arg("repeats") = 3, py::arg("search") = "automatic",
        "Times `steps` steps of the benchmark robot in a world of `walls` walls, and `samples` "
        "rounds of reading 1 to 6 distance sensors; best of `repeats`. `search` is 'automatic', "
        "'exhaustive' (every segment tested) or 'indexed' (the grid). Returns seconds and "
        "counts.");
  m.def("scene", &scene, py::arg("walls"),
        "The wall segments (x1, y1, x2, y2), start pose, footprint and drive of the benchmark "
        "robot in a world of `walls` walls.");
  m.def("floor_scaling", &floorScaling, py::arg("walls"), py::arg("marks"),
        py::arg("samples") = 200000, py::arg("repeats") = 5, py::arg("search") = "automatic",
        "Times `samples` samples of a binary floor sensor and of a reflectance sensor in a world "
        "of `walls` walls and `marks` floor marks; best of `repeats`. `search` as for run().");
  m.def("floor_samples", &floorSamples, py::arg("samples") = 200000, py::arg("repeats") = 5,
        "Times `samples` samples of a binary floor sensor and of a reflectance sensor at the "
        "same poses over a line world; best of `repeats`.");
}
