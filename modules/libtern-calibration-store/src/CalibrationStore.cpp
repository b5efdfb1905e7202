#include "libtern/calibration/CalibrationStore.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libtern/hal/Time.hpp"
#include "logging/log.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace libtern::calibration {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRootKey = "root";
constexpr const char* kWhiteKey = "white_tresh";
constexpr const char* kBlackKey = "black_tresh";
constexpr const char* kDefaultSetKey = "default";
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

  // The library's message whole, after the file and the key path (the context added here):
  // "./kestrl.calibration.yml: root.ir-calibration.k.black_tresh: yaml-cpp: error at ...".
  std::string describe(const char* libraryText) const {
    return keyPath.empty() ? fmt::format("{}: {}", file, libraryText)
                           : fmt::format("{}: {}: {}", file, keyPath, libraryText);
  }
};

// The whole content of `path`. Throws YAML::BadFile when it cannot be read.
std::string readText(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw YAML::BadFile(path);
  }
  std::string text;
  char buffer[8192];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, count);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    throw YAML::BadFile(path);
  }
  return text;
}

// The document in `text`, read from the file `path` (named before the parser's message).
YAML::Node parseText(const std::string& text, const std::string& path) {
  try {
    return YAML::Load(text);
  } catch (const YAML::ParserException& error) {
    throw Located<YAML::ParserException>(error, Place{path, ""}.describe(error.what()));
  }
}

// A mapping that the store reads or writes (the kind's section, the set entry) may not hold a key
// twice: the parser keeps both entries, lookups see the first and a rewrite keeps the second, so
// such a file would read differently after a store. Elsewhere duplicates are the file owner's
// business: ignored on read, kept on write.
void requireUniqueKeys(const YAML::Node& map, const Place& place) {
  if (!map.IsMap()) {
    return;
  }
  std::unordered_set<std::string> seen;
  for (const auto& item : map) {
    if (!item.first.IsScalar() || seen.insert(item.first.Scalar()).second) {
      continue;
    }
    const YAML::ParserException error(item.first.Mark(),
                                      fmt::format("duplicate key \"{}\"", item.first.Scalar()));
    if (place.file.empty()) {
      throw error;
    }
    throw Located<YAML::ParserException>(error, place.describe(error.what()));
  }
}

// The threshold `key` of `entry` as a float. A missing key or a value that is not a number fails
// with the library's conversion error ("bad conversion"), its message kept whole after the place.
float readThreshold(YAML::Node entry, const char* key, const Place& place) {
  try {
    // A lookup through a non-const node: a missing key gives an undefined node, whose conversion
    // is the library's "bad conversion" (a const lookup would give its "invalid node" instead).
    return entry[key].as<float>();
  } catch (const YAML::BadConversion& error) {
    if (place.file.empty()) {
      throw;
    }
    throw Located<YAML::BadConversion>(error, place.child(key).describe(error.what()));
  }
}

// Moves a flat pair under "default"; true when there was one.
bool migrateSection(YAML::Node section, const Place& place) {
  if (!section[kWhiteKey] || !section[kBlackKey] || !section[kWhiteKey].IsScalar()) {
    return false;
  }
  const float white = readThreshold(section, kWhiteKey, place);
  const float black = readThreshold(section, kBlackKey, place);
  section.remove(kWhiteKey);
  section.remove(kBlackKey);
  section[kDefaultSetKey][kWhiteKey] = white;
  section[kDefaultSetKey][kBlackKey] = black;
  return true;
}

// The section of `sectionKey` under "root" as every read sees it: its keys checked for
// duplicates and a flat pair moved under "default". Null when "root" or the section is
// missing. `place` names the file; `migrated` tells whether a flat pair was moved.
YAML::Node findSection(YAML::Node document, const std::string& sectionKey, const Place& place,
                       bool* migrated = nullptr) {
  YAML::Node root = document[kRootKey];
  if (!root) {
    return YAML::Node(YAML::NodeType::Undefined);
  }
  const Place rootPlace = place.child(kRootKey);
  YAML::Node section = root[sectionKey];
  if (!section) {
    return YAML::Node(YAML::NodeType::Undefined);
  }
  const Place sectionPlace = rootPlace.child(sectionKey);
  requireUniqueKeys(section, sectionPlace);
  const bool moved = migrateSection(section, sectionPlace);
  if (migrated != nullptr) {
    *migrated = moved;
  }
  return section;
}

