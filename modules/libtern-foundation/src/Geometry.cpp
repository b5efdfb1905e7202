#include "libtern/foundation/Geometry.hpp"

#include "libtern/foundation/detail/NumberFormat.hpp"

namespace libtern::foundation {

std::string to_string(const ChassisVelocity& velocity) {
  using detail::append_number;
  std::string out = "ChassisVelocity(vx=";
  append_number(out, velocity.vx);
  out += ", vy=";
  append_number(out, velocity.vy);
  out += ", wz=";
  append_number(out, velocity.wz);
  out += ')';
  return out;
}

std::string to_string(const Pose& pose) {
  using detail::append_number;
  // A stream writes a float widened to double, so the single-precision values go through the
  // same helper.
  std::string out = "Pose(position=[";
  append_number(out, pose.position.x());
  out += ", ";
  append_number(out, pose.position.y());
  out += ", ";
  append_number(out, pose.position.z());
  out += "], heading=";
  append_number(out, pose.heading);
  out += ')';
  return out;
}

}  // namespace libtern::foundation
