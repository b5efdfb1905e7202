// The grid over the wall segments against the exhaustive search, on random worlds: every contact
// search, ray cast, pose and reading must come out bit for bit the same.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "libtern/hal/Simulation.hpp"
#include "sim/MarkIndex.hpp"
#include "sim/SimulationHelpers.hpp"
#include "sim/SimulationInternals.hpp"
#include "sim/WallIndex.hpp"

namespace libtern::hal::sim {
namespace {

using detail::SegmentSearch;

// Comparing patterns is stricter than ==: it tells 0.0f from -0.0f, and lets two identical NaNs
// count as equal.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Sets the search of this thread for the life of the object.
class SearchScope {
 public:
  // The setter hands back the search it replaces, and the object keeps that until it is destroyed.
  explicit SearchScope(SegmentSearch search) : previous(detail::setSegmentSearch(search)) {}
  // Runs on every way out of the block, so a failed ASSERT, which returns early, does not leave
  // its search set for later tests on this thread. Nested scopes unwind in reverse order.
  ~SearchScope() { detail::setSegmentSearch(previous); }

 private:
  SegmentSearch previous;
};

// How the random segments of one kind are drawn.
struct SegmentMix {
  std::uint8_t kind;
  float longBelow;     // rolls below 0.05 give zero length, from there to this a long segment
  float longLength;    // centimetres
  float minLength;     // of the others, centimetres
  float lengthSpread;  // their lengths reach minLength + lengthSpread, centimetres
  float thinShare;     // share of thickness zero
  float maxThickness;  // of the others, centimetres
};
// Walls: many long enough to cross the world, half of them thin.
constexpr SegmentMix kRandomWall{kWall, 0.15f, 300.0f, 5.0f, 40.0f, 0.5f, 6.0f};
// Floor marks: mostly short pieces of line, some long ones.
constexpr SegmentMix kRandomMark{kFloorMark, 0.1f, 250.0f, 1.0f, 15.0f, 0.2f, 8.0f};

// A segment of `mix` starting anywhere in the world of `w` by `h` or up to 10 cm beyond it.
WorldElement randomSegment(std::mt19937& rng, const SegmentMix& mix, float w, float h) {
  // The draws below come from one seeded generator, so their number and order fix the world a seed
  // gives. Adding, dropping or reordering one changes every segment after it.
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float x = -10.0f + unit(rng) * (w + 20.0f);
  const float y = -10.0f + unit(rng) * (h + 20.0f);
  const float roll = unit(rng);
  // One roll picks among three classes. With kRandomWall 5 % have zero length, the next 10 % are
  // 300 cm long and the rest 5 to 45 cm. A roll of 0.12 is thus a long wall, but for kRandomMark,
  // whose limit is 0.1, a short piece. Only the last class draws again for its length.
  const float length =
      roll < 0.05f
          ? 0.0f
          : (roll < mix.longBelow ? mix.longLength : mix.minLength + unit(rng) * mix.lengthSpread);
  const float a = unit(rng) * kTwoPi;
  const float thickness = unit(rng) < mix.thinShare ? 0.0f : unit(rng) * mix.maxThickness;
  return {mix.kind, x, y, x + length * std::cos(a), y + length * std::sin(a), thickness};
}

// A world with a border (most of the time) and walls of all sorts: short and long, thin and
// thick, zero-length, crossing each other and the border, some reaching beyond it.
SimWorld randomWorld(std::mt19937& rng) {
  std::uniform_real_distribution<float> size(40.0f, 400.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  SimWorld world;
  // About one world in ten gets width 0, which leaves it without a border.
  world.width = unit(rng) < 0.1f ? 0.0f : size(rng);
  world.height = size(rng);
  // A borderless world still needs an extent to scatter walls over; with w = 0 they would all
  // start within 10 cm of x = 0. The tests below use the same 200 to place their queries and
  // poses.
  const float w = world.width > 0.0f ? world.width : 200.0f;
  const int walls = static_cast<int>(unit(rng) * 60.0f);
  for (int i = 0; i < walls; ++i) {
    world.elements.push_back(randomSegment(rng, kRandomWall, w, world.height));
  }
  return world;
}

Simulation randomRobot(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Simulation s;
  s.world = randomWorld(rng);
  s.footprintWidth = 4.0f + unit(rng) * 26.0f;
  s.footprintLength = 4.0f + unit(rng) * 26.0f;
  s.footprintOffsetForward = -4.0f + unit(rng) * 8.0f;
  s.footprintOffsetLateral = -4.0f + unit(rng) * 8.0f;
  s.driveType = unit(rng) < 0.25f ? kFourWheelDrive : kTwoWheelDrive;
  s.motorTimeConstant = 0.02f + unit(rng) * 0.2f;
  const float w = s.world.width > 0.0f ? s.world.width : 200.0f;
  // The pose is not checked against the walls, so a run may begin with the footprint already
  // across one, and the searches must agree there too.
  s.pose = {unit(rng) * w, unit(rng) * s.world.height, (unit(rng) - 0.5f) * kTwoPi};
  for (std::uint8_t port = 0; port < 4; ++port) {
    s.sensors[port] =
        SimSensor{kDistanceSensor, (unit(rng) - 0.5f) * 20.0f, (unit(rng) - 0.5f) * 20.0f,
                  (unit(rng) - 0.5f) * kTwoPi, 5.0f + unit(rng) * 300.0f};
  }
  return s;
}

// Puts the same random queries to the index and to the free functions that go through the whole
// segment list.
TEST(WallIndex, SameContactsAndRayHitsAsTheExhaustiveSearch) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  int gridWorlds = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const SimWorld world = randomWorld(rng);
    detail::WallIndex index;
    index.build(world);
    // Without a grid the index tests every segment itself, and the comparison would show nothing.
    // The count at the end makes sure that few worlds are skipped here.
    if (!index.hasGrid()) continue;
    ++gridWorlds;
    // Both searches work on this one list, so the segment indices they return can be compared
    // directly.
    const auto& prepared = index.prepared();
    const float w = world.width > 0.0f ? world.width : 200.0f;
    for (int q = 0; q < 200; ++q) {
      // Queries reach 30 cm beyond the world on each side, so positions outside the border are
      // covered as well.
      const float x = -30.0f + unit(rng) * (w + 60.0f);
      const float y = -30.0f + unit(rng) * (world.height + 60.0f);
      const float theta = unit(rng) * kTwoPi;
      const Footprint fp{2.0f + unit(rng) * 40.0f, 2.0f + unit(rng) * 40.0f, 0.0f, 0.0f};
      const FootprintBox box = footprintBox({x, y, theta}, fp);
      const float dx = std::cos(theta + unit(rng)), dy = std::sin(theta + unit(rng));
      const detail::PassContact all =
          detail::findPassContact(box, prepared.data(), prepared.size(), dx, dy);
      const detail::PassContact grid = index.findPassContact(box, dx, dy);
      // When several segments qualify, the grid must settle on the same one as the full pass,
      // whatever order it visits them in.
      ASSERT_EQ(grid.index, all.index) << q;
      EXPECT_EQ(bits(grid.normalX), bits(all.normalX));
      EXPECT_EQ(bits(grid.normalY), bits(all.normalY));
      EXPECT_EQ(bits(grid.depth), bits(all.depth));

      // Up to 500 cm, longer than the longest side of a world (400 cm), so some rays can cross it
      // whole while others end short of any wall.
      const float range = unit(rng) * 500.0f;
      ASSERT_EQ(bits(index.castRay(x, y, theta, range)),
                bits(castRay(x, y, theta, range, index.segments())))
          << q;
    }
  }
  EXPECT_GT(gridWorlds, 250);
}

TEST(WallIndex, SimulationRunsGiveTheSamePosesAndReadings) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Simulation exhaustive = randomRobot(rng);
    // Copied before the first step, so both robots start from the same state and any later
    // difference comes from the search.
    Simulation indexed = exhaustive;
    for (int step = 0; step < 60; ++step) {
      if (step % 10 == 0) {
        // Commands lie between -18 and 42 rad/s, mostly forward, and are drawn once and then
        // copied: a second draw would give the other robot different ones.
        for (float& command : exhaustive.motorCommands) command = (unit(rng) - 0.3f) * 60.0f;
        indexed.motorCommands = exhaustive.motorCommands;
      }
      const float dt = 0.005f + unit(rng) * 0.05f;
      {
        SearchScope scope(SegmentSearch::exhaustive);
        exhaustive.step(dt);
      }
      {
        SearchScope scope(SegmentSearch::indexed);
        indexed.step(dt);
      }
      // Checked after each step, because a difference in one pose carries into all the following
      // steps; stopping here names the step where it began.
      ASSERT_EQ(bits(indexed.pose.x), bits(exhaustive.pose.x)) << step;
      ASSERT_EQ(bits(indexed.pose.y), bits(exhaustive.pose.y)) << step;
      ASSERT_EQ(bits(indexed.pose.theta), bits(exhaustive.pose.theta)) << step;
      for (std::uint8_t port = 0; port < 4; ++port) {
        // Each robot samples each port once per step, so any noise they draw stays in step between
        // the two.
        std::optional<std::uint16_t> a, b;
        {
          SearchScope scope(SegmentSearch::exhaustive);
          a = exhaustive.sampleAnalog(port);
        }
        {
          SearchScope scope(SegmentSearch::indexed);
          b = indexed.sampleAnalog(port);
        }
        ASSERT_EQ(b, a) << step << " port " << int(port);
      }
    }
  }
}

