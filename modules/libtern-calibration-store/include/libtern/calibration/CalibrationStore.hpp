#pragma once

#include <optional>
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

/// One pair for `CalibrationStore::storeAll`: the set key and the thresholds, black first as in
/// `CalibrationStore::store`.
struct StoredPair {
  std::string setKey;
  float blackThreshold = 0.0f;
  float whiteThreshold = 0.0f;
};

/// Threshold pairs kept between runs in "./kestrl.calibration.yml" (relative to the working
/// directory), filed under a calibration kind and a set key. Reads the file again on every call.
class CalibrationStore {
 public:
  /// The one store of the process, created on first use.
  static CalibrationStore& instance();

  /// [white, black] stored under `kind` and `setKey`; [0, 0] when the file (or the file that a
  /// symbolic link at its path names: a link to nothing counts as a missing file), its "root",
  /// the section or the set key is missing.
  /// Throws YAML::Exception for an unreadable or unparsable file, a key that the kind's section
  /// or the set entry holds twice, a missing threshold or a value that is not a number; the
  /// messages of the last three kinds are the library's own, after the file and the key path
  /// ("./kestrl.calibration.yml: root.ir-calibration.default_port0.black_tresh: bad
  /// conversion"), and so is a parse error's ("./kestrl.calibration.yml: yaml-cpp: error at
  /// line 2, column 1: end of sequence flow not found"). Keys held twice elsewhere are ignored.
  std::vector<float> load(CalibrationKind kind, const std::string& setKey);

  /// [white, black] as `load` reads them, or nothing when no entry is stored under `kind` and
  /// `setKey` (no file, no "root", no section or no set key). Throws as `load`.
  std::optional<std::vector<float>> find(CalibrationKind kind, const std::string& setKey);

  /// The set keys stored under `kind`, in file order, as `load` sees them (a flat pair counts as
  /// "default"); empty when there is no file, "root" or section. Throws as `load`.
  std::vector<std::string> setKeys(CalibrationKind kind);

  /// Writes the pair under `kind` and `setKey` (black first), keeping every other entry: the
  /// same as `storeAll` with this one pair.
  void store(float blackThreshold, float whiteThreshold, CalibrationKind kind,
             const std::string& setKey);

  /// Writes every pair under `kind`, in order, in one read-modify-write: the file that results
  /// is the one that a `store` per pair, in the same order, gives. Keeps every other entry and
  /// leaves the file untouched when its text would not change, which is decided before the lock
  /// is taken (a re-store of unchanged values never waits). Holds an advisory lock (flock) on
  /// the directory that holds the file for the read-modify-write, so writers in other processes
  /// never lose each other's entries, and leaves no lock file; waits `lockWaitSeconds` at most
  /// for a lock that another process holds, with interruption checks between tries. The new
  /// document is written only when it reads back as `load` reads it. It replaces the file in one
  /// rename where that can be done, so the file always holds either the old or the new content.
  /// Where the rename cannot be done (a file mounted on its own, a directory the process may not
  /// write) while the file may be written, and for a file with several hard links, the file is
  /// rewritten in place (truncate, write, fsync) and read back, and its old content is put back
  /// when that fails. A symbolic link at the file's path stays a link: the file it names (created
  /// when it does not exist yet) is replaced in that file's directory. Throws YAML::Exception for
  /// a file that `load` refuses, and std::runtime_error (or std::filesystem::filesystem_error)
  /// when the lock cannot be had or the new content cannot be written or would not read back.
  void storeAll(CalibrationKind kind, const std::vector<StoredPair>& pairs);

  /// The calibration file, relative to the working directory.
  const std::string filePath = "./kestrl.calibration.yml";
  /// How long `store` waits for a lock that another process holds, seconds.
  double lockWaitSeconds = 10.0;

  CalibrationStore(const CalibrationStore&) = delete;
  CalibrationStore& operator=(const CalibrationStore&) = delete;

 private:
  CalibrationStore() = default;
};

}  // namespace libtern::calibration
