#include "libtern/calibration/CalibrationStore.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace libtern::calibration {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRootKey = "root";
constexpr const char* kWhiteKey = "white_tresh";
constexpr const char* kBlackKey = "black_tresh";
constexpr const char* kDefaultSetKey = "default";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kTemporaryInfix = ".tmp-";

// A YAML library exception of the same type whose message starts with the place it refers to,
// so callers that catch the library's types keep working and people see where to look.
template <typename Error>
class Located final : public Error {
 public:
  Located(const Error& error, std::string text) : Error(error), text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }

 private:
  std::string text;
};

// Where a node sits, for error messages: the file and the key path down to it. An empty file
// name means the caller did not say, and errors pass through as the library raised them.
struct Place {
  std::string file;
  std::string keyPath;

  Place child(std::string_view key) const {
    return {file, keyPath.empty() ? std::string(key) : fmt::format("{}.{}", keyPath, key)};
  }
};

YAML::Node parseFile(const std::string& path) {
  try {
    return YAML::LoadFile(path);
  } catch (const YAML::ParserException& error) {
    throw Located<YAML::ParserException>(
        error, fmt::format("{}:{}: {}", path, error.mark.line + 1, error.msg));
  }
}

// The threshold `key` of `entry` as a float. A missing key or a value that is not a number fails
// with the library's conversion error, located at the value or, when it is missing, at `entry`.
float readThreshold(YAML::Node entry, const char* key, const Place& place) {
  const YAML::Node value = entry[key];
  try {
    return value.as<float>();
  } catch (const YAML::BadConversion& error) {
    if (place.file.empty()) {
      throw;
    }
    const YAML::Mark mark = value.IsDefined() ? value.Mark() : entry.Mark();
    throw Located<YAML::BadConversion>(
        error, fmt::format("{}:{}: {}: {}", place.file, mark.line + 1, place.child(key).keyPath,
                           error.msg));
  }
}

void migrateSection(YAML::Node section, const Place& place) {
  if (!section[kWhiteKey] || !section[kBlackKey] || !section[kWhiteKey].IsScalar()) {
    return;
  }
  const float white = readThreshold(section, kWhiteKey, place);
  const float black = readThreshold(section, kBlackKey, place);
  section.remove(kWhiteKey);
  section.remove(kBlackKey);
  section[kDefaultSetKey][kWhiteKey] = white;
  section[kDefaultSetKey][kBlackKey] = black;
}

bool sameFloat(float a, float b) { return std::isnan(a) ? std::isnan(b) : a == b; }

// True when `text` parses and holds `white` and `black` under root/section/setKey: the file is
// only replaced by content that the next load can read.
bool readsBack(const std::string& text, const std::string& sectionKey, const std::string& setKey,
               float white, float black) {
  try {
    const YAML::Node document = YAML::Load(text);
    const YAML::Node entry = document[kRootKey][sectionKey][setKey];
    return sameFloat(entry[kWhiteKey].as<float>(), white) &&
           sameFloat(entry[kBlackKey].as<float>(), black);
  } catch (const YAML::Exception&) {
    return false;
  }
}

// The emitter writes keys over 1024 bytes in the explicit "? key" form, which its parser accepts
// inside block mappings but not inside flow mappings ("{ ?key"). Block style everywhere avoids
// that at the cost of the file's own flow layout, so it is used only when needed.
void useBlockStyle(YAML::Node node) {
  if (node.IsMap()) {
    node.SetStyle(YAML::EmitterStyle::Block);
    for (auto item : node) {
      useBlockStyle(item.first);
      useBlockStyle(item.second);
    }
  } else if (node.IsSequence()) {
    node.SetStyle(YAML::EmitterStyle::Block);
    for (auto item : node) {
      useBlockStyle(item);
    }
  }
}

