#pragma once

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace libtern::calibration {

/// What a stored threshold pair calibrates; selects the section of the calibration file.
enum class CalibrationKind : int { Ir = 0, Cam = 1 };

/// Section key of `kind`: "ir-calibration", "cam-calibration", or "unknown-calibration" for any
/// other value.
std::string calibrationKindName(CalibrationKind kind);

/// Moves a flat pair ("white_tresh" and "black_tresh" held directly by `section`, with a scalar
/// white value) under the set key "default" of that section. Changes only the node tree.
/// Throws YAML::BadConversion when either value is not a number.
void migrateLegacySection(YAML::Node section);

/// Threshold pairs kept between runs in "./kestrl.calibration.yml" (relative to the working
/// directory), filed under a calibration kind and a set key. Reads the file again on every call.
class CalibrationStore {
 public:
  /// The one store of the process, created on first use.
  static CalibrationStore& instance();

  /// [white, black] stored under `kind` and `setKey`; [0, 0] when the file, its "root", the
  /// section or the set key is missing. Throws YAML::Exception for an unreadable or unparsable
  /// file, a missing threshold or a value that is not a number.
  std::vector<float> load(CalibrationKind kind, const std::string& setKey);

  /// Writes the pair under `kind` and `setKey` (black first), keeping every other entry. The new
  /// document replaces the file in one rename, so the file always holds either the old or the new
  /// content. Throws YAML::Exception for an unparsable file and std::runtime_error (or
  /// std::filesystem::filesystem_error) when the new content cannot be written.
  void store(float blackThreshold, float whiteThreshold, CalibrationKind kind,
             const std::string& setKey);

  /// The calibration file, relative to the working directory.
  const std::string filePath = "./kestrl.calibration.yml";

  CalibrationStore(const CalibrationStore&) = delete;
  CalibrationStore& operator=(const CalibrationStore&) = delete;

 private:
  CalibrationStore() = default;
};

}  // namespace libtern::calibration
