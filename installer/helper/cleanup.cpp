#include "installer/helper/cleanup.hpp"

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <variant>

#include "commands/connection/kill_switch.hpp"
#include "commands/connection/system_proxy.hpp"
#include "os/private_files.hpp"
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "os/win32/win32.hpp"
#endif

namespace nimbolane::installer {

void switch_proxy_off(os::Os& os) {
  connection::disable_system_proxy(os);
  // Its refresh runs on a thread of its own; this process may end before it.
  connection::notify_proxy_change(*os.registry);
}

namespace {

// netsh answers a delete that matched no rule with "No rules match" and a failure.
bool deleted_rule(os::Os& os, const std::string& name) {
  return std::holds_alternative<std::string>(
      connection::run_netsh(os, {"advfirewall", "firewall", "delete", "rule", "name=" + name}));
}

bool holds_block(os::Os& os, const char* profile) {
  auto shown = connection::run_netsh(os, {"advfirewall", "show", profile, "firewallpolicy"});
  auto* out = std::get_if<std::string>(&shown);
  if (out == nullptr) return false;
  std::istringstream words(*out);
  for (std::string word; words >> word;)
    if (auto policy = connection::firewall_policy_of(word)) return *policy == connection::kBlockPolicy;
  return false;
}

}  // namespace

bool lift_kill_switch(os::Os& os) {
  bool ours = false;
  for (const char* part : {"App", "Xray", "Singbox", "Loopback", "DHCP"})
    ours = deleted_rule(os, std::string(connection::kRulePrefix) + part) || ours;
  bool lifted = false;
  if (ours)
    for (const char* profile : connection::kFirewallProfiles)
      if (holds_block(os, profile) && !connection::set_firewall_policy(os, profile, connection::kRestoredPolicy))
        lifted = true;
  return lifted;
}

#ifdef _WIN32
namespace {

// The administrators hold these rights; a process must turn them on before
// they count. Restore lets a folder whose rights keep us out be renamed
// anyway (opened with backup semantics); take-ownership lets us own it.
void enable_privileges() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  for (const wchar_t* name : {SE_RESTORE_NAME, SE_BACKUP_NAME, SE_TAKE_OWNERSHIP_NAME}) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid))
      ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  }
  ::CloseHandle(token);
}

// Renames the thing at `path` (a folder, a file or a link, never what a link
// points at) to `target`.
bool move_aside(const std::wstring& path, const std::wstring& target) {
  HANDLE h = ::CreateFileW(path.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  bool moved = ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != FALSE;
  ::CloseHandle(h);
  return moved;
}

// Owner and rights replaced by ours, on the folder itself (not through a link).
bool take_over(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &sd, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  HANDLE h = ::CreateFileW(path.c_str(), WRITE_OWNER | WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool done = false;
  if (h != INVALID_HANDLE_VALUE) {
    done = ::SetSecurityInfo(h, SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             owner, nullptr, dacl, nullptr) == ERROR_SUCCESS;
    ::CloseHandle(h);
  }
  ::LocalFree(sd);
  return done;
}

// What `path` is, looked at without following it.
DWORD attributes_of(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD a = ::GetFileInformationByHandle(h, &info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
  ::CloseHandle(h);
  return a;
}

bool remove_tree(const std::wstring& path) {
  DWORD a = attributes_of(path);
  if (a == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND;
  if (a & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  bool folder = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A link or junction: the link goes, what it points at stays.
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return folder ? ::RemoveDirectoryW(path.c_str()) != FALSE : ::DeleteFileW(path.c_str()) != FALSE;
  if (!folder) return ::DeleteFileW(path.c_str()) != FALSE;
  bool all = true;
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      all = remove_tree(path + L"\\" + name) && all;
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
  }
  return ::RemoveDirectoryW(path.c_str()) != FALSE && all;
}

}  // namespace
#endif

bool remove_user_folder(const std::string& path) {
#ifdef _WIN32
  std::wstring wide = os::win32::widen(path);
  // The web view's processes end a moment after the program: a few tries.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (remove_tree(wide)) return true;
    ::Sleep(500);
  }
  return false;
#else
  (void)path;
  return false;
#endif
}

Fallible<std::string> prepare_program_data_folder(const std::string& base) {
  std::string path = base + "\\Nimbolane";
  auto made = os::ensure_private_subfolder(path);
  if (made) return path;
#ifdef _WIN32
  enable_privileges();
  std::wstring wide = os::win32::widen(path);
  bool moved = false;
  for (int attempt = 0; attempt < 20 && !moved; ++attempt)
    moved = move_aside(wide, os::win32::widen(fmt::format("{}\\Nimbolane.replaced-{}-{}", base, ::GetTickCount64(), attempt)));
  if (!moved && !take_over(wide))
    return failure(fmt::format("{}: {}; it could neither be moved aside nor taken over", path, made.error()));
  if (auto again = os::ensure_private_subfolder(path); !again) return failure(fmt::format("{}: {}", path, again.error()));
  return path;
#else
  return failure(fmt::format("{}: {}", path, made.error()));
#endif
}

}  // namespace nimbolane::installer
