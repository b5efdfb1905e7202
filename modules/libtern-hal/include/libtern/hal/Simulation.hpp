#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace libtern::hal::sim {

/// Pi and two pi as the 32-bit floats the angle arithmetic uses.
inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;

/// Values of `WorldElement::kind`.
inline constexpr std::uint8_t kFloorMark = 0;
inline constexpr std::uint8_t kWall = 1;

/// Values of `SimSensor::kind`.
inline constexpr std::uint8_t kFloorSensor = 0;
inline constexpr std::uint8_t kDistanceSensor = 1;
/// Kept apart from the first two kinds, so that a program marking sensors that read nothing with
/// the next free numbers keeps them silent.
inline constexpr std::uint8_t kReflectanceSensor = 16;
/// Reads 1023 while a wall on its side (`SimSensor::bumperSide`) stops or deflects the robot.
inline constexpr std::uint8_t kBumperSensor = 17;

/// Values of `SimSensor::bumperSide`.
inline constexpr std::uint8_t kBumperFront = 0;
inline constexpr std::uint8_t kBumperBack = 1;
inline constexpr std::uint8_t kBumperLeft = 2;
inline constexpr std::uint8_t kBumperRight = 3;

/// Poses a trajectory keeps by default: over an hour of steps at 50 per second, about 4 MB.
inline constexpr std::size_t kDefaultTrajectoryCapacity = 200000;

/// Values of `Simulation::driveType`.
inline constexpr std::uint8_t kTwoWheelDrive = 0;
inline constexpr std::uint8_t kFourWheelDrive = 1;

/// Motor command indices, inclusive: one command per index 0..3.
inline constexpr int kMotorIndexMin = 0;
inline constexpr int kMotorIndexMax = 3;
inline constexpr std::size_t kMotorCommands = kMotorIndexMax - kMotorIndexMin + 1;

/// Encoder ticks per wheel revolution by default: `foundation.MotorCalibration`'s default scale.
inline constexpr std::uint32_t kDefaultEncoderTicksPerRev = 1440;

/// Smallest radius of a floor mark, centimetres: a mark of any width, even 0, covers at least
/// this distance on each side of its centre line, so a floor sensor cannot miss a thin line.
inline constexpr float kMinMarkRadius = 0.75f;

/// Position and heading of the robot in the world.
struct SimPose {
  float x = 0.0f;      ///< centimetres
  float y = 0.0f;      ///< centimetres
  float theta = 0.0f;  ///< radians, counter-clockwise from +x, kept within -pi..pi
};

/// A wall or a floor mark of the world; also the layout of a generated wall segment.
struct WorldElement {
  std::uint8_t kind = kWall;  ///< kFloorMark (0) or kWall (1)
  float x1 = 0.0f;            ///< start point x, centimetres
  float y1 = 0.0f;            ///< start point y, centimetres
  float x2 = 0.0f;            ///< end point x, centimetres
  float y2 = 0.0f;            ///< end point y, centimetres
  float thickness = 0.0f;     ///< wall thickness or floor-mark width, centimetres
  float reflectance = 0.05f;  ///< floor mark: share of light it reflects, 0 (black) to 1
};

/// The walls and floor marks of a world, in order: a list that knows when it was last changed.
/// Its revision changes with every edit and is shared only by copies with the same contents, so
/// what is derived from the elements (the wall segments and their index) is rebuilt exactly when
/// they change, without comparing them. Elements are read freely and changed only through the
/// editing operations.
class WorldElements {
 public:
  WorldElements() = default;
  WorldElements(std::initializer_list<WorldElement> elements);
  WorldElements(std::vector<WorldElement> elements);  // NOLINT(google-explicit-constructor)

  void push_back(const WorldElement& element);
  /// Replaces element `index`; throws std::out_of_range beyond the end.
  void set(std::size_t index, const WorldElement& element);
  void clear();

  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  const WorldElement& operator[](std::size_t index) const { return items[index]; }
  std::vector<WorldElement>::const_iterator begin() const { return items.begin(); }
  std::vector<WorldElement>::const_iterator end() const { return items.end(); }
  /// Identifies the contents: equal revisions mean equal elements.
  std::uint64_t revision() const { return revisionNumber; }

 private:
  void touch();

  std::vector<WorldElement> items;
  std::uint64_t revisionNumber = 0;  ///< 0: never edited, hence empty
};

/// The world the robot moves in.
struct SimWorld {
  /// Extent in centimetres; when both are positive the world is the rectangle
  /// 0..width x 0..height, bounded by four walls. Otherwise there is no border.
  float width = 0.0f;
  float height = 0.0f;
  WorldElements elements;         ///< walls and floor marks, in order
  float floorReflectance = 0.9f;  ///< share of light the bare floor reflects, 0 to 1
};

