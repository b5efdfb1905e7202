// Contacts between the footprint and the walls: true intersections only, pushed out along the
// axis of least penetration, so that a corner brushing a wall's end never throws the robot.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "SimulationTestSupport.hpp"
#include "libtern/hal/Simulation.hpp"
#include "sim/SimulationHelpers.hpp"

namespace libtern::hal::sim {
namespace {

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The contact test on the segment's two axes alone, as the sweep first runs it.
Contact twoAxisContact(const SimPose& pose, const Footprint& fp, const WorldElement& s) {
  Contact c;
  const float dx = s.x2 - s.x1, dy = s.y2 - s.y1;
  const float length = std::sqrt(dx * dx + dy * dy);
  if (length <= 1e-6f) return c;
  const float tx = dx / length, ty = dy / length;
  const FootprintBox box = footprintBox(pose, fp);
  const float cx = box.ctrX - s.x1, cy = box.ctrY - s.y1;
  const float tu = tx * box.ux + ty * box.uy;
  const float tv = tx * box.vx + ty * box.vy;
  const float l = cx * tx + cy * ty;
  const float rt = std::fabs(tv) * box.hv + std::fabs(tu) * box.hu;
  if (l + rt < 0.0f || l - rt > length) return c;
  const float ex = -ty, ey = tx;
  const float rn = std::fabs(tu) * box.hv + std::fabs(tv) * box.hu;
  const float sd = cx * ex + cy * ey;
  if (!(rn - 1e-6f > std::fabs(sd))) return c;
  c.hit = true;
  c.normalX = sd >= 0.0f ? ex : -ex;
  c.normalY = sd >= 0.0f ? ey : -ey;
  c.depth = rn - std::fabs(sd);
  return c;
}

// A footprint that reaches less than 1 cm across a segment's face, well away from its ends (as
// a sweep pass of at most 1 cm meets a wall), gets the two-axis contact bit for bit; one beside
// an end, apart on a box axis, gets none.
TEST(TestContact, FacesAsOnTheSegmentAxesAndNothingBesideAnEnd) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  int faces = 0, besideEnds = 0;
  for (int i = 0; i < 40000; ++i) {
    const float a = unit(rng) * kTwoPi;
    const float tx = std::cos(a), ty = std::sin(a);
    const float length = 5.0f + unit(rng) * 100.0f;
    const float x1 = (unit(rng) - 0.5f) * 600.0f, y1 = (unit(rng) - 0.5f) * 600.0f;
    const WorldElement s{kWall, x1, y1, x1 + length * tx, y1 + length * ty, 0};
    const Footprint fp{2.0f + unit(rng) * 30.0f, 2.0f + unit(rng) * 30.0f,
                       (unit(rng) - 0.5f) * 10.0f, (unit(rng) - 0.5f) * 10.0f};
    const float theta = unit(rng) * kTwoPi;
    // The box's reach across the segment, and a centre placed to overlap it by -0.2 to 1.
    const float reach = std::fabs(-ty * std::cos(theta) + tx * std::sin(theta)) * fp.length / 2 +
                        std::fabs(ty * std::sin(theta) + tx * std::cos(theta)) * fp.width / 2;
    const float along = (unit(rng) * 1.6f - 0.3f) * length;
    const float across = (unit(rng) < 0.5f ? -1.0f : 1.0f) * (reach + 0.2f - unit(rng) * 1.2f);
    const float cx = x1 + along * tx - across * ty, cy = y1 + along * ty + across * tx;
    // The pose point lies offsetForward ahead of the centre and offsetLateral to its right.
    const SimPose pose{cx + fp.offsetForward * std::cos(theta) + fp.offsetLateral * std::sin(theta),
                       cy + fp.offsetForward * std::sin(theta) - fp.offsetLateral * std::cos(theta),
                       theta};
    const Contact reference = twoAxisContact(pose, fp, s);
    const Contact got = testContact(pose, fp, s);
    if (got.hit) {
      EXPECT_TRUE(reference.hit) << i;  // never a contact the segment's axes deny
    }
    if (!reference.hit) continue;

    const FootprintBox box = footprintBox(pose, fp);
    const float l = (box.ctrX - x1) * tx + (box.ctrY - y1) * ty;
    const float rt = std::fabs(tx * box.vx + ty * box.vy) * box.hv +
                     std::fabs(tx * box.ux + ty * box.uy) * box.hu;
    const float margin = reference.depth + 0.01f;
    if (reference.depth < 1.0f && l - rt > margin && l + rt < length - margin) {
      ++faces;
      ASSERT_TRUE(got.hit) << i;
      EXPECT_EQ(bits(got.normalX), bits(reference.normalX)) << i;
      EXPECT_EQ(bits(got.normalY), bits(reference.normalY)) << i;
      EXPECT_EQ(bits(got.depth), bits(reference.depth)) << i;
    }
    // Both ends of the segment more than 0.01 beyond one of the box's faces.
    const auto apart = [&](float ax, float ay, float half) {
      const float p1 = (x1 - box.ctrX) * ax + (y1 - box.ctrY) * ay;
      const float p2 = (s.x2 - box.ctrX) * ax + (s.y2 - box.ctrY) * ay;
      return std::min(p1, p2) > half + 0.01f || std::max(p1, p2) < -half - 0.01f;
    };
    if (apart(box.ux, box.uy, box.hu) || apart(box.vx, box.vy, box.hv)) {
      ++besideEnds;
      EXPECT_FALSE(got.hit) << i;
    }
  }
  EXPECT_GT(faces, 3000);
  EXPECT_GT(besideEnds, 300);
}

TEST(TestContact, EndsAndCornersPushOutAlongTheShallowestAxis) {
  struct Case {
    const char* name;
    SimPose pose;
    Footprint footprint;
    WorldElement segment;
    float normalX, normalY, depth;
  };
  const Footprint box10{10, 10, 0, 0};
  // clang-format off
  const Case cases[] = {
      // The wall x = 200 ends at y = 100; the box reaches 1 across its line and 0.5 past its
      // end: clearing the end (along +y) is the shorter way out.
      {"box across a wall's end", {196, 104.5f, 0}, box10, {kWall, 200, 0, 200, 100, 0}, 0, 1,
       0.5f},
      // The same end, the box reaching 2 past it but only 0.25 across the line: the face wins.
      {"box mostly beside the face", {195.25f, 103, 0}, box10, {kWall, 200, 0, 200, 100, 0}, -1,
       0, 0.25f},
      // A short wall wholly inside the box: out along the box's own axis, the nearest face.
      {"short wall inside the box", {100, 100, 0}, box10, {kWall, 103, 99, 103, 101, 0}, -1, 0,
       2},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Contact got = testContact(c.pose, c.footprint, c.segment);
    ASSERT_TRUE(got.hit);
    EXPECT_NEAR(got.normalX, c.normalX, 1e-5f);
    EXPECT_NEAR(got.normalY, c.normalY, 1e-5f);
    EXPECT_NEAR(got.depth, c.depth, 1e-4f);
  }
}

// The robot of a maze explorer driving at 24 cm/s into the end of a thick wall at 0.9 rad:
// its corner meets the wall's end, and it must neither jump nor pass through.
TEST(Step, ACornerMeetingAWallsEndDoesNotThrowTheRobot) {
  Simulation s;
  s.world = {400, 300, {{kWall, 280, 250, 280, 300, 3}}};
  s.footprintWidth = 12;
  s.footprintLength = 14;
  s.wheelRadius = 0.03f;
  s.trackWidth = 0.11f;
  s.motorTimeConstant = 0.08f;
  s.pose = {272, 230, 0.9f};
  s.motorCommands = {8, 8, 0, 0};
  bool touched = false;
  for (int i = 0; i < 36; ++i) {
    const SimPose before = s.pose;
    s.step(0.02f);
    touched = touched || s.wallContact;
    // 8 rad/s on 3 cm wheels: at most 0.48 cm per 20 ms step.
    EXPECT_LE(std::hypot(s.pose.x - before.x, s.pose.y - before.y), 0.48f + 1e-4f) << i;
  }
  EXPECT_TRUE(touched);
  EXPECT_EQ(s.pose.theta, 0.9f);  // held at the corner, not turned round it
  EXPECT_LT(s.pose.x, 282.0f);
}

using test_support::deepestPenetration;

// Whether the straight path from p to q crosses the segment s (touching does not count).
bool crosses(float px, float py, float qx, float qy, const WorldElement& s) {
  const auto side = [](float ax, float ay, float bx, float by, float cx, float cy) {
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
  };
  const float d1 = side(s.x1, s.y1, s.x2, s.y2, px, py);
  const float d2 = side(s.x1, s.y1, s.x2, s.y2, qx, qy);
  const float d3 = side(px, py, qx, qy, s.x1, s.y1);
  const float d4 = side(px, py, qx, qy, s.x2, s.y2);
  return ((d1 > 1e-4f && d2 < -1e-4f) || (d1 < -1e-4f && d2 > 1e-4f)) &&
         ((d3 > 0.0f && d4 < 0.0f) || (d3 < 0.0f && d4 > 0.0f));
}

// Footprints of many sizes driven straight at wall ends, corners and thin walls from every
// angle: no step may carry the robot further than its wheels did, and the pose point never
// crosses a wall.
TEST(Step, RandomApproachesToEndsCornersAndThinWalls) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  int contacts = 0;
  for (int run = 0; run < 1500; ++run) {
    SCOPED_TRACE(run);
    Simulation s;
    s.world.width = 400;
    s.world.height = 400;
    const float fx = 200, fy = 200;  // where the feature is
    const float a = unit(rng) * kTwoPi;
    const float thickness = unit(rng) < 0.4f ? 0.0f : unit(rng) * 8.0f;
    const float roll = unit(rng);
    const bool corner = roll >= 0.4f && roll < 0.8f;
    const auto wall = [&](float angle, float length) {
      s.world.elements.push_back(
          {kWall, fx, fy, fx + length * std::cos(angle), fy + length * std::sin(angle), thickness});
    };
    if (roll < 0.4f) {
      wall(a, 20.0f + unit(rng) * 100.0f);  // a wall's end at the feature point
    } else if (roll < 0.8f) {
      wall(a, 20.0f + unit(rng) * 100.0f);  // a corner of two walls, at any angle
      wall(a + 0.3f + unit(rng) * (kTwoPi - 0.6f), 20.0f + unit(rng) * 100.0f);
    } else {
      const float length = 0.5f + unit(rng) * 8.0f;  // a short wall, thin or a stub
      s.world.elements.push_back(
          {kWall, fx - length * std::cos(a), fy - length * std::sin(a), fx, fy, thickness});
    }
    s.footprintWidth = 2.0f + unit(rng) * 28.0f;
    s.footprintLength = 2.0f + unit(rng) * 28.0f;
    // Half the robots turn about the footprint's centre, the others about a point elsewhere in
    // it (see below for what is checked of which).
    const bool centred = run % 2 == 0;
    s.footprintOffsetForward = centred ? 0.0f : (unit(rng) - 0.5f) * 0.9f * s.footprintLength;
    s.footprintOffsetLateral = centred ? 0.0f : (unit(rng) - 0.5f) * 0.9f * s.footprintWidth;
    // Turning to run along a wall's face swings a footprint wider than long, or one turning
    // about a point off its centre, into that wall, and any footprint in a corner into the
    // other wall; the next push out may be longer than a step. Only the others, starting a step
    // clear of the walls, are held to the distance their wheels drove.
    const bool swingsClear = centred && s.footprintLength >= s.footprintWidth && !corner;
    s.wheelRadius = 0.03f;
    s.motorTimeConstant = 0.02f + unit(rng) * 0.1f;
    const std::vector<WorldElement> segments = buildWallSegments(s.world);
    // Start 30 to 60 cm away, heading at the feature give or take 40 degrees, clear of walls.
    bool clear = false;
    for (int attempt = 0; attempt < 50 && !clear; ++attempt) {
      const float from = unit(rng) * kTwoPi;
      const float distance = 30.0f + unit(rng) * 30.0f;
      s.pose = {fx + distance * std::cos(from), fy + distance * std::sin(from),
                wrapAngle(from + kPi + (unit(rng) - 0.5f) * 1.4f)};
      clear = std::none_of(segments.begin(), segments.end(), [&](const WorldElement& w) {
        return testContact(s.pose, s.footprint(), w).hit;
      });
    }
    if (!clear) continue;
    const float speed = 2.0f + unit(rng) * 30.0f;  // rad/s: up to 0.9 m/s
    s.motorCommands = {speed, speed, 0, 0};
    const float dt = 0.005f + unit(rng) * 0.045f;
    for (int i = 0; i < static_cast<int>(2.5f / dt); ++i) {
      const SimPose before = s.pose;
      const bool clearBefore = deepestPenetration(s.pose, s.footprint(), segments) < 1e-3f;
      s.step(dt);
      const float commanded = s.wheelSpeeds[0] * s.wheelRadius * 100.0f * dt;
      const float moved = std::hypot(s.pose.x - before.x, s.pose.y - before.y);
      if (swingsClear && clearBefore) {
        contacts += s.wallContact ? 1 : 0;
        ASSERT_LE(moved, commanded + 1e-3f) << "step " << i;
      }
      if (!centred) continue;  // a turn may swing the pose point round across a wall line
      for (const WorldElement& w : segments) {
        ASSERT_FALSE(crosses(before.x, before.y, s.pose.x, s.pose.y, w))
            << "step " << i << " from (" << before.x << ", " << before.y << ") to (" << s.pose.x
            << ", " << s.pose.y << ")";
      }
    }
  }
  EXPECT_GT(contacts, 1000);
}