// The entry of `setKey` as every read sees it (see findSection); null when missing.
YAML::Node findEntry(YAML::Node document, const std::string& sectionKey, const std::string& setKey,
                     const Place& place, bool* migrated = nullptr) {
  YAML::Node section = findSection(document, sectionKey, place, migrated);
  if (!section) {
    return YAML::Node(YAML::NodeType::Undefined);
  }
  YAML::Node entry = section[setKey];
  if (!entry) {
    return YAML::Node(YAML::NodeType::Undefined);
  }
  requireUniqueKeys(entry, place.child(kRootKey).child(sectionKey).child(setKey));
  return entry;
}

bool sameFloat(float a, float b) { return std::isnan(a) ? std::isnan(b) : a == b; }

// True when `entry` holds `white` and `black` as a load reads them.
bool holdsPair(const YAML::Node& entry, float white, float black) {
  if (!entry) {
    return false;
  }
  try {
    const Place unnamed;
    return sameFloat(readThreshold(entry, kWhiteKey, unnamed), white) &&
           sameFloat(readThreshold(entry, kBlackKey, unnamed), black);
  } catch (const YAML::Exception&) {
    return false;  // a value that does not read is replaced
  }
}

// Writes `pairs` into `document` in their order, each as one `store` would: the section and the
// entry are created when missing, a flat pair is moved under "default", and a pair that the file
// already holds (with no flat pair moved on the way) is left as written. True when anything
// changed, so that the file must be written. Throws what a load of the same entries throws.
// `document` by reference: an empty document has no node yet, which the first assignment creates.
bool applyPairs(YAML::Node& document, const std::string& sectionKey,
                const std::vector<StoredPair>& pairs, const Place& place) {
  bool changed = false;
  for (const StoredPair& pair : pairs) {
    bool migrated = false;
    const YAML::Node stored = findEntry(document, sectionKey, pair.setKey, place, &migrated);
    if (!migrated && holdsPair(stored, pair.whiteThreshold, pair.blackThreshold)) {
      continue;
    }
    changed = true;
    if (!document[kRootKey]) {
      document[kRootKey] = YAML::Node(YAML::NodeType::Map);
    }
    YAML::Node root = document[kRootKey];
    if (!root[sectionKey]) {
      root[sectionKey] = YAML::Node(YAML::NodeType::Map);
    }
    YAML::Node section = root[sectionKey];
    if (!section[pair.setKey]) {
      section[pair.setKey] = YAML::Node(YAML::NodeType::Map);
    }
    YAML::Node entry = section[pair.setKey];
    entry[kWhiteKey] = pair.whiteThreshold;
    entry[kBlackKey] = pair.blackThreshold;
  }
  return changed;
}