// A world of walls and floor marks of every sort, in one list: straight and curved lines made
// of short pieces, long marks, thin and wide, crossing and reaching beyond the border.
SimWorld randomMarkedWorld(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  SimWorld world = randomWorld(rng);
  world.floorReflectance = unit(rng);
  const float w = world.width > 0.0f ? world.width : 200.0f;
  const int marks = static_cast<int>(unit(rng) * 400.0f);
  for (int i = 0; i < marks; ++i) {
    WorldElement mark = randomSegment(rng, kRandomMark, w, world.height);
    mark.reflectance = unit(rng);
    // Interleaved with the walls, as a world file may list them.
    std::vector<WorldElement> all(world.elements.begin(), world.elements.end());
    // The position is a share of the current size: with 10 elements a draw of 0.37 inserts before
    // element 3. In an empty list it is 0, which is also the end and valid for insert.
    all.insert(
        all.begin() + static_cast<std::ptrdiff_t>(unit(rng) * static_cast<float>(all.size())),
        mark);
    world.elements = WorldElements(std::move(all));
  }
  return world;
}

TEST(MarkIndex, SameFloorAndSpotResultsAsTheExhaustiveSearch) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  int gridWorlds = 0, onMarks = 0;
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const SimWorld world = randomMarkedWorld(rng);
    detail::MarkIndex index;
    index.build(world);
    // Worlds without a grid are counted but not skipped, since the index has to give the right
    // answers there too.
    gridWorlds += index.hasGrid() ? 1 : 0;
    const float w = world.width > 0.0f ? world.width : 200.0f;
    for (int q = 0; q < 500; ++q) {
      const float x = -20.0f + unit(rng) * (w + 40.0f);
      const float y = -20.0f + unit(rng) * (world.height + 40.0f);
      const bool on = isOnFloorMark(world, x, y);
      onMarks += on ? 1 : 0;
      ASSERT_EQ(index.onMark(x, y, true), on) << q;
      // Every tenth query has radius 0, the edge case of a spot shrunk to a point.
      const float radius = q % 10 == 0 ? 0.0f : unit(rng) * 6.0f;
      ASSERT_EQ(bits(index.spotReflectance(world.floorReflectance, x, y, radius, true)),
                bits(spotReflectance(world, x, y, radius)))
          << q;
    }
  }
  EXPECT_GT(gridWorlds, 150);
  // Of 100,000 points more than 5 % must lie on a mark; otherwise agreement could come mostly from
  // bare floor.
  EXPECT_GT(onMarks, 5000);
}

