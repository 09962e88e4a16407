// Development host: posix_spawnp with the standard streams on pipes, standard
// input on /dev/null, and a poll loop that enforces the time-out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/posix/posix.hpp"

#include "os/child_environment.hpp"

extern char** environ;

namespace nimbolane::os::posix {
// The parent's inherited variables (os/child_environment) with `extra`
// replacing or adding variables. The stand-ins of this host find their state
// and their fault switches in NIMBOLANE_* variables, which pass as well.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    // The filter applies to the parent's variables only; those in `extra` are added below whatever
    // their name.
    if (!is_inherited_variable(name) && !name.starts_with("NIMBOLANE_")) continue;
    bool replaced = false;
    // The '=' must follow the key directly: with the key PATH, "PATH=/bin" is replaced, while
    // "PATHEXT=x" stays because its fifth character is 'E'.
    for (auto& [k, v] : extra)
      if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') replaced = true;
    if (!replaced) env.emplace_back(kv);
  }
  for (auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// An exit with code 3 gives 3; death by SIGKILL, signal 9, gives -9.
int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Collects both output streams until they close, then reaps the child, all under one deadline.
// Failures before the child runs return early with `error` set.
RunResult PosixRunner::run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult r;
  if (argv.empty()) {
    r.error = "no program given";
    return r;
  }
  // Close-on-exec keeps these descriptors out of the child and out of any other program started
  // meanwhile, which could otherwise hold a write end open. The copies that dup2 makes on 1 and 2
  // do not carry the flag.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.error_code = errno;
    r.error = std::strerror(r.error_code);
    return r;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.error_code = errno;
    r.error = std::strerror(r.error_code);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&fa, options.working_dir->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a time-out ends whatever the child started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> cargv = spawn_array(argv);
  auto envs = merged_environment(options.extra_env);
  std::vector<char*> cenv = spawn_array(envs);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  // Once the child is spawned, the parent's write ends must go as well: a pipe reports end of file
  // only when its last write end is closed.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.error_code = rc;
    r.error = std::strerror(rc);
    return r;
  }

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  bool timed_out = false;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // Sleeps at most a second at a time, which also keeps the value within int. With 2500 ms left
    // it waits up to 1000 ms, then works out the remainder again.
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // A hang-up can arrive with data still in the pipe, so reading goes on until read returns 0.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream keeps its index and its sink.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Closes what is still open after a time-out or a poll failure.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);

  int status = 0;
  if (!timed_out) {
    // The pipes closed; the child may still linger briefly, bounded by the same deadline.
    while (true) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  }
  // The child leads its own group, so -pid reaches the whole group. The blocking wait then reaps
  // the child, and output gathered so far stays in the result.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = RunResult::Status::TimedOut;
    r.error = "timed out";
    r.exit_code = decode_wait_status(status);
    return r;
  }
  // A non-zero exit code or death by a signal still counts as Exited; only exit_code tells them
  // apart.
  r.status = RunResult::Status::Exited;
  r.exit_code = decode_wait_status(status);
  return r;
}

}  // namespace nimbolane::os::posix
