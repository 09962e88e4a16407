// Development host: the process facilities over /proc, pidfds and posix_spawn,
// made to behave the way the Windows calls they stand for behave.
#include "os/posix/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <utility>

#include "os/posix/posix.hpp"
#include "text/utf8.hpp"

extern char** environ;

namespace nimbolane::os::posix {
namespace {

namespace fs = std::filesystem;

std::string error_text(int code) { return std::strerror(code); }

std::optional<std::string> read_exe_link(long pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  std::string text = target.string();
  // Linux keeps naming a replaced or removed executable with this suffix;
  // Windows cannot remove a running image at all, so its name stays the name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.size() > kDeleted.size() && text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    text.resize(text.size() - kDeleted.size());
  // File names are bytes here; Windows hands out UTF-16 that it converts with
  // U+FFFD for what cannot be represented. Names reach JSON, so they must be text.
  return text::lossy_utf8(text);
}

// /proc/N also answers for a thread id N of some other process; Windows never
// opens a thread id as a process, so neither do we.
bool is_process_leader(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Tgid:", 0) == 0) {
      try {
        return std::stol(line.substr(5)) == pid;
      } catch (...) {
        return false;
      }
    }
  }
  return false;
}

std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int pidfd_open(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_kill(int fd, int sig = SIGKILL) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
  (void)fd;
  errno = ENOSYS;
  return -1;
#endif
}

class PosixOutputFile final : public OutputFile {
 public:
  explicit PosixOutputFile(int fd) : fd_(fd) {}
  ~PosixOutputFile() override { ::close(fd_); }
  PosixOutputFile(const PosixOutputFile&) = delete;
  PosixOutputFile& operator=(const PosixOutputFile&) = delete;

  std::intptr_t native_handle() const override { return fd_; }
  std::unique_ptr<OutputFile> duplicate() const override {
    int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return nullptr;
    return std::make_unique<PosixOutputFile>(dup);
  }

 private:
  int fd_;
};

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  std::optional<std::int32_t> wait() override {
    int status = 0;
    while (true) {
      pid_t w = ::waitpid(pid_, &status, 0);
      if (w == pid_) return decode_wait_status(status);
      if (w < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
  }

 private:
  pid_t pid_;
};


}  // namespace

std::optional<std::vector<ProcessEntry>> PosixProcesses::snapshot() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<ProcessEntry> entries;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || pid <= 0) continue;
    // Kernel threads and zombies have no image; Windows lists neither under a file name.
    auto path = read_exe_link(pid);
    if (!path) continue;
    entries.push_back({static_cast<std::uint32_t>(pid), file_name_of(*path)});
  }
  ::closedir(dir);
  return entries;
}

std::optional<std::string> PosixProcesses::image_path(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  auto path = read_exe_link(static_cast<long>(pid));
  if (!path || !is_process_leader(static_cast<long>(pid))) return std::nullopt;
  return path;
}

