#pragma once
// Windows process facility: toolhelp snapshots, OpenProcess with
// QueryFullProcessImageNameW, TerminateProcess with WaitForSingleObject, log
// files with CreateFileW and DuplicateHandle, CreateProcessW for the cores.
#include "os/process.hpp"

namespace nimbolane::os::win32 {

class Win32Processes final : public Processes {
 public:
  std::optional<std::vector<ProcessEntry>> snapshot() override;
  std::optional<std::string> image_path(std::uint32_t pid) override;
  bool terminate(std::uint32_t pid, std::uint32_t exit_code, std::chrono::milliseconds wait) override;
  Fallible<void> interrupt(std::uint32_t pid) override;
  CreateFileResult create_output_file(const std::string& path) override;
  CreateFileResult create_private_output_file(const std::string& base, const std::vector<std::string>& folders,
                                              const std::string& name) override;
  Fallible<std::string> read_private_file_tail(const std::string& base, const std::vector<std::string>& folders,
                                               const std::string& name, std::size_t max_bytes) override;
  SpawnResult spawn_hidden(const SpawnRequest& request) override;
};

}  // namespace nimbolane::os::win32