TEST(MarkIndex, SimulationSamplesGiveTheSameReadings) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (std::uint32_t seed = 0; seed < 100; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Simulation s;
    s.world = randomMarkedWorld(rng);
    for (std::uint8_t port = 0; port < 4; ++port) {
      SimSensor sensor;
      sensor.kind = port % 2 == 0 ? kFloorSensor : kReflectanceSensor;
      sensor.mountX = (unit(rng) - 0.5f) * 20.0f;
      sensor.mountY = (unit(rng) - 0.5f) * 20.0f;
      sensor.spotRadius = unit(rng) * 3.0f;
      s.sensors[port] = sensor;
    }
    const float w = s.world.width > 0.0f ? s.world.width : 200.0f;
    for (int q = 0; q < 200; ++q) {
      // The pose is set directly and no step is taken, so the readings depend only on the position
      // and the marks.
      s.pose = {unit(rng) * w, unit(rng) * s.world.height, (unit(rng) - 0.5f) * kTwoPi};
      for (std::uint8_t port = 0; port < 4; ++port) {
        std::optional<std::uint16_t> all, grid;
        {
          SearchScope scope(SegmentSearch::exhaustive);
          // One simulation serves both searches, so the noise restarts from the same seed before
          // each sample. Without that the second sample would go on in the sequence and could
          // differ for that reason alone.
          s.seedNoise(seed);
          all = s.sampleAnalog(port);
        }
        {
          SearchScope scope(SegmentSearch::indexed);
          s.seedNoise(seed);
          grid = s.sampleAnalog(port);
        }
        ASSERT_EQ(grid, all) << q << " port " << int(port);
      }
    }
  }
}