bool PosixProcesses::terminate(std::uint32_t pid, std::uint32_t /*exit_code*/, std::chrono::milliseconds wait) {
  // A forced end on posix is SIGKILL, so the process's exit status is the
  // signal's (a waiting parent sees -9), not the code Windows would set.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  int fd = pidfd_open(pid);
  if (fd >= 0) {
    // The pidfd is the process handle: it cannot name a recycled id later on.
    pidfd_kill(fd);
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(wait.count());
    while (::poll(&p, 1, left) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return true;
  }
  if (errno != ENOSYS) return false;
  // Kernels without pidfds: signal by id and watch the image disappear.
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (image_path(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

Fallible<void> PosixProcesses::interrupt(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return failure(error_text(ESRCH));
  int fd = pidfd_open(pid);
  if (fd >= 0) {
    int rc = pidfd_kill(fd, SIGINT);
    int e = errno;
    ::close(fd);
    if (rc != 0) return failure(error_text(e));
    return {};
  }
  if (errno != ENOSYS) return failure(error_text(errno));
  if (::kill(static_cast<pid_t>(pid), SIGINT) != 0) return failure(error_text(errno));
  return {};
}

CreateFileResult PosixProcesses::create_output_file(const std::string& path) {
  // The Windows temporary folder is private to its user; /tmp is not, so the
  // logs are kept to their owner and a planted link is not followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(error_text(errno));
  return std::unique_ptr<OutputFile>(std::make_unique<PosixOutputFile>(fd));
}

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Ours and nobody else's to change: owned by our user, writable by no group
// and no other user.
Fallible<void> check_ours(int fd, bool folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(error_text(errno));
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return failure(folder ? "not a folder" : "not a regular file");
  if (st.st_uid != ::geteuid()) return failure("owned by another user");
  if (!folder && st.st_nlink != 1) return failure("the file has other names (hard links)");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // A folder of ours made under a lax umask is closed again; a file is not
    // fixed, since others may already hold it open.
    if (!folder || ::fchmod(fd, st.st_mode & 0700) != 0) return failure("writable by other users");
  }
  return {};
}

// `base`/`folders`… opened one level at a time, never through a link, each
// created 0700 where missing and checked to be ours.
Fallible<Fd> open_private_folder(const std::string& base, const std::vector<std::string>& folders, bool create) {
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return failure(error_text(errno));
  std::string at = base;
  for (const std::string& name : folders) {
    at += "/" + name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return failure(at + ": not a plain folder name");
    if (create && ::mkdirat(dir.fd, name.c_str(), 0700) != 0 && errno != EEXIST) return failure(error_text(errno));
    Fd next(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      int code = errno;
      // A link in the folder's place answers ELOOP or, to a folder, ENOTDIR.
      struct stat st {};
      if (code == ELOOP || (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
        return failure(at + " is a link");
      return failure(error_text(code));
    }
    if (auto ours = check_ours(next.fd, true); !ours) return failure(at + ": " + ours.error());
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

CreateFileResult PosixProcesses::create_private_output_file(const std::string& base,
                                                            const std::vector<std::string>& folders,
                                                            const std::string& name) {
  auto dir = open_private_folder(base, folders, true);
  if (!dir) return dir.failure();
  // No O_TRUNC yet: a file that turns out not to be ours is left as it was.
  int fd = ::openat(dir->fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(errno == ELOOP ? name + " is a link" : error_text(errno));
  Fd file(fd);
  if (auto ours = check_ours(fd, false); !ours) return failure(name + ": " + ours.error());
  if (::ftruncate(fd, 0) != 0) return failure(error_text(errno));
  return std::unique_ptr<OutputFile>(std::make_unique<PosixOutputFile>(std::exchange(file.fd, -1)));
}

Fallible<std::string> PosixProcesses::read_private_file_tail(const std::string& base,
                                                             const std::vector<std::string>& folders,
                                                             const std::string& name, std::size_t max_bytes) {
  auto dir = open_private_folder(base, folders, false);
  if (!dir) return dir.failure();
  Fd file(::openat(dir->fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.fd < 0) return failure(errno == ELOOP ? name + " is a link" : error_text(errno));
  if (auto ours = check_ours(file.fd, false); !ours) return ours.failure();
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return failure(error_text(errno));
  off_t size = st.st_size;
  off_t start = size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
  // The core keeps writing; what it adds after the size was taken waits for the next read.
  std::string out(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(file.fd, out.data() + got, out.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(error_text(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

SpawnResult PosixProcesses::spawn_hidden(const SpawnRequest& request) {
  std::string program = request.program;
  // CreateProcessW resolves a relative path against our folder, not the child's.
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    fs::path abs = fs::absolute(program, ec);
    if (!ec) program = abs.string();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (request.stdout_file)
    posix_spawn_file_actions_adddup2(&fa, static_cast<int>(request.stdout_file->native_handle()), 1);
  if (request.stderr_file)
    posix_spawn_file_actions_adddup2(&fa, static_cast<int>(request.stderr_file->native_handle()), 2);
  // Only the handles given to it reach the child, as with an explicit handle list.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (request.working_dir) posix_spawn_file_actions_addchdir_np(&fa, request.working_dir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: no controlling terminal, the way CREATE_NO_WINDOW gives no
  // console, so a Ctrl+C aimed at us does not reach the core, and the core
  // outlives us like a Windows child does.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF));

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  std::vector<char*> cargv = spawn_array(argv);
  auto envs = merged_environment(request.extra_env);
  std::vector<char*> cenv = spawn_array(envs);

  pid_t pid = 0;
  int rc = program.find('/') != std::string::npos
               ? posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data())
               : posix_spawnp(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failure(error_text(rc));
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid));
}

}  // namespace nimbolane::os::posix
