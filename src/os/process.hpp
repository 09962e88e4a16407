#pragma once
// Processes the program did not start itself (snapshot, image name, forced end)
// and the long-running children it does start (the cores): hidden, with their
// standard output and standard error on a log file, waited for by a watcher.
// The shape follows the Win32 calls: CreateToolhelp32Snapshot, OpenProcess with
// QueryFullProcessImageNameW, TerminateProcess with WaitForSingleObject,
// CreateFileW with DuplicateHandle, CreateProcessW with CREATE_NO_WINDOW and
// CREATE_NEW_PROCESS_GROUP, GenerateConsoleCtrlEvent for the polite stop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fallible.hpp"

namespace nimbolane::os {

// One entry of a process snapshot: the id and the executable's file name
// (PROCESSENTRY32W::szExeFile: the name only, no folder).
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image_name;
};

// A file opened for writing that a child's standard streams can be pointed at.
// The handle is not inheritable by itself; the spawn hands it to the child only.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // The native handle (a HANDLE on Windows, a file descriptor on posix).
  virtual std::intptr_t native_handle() const = 0;
  // A second handle to the same open file with the same access
  // (DuplicateHandle), or nothing when duplicating failed.
  virtual std::unique_ptr<OutputFile> duplicate() const = 0;
};

// A child that was started by spawn_hidden.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // GetProcessId of the child's handle.
  virtual std::uint32_t pid() const = 0;
  // Blocks until the child has ended (WaitForSingleObject, GetExitCodeProcess)
  // and answers its exit code as a signed 32-bit number: Windows crash codes
  // (NTSTATUS values with the high bit set) come out negative, and so does a
  // signal death on posix. Nothing when waiting itself failed. Call it once.
  virtual std::optional<std::int32_t> wait() = 0;
};

struct SpawnRequest {
  std::string program;  // a path; the child never goes through a shell
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  // Set for the child on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Where the child's standard output and standard error go; a null pointer
  // leaves that stream as the program's own. Standard input is always empty.
  const OutputFile* stdout_file = nullptr;
  const OutputFile* stderr_file = nullptr;
};

// The child, or the system's description of why it could not be started.
using SpawnResult = Fallible<std::unique_ptr<ChildProcess>>;
using CreateFileResult = Fallible<std::unique_ptr<OutputFile>>;

class Processes {
 public:
  virtual ~Processes() = default;

  // Every running process with its image file name; nothing when the snapshot
  // cannot be taken.
  virtual std::optional<std::vector<ProcessEntry>> snapshot() = 0;

  // The full path of the executable image behind `pid` (OpenProcess with
  // PROCESS_QUERY_LIMITED_INFORMATION, QueryFullProcessImageNameW into 1,024
  // UTF-16 units); nothing when the process cannot be opened or queried.
  virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;

  // OpenProcess with SYNCHRONIZE | PROCESS_TERMINATE, TerminateProcess with
  // `exit_code`, then waits up to `wait` for the process to be gone. False only
  // when the process could not be opened; whether it is gone is the caller's
  // question to ask afterwards.
  virtual bool terminate(std::uint32_t pid, std::uint32_t exit_code, std::chrono::milliseconds wait) = 0;

  // The polite stop of a core, a console program without a window, which
  // taskkill without /F cannot reach (it closes windows). On Windows:
  // CTRL_BREAK_EVENT to the process group of `pid` (spawn_hidden starts each
  // child in a group of its own, CREATE_NEW_PROCESS_GROUP), sent from the
  // child's own console (AttachConsole, GenerateConsoleCtrlEvent,
  // FreeConsole); Go programs such as the cores take it as an interrupt and
  // shut down in order. On posix: SIGINT, which Go programs take the same way.
  // The system's words when it could not be delivered (a process started
  // without its own group, one that has ended, one with no console).
  virtual Fallible<void> interrupt(std::uint32_t pid) = 0;

  // Creates `path` for writing, truncating an existing file, or answers the
  // system's error description.
  virtual CreateFileResult create_output_file(const std::string& path) = 0;

  // The same for a file in `base`\`folders`\..., a place that others may be
  // able to reach (the temporary folder is shared on the development host, and
  // on Windows the unelevated side of the same user can plant a junction
  // there): each folder is created where missing so that only we may write
  // to it, none of them and not the file is followed when it is a link or
  // junction, and each must be ours. `base` itself is the system's answer and
  // is taken as it is.
  virtual CreateFileResult create_private_output_file(const std::string& base, const std::vector<std::string>& folders,
                                                      const std::string& name) = 0;
  // The last `max_bytes` bytes of such a file, opened with the same checks, or
  // the system's (or our) description of why not.
  virtual Fallible<std::string> read_private_file_tail(const std::string& base, const std::vector<std::string>& folders,
                                                       const std::string& name, std::size_t max_bytes) = 0;

  // Starts the program without a console window (CREATE_NO_WINDOW) in a
  // process group of its own (CREATE_NEW_PROCESS_GROUP, so that interrupt()
  // reaches it and only it), in the request's working folder and environment,
  // with its standard streams as the request says.
  virtual SpawnResult spawn_hidden(const SpawnRequest& request) = 0;
};

}  // namespace nimbolane::os