/// A sensor mounted on the robot, sampled on the analog port it is keyed by.
struct SimSensor {
  /// kFloorSensor (0), kDistanceSensor (1), kReflectanceSensor (16); others read nothing
  std::uint8_t kind = kFloorSensor;
  /// Forward mounting coordinate, centimetres: the sensor sits mountX - footprintOffsetForward
  /// ahead of the pose point.
  float mountX = 0.0f;
  /// Lateral mounting coordinate, centimetres: the sensor sits mountY - footprintOffsetLateral
  /// to the left of the pose point.
  float mountY = 0.0f;
  float mountAngle = 0.0f;     ///< distance ray direction relative to the heading, radians
  float maxRange = 80.0f;      ///< distance sensor range, centimetres
  float spotRadius = 0.3f;     ///< reflectance sensor: radius of the spot it sees, cm
  float noise = 10.0f;         ///< reflectance sensor: noise standard deviation, counts
  float ambient = 0.0f;        ///< reflectance sensor: offset added to the reading, counts
  float distanceNoise = 0.0f;  ///< distance sensor: noise standard deviation, counts
  std::uint8_t bumperSide = kBumperFront;  ///< bumper: kBumperFront, Back, Left or Right
};

/// Size and placement of the robot's rectangular footprint relative to its pose point.
struct Footprint {
  float width = 0.0f;          ///< extent across the heading, centimetres
  float length = 0.0f;         ///< extent along the heading, centimetres
  float offsetForward = 0.0f;  ///< the pose point lies this far ahead of the centre, centimetres
  float offsetLateral = 0.0f;  ///< the centre lies this far left of the pose point, centimetres
};

/// A simulated robot in a simulated world: footprint, drive with first-order motor dynamics
/// and friction, world, pose with its trail, and mounted sensors. Configure it by assigning
/// the fields; drive it by writing `motorCommands` and calling `step`.
///
/// Units: pose and world in centimetres and radians; drive geometry in metres; wheel speeds in
/// radians per second (wheel speed x wheel radius is metres per second).
///
/// The wall segments and their index are derived from `world` when it has changed since the
/// last step or distance sample, so edits to the world take effect at once. No lock of its own:
/// the platform calls it under its simulation mutex.
class Simulation {
 public:
  float footprintWidth = 15.0f;             ///< extent across the heading, centimetres
  float footprintLength = 15.0f;            ///< extent along the heading, centimetres
  float footprintOffsetForward = 0.0f;      ///< pose point lies this far ahead of the centre, cm
  float footprintOffsetLateral = 0.0f;      ///< centre lies this far left of the pose point, cm
  float wheelRadius = 0.03f;                ///< metres
  float trackWidth = 0.15f;                 ///< left-to-right wheel distance, metres
  float wheelBase = 0.15f;                  ///< front-to-rear wheel distance (four-wheel), metres
  std::uint8_t driveType = kTwoWheelDrive;  ///< kFourWheelDrive (1); any other: differential
  std::uint8_t leftMotorPort = 0;           ///< command index 0..3 of the left wheel (two-wheel)
  std::uint8_t rightMotorPort = 1;          ///< command index 0..3 of the right wheel (two-wheel)
  bool leftInverted = false;                ///< negate the left wheel's command
  bool rightInverted = false;               ///< negate the right wheel's command
  /// Command index 0..3 of wheels 0..3 (four-wheel drive): front-left, front-right,
  /// rear-left, rear-right.
  std::array<std::uint8_t, 4> wheelMotorPorts{0, 1, 2, 3};
  std::array<bool, 4> wheelInverted{false, false, false, false};  ///< negate wheel i's command
  float motorTimeConstant = 0.1f;  ///< seconds for the wheel speed to approach the command
  float viscousFriction = 0.0f;    ///< deceleration per unit wheel speed, 1/s
  float coulombFriction = 0.0f;    ///< constant deceleration, rad/s^2
  /// Ticks per revolution of the encoder on every wheel.
  std::uint32_t encoderTicksPerRev = kDefaultEncoderTicksPerRev;
  // The imperfections of a real robot; each is off at its default, where a step gives bit for
  // bit what it gave before they existed.
  /// Every wheel's command is clamped to +-this, rad/s (the motor's free speed); none: unlimited.
  std::optional<float> maxWheelSpeed;
  /// Speed wheel i settles at per unit of (clamped) command, before friction.
  std::array<float, 4> wheelGains{1.0f, 1.0f, 1.0f, 1.0f};
  /// Wheel i's true radius is `wheelRadius` times this: the ground moves with it, the encoders
  /// count rotation.
  std::array<float, 4> wheelRadiusScales{1.0f, 1.0f, 1.0f, 1.0f};
  /// Most acceleration a wheel gives the ground, m/s^2; beyond it the wheel slips (turns as the
  /// motor drives it while its ground speed changes by at most traction x dt). None: never.
  std::optional<float> traction;
  float gyroBias = 0.0f;      ///< constant gyro rate error, rad/s
  float gyroBiasWalk = 0.0f;  ///< random walk of the gyro's bias, rad/s per sqrt(s)
  float gyroNoise = 0.0f;     ///< white noise on each gyro reading, standard deviation in rad
  SimWorld world;             ///< walls and floor marks
  SimPose pose;               ///< current pose
  /// Target wheel speed per command index, rad/s. A wheel mapped to an index beyond 3 gets 0.
  std::array<float, kMotorCommands> motorCommands{};
  std::array<float, 4> wheelSpeeds{};  ///< current speed of wheels 0..3 (0 left, 1 right), rad/s
  /// Integrated speed of wheels 0..3, radians: `wheelTravelExact` rounded to 32 bits. Assigning
  /// it (to reset the travel, say) restarts the exact sum from the value assigned.
  std::array<float, 4> wheelTravel{};
  /// Integrated speed of wheels 0..3 in 64-bit floats, radians. A 32-bit sum loses the low bits
  /// of every step once the travel is large: on a ten-minute circle the heading worked out from
  /// it drifts by degrees.
  std::array<double, 4> wheelTravelExact{};
  float angularVelocity = 0.0f;  ///< chassis turn rate of the last step, rad/s
  /// Rolling rate of wheels 0..3 over the ground, rad/s: `wheelSpeeds` unless the wheel slips
  /// (`traction`); the chassis moves with these.
  std::array<float, 4> groundSpeeds{};
  /// True heading turned since the start, unwrapped, radians: the sum of every step's turn (a
  /// wall's deflection included); `pose.theta` is the start heading plus it, wrapped.
  double heading = 0.0;
  /// The gyro's integrated error so far (constant bias and drifting bias), radians.
  double gyroDrift = 0.0;
  /// The gyro's drifting bias now (without `gyroBias`), rad/s.
  double gyroWalk = 0.0;
  /// The pose after each step, moved or not, oldest first; at most `trajectoryCapacity` of them
  /// (the oldest go first).
  std::deque<SimPose> trajectory;
  std::deque<double> trajectoryTimes;  ///< `time` at which each trajectory pose was reached, s
  /// Most poses `trajectory` keeps; 0 keeps none.
  std::size_t trajectoryCapacity = kDefaultTrajectoryCapacity;
  std::uint64_t trajectoryDropped = 0;  ///< poses dropped from the front of `trajectory` so far
  double time = 0.0;                    ///< simulated seconds: the sum of all steps taken
  bool wallContact = false;  ///< whether a wall stopped or deflected the robot in the last step
  std::uint64_t contactSteps = 0;  ///< steps in a row, up to the last, with `wallContact`
  /// Unit normal of the last contact of the last step, pointing from the wall towards the robot,
  /// in the robot's frame at the pose reached (x forward, y left); nothing without `wallContact`.
  std::optional<std::array<float, 2>> contactNormal;
  std::map<std::uint8_t, SimSensor> sensors;  ///< mounted sensors by analog port
  /// Seed of the reflectance sensors' noise: each sensor draws from its own generator, seeded
  /// with this seed and its port when first sampled (see `seedNoise`).
  std::uint32_t noiseSeed = 0;

