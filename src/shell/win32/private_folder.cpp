/*
 * Adds a UTC-stamped line to the end of the log, opening and closing the file on each call and
 * returning silently when the folder or file cannot be had.
 */
#include "shell/win32/private_folder.hpp"

#include <fmt/format.h>
#include <windows.h>

#include "os/os.hpp"
#include "os/win32/win32.hpp"

namespace nimbolane::shell::win32 {

void append_private_log(const std::string& line) {
  // The same folder, made and checked the same way, as the program's state.
  auto folder = os::system().folders->private_state_dir();
  if (!folder) return;
  std::wstring path = os::win32::widen(*folder) + L"\\nimbolane.log";
  // Append access puts each write at the end of the file, and the reparse flag opens a link itself
  // instead of its target.
  HANDLE f = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  SYSTEMTIME t{};
  ::GetSystemTime(&t);
  // GetSystemTime gives UTC, hence the Z.
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {}\r\n", t.wYear, t.wMonth, t.wDay, t.wHour,
                                 t.wMinute, t.wSecond, line);
  DWORD written = 0;
  ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(f);
}

}  // namespace nimbolane::shell::win32
