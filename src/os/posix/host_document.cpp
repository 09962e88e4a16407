#include "os/posix/host_document.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "os/posix/host_root.hpp"

namespace nimbolane::os::posix {
namespace {

// Holds an flock on "<document>.lock" for its lifetime.
class FileLock {
 public:
  FileLock(const std::string& path, int operation) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      held_ = failure(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
      return;
    }
    while (::flock(fd_, operation) != 0) {
      if (errno == EINTR) continue;
      held_ = failure(fmt::format("cannot lock {}: {}", path, std::strerror(errno)));
      break;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const Fallible<void>& held() const { return held_; }

 private:
  int fd_ = -1;
  Fallible<void> held_;
};

Fallible<nlohmann::json> read_unlocked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return nlohmann::json();
    return failure(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return failure(fmt::format("cannot read {}: {}", path, why));
    }
  }
  ::close(fd);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return failure(fmt::format("{} is damaged: {}", path, e.what()));
  }
}

Fallible<void> write_unlocked(const std::string& path, const nlohmann::json& doc) {
  std::string tmp = fmt::format("{}.tmp.{}.{}", path, ::getpid(),
                                std::hash<std::thread::id>{}(std::this_thread::get_id()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << '\n';
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return failure(fmt::format("cannot write {}", tmp));
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    return failure(fmt::format("cannot replace {}: {}", path, why));
  }
  return {};
}

}  // namespace

std::string HostDocument::path() const { return host_root() + "/" + file_name_; }

Fallible<nlohmann::json> HostDocument::read() const {
  std::string p = path();
  FileLock lock(p + ".lock", LOCK_SH);
  if (!lock.held()) return lock.held().failure();
  return read_unlocked(p);
}

Fallible<void> HostDocument::update(const std::function<bool(nlohmann::json&)>& change) const {
  std::string p = path();
  FileLock lock(p + ".lock", LOCK_EX);
  if (!lock.held()) return lock.held().failure();
  auto doc = read_unlocked(p);
  if (!doc) return doc.failure();
  if (!change(*doc)) return {};
  return write_unlocked(p, *doc);
}

}  // namespace nimbolane::os::posix