  /// Advances the robot by `dt` seconds; a step of 0, a negative or a non-finite step does
  /// nothing. In a world with a border, a footprint whose centre is within it keeps its centre
  /// within it, however fast the robot turns. Records the pose reached in the trajectory.
  void step(float dt);
  /// Reading in 0..1023 of the simulated sensor on `port`, or nothing when there is none.
  std::optional<std::uint16_t> sampleAnalog(std::uint8_t port) const;

  /// The footprint fields as one record.
  Footprint footprint() const;

  /// Whole ticks counted by the encoder of the wheel that motor command index `motor` drives,
  /// from the wheel's travel: positive when the motor turns in its own positive direction (an
  /// inverted wheel counts as its motor turns). 0 when no wheel takes its command from `motor`;
  /// the first such wheel when several do.
  std::int64_t encoderTicks(int motor) const;

  /// Sets `noiseSeed` and restarts every noise generator (sensors' and gyro's) from it.
  void seedNoise(std::uint32_t seed);

  /// What the gyro reads now: `heading` plus the integrated bias and drift plus a fresh draw of
  /// its white noise, radians. No time passes; only the noise generator moves on.
  double gyroReading() const;

 private:
  /// The noise generator of one sensor, or of one of the gyro's noises.
  struct NoiseStream {
    std::mt19937 rng;
    std::normal_distribution<float> normal{0.0f, 1.0f};
  };
  /// Noise generators by stream (a sensor's port, or one of the gyro's streams), created on
  /// first use (sampling changes nothing else).
  mutable std::map<std::uint32_t, NoiseStream> noiseStreams;

  /// A standard normal draw from the noise generator of `stream` (a port, or kGyro*Stream).
  float drawNoise(std::uint32_t stream) const;
  /// Advances the gyro's bias and drift over a step of `dt` seconds.
  void updateGyro(float dt);
  /// Appends `pose` reached at `time` to the trajectory, dropping the oldest beyond capacity.
  void recordPose();
};

/// Wraps `angle` (radians) into -pi..pi by whole turns, as subtracting 2 pi while it is above
/// pi and then adding 2 pi while it is below -pi would, float by float; exactly +-pi is kept.
/// Takes a few dozen operations however large the angle. From 2^27 on, where such loops would
/// never end, the angle is reduced by a remainder; non-finite values give NaN.
float wrapAngle(float angle);

}  // namespace libtern::hal::sim
