// Text at the Win32 boundary: UTF-16 conversions, error descriptions and the
// Wine check.
#include <climits>

#include "os/win32/win32.hpp"

namespace nimbolane::os::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Flags 0 (not MB_ERR_INVALID_CHARS): malformed input becomes U+FFFD.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string from_code_page(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return {};
  int n = ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::string(bytes);  // an unknown code page: the caller's UTF-8 reading replaces what it must
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return narrow(wide);
}

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD len = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring message;
  if (len > 0 && buf != nullptr) message.assign(buf, len);
  if (buf != nullptr) ::LocalFree(buf);
  // The system's texts end in a line break (and sometimes blanks).
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  std::string text = message.empty() ? std::string("Unknown error") : narrow(message);
  return text + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return error_text(::GetLastError()); }

std::optional<std::string> wine_version() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  using Fn = const char*(CDECL*)();
  FARPROC proc = ::GetProcAddress(ntdll, "wine_get_version");
  if (proc == nullptr) return std::nullopt;
  // GetProcAddress hands back a generic function pointer; this one takes nothing.
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  const char* v = fn();
  return std::string(v != nullptr ? v : "");
}

}  // namespace nimbolane::os::win32
