// The process facilities on Win32. Cores are started without a job object so
// that they outlive us like the session file expects; only the handles the
// request names reach them.
#include "os/win32/process.hpp"

#include "os/win32/win32.hpp"

#include <tlhelp32.h>

#include <algorithm>

namespace nimbolane::os::win32 {
namespace {

class Win32OutputFile final : public OutputFile {
 public:
  explicit Win32OutputFile(HANDLE h) : h_(h) {}
  std::intptr_t native_handle() const override { return reinterpret_cast<std::intptr_t>(h_.get()); }
  std::unique_ptr<OutputFile> duplicate() const override {
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h_.get(), ::GetCurrentProcess(), &dup, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
      return nullptr;
    return std::make_unique<Win32OutputFile>(dup);
  }

 private:
  UniqueHandle h_;
};

class Win32Child final : public ChildProcess {
 public:
  explicit Win32Child(HANDLE process) : process_(process), pid_(::GetProcessId(process)) {}
  std::uint32_t pid() const override { return pid_; }
  std::optional<std::int32_t> wait() override {
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    return static_cast<std::int32_t>(code);
  }

 private:
  UniqueHandle process_;
  DWORD pid_;
};

// An inheritable copy of `h` for the child, or nothing when `h` is no handle.
UniqueHandle inheritable_copy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return UniqueHandle();
  return UniqueHandle(dup);
}

HANDLE handle_of(const OutputFile* f) { return reinterpret_cast<HANDLE>(f->native_handle()); }

}  // namespace

std::optional<std::vector<ProcessEntry>> Win32Processes::snapshot() {
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<ProcessEntry> out;
  if (!::Process32FirstW(snap.get(), &entry)) return out;
  do {
    out.push_back({entry.th32ProcessID, narrow(entry.szExeFile)});
    entry.dwSize = sizeof entry;
  } while (::Process32NextW(snap.get(), &entry));
  return out;
}

std::optional<std::string> Win32Processes::image_path(std::uint32_t pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  // A process that has ended stays open-able while anyone still holds a
  // handle to it, and still names its image; for us it is gone. (A process
  // that ended with code 259, STILL_ACTIVE, would pass for running.)
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) return std::nullopt;
  wchar_t buf[1024];
  DWORD size = 1024;
  // A path longer than the buffer fails the call rather than being cut.
  if (!::QueryFullProcessImageNameW(process.get(), 0, buf, &size)) return std::nullopt;
  return narrow(std::wstring_view(buf, size));
}

bool Win32Processes::terminate(std::uint32_t pid, std::uint32_t exit_code, std::chrono::milliseconds wait) {
  UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
  if (!process) return false;
  ::TerminateProcess(process.get(), exit_code);
  auto ms = static_cast<DWORD>(std::clamp<long long>(wait.count(), 0, INFINITE - 1));
  ::WaitForSingleObject(process.get(), ms);
  return true;
}

CreateFileResult Win32Processes::create_output_file(const std::string& path) {
  // Shared for reading (read_core_log reads while the core writes) and for
  // writing and deleting (the next start truncates it again).
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error_text();
  return std::unique_ptr<OutputFile>(std::make_unique<Win32OutputFile>(h));
}

SpawnResult Win32Processes::spawn_hidden(const SpawnRequest& request) {
  std::wstring program = widen(request.program);
  std::vector<std::wstring> args;
  for (const auto& a : request.args) {
    if (a.find('\0') != std::string::npos) return std::string("an argument holds a NUL character");
    args.push_back(widen(a));
  }
  auto command_line = build_command_line(program, args);
  if (!command_line || request.program.find('\0') != std::string::npos) return error_text(ERROR_INVALID_NAME);
  auto path = resolve_program(program);
  if (!path) return error_text(ERROR_FILE_NOT_FOUND);

  std::vector<std::pair<std::wstring, std::wstring>> extra;
  for (const auto& [k, v] : request.extra_env) {
    if (k.empty() || k.find_first_of(std::string("=\0", 2)) != std::string::npos || v.find('\0') != std::string::npos)
      return "invalid environment variable " + k;
    extra.emplace_back(widen(k), widen(v));
  }
  // Always a block of our own: an inherited environment would pass on
  // whatever the user set (os/child_environment).
  std::wstring env = environment_block(extra);
  std::wstring cwd;
  if (request.working_dir) cwd = widen(*request.working_dir);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                nullptr));
  if (in.get() == INVALID_HANDLE_VALUE) in.release();
  // The log file's handles are not inheritable by themselves: the child gets
  // inheritable copies, and only those, through the handle list.
  UniqueHandle out = inheritable_copy(request.stdout_file ? handle_of(request.stdout_file)
                                                          : ::GetStdHandle(STD_OUTPUT_HANDLE));
  UniqueHandle err = inheritable_copy(request.stderr_file ? handle_of(request.stderr_file)
                                                          : ::GetStdHandle(STD_ERROR_HANDLE));
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in.get(), out.get(), err.get()})
    if (h != nullptr) inherit.push_back(h);

  bool inherits = !inherit.empty();
  InheritList attrs;
  if (!attrs.init(std::move(inherit))) return last_error_text();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attrs.get();
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(path->c_str(), command_line->data(), nullptr, nullptr, inherits ? TRUE : FALSE, flags,
                        env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo,
                        &pi))
    return last_error_text();
  ::CloseHandle(pi.hThread);
  return std::unique_ptr<ChildProcess>(std::make_unique<Win32Child>(pi.hProcess));
}

}  // namespace nimbolane::os::win32
