#pragma once
// Windows implementations, visible to the win32 sources and their tests. Only
// this folder includes <windows.h>; the rest of the program sees the os layer's
// portable interfaces.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fallible.hpp"
#include "os/run.hpp"

namespace nimbolane::os::win32 {

// A kernel handle closed with its owner. Both "no handle" forms count as empty.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// UTF-8 <-> UTF-16 through the system's own converters: malformed UTF-8 and
// unpaired surrogates become U+FFFD, so a conversion never fails.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// Bytes in the code page `code_page` (MultiByteToWideChar) as UTF-8; a byte
// the code page has no character for becomes U+FFFD.
std::string from_code_page(std::string_view bytes, unsigned code_page);

// The system's description of a Win32 error code in the usual text form:
// "Access is denied. (os error 5)".
std::string error_text(DWORD code);
std::string last_error_text();

// The Wine version when we run under Wine (ntdll exports wine_get_version),
// nothing on Windows. Tests use it to skip what Wine only stubs.
std::optional<std::string> wine_version();

// One argument as the C runtime's parser (and CommandLineToArgvW) reads it
// back unchanged: quoted when empty or holding blanks or quotes, with the
// backslashes before a quote and before the closing quote doubled.
std::wstring quote_argument(std::wstring_view arg);

// A whole command line: the program first (parsed without escapes by both
// parsers, so it is only wrapped in quotes when needed), then each argument
// quoted as above, separated by single spaces. Nothing when the program text
// holds a double quote, which no file name can.
std::optional<std::wstring> build_command_line(std::wstring_view program, const std::vector<std::wstring>& args);

// Where a program named by `name` is started from: a name with a folder part
// is taken relative to the current folder; a bare name is looked up in the
// system folder, the Windows folder and then the folders of PATH, never in the
// current folder (an elevated program must not run what a user dropped beside
// a document). ".exe" is added when the name has no extension.
std::optional<std::wstring> resolve_program(std::wstring_view name);

// The environment block for CreateProcessW (CREATE_UNICODE_ENVIRONMENT): ours,
// with `extra` set on top (names compared without regard to case), sorted by
// name the way the system keeps it.
std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& extra);

// What CreateProcessW is given for a hidden child: the program as
// resolve_program finds it, the command line, the environment block (ours with
// `extra_env` on top) and the working folder (empty: ours). Refused before
// anything starts: an argument or a variable that cannot reach the child
// whole (a NUL, a name that is empty or holds '='), or a program that cannot
// be named or found, the last two with the system's code for it.
struct Launch {
  std::wstring path;
  std::wstring command_line;
  std::wstring environment;
  std::wstring working_dir;
};
Fallible<Launch> prepare_launch(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& extra_env,
                                const std::optional<std::string>& working_dir);

// The variables a child gets from the system whatever our environment says:
// SystemRoot, windir, ComSpec, PATH (the system's folders) and TEMP/TMP (the
// system's temporary folder).
std::vector<std::pair<std::wstring, std::wstring>> system_variables();

// The attribute list that names the only handles a child inherits
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), for STARTUPINFOEXW: another thread
// starting a child at the same moment must not hand ours its handles. It keeps
// its own copy of the handles, which the list points into while it lives.
class InheritList {
 public:
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList();
  // False when the system refuses, with its code left in GetLastError. An
  // empty `handles` makes a list that names none.
  bool init(std::vector<HANDLE> handles);
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return attrs_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs_ = nullptr;
};

class Win32Runner final : public ProcessRunner {
 public:
  RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) override;
};

}  // namespace nimbolane::os::win32
