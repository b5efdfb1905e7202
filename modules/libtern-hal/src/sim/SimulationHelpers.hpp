#pragma once

// The simulator's building blocks, apart from the public Simulation.hpp: the sweep's limits, the
// footprint against the walls, the ray cast and the floor's reflectance. The simulator's sources
// are made of them; its tests check them one by one, and a benchmark times them.

#include <vector>

#include "libtern/hal/Simulation.hpp"

namespace libtern::hal::sim {

/// Largest translation of one sweep pass, centimetres.
inline constexpr float kMaxPassTranslation = 1.0f;
/// Largest rotation of one sweep pass, radians (5 degrees).
inline constexpr float kMaxPassRotation = 0.08726647f;
/// A sweep gives up after this many passes and reports it on standard error.
inline constexpr int kMaxSweepPasses = 4000;

/// The footprint placed at a pose: centre, unit axes and half extents (centimetres).
struct FootprintBox {
  float ctrX = 0.0f, ctrY = 0.0f;  ///< centre
  float ux = 1.0f, uy = 0.0f;      ///< forward axis (cos theta, sin theta)
  float vx = 0.0f, vy = 1.0f;      ///< left axis (-sin theta, cos theta)
  float hu = 0.0f;                 ///< half length along u
  float hv = 0.0f;                 ///< half width along v
};

/// Result of testing the footprint against one wall segment.
struct Contact {
  WorldElement segment;  ///< the segment tested
  float normalX = 0.0f;  ///< unit normal from the wall line towards the footprint centre
  float normalY = 0.0f;
  float tangentX = 0.0f;  ///< unit direction of the segment, start to end
  float tangentY = 0.0f;
  float depth = 0.0f;  ///< penetration along the normal, centimetres
  bool hit = false;    ///< whether the footprint overlaps the segment
};

/// `pose` moved by the local offset (lx, ly) in its own frame and turned by `dtheta`.
SimPose composePose(const SimPose& pose, float lx, float ly, float dtheta);

/// The footprint placed at `pose`.
FootprintBox footprintBox(const SimPose& pose, const Footprint& footprint);

/// The wall segments of `world` (thin walls, outlines of thick walls, then the border), each of
/// kind wall and thickness 0. Floor marks yield nothing.
std::vector<WorldElement> buildWallSegments(const SimWorld& world);
/// As above, into `out` (cleared first), so a caller can reuse its buffer.
void buildWallSegments(const SimWorld& world, std::vector<WorldElement>& out);

/// Separating-axis test of the footprint at `pose` against `segment`.
Contact testContact(const SimPose& pose, const Footprint& footprint, const WorldElement& segment);

/// Sweeps the footprint from `start` to `target` in passes of at most 1 cm and 5 degrees,
/// stopping at or sliding along `segments`. Returns the poses reached, without `start`.
std::vector<SimPose> simulateSegment(const SimPose& start, const SimPose& target,
                                     const Footprint& footprint,
                                     const std::vector<WorldElement>& segments);

/// Distance (centimetres) from (ox, oy) along direction `angle` to the nearest segment, or
/// `range` when none lies within it.
float castRay(float ox, float oy, float angle, float range,
              const std::vector<WorldElement>& segments);

/// Whether the point (px, py) lies on a floor mark of `world`.
bool isOnFloorMark(const SimWorld& world, float px, float py);

/// Reflectance (0 to 1) of the floor seen through a circular spot of `radius` cm at (px, py):
/// the floor's and the marks' reflectance blended by the share of the spot that the mark
/// covering most of it covers. A radius of 0 looks at the point alone.
float spotReflectance(const SimWorld& world, float px, float py, float radius);

/// Share (0 to 1) of a disc of `radius` that a straight strip of half-width `halfWidth` covers,
/// the strip's centre line passing `distance` from the disc's centre. Rises monotonically and
/// smoothly as the distance falls.
float stripCoverage(float distance, float halfWidth, float radius);

/// Distance sensor response at distance `d` (centimetres) for a sensor of range `maxRange`,
/// before clamping to 0..1023.
float distanceResponse(float d, float maxRange);

}  // namespace libtern::hal::sim
