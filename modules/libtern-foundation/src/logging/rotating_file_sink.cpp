#include "rotating_file_sink.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>

namespace logging::detail {
namespace {

// Between rotations the file's real size and the file its path names are looked at again once
// this process has written this share of the maximum size (or a quarter of the room left, if
// less): other processes' lines count towards the size too, and another process's rotation is
// followed soon, not only when this process would rotate.
constexpr std::size_t kCheckShare = 64;
// How long a rotation waits for another process's rotation in the same directory, at most.
constexpr int kLockTries = 2000;
constexpr std::chrono::milliseconds kLockInterval{1};

std::string error_text(int error) { return std::generic_category().message(error); }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory part of `path` ("." when it has none).
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Holds an exclusive lock on a directory while alive, so that the rotations of several
// processes (forked ones included: the lock is on a descriptor of its own) do not overlap.
// Waits a bounded time; without the lock (taken too long, or not supported) the rotation goes
// ahead all the same, since the inode check still catches a rotation that has happened.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& directory)
      : fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd < 0) {
      return;
    }
    for (int tries = 0; tries < kLockTries; ++tries) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EWOULDBLOCK) {
        break;
      }
      std::this_thread::sleep_for(kLockInterval);
    }
  }
  ~DirectoryLock() {
    if (fd >= 0) {
      ::close(fd);  // releases the lock
    }
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd;
};

}  // namespace

RotatingFileSink::RotatingFileSink(std::string base_filename, std::size_t max_size,
                                   std::size_t max_files)
    : base_filename(std::move(base_filename)),
      max_size(max_size),
      max_files(max_files),
      check_above(max_size) {
  const int descriptor = open_base();
  if (descriptor < 0) {
    spdlog::throw_spdlog_ex("Failed opening file " + this->base_filename + " for writing", errno);
  }
  switch_to(descriptor);
}

RotatingFileSink::~RotatingFileSink() {
  if (fd >= 0) {
    ::close(fd);
  }
}

std::string RotatingFileSink::file_name(std::size_t index) const {
  if (index == 0) {
    return base_filename;
  }
  std::string stem;
  std::string extension;
  std::tie(stem, extension) = spdlog::details::file_helper::split_by_extension(base_filename);
  return fmt::format("{}.{}{}", stem, index, extension);
}

int RotatingFileSink::open_base() const {
  int descriptor;
  do {
    descriptor = ::open(base_filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

void RotatingFileSink::switch_to(int descriptor) {
  if (fd >= 0) {
    ::close(fd);
  }
  fd = descriptor;
  struct stat info{};
  current_size = ::fstat(fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  schedule_check();
}

void RotatingFileSink::schedule_check() {
  const std::size_t room = current_size < max_size ? max_size - current_size : 0;
  check_above = current_size + std::min(room / 4, max_size / kCheckShare);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (open_pending) {
    retry_open();
  }
  // While the base file cannot be created, the lines go on into the rotated file unrotated.
  if (!open_pending && current_size + formatted.size() > check_above) {
    follow_path();
    // An empty file (a full disk wrote nothing) is not rotated.
    if (!open_pending && current_size > 0 && current_size + formatted.size() > max_size) {
      rotate_or_follow();
    }
  }
  write_all(formatted.data(), formatted.size());
  current_size += formatted.size();
}

void RotatingFileSink::flush_() {}

void RotatingFileSink::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      spdlog::throw_spdlog_ex("Failed writing to file " + base_filename, errno);
    }
    if (written == 0) {
      spdlog::throw_spdlog_ex("Failed writing to file " + base_filename);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

bool RotatingFileSink::path_names_another_file() const {
  struct stat path_info{};
  struct stat file_info{};
  if (::fstat(fd, &file_info) != 0) {
    return false;
  }
  if (::stat(base_filename.c_str(), &path_info) != 0) {
    return errno == ENOENT;
  }
  return !same_file(path_info, file_info);
}

void RotatingFileSink::follow_path() {
  if (!path_names_another_file()) {
    struct stat info{};
    if (::fstat(fd, &info) == 0) {
      current_size = static_cast<std::size_t>(info.st_size);
    }
    schedule_check();
    return;
  }
  // The file the path names is pending until retry_open opens it, now or with a later line.
  open_pending = true;
  retry_open();
}

void RotatingFileSink::retry_open() {
  const int descriptor = open_base();
  if (descriptor < 0) {
    report_open_failure(errno);
    return;
  }
  switch_to(descriptor);
  open_pending = false;
  open_failure_reported = false;
}

void RotatingFileSink::report_open_failure(int error) {
  if (open_failure_reported) {
    return;
  }
  open_failure_reported = true;
  std::fprintf(stderr,
               "libtern logging: cannot create %s: %s; writing on to the file it was rotated to "
               "and trying again with every line\n",
               base_filename.c_str(), error_text(error).c_str());
  std::fflush(stderr);
}

void RotatingFileSink::rotate_or_follow() {
  const DirectoryLock lock(directory_of(base_filename));
  // A process that waited for the lock finds the file rotated already: it follows, so that the
  // file is not rotated twice.
  if (path_names_another_file()) {
    follow_path();
    return;
  }
  std::string failure;
  if (!rename_files(failure)) {
    check_above = current_size + max_size;
    if (!rename_failure_reported) {
      rename_failure_reported = true;
      std::fprintf(stderr, "libtern logging: cannot rotate %s: %s; writing on to it\n",
                   base_filename.c_str(), failure.c_str());
      std::fflush(stderr);
    }
    return;
  }
  // The rotated file stays open until the new one exists, so no line is lost meanwhile; the new
  // one is pending until retry_open creates it, now or with a later line.
  open_pending = true;
  retry_open();
}

bool RotatingFileSink::rename_files(std::string& failure) {
  for (std::size_t index = max_files; index > 0; --index) {
    const std::string source = file_name(index - 1);
    if (!spdlog::details::os::path_exists(source)) {
      continue;
    }
    const std::string target = file_name(index);
    // Only ever the oldest file: every other target has just moved on. Needed where a rename
    // does not replace an existing file.
    (void)spdlog::details::os::remove(target);
    if (spdlog::details::os::rename(source, target) != 0) {
      failure = fmt::format("renaming {} to {} failed: {}", source, target, error_text(errno));
      return false;
    }
  }
  return true;
}

}  // namespace logging::detail
