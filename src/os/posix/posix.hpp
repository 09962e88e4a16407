#pragma once
// Development-host implementations, visible to the posix sources and their tests.
#include <string>
#include <utility>
#include <vector>

#include "os/run.hpp"

namespace nimbolane::os::posix {

// A wait status as an exit code: a signal death becomes minus the signal
// number, the way a Windows crash gives a negative NTSTATUS.
int decode_wait_status(int status);

// The parent environment with `extra` replacing or adding variables, as
// NAME=value strings for a child.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra);

// `strings` as the null-terminated array of C strings posix_spawn takes for
// an argument vector or an environment. It points into `strings`, which must
// outlive it; posix_spawn only reads through the pointers.
inline std::vector<char*> spawn_array(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

class PosixRunner final : public ProcessRunner {
 public:
  RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) override;
};

}  // namespace nimbolane::os::posix
