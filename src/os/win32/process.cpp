// The process facilities on Win32. Cores are started without a job object so
// that they outlive us like the session file expects; only the handles the
// request names reach them.
#include "os/win32/process.hpp"

#include "os/win32/win32.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <mutex>
#include <vector>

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

namespace {

// While we are attached to a core's console, an event meant for it is no
// business of ours.
BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

}  // namespace

Fallible<void> Win32Processes::interrupt(std::uint32_t pid) {
  // A process has one console at a time: one polite stop at a time.
  static std::mutex mu;
  std::lock_guard lk(mu);
  // The program has no console of its own (a windows-subsystem program); a
  // test that runs in one leaves it for the moment and comes back after.
  bool had_console = ::FreeConsole() != 0;
  if (!::AttachConsole(pid)) {
    DWORD e = ::GetLastError();
    if (had_console) ::AttachConsole(ATTACH_PARENT_PROCESS);
    return failure("its console cannot be reached: " + error_text(e));
  }
  ::SetConsoleCtrlHandler(ignore_console_event, TRUE);
  // The group id of a process started with CREATE_NEW_PROCESS_GROUP is its
  // own id; CTRL_C_EVENT cannot be sent to a group, CTRL_BREAK_EVENT can.
  BOOL sent = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid);
  DWORD e = sent ? 0 : ::GetLastError();
  ::FreeConsole();
  ::SetConsoleCtrlHandler(ignore_console_event, FALSE);
  if (had_console) ::AttachConsole(ATTACH_PARENT_PROCESS);
  if (!sent) return failure("CTRL_BREAK_EVENT cannot be sent: " + error_text(e));
  return {};
}

CreateFileResult Win32Processes::create_output_file(const std::string& path) {
  // Shared for reading (read_core_log reads while the core writes) and for
  // writing and deleting (the next start truncates it again).
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(last_error_text());
  return std::unique_ptr<OutputFile>(std::make_unique<Win32OutputFile>(h));
}

namespace {

// A token information block of the current process (its user or its owner).
std::vector<BYTE> token_info(TOKEN_INFORMATION_CLASS what) {
  HANDLE token = nullptr;
  std::vector<BYTE> out;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  out.resize(size);
  if (size == 0 || !::GetTokenInformation(token, what, out.data(), size, &size)) out.clear();
  ::CloseHandle(token);
  return out;
}

// Whether the object's owner is us: our user, the owner our objects get (the
// administrators, when elevated), or the system itself.
Fallible<void> check_ours(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return failure(error_text(rc));
  bool ours = false;
  if (owner != nullptr) {
    auto user = token_info(TokenUser);
    auto own = token_info(TokenOwner);
    if (!user.empty() && ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) ours = true;
    if (!own.empty() && ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(own.data())->Owner)) ours = true;
    ours = ours || ::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  }
  ::LocalFree(sd);
  if (!ours) return failure("owned by another account");
  return {};
}

// The check a handle opened with FILE_FLAG_OPEN_REPARSE_POINT needs: that it
// is the object itself, of the kind expected, and not a junction or link.
Fallible<void> check_plain(HANDLE h, bool folder) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return failure(last_error_text());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return failure("a link or junction");
  if (folder != ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
    return failure(folder ? "not a folder" : "a folder");
  if (!folder && info.nNumberOfLinks != 1) return failure("the file has other names (hard links)");
  return {};
}

// Only the system and the administrators: the unelevated side of the same
// user holds the administrators' group for denying only.
constexpr const wchar_t* kPrivateFolderAcl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The folders, opened one by one without following a junction and held
// open without delete sharing, so that none of them can be renamed or
// replaced while the file is opened below them.
struct PrivateFolder {
  std::vector<UniqueHandle> held;
  std::wstring path;
};

