// The reflectance sensor: the share of its spot a mark covers, the blend of reflectances, the
// reading with noise and ambient offset, and the seeded noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "libtern/hal/Simulation.hpp"
#include "sim/SimulationHelpers.hpp"

namespace libtern::hal::sim {
namespace {

WorldElement mark(float x1, float y1, float x2, float y2, float width, float reflectance) {
  WorldElement e{kFloorMark, x1, y1, x2, y2, width};
  e.reflectance = reflectance;
  return e;
}

SimSensor reflectanceSensor(float spotRadius, float noise, float ambient) {
  SimSensor s;
  s.kind = kReflectanceSensor;
  s.spotRadius = spotRadius;
  s.noise = noise;
  s.ambient = ambient;
  return s;
}

// Share of a disc of radius r cut off by a chord at distance c from its centre, from the area
// of a circular segment: (theta - sin theta) / (2 pi) with theta = 2 acos(c / r).
float segmentShare(float c, float r) {
  const float theta = 2.0f * std::acos(c / r);
  return (theta - std::sin(theta)) / (2.0f * kPi);
}

TEST(StripCoverage, ShareOfTheSpotUnderAStrip) {
  struct Case {
    const char* name;
    float distance, halfWidth, radius;
    float expected;
  };
  const Case cases[] = {
      {"spot well inside the strip", 0.0f, 1.5f, 0.5f, 1.0f},
      {"spot touching the edge from inside", 1.0f, 1.5f, 0.5f, 1.0f},
      {"spot centred on the edge: half", 1.5f, 1.5f, 0.5f, 0.5f},
      {"a quarter radius past the edge", 1.625f, 1.5f, 0.5f, segmentShare(0.125f, 0.5f)},
      {"half a radius past the edge", 1.75f, 1.5f, 0.5f, segmentShare(0.25f, 0.5f)},
      {"spot touching the edge from outside", 2.0f, 1.5f, 0.5f, 0.0f},
      {"far away", 30.0f, 1.5f, 0.5f, 0.0f},
      // A strip narrower than the spot covers a band through its middle.
      {"narrow strip across the middle", 0.0f, 0.25f, 0.5f,
       1.0f - 2.0f * segmentShare(0.25f, 0.5f)},
      {"point spot inside", 1.5f, 1.5f, 0.0f, 1.0f},
      {"point spot outside", 1.51f, 1.5f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(stripCoverage(c.distance, c.halfWidth, c.radius), c.expected, 1e-5f);
  }
}

TEST(StripCoverage, FallsSteadilyAcrossTheEdge) {
  float previous = stripCoverage(0.9f, 1.5f, 0.6f);
  EXPECT_EQ(previous, 1.0f);
  for (int i = 1; i <= 120; ++i) {
    const float d = 0.9f + 1.2f * static_cast<float>(i) / 120.0f;  // edge +- radius
    const float share = stripCoverage(d, 1.5f, 0.6f);
    EXPECT_LT(share, previous) << "at distance " << d;
    // Smooth: no step larger than the steepest slope (at the edge) allows.
    EXPECT_LT(previous - share, 0.01f / 0.6f * 2.0f / kPi * 1.01f) << "at distance " << d;
    previous = share;
  }
  EXPECT_NEAR(previous, 0.0f, 1e-6f);
}

TEST(SpotReflectance, BlendsFloorAndMarkByCoveredShare) {
  SimWorld world{0, 0, {mark(0, 0, 100, 0, 3, 0.1f)}, 0.8f};
  struct Case {
    const char* name;
    float y, radius;
    float expected;
  };
  const Case cases[] = {
      {"on the line", 0.0f, 0.5f, 0.1f},
      {"on the floor", 10.0f, 0.5f, 0.8f},
      {"on the edge: half and half", 1.5f, 0.5f, 0.45f},
      {"a point on the line", 1.4f, 0.0f, 0.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(spotReflectance(world, 50.0f, c.y, c.radius), c.expected, 1e-5f);
  }
}

TEST(SpotReflectance, PiecesOfALineDoNotDarkenTheirJoints) {
  // One straight line as two pieces meeting at x = 50: the joint reads as the middle does.
  SimWorld pieces{0, 0, {mark(0, 0, 50, 0, 3, 0.1f), mark(50, 0, 100, 0, 3, 0.1f)}, 0.9f};
  SimWorld whole{0, 0, {mark(0, 0, 100, 0, 3, 0.1f)}, 0.9f};
  for (float y : {0.0f, 1.2f, 1.5f, 1.8f}) {
    SCOPED_TRACE(y);
    EXPECT_NEAR(spotReflectance(pieces, 50.0f, y, 0.5f), spotReflectance(whole, 50.0f, y, 0.5f),
                1e-6f);
  }
}

TEST(SampleAnalog, ReflectanceReadsDarkHighWithAmbientOffsetClamped) {
  Simulation s;
  s.world = SimWorld{0, 0, {mark(0, 0, 100, 0, 3, 0.05f)}, 0.9f};
  struct Case {
    const char* name;
    float y, ambient;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"floor: (1 - 0.9) x 1023", 10.0f, 0.0f, 102}, {"line: (1 - 0.05) x 1023", 0.0f, 0.0f, 971},
      {"edge: (1 - 0.475) x 1023", 1.5f, 0.0f, 537}, {"ambient adds", 10.0f, 40.0f, 142},
      {"clamped at the top", 0.0f, 500.0f, 1023},    {"clamped at the bottom", 10.0f, -500.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.pose = {50.0f, c.y, 0.0f};
    s.sensors[0] = reflectanceSensor(0.3f, 0.0f, c.ambient);
    EXPECT_EQ(s.sampleAnalog(0), std::optional<std::uint16_t>(c.expected));
  }
}

std::vector<int> readings(Simulation& s, std::uint8_t port, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(*s.sampleAnalog(port));
  return out;
}

TEST(SampleAnalog, ReflectanceNoiseIsSeededPerSensor) {
  auto make = [](std::uint32_t seed) {
    Simulation s;
    s.noiseSeed = seed;
    s.pose = {50.0f, 50.0f, 0.0f};  // over the bare floor: 102 before noise
    s.sensors[0] = reflectanceSensor(0.3f, 20.0f, 0.0f);
    s.sensors[1] = reflectanceSensor(0.3f, 20.0f, 0.0f);
    return s;
  };
  Simulation a = make(7);
  Simulation b = make(7);
  // Reading port 1 in between does not change what port 0 reads.
  const std::vector<int> first = readings(a, 0, 200);
  readings(b, 1, 50);
  EXPECT_EQ(readings(b, 0, 200), first);

  // The readings spread like the noise asked for, around the noise-free reading.
  double sum = 0.0, squares = 0.0;
  for (int r : first) sum += r;
  const double mean = sum / first.size();
  for (int r : first) squares += (r - mean) * (r - mean);
  EXPECT_NEAR(mean, 101.8, 4.0);  // truncation lowers the mean by about half a count
  EXPECT_NEAR(std::sqrt(squares / first.size()), 20.0, 3.0);

  EXPECT_NE(readings(a, 1, 200), first);  // another port, another stream
  Simulation other = make(8);
  EXPECT_NE(readings(other, 0, 200), first);
  a.seedNoise(7);  // restarts every stream
  EXPECT_EQ(readings(a, 0, 200), first);
}

}  // namespace
}  // namespace libtern::hal::sim
