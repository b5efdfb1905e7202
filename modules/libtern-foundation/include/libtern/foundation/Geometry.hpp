#pragma once

#include <string>

#include <Eigen/Core>

namespace libtern::foundation {

/// Planar body velocity.
struct ChassisVelocity {
  double vx = 0.0;  ///< velocity along the x axis (length per time)
  double vy = 0.0;  ///< velocity along the y axis (length per time)
  double wz = 0.0;  ///< rotation rate about the z axis (radians per time, right-handed)
};

/// A position and a heading, in single precision.
struct Pose {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();  ///< x, y, z, stored contiguously
  float heading = 0.0f;                                ///< heading angle (radians), not wrapped
};

/// Text form "ChassisVelocity(vx=0, vy=0, wz=0)".
std::string to_string(const ChassisVelocity& velocity);
/// Text form "Pose(position=[0, 0, 0], heading=0)".
std::string to_string(const Pose& pose);

}  // namespace libtern::foundation