// True when `text` holds every pair under root/section/setKey as the next load reads it (the same
// reader, migration included; for a set key given twice, the last pair): the file is only
// written with content that reads back.
bool readsBack(const std::string& text, const std::string& sectionKey,
               const std::vector<StoredPair>& pairs) {
  try {
    const Place unnamed;
    const YAML::Node document = YAML::Load(text);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      bool overwritten = false;
      for (std::size_t j = i + 1; j < pairs.size() && !overwritten; ++j) {
        overwritten = pairs[j].setKey == pairs[i].setKey;
      }
      if (!overwritten && !holdsPair(findEntry(document, sectionKey, pairs[i].setKey, unnamed),
                                     pairs[i].whiteThreshold, pairs[i].blackThreshold)) {
        return false;
      }
    }
    return true;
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

std::string errorText(int error) { return std::generic_category().message(error); }

[[noreturn]] void throwWriteError(const std::string& target, int error) {
  throw std::runtime_error(
      fmt::format("Cannot write calibration file {}: {}", target, errorText(error)));
}

// The directory that holds `target`, for locking, listing and syncing it.
fs::path directoryOf(const std::string& target) {
  const fs::path parent = fs::path(target).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

#ifndef _WIN32
// Closes a file descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd; }
  int release() { return std::exchange(fd, -1); }

 private:
  int fd;
};

// Whether `path` names the file open on `fd` (same device and inode).
bool namesOpenFile(const fs::path& path, int fd) {
  struct stat named{};
  struct stat open{};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}
#endif

// An exclusive advisory lock (flock) on the directory that holds the calibration file, held for
// one read-modify-write so that two processes writing in turn never lose each other's entries.
// Locking the directory leaves no file behind, works in a directory the process may only read,
// and survives the rename that replaces the file (the directory stays the same inode). After
// locking, the path is checked to still name the locked directory (it may have been replaced
// meanwhile), and the new one is locked when not. When the directory cannot be opened (no read
// permission) or its file system has no locks, the write goes ahead unlocked and fails at the
// file itself where it cannot be written. A lock that another process holds is waited for
// `waitSeconds` at most, with interruption checks between tries.
class DirectoryLock {
 public:
  DirectoryLock(const fs::path& directory, double waitSeconds) {
#ifndef _WIN32
    const std::int64_t wait = waitSeconds > 0.0 ? static_cast<std::int64_t>(waitSeconds * 1e9) : 0;
    const std::int64_t deadline = hal::steadyNanoseconds() + wait;
    for (;;) {
      Descriptor opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (opened.get() < 0) {
        return;
      }
      for (;;) {
        if (::flock(opened.get(), LOCK_EX | LOCK_NB) == 0) {
          break;
        }
        if (errno == EINTR) {
          continue;
        }
        if (errno != EWOULDBLOCK) {
          return;  // a file system without locks: unlocked, as above
        }
        if (hal::steadyNanoseconds() >= deadline) {
          std::error_code ignored;
          fs::path shown = fs::absolute(directory, ignored).lexically_normal();
          if (shown.empty()) {
            shown = directory;
          } else if (!shown.has_filename() && shown != shown.root_path()) {
            shown = shown.parent_path();  // "/home/robot/" for "/home/robot/."
          }
          throw std::runtime_error(fmt::format(
              "Timed out after {} s waiting for the calibration file lock on the directory {}: "
              "another process holds it",
              waitSeconds, shown.string()));
        }
        hal::sleepRealNanoseconds(kLockRetryNanoseconds);
        hal::checkInterruption();
      }
      if (namesOpenFile(directory, opened.get())) {
        fd = opened.release();
        return;
      }
    }
#else
    (void)directory;
    (void)waitSeconds;
#endif
  }
  ~DirectoryLock() {
#ifndef _WIN32
    if (fd >= 0) {
      ::close(fd);  // releases the lock
    }
#endif
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const { return fd >= 0; }

 private:
  static constexpr std::int64_t kLockRetryNanoseconds = 10'000'000;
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

// Creates and opens a new temporary file beside `target`, its name stored in `tempPath`. Null,
// with the cause in `error`, when none can be created.
std::FILE* createTemporary(const std::string& target, std::string& tempPath, int& error) {
  std::random_device entropy;
#ifndef _WIN32
  const long long pid = ::getpid();
#else
  const long long pid = 0;
#endif
  std::FILE* file = nullptr;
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

// Errors of creating the temporary file or of the rename that a write in place can get round: the
// file is a mount point of its own (EBUSY) or on another file system than its directory (EXDEV),
// or the directory may not be written (EACCES, EPERM, EROFS) while the file may.
bool inPlaceMayHelp(int error) {
  return error == EBUSY || error == EXDEV || error == EACCES || error == EPERM || error == EROFS;
}

// Why the file could not be replaced by a rename, for a write in place to get round; `error` is
// 0 when it was replaced.
struct Refusal {
  int error = 0;
  std::string renamedFrom;  // the temporary file when the rename failed; empty when creating it
};

[[noreturn]] void throwRefusal(const std::string& target, const Refusal& refusal) {
  if (refusal.renamedFrom.empty()) {
    throwWriteError(target, refusal.error);
  }
  throw fs::filesystem_error("rename", refusal.renamedFrom, target,
                             std::error_code(refusal.error, std::generic_category()));
}

// Writes `content` to a new file beside `target` and renames it over `target`, so a crash or a
// full disk in the middle of the write leaves the previous content in place. Returns the refusal
// when the temporary file cannot be created or the rename fails for a reason that a write in
// place may get round; throws other failures.
Refusal replaceFile(const std::string& target, const std::string& content) {
  std::string tempPath;
  int error = 0;
  std::FILE* file = createTemporary(target, tempPath, error);
  if (file == nullptr) {
    if (inPlaceMayHelp(error)) {
      return {error, ""};
    }
    throwWriteError(target, error);
  }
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
    if (renameError.category() == std::generic_category() ||
        renameError.category() == std::system_category()) {
      if (inPlaceMayHelp(renameError.value())) {
        return {renameError.value(), tempPath};
      }
    }
    throw fs::filesystem_error("rename", tempPath, target, renameError);
  }
  syncDirectoryOf(target);
  return {};
}

#ifndef _WIN32
bool writeAllAt(int fd, const std::string& content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t count = ::pwrite(fd, content.data() + written, content.size() - written,
                                   static_cast<off_t>(written));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      if (count == 0) {
        errno = EIO;
      }
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

// Truncates the file open on `fd`, writes `content` and brings it to the disk. 0, or the cause.
int truncateAndWrite(int fd, const std::string& content) {
  if (::ftruncate(fd, 0) != 0 || !writeAllAt(fd, content) || ::fsync(fd) != 0) {
    return errno;
  }
  return 0;
}

// True when the file open on `fd` holds exactly `content`.
bool holdsExactly(int fd, const std::string& content) {
  std::string text(content.size() + 1, '\0');
  std::size_t total = 0;
  while (total < text.size()) {
    const ssize_t count =
        ::pread(fd, text.data() + total, text.size() - total, static_cast<off_t>(total));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      break;
    }
    total += static_cast<std::size_t>(count);
  }
  text.resize(total);
  return text == content;
}
#endif

// Whether `target` has other names (hard links) that a rename would leave with the old content.
bool isHardLinked(const std::string& target) {
#ifndef _WIN32
  struct stat status{};
  return ::stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink > 1;
#else
  (void)target;
  return false;
#endif
}

// Rewrites `target` in place (truncate, write, fsync) and reads it back, for a file that a rename
// cannot replace or that has several names. When a step fails or the file does not read back as
// written, `previous` is put back and the cause thrown. False, with nothing done and the cause
// in `openError`, when the file cannot be opened for writing.
bool rewriteInPlace(const std::string& target, const std::string& content,
                    const std::string& previous, int& openError) {
#ifndef _WIN32
  bool readable = true;
  int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    readable = false;  // a file that may be written but not read: written without the check
    fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    openError = errno;
    return false;
  }
  const Descriptor file(fd);
  std::string cause;
  if (const int error = truncateAndWrite(fd, content); error != 0) {
    cause = errorText(error);
  } else if (readable && !holdsExactly(fd, content)) {
    cause = "the file did not read back as written";
  } else {
    return true;
  }
  const int restoreError = truncateAndWrite(fd, previous);
  throw std::runtime_error(
      restoreError == 0
          ? fmt::format("Cannot write calibration file {}: {}", target, cause)
          : fmt::format("Cannot write calibration file {}: {}; its previous content could not be "
                        "put back: {}",
                        target, cause, errorText(restoreError)));
#else
  (void)previous;
  (void)openError;
  if (const Refusal refusal = replaceFile(target, content); refusal.error != 0) {
    throwRefusal(target, refusal);
  }
  return true;
#endif
}

// Writes `content` to `target`, whose content was `previous` (when it `exists`): replaced in one
// rename where that can be done; written in place for a file with several names, and where the
// rename cannot be done (a file mounted on its own, a directory that may not be written) while the
// file itself may be written.
void writeTarget(const std::string& target, bool exists, const std::string& content,
                 const std::string& previous) {
  int openError = 0;
  if (exists && isHardLinked(target)) {
    if (!rewriteInPlace(target, content, previous, openError)) {
      throwWriteError(target, openError);
    }
    return;
  }
  const Refusal refusal = replaceFile(target, content);
  if (refusal.error != 0 && (!exists || !rewriteInPlace(target, content, previous, openError))) {
    throwRefusal(target, refusal);
  }
}

// The path a write goes to: `path`, or the end of its chain of symbolic links, which need not
// exist yet (a link to a shared file not yet written). Relative links are taken from the link's
// own directory, as the system does. Throws the file-system error of a failed query and of a
// chain of more than 40 links.
fs::path resolveLinks(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0;; ++hops) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(current, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("symlink_status", current, error);
    }
    if (!fs::is_symlink(status)) {
      return current;
    }
    if (hops == 40) {
      throw fs::filesystem_error("read_symlink", path,
                                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    const fs::path link = fs::read_symlink(current);
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
}

// Whether the calibration file holds anything to read: false when it is missing or empty (a
// symbolic link to nothing counts as missing). Throws the file-system error of a failed
// existence or size query.
bool hasContent(const std::string& path) {
  const fs::path file(path);
  return fs::exists(file) && fs::file_size(file) > 0;
}

// Whether storing `pairs` would change the file, judged without the lock: false only when the
// file as it stands holds every pair already, so that a re-store of unchanged values never waits
// for another program's lock. Whatever fails here (a file being rewritten in place, a file that
// does not read) is met again, and reported, under the lock.
bool mayNeedWriting(const std::string& path, const std::string& sectionKey,
                    const std::vector<StoredPair>& pairs) {
  try {
    if (!hasContent(path)) {
      return true;
    }
    YAML::Node document = YAML::Load(readText(path));
    return applyPairs(document, sectionKey, pairs, Place{});
  } catch (const std::exception&) {
    return true;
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
  if (!hasContent(filePath)) {
    return std::nullopt;
  }
  const std::string sectionKey = calibrationKindName(kind);
  const Place file{filePath, ""};
  YAML::Node entry = findEntry(parseText(readText(filePath), filePath), sectionKey, setKey, file);
  if (!entry) {
    return std::nullopt;
  }

  YAML::Node white = entry[kWhiteKey];
  LIBTERN_LOG(logging::Level::info, "{}", white.IsDefined() ? white.Scalar() : std::string());
  const Place entryPlace = file.child(kRootKey).child(sectionKey).child(setKey);
  const float whiteThreshold = readThreshold(entry, kWhiteKey, entryPlace);
  const float blackThreshold = readThreshold(entry, kBlackKey, entryPlace);
  return std::vector<float>{whiteThreshold, blackThreshold};
}

std::vector<std::string> CalibrationStore::setKeys(CalibrationKind kind) {
  if (!hasContent(filePath)) {
    return {};
  }
  const YAML::Node section = findSection(parseText(readText(filePath), filePath),
                                         calibrationKindName(kind), Place{filePath, ""});
  std::vector<std::string> keys;
  if (section.IsMap()) {
    for (const auto& item : section) {
      keys.push_back(item.first.Scalar());
    }
  }
  return keys;
}

void CalibrationStore::store(float blackThreshold, float whiteThreshold, CalibrationKind kind,
                             const std::string& setKey) {
  storeAll(kind, {StoredPair{setKey, blackThreshold, whiteThreshold}});
}

void CalibrationStore::storeAll(CalibrationKind kind, const std::vector<StoredPair>& pairs) {
  if (pairs.empty()) {
    return;
  }
  const std::string sectionKey = calibrationKindName(kind);
  const std::string target = resolveLinks(filePath).string();
  if (!mayNeedWriting(filePath, sectionKey, pairs)) {
    return;
  }

  const DirectoryLock lock(directoryOf(target), lockWaitSeconds);
  if (lock.held()) {
    removeStaleTemporaries(target);
  }
  // A missing file is not created empty first: the write below creates it, and where it cannot
  // be created that write reports why.
  const bool exists = fs::exists(fs::path(filePath));
  const std::string before = hasContent(filePath) ? readText(filePath) : std::string();
  YAML::Node document = before.empty() ? YAML::Node() : parseText(before, filePath);
  // Refuses what a load refuses, and finds out whether the write would change anything; when it
  // would not, only the layout could change, so a read-only directory is no obstacle.
  if (!applyPairs(document, sectionKey, pairs, Place{filePath, ""})) {
    return;
  }

  std::string text = emit(document, filePath);
  if (!readsBack(text, sectionKey, pairs)) {
    useBlockStyle(document);
    text = emit(document, filePath);
    if (!readsBack(text, sectionKey, pairs)) {
      throw std::runtime_error(fmt::format(
          "Cannot write calibration file {}: the new content would not read back", filePath));
    }
  }
  writeTarget(target, exists, text, before);
}

}  // namespace libtern::calibration
