#pragma once
// Runs `fn` while no file may grow past `bytes`: a write that fails half way,
// which binds root too (unlike a read-only folder).
#include <sys/resource.h>

#include <csignal>

namespace nimbolane::testing_support {

template <typename F>
auto with_file_size_limit(rlim_t bytes, F fn) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit was{};
  ::getrlimit(RLIMIT_FSIZE, &was);
  rlimit small = was;
  small.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto result = fn();
  ::setrlimit(RLIMIT_FSIZE, &was);
  return result;
}

}  // namespace nimbolane::testing_support
