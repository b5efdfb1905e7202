#include "libtern/calibration/CalibrationStore.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace libtern::calibration {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRootKey = "root";
constexpr const char* kWhiteKey = "white_tresh";
constexpr const char* kBlackKey = "black_tresh";
constexpr const char* kDefaultSetKey = "default";

[[noreturn]] void throwWriteError(const std::string& target, int error) {
  throw std::runtime_error(fmt::format("Cannot write calibration file {}: {}", target,
                                       std::generic_category().message(error)));
}

// Writes `content` to a new file beside `target` and renames it over `target`, so a crash or a
// full disk in the middle of the write leaves the previous content in place.
void replaceFile(const std::string& target, const std::string& content) {
  std::random_device entropy;
  std::string tempPath;
  std::FILE* file = nullptr;
  int error = 0;
  for (int attempt = 0; attempt < 8 && file == nullptr; ++attempt) {
    tempPath = fmt::format("{}.tmp-{:08x}", target, entropy());
    // "x": fails instead of reusing a file that another writer has just created.
    file = std::fopen(tempPath.c_str(), "wbx");
    error = errno;
    if (file == nullptr && error != EEXIST) {
      break;
    }
  }
  if (file == nullptr) {
    throwWriteError(target, error);
  }

  bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  if (!written) {
    error = errno;
  }
  if (written && std::fflush(file) != 0) {
    written = false;
    error = errno;
  }
#ifndef _WIN32
  // The rename must not reach the disk before the data it points at.
  if (written && ::fsync(::fileno(file)) != 0) {
    written = false;
    error = errno;
  }
#endif
  if (std::fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    std::remove(tempPath.c_str());
    throwWriteError(target, error);
  }

  std::error_code ignored;
  const fs::file_status previous = fs::status(target, ignored);
  if (fs::exists(previous)) {
    fs::permissions(tempPath, previous.permissions(), ignored);
  }

  std::error_code renameError;
  fs::rename(tempPath, target, renameError);
  if (renameError) {
    std::remove(tempPath.c_str());
    throw fs::filesystem_error("rename", tempPath, target, renameError);
  }
}

}  // namespace

std::string calibrationKindName(CalibrationKind kind) {
  switch (kind) {
    case CalibrationKind::Ir:
      return "ir-calibration";
    case CalibrationKind::Cam:
      return "cam-calibration";
  }
  return "unknown-calibration";
}

void migrateLegacySection(YAML::Node section) {
  if (!section[kWhiteKey] || !section[kBlackKey] || !section[kWhiteKey].IsScalar()) {
    return;
  }
  const float white = section[kWhiteKey].as<float>();
  const float black = section[kBlackKey].as<float>();
  section.remove(kWhiteKey);
  section.remove(kBlackKey);
  section[kDefaultSetKey][kWhiteKey] = white;
  section[kDefaultSetKey][kBlackKey] = black;
}

CalibrationStore& CalibrationStore::instance() {
  static CalibrationStore store;
  return store;
}

std::vector<float> CalibrationStore::load(CalibrationKind kind, const std::string& setKey) {
  const fs::path path(filePath);
  if (!fs::exists(path) || fs::file_size(path) == 0) {
    return {0.0f, 0.0f};
  }

  YAML::Node document = YAML::LoadFile(filePath);
  YAML::Node root = document[kRootKey];
  if (!root) {
    return {0.0f, 0.0f};
  }
  YAML::Node section = root[calibrationKindName(kind)];
  if (!section) {
    return {0.0f, 0.0f};
  }
  migrateLegacySection(section);
  YAML::Node entry = section[setKey];
  if (!entry) {
    return {0.0f, 0.0f};
  }

  YAML::Node white = entry[kWhiteKey];
  LIBTERN_LOG(logging::Level::info, "{}", white.IsDefined() ? white.Scalar() : std::string());
  const float whiteThreshold = white.as<float>();
  const float blackThreshold = entry[kBlackKey].as<float>();
  return {whiteThreshold, blackThreshold};
}

void CalibrationStore::store(float blackThreshold, float whiteThreshold, CalibrationKind kind,
                             const std::string& setKey) {
  const fs::path path(filePath);
  if (!fs::exists(path)) {
    // A failure to create shows up in the size query below.
    std::ofstream create(path);
  }
  YAML::Node document = fs::file_size(path) > 0 ? YAML::LoadFile(filePath) : YAML::Node();

  if (!document[kRootKey]) {
    document[kRootKey] = YAML::Node(YAML::NodeType::Map);
  }
  YAML::Node root = document[kRootKey];
  const std::string sectionKey = calibrationKindName(kind);
  if (!root[sectionKey]) {
    root[sectionKey] = YAML::Node(YAML::NodeType::Map);
  }
  YAML::Node section = root[sectionKey];
  migrateLegacySection(section);
  if (!section[setKey]) {
    section[setKey] = YAML::Node(YAML::NodeType::Map);
  }
  YAML::Node entry = section[setKey];
  entry[kWhiteKey] = whiteThreshold;
  entry[kBlackKey] = blackThreshold;

  YAML::Emitter emitter;
  emitter << document;
  if (!emitter.good()) {
    throw std::runtime_error(
        fmt::format("Cannot write calibration file {}: {}", filePath, emitter.GetLastError()));
  }
  replaceFile(filePath, std::string(emitter.c_str(), emitter.size()));
}

}  // namespace libtern::calibration
