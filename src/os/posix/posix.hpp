#pragma once
// Development-host implementations, visible to the posix sources and their tests.
#include "os/run.hpp"

namespace nimbolane::os::posix {

// A wait status as an exit code: a signal death becomes minus the signal
// number, the way a Windows crash gives a negative NTSTATUS.
int decode_wait_status(int status);

// The parent environment with `extra` replacing or adding variables, as
// NAME=value strings for a child.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra);

class PosixRunner final : public ProcessRunner {
 public:
  RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) override;
};

}  // namespace nimbolane::os::posix