TEST(WallIndex, WorldsWithoutAUsableGridFallBackToTestingEverySegment) {
  struct Case {
    const char* name;
    SimWorld world;
  };
  // Each row is a world for which no grid may be built: nothing to index, or coordinates that are
  // not finite or too large.
  const Case cases[] = {
      {"no walls, no border", SimWorld{}},
      {"a wall at infinity", SimWorld{100, 100, {WorldElement{kWall, 0, 0, INFINITY, 5, 0}}}},
      {"a NaN wall", SimWorld{100, 100, {WorldElement{kWall, NAN, 0, 5, 5, 0}}}},
      {"coordinates beyond the grid's range", SimWorld{3e7f, 3e7f, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::WallIndex index;
    index.build(c.world);
    EXPECT_FALSE(index.hasGrid());
    // The box covers y from -3 to 7, so it lies across the lower border, y = 0, in the worlds that
    // have one.
    const FootprintBox box = footprintBox({50, 2, 0}, Footprint{10, 10, 0, 0});
    const auto& prepared = index.prepared();
    EXPECT_EQ(index.findPassContact(box, 0, -1).index,
              detail::findPassContact(box, prepared.data(), prepared.size(), 0, -1).index);
    // Heading down at 1 rad from (50, 50), the ray meets y = 0 after 50 / sin(1), about 59.4 cm,
    // near x = 82. That is within the range of 80, so a bordered world offers a hit.
    EXPECT_EQ(bits(index.castRay(50, 50, -1.0f, 80)),
              bits(castRay(50, 50, -1.0f, 80, index.segments())));
  }
}

}  // namespace
}  // namespace libtern::hal::sim