TEST(ContactNormal, PointsFromTheWallToTheRobotInItsOwnFrame) {
  struct Case {
    const char* name;
    SimPose start;
    int steps;  // of 0.05 s at 0.6 m/s
    bool contact;
    float normalX, normalY;  // robot frame: x forward, y left
  };
  // clang-format off
  const Case cases[] = {
      // Head-on into the right border: the wall pushes straight back.
      {"head-on", {190, 100, 0}, 4, true, -1, 0},
      // Heading up and right into the top border: after the slide the robot runs along +x and
      // the wall lies on its left, pushing towards its right. Running on along the wall
      // touches it no more.
      {"sliding with the wall on the left", {100, 192, 1.0f}, 1, true, 0, -1},
      {"free", {100, 100, 0}, 4, false, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation s;
    s.motorTimeConstant = 1e-4f;
    s.footprintWidth = 10;
    s.footprintLength = 10;
    s.world = {200, 200, {}};
    s.pose = c.start;
    s.motorCommands = {20, 20, 0, 0};
    for (int i = 0; i < c.steps; ++i) s.step(0.05f);
    ASSERT_EQ(s.contactNormal.has_value(), c.contact);
    if (!c.contact) continue;
    EXPECT_NEAR((*s.contactNormal)[0], c.normalX, 1e-5f);
    EXPECT_NEAR((*s.contactNormal)[1], c.normalY, 1e-5f);
  }
}

}  // namespace
}  // namespace libtern::hal::sim