std::string emit(const YAML::Node& document, const std::string& target) {
  YAML::Emitter emitter;
  emitter << document;
  if (!emitter.good()) {
    throw std::runtime_error(
        fmt::format("Cannot write calibration file {}: {}", target, emitter.GetLastError()));
  }
  return std::string(emitter.c_str(), emitter.size());
}

[[noreturn]] void throwWriteError(const std::string& target, int error) {
  throw std::runtime_error(fmt::format("Cannot write calibration file {}: {}", target,
                                       std::generic_category().message(error)));
}

// The directory that holds `target`, for listing and syncing it.
fs::path directoryOf(const std::string& target) {
  const fs::path parent = fs::path(target).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// An exclusive advisory lock on a file beside the calibration file, held for one
// read-modify-write so that two processes writing in turn never lose each other's entries.
// The lock file itself is never removed: removing it would let two writers lock different files.
// When the lock file cannot be opened (a read-only directory), the write goes ahead unlocked
// and fails at the file itself, as it would without the lock.
class WriteLock {
 public:
  explicit WriteLock(const std::string& target) {
#ifndef _WIN32
    const std::string path = target + kLockSuffix;
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      return;
    }
    int result;
    do {
      result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      ::close(fd);
      fd = -1;
    }
#else
    (void)target;
#endif
  }
  ~WriteLock() {
#ifndef _WIN32
    if (fd >= 0) {
      ::close(fd);  // releases the lock
    }
#endif
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  bool held() const { return fd >= 0; }

 private:
  int fd = -1;
};

// Removes temporary files "<target>.tmp-<pid>-<hex>" whose writing process no longer exists:
// a writer killed between creating its temporary file and the rename leaves one behind. Only
// called under the write lock, so no live writer of this kind is between those two steps either;
// the process test keeps files of writers that do not take the lock.
void removeStaleTemporaries(const std::string& target) {
#ifndef _WIN32
  const std::string prefix = fs::path(target).filename().string() + kTemporaryInfix;
  std::error_code error;
  for (fs::directory_iterator it(directoryOf(target), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) {
      continue;
    }
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 ||
        rest.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const long long pid = std::stoll(std::string(rest.substr(0, dash)));
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
#else
  (void)target;
#endif
}

// Creates and opens a new temporary file beside `target`, its name stored in `tempPath`. Throws
// the write error when none can be created.
std::FILE* createTemporary(const std::string& target, std::string& tempPath) {
  std::random_device entropy;
#ifndef _WIN32
  const long long pid = ::getpid();
#else
  const long long pid = 0;
#endif
  std::FILE* file = nullptr;
  int error = 0;
  for (int attempt = 0; attempt < 8 && file == nullptr; ++attempt) {
    // The writer's process id lets a later writer tell a leftover from a file being written.
    tempPath = fmt::format("{}{}{}-{:08x}", target, kTemporaryInfix, pid, entropy());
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
  return file;
}

// Writes `content` to `file`, brings it to the disk and closes the file. False, with the cause
// in `error`, when any of these steps failed; the file is closed either way.
bool writeAndClose(std::FILE* file, const std::string& content, int& error) {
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
  return written;
}

// Brings the directory holding `target` to the disk after a rename in it.
void syncDirectoryOf(const std::string& target) {
#ifndef _WIN32
  // The rename is an entry of the directory: until the directory reaches the disk, a power loss
  // can bring back the previous file. Filesystems that cannot sync a directory say EINVAL.
  const int directory = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    const bool synced = ::fsync(directory) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(directory);
    if (!synced) {
      throwWriteError(target, error);
    }
  }
#else
  (void)target;
#endif
}

// Writes `content` to a new file beside `target` and renames it over `target`, so a crash or a
// full disk in the middle of the write leaves the previous content in place.
void replaceFile(const std::string& target, const std::string& content) {
  std::string tempPath;
  std::FILE* file = createTemporary(target, tempPath);
  int error = 0;
  if (!writeAndClose(file, content, error)) {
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
  syncDirectoryOf(target);
}

// Creates `path` empty when it does not exist. Never truncates: another process may have
// written the file since it was found missing.
void createIfMissing(const fs::path& path) {
  if (std::FILE* file = std::fopen(path.string().c_str(), "ab")) {
    std::fclose(file);
  }
}

}  // namespace

std::string calibrationKindName(CalibrationKind kind) {
  switch (kind) {
    case CalibrationKind::Ir: return "ir-calibration";
    case CalibrationKind::Cam: return "cam-calibration";
  }
  return "unknown-calibration";
}

void migrateLegacySection(YAML::Node section) { migrateSection(section, Place{}); }

CalibrationStore& CalibrationStore::instance() {
  static CalibrationStore store;
  return store;
}

std::vector<float> CalibrationStore::load(CalibrationKind kind, const std::string& setKey) {
  std::optional<std::vector<float>> pair = find(kind, setKey);
  return pair ? std::move(*pair) : std::vector<float>{0.0f, 0.0f};
}

std::optional<std::vector<float>> CalibrationStore::find(CalibrationKind kind,
                                                         const std::string& setKey) {
  const fs::path path(filePath);
  if (!fs::exists(path) || fs::file_size(path) == 0) {
    return std::nullopt;
  }

  YAML::Node document = parseFile(filePath);
  YAML::Node root = document[kRootKey];
  if (!root) {
    return std::nullopt;
  }
  const std::string sectionKey = calibrationKindName(kind);
  YAML::Node section = root[sectionKey];
  if (!section) {
    return std::nullopt;
  }
  const Place sectionPlace = Place{filePath, kRootKey}.child(sectionKey);
  migrateSection(section, sectionPlace);
  YAML::Node entry = section[setKey];
  if (!entry) {
    return std::nullopt;
  }

  YAML::Node white = entry[kWhiteKey];
  LIBTERN_LOG(logging::Level::info, "{}", white.IsDefined() ? white.Scalar() : std::string());
  const Place entryPlace = sectionPlace.child(setKey);
  const float whiteThreshold = readThreshold(entry, kWhiteKey, entryPlace);
  const float blackThreshold = readThreshold(entry, kBlackKey, entryPlace);
  return std::vector<float>{whiteThreshold, blackThreshold};
}

void CalibrationStore::store(float blackThreshold, float whiteThreshold, CalibrationKind kind,
                             const std::string& setKey) {
  const WriteLock lock(filePath);
  if (lock.held()) {
    removeStaleTemporaries(filePath);
  }

  const fs::path path(filePath);
  if (!fs::exists(path)) {
    // A failure to create shows up in the size query below.
    createIfMissing(path);
  }
  YAML::Node document = fs::file_size(path) > 0 ? parseFile(filePath) : YAML::Node();

  if (!document[kRootKey]) {
    document[kRootKey] = YAML::Node(YAML::NodeType::Map);
  }
  YAML::Node root = document[kRootKey];
  const std::string sectionKey = calibrationKindName(kind);
  if (!root[sectionKey]) {
    root[sectionKey] = YAML::Node(YAML::NodeType::Map);
  }
  YAML::Node section = root[sectionKey];
  migrateSection(section, Place{filePath, kRootKey}.child(sectionKey));
  if (!section[setKey]) {
    section[setKey] = YAML::Node(YAML::NodeType::Map);
  }
  YAML::Node entry = section[setKey];
  entry[kWhiteKey] = whiteThreshold;
  entry[kBlackKey] = blackThreshold;

  std::string text = emit(document, filePath);
  if (!readsBack(text, sectionKey, setKey, whiteThreshold, blackThreshold)) {
    useBlockStyle(document);
    text = emit(document, filePath);
    if (!readsBack(text, sectionKey, setKey, whiteThreshold, blackThreshold)) {
      throw std::runtime_error(fmt::format(
          "Cannot write calibration file {}: the new content would not read back", filePath));
    }
  }
  replaceFile(filePath, text);
}

}  // namespace libtern::calibration