Fallible<PrivateFolder> open_private_folder(const std::string& base, const std::vector<std::string>& folders,
                                            bool create) {
  PrivateFolder out;
  out.path = widen(base);
  while (!out.path.empty() && (out.path.back() == L'\\' || out.path.back() == L'/')) out.path.pop_back();
  HANDLE b = ::CreateFileW(out.path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (b == INVALID_HANDLE_VALUE) return failure(last_error_text());
  out.held.emplace_back(b);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderAcl, SDDL_REVISION_1, &sd, nullptr))
    return failure(last_error_text());
  struct Free {
    PSECURITY_DESCRIPTOR p;
    ~Free() { ::LocalFree(p); }
  } free_sd{sd};
  for (const std::string& name : folders) {
    out.path += L"\\" + widen(name);
    std::string shown = narrow(out.path);
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos)
      return failure(shown + ": not a plain folder name");
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    if (create && !::CreateDirectoryW(out.path.c_str(), &sa) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return failure(last_error_text());
    HANDLE h = ::CreateFileW(out.path.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | WRITE_DAC,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure(shown + ": " + last_error_text());
    out.held.emplace_back(h);
    if (auto plain = check_plain(h, true); !plain) return failure(shown + ": " + plain.error());
    if (auto ours = check_ours(h); !ours) return failure(shown + ": " + ours.error());
    // A folder of ours made before (or inheriting the temporary folder's
    // rights) is closed to everyone else again.
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, dacl, nullptr);
  }
  return out;
}

}  // namespace

CreateFileResult Win32Processes::create_private_output_file(const std::string& base,
                                                            const std::vector<std::string>& folders,
                                                            const std::string& name) {
  auto dir = open_private_folder(base, folders, true);
  if (!dir) return dir.failure();
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return failure(name + ": not a plain file name");
  std::wstring path = dir->path + L"\\" + widen(name);
  // Opened, not truncated, until it is known to be a plain file of ours; the
  // sharing is that of create_output_file.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(last_error_text());
  UniqueHandle file(h);
  if (auto plain = check_plain(h, false); !plain) return failure(name + ": " + plain.error());
  if (auto ours = check_ours(h); !ours) return failure(name + ": " + ours.error());
  if (!::SetEndOfFile(h)) return failure(last_error_text());
  return std::unique_ptr<OutputFile>(std::make_unique<Win32OutputFile>(file.release()));
}

Fallible<std::string> Win32Processes::read_private_file_tail(const std::string& base,
                                                             const std::vector<std::string>& folders,
                                                             const std::string& name, std::size_t max_bytes) {
  auto dir = open_private_folder(base, folders, false);
  if (!dir) return dir.failure();
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos)
    return failure(name + ": not a plain file name");
  std::wstring path = dir->path + L"\\" + widen(name);
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(last_error_text());
  UniqueHandle file(h);
  if (auto plain = check_plain(h, false); !plain) return plain.failure();
  if (auto ours = check_ours(h); !ours) return ours.failure();
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return failure(last_error_text());
  long long start = size.QuadPart > static_cast<long long>(max_bytes) ? size.QuadPart - static_cast<long long>(max_bytes) : 0;
  LARGE_INTEGER at{};
  at.QuadPart = start;
  if (!::SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return failure(last_error_text());
  std::string out(static_cast<size_t>(size.QuadPart - start), '\0');
  size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    if (!::ReadFile(h, out.data() + got, static_cast<DWORD>(std::min<size_t>(out.size() - got, 1 << 20)), &n, nullptr))
      return failure(last_error_text());
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

SpawnResult Win32Processes::spawn_hidden(const SpawnRequest& request) {
  auto launch = prepare_launch(request.program, request.args, request.extra_env, request.working_dir);
  if (!launch) return launch.failure();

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
  if (!attrs.init(std::move(inherit))) return failure(last_error_text());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attrs.get();
  PROCESS_INFORMATION pi{};
  // A group of its own: the polite stop (interrupt) is sent to that group.
  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(launch->path.c_str(), launch->command_line.data(), nullptr, nullptr, inherits ? TRUE : FALSE,
                        flags, launch->environment.data(),
                        launch->working_dir.empty() ? nullptr : launch->working_dir.c_str(), &si.StartupInfo, &pi))
    return failure(last_error_text());
  ::CloseHandle(pi.hThread);
  return std::unique_ptr<ChildProcess>(std::make_unique<Win32Child>(pi.hProcess));
}

}  // namespace nimbolane::os::win32
