#include "shell/win32/private_folder.hpp"

#include <fmt/format.h>
#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include "os/win32/win32.hpp"

namespace nimbolane::shell::win32 {
namespace {

// Full control for the system and the administrators, inherited by what is
// made inside, and nothing inherited from above.
constexpr const wchar_t* kAdminsOnly = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::wstring user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD bytes = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &bytes);
  std::wstring out;
  std::string buf(bytes, '\0');
  if (bytes != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), bytes, &bytes)) {
    LPWSTR text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

Fallible<void> make_private(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return failure(fmt::format("{} is not a plain folder", os::win32::narrow(path)));
    return {};
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminsOnly, SDDL_REVISION_1, &sd, nullptr))
    return failure(fmt::format("could not make an access list: {}", os::win32::last_error_text()));
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  BOOL made = ::CreateDirectoryW(path.c_str(), &sa);
  DWORD err = ::GetLastError();
  ::LocalFree(sd);
  if (!made && err != ERROR_ALREADY_EXISTS)
    return failure(fmt::format("could not make {}: {}", os::win32::narrow(path), os::win32::error_text(err)));
  return {};
}

}  // namespace

Fallible<std::wstring> private_state_folder() {
  PWSTR data = nullptr;
  std::wstring base;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &data)) && data != nullptr) base = data;
  ::CoTaskMemFree(data);
  if (base.empty()) return failure("the machine's program-data folder is unknown");
  std::wstring sid = user_sid();
  if (sid.empty()) return failure("the user this program runs for is unknown");
  std::wstring product = base + L"\\Nimbolane";
  if (auto made = make_private(product); !made) return made.failure();
  std::wstring mine = product + L"\\" + sid;
  if (auto made = make_private(mine); !made) return made.failure();
  return mine;
}

void append_private_log(const std::string& line) {
  auto folder = private_state_folder();
  if (!folder) return;
  std::wstring path = *folder + L"\\nimbolane.log";
  HANDLE f = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  SYSTEMTIME t{};
  ::GetSystemTime(&t);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {}\r\n", t.wYear, t.wMonth, t.wDay, t.wHour,
                                 t.wMinute, t.wSecond, line);
  DWORD written = 0;
  ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(f);
}

}  // namespace nimbolane::shell::win32
