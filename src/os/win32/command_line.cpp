// How a child's command line, program and environment are put together. A
// Windows child receives one command line and splits it itself, nearly always
// with the C runtime's rules (which CommandLineToArgvW shares), so each
// argument is quoted to come back out exactly as it went in.
#include <algorithm>
#include <utility>

#include "os/child_environment.hpp"
#include "os/win32/win32.hpp"

namespace nimbolane::os::win32 {
namespace {

bool is_file(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool has_extension(std::wstring_view name) {
  size_t sep = name.find_last_of(L"\\/:");
  size_t dot = name.find_last_of(L'.');
  return dot != std::wstring_view::npos && (sep == std::wstring_view::npos || dot > sep);
}

std::optional<std::wstring> existing(std::wstring candidate) {
  if (is_file(candidate)) return candidate;
  if (!has_extension(candidate)) {
    candidate += L".exe";
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::wstring join(std::wstring folder, std::wstring_view name) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  folder += name;
  return folder;
}

std::wstring system_folder(UINT(WINAPI* query)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = query(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return std::wstring(buf, n);
}

std::wstring name_of(const std::wstring& entry) {
  // "=C:=C:\x" entries (the per-drive current folders) have a leading '='.
  size_t eq = entry.find(L'=', 1);
  return eq == std::wstring::npos ? entry : entry.substr(0, eq);
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      // They stand before the closing quote: each must be escaped.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      // Backslashes not followed by a quote are taken literally.
      out.append(backslashes, L'\\');
      out += arg[i];
    }
  }
  out += L'"';
  return out;
}

std::optional<std::wstring> build_command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
  // The first word is read up to the next quote or blank, with no escapes at all.
  if (program.find(L'"') != std::wstring_view::npos) return std::nullopt;
  std::wstring line;
  if (program.empty() || program.find_first_of(L" \t") != std::wstring_view::npos) {
    line = L"\"" + std::wstring(program) + L"\"";
  } else {
    line = program;
  }
  for (const auto& a : args) {
    line += L' ';
    line += quote_argument(a);
  }
  return line;
}

std::optional<std::wstring> resolve_program(std::wstring_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find_first_of(L"\\/:") != std::wstring_view::npos) {
    std::wstring given(name);
    DWORD n = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(given.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return std::nullopt;
    full.resize(n);
    return existing(full);
  }
  std::vector<std::wstring> folders;
  folders.push_back(system_folder(&::GetSystemDirectoryW));
  folders.push_back(system_folder(&::GetWindowsDirectoryW));
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n > 0) {
    std::wstring path(n, L'\0');
    n = ::GetEnvironmentVariableW(L"PATH", path.data(), n);
    path.resize(n);
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(L';', start);
      if (end == std::wstring::npos) end = path.size();
      std::wstring folder = path.substr(start, end - start);
      folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
      // An empty entry would mean the current folder; it is skipped on purpose.
      if (!folder.empty()) folders.push_back(folder);
      start = end + 1;
    }
  }
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    if (auto found = existing(join(folder, name))) return found;
  }
  return std::nullopt;
}

namespace {

std::wstring windows_folder() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
  return n == 0 || n > MAX_PATH ? std::wstring() : std::wstring(buf, n);
}

std::wstring system_folder() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
  return n == 0 || n > MAX_PATH ? std::wstring() : std::wstring(buf, n);
}

}  // namespace

std::vector<std::pair<std::wstring, std::wstring>> system_variables() {
  // We run elevated with the environment of the user's shell: the folders a
  // child trusts (where cmd and its tools come from, where it keeps its
  // temporary files) are taken from the system, never from that environment.
  std::vector<std::pair<std::wstring, std::wstring>> out;
  std::wstring windows = windows_folder(), system = system_folder();
  if (windows.empty() || system.empty()) return out;
  out.emplace_back(L"SystemRoot", windows);
  out.emplace_back(L"windir", windows);
  out.emplace_back(L"ComSpec", system + L"\\cmd.exe");
  out.emplace_back(L"PATH", system + L";" + windows + L";" + system + L"\\Wbem;" + system +
                                L"\\WindowsPowerShell\\v1.0\\");
  // The system's own temporary folder, where one account cannot change
  // another's files; callers that need a folder of ours set TEMP themselves.
  out.emplace_back(L"TEMP", windows + L"\\Temp");
  out.emplace_back(L"TMP", windows + L"\\Temp");
  return out;
}

std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& given) {
  // The caller's own settings win over the system's, which win over ours.
  std::vector<std::pair<std::wstring, std::wstring>> extra = given;
  for (auto& kv : system_variables()) {
    bool set = false;
    for (const auto& g : given)
      if (same_name(g.first, kv.first)) set = true;
    if (!set) extra.push_back(std::move(kv));
  }
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      // Entries such as "=C:=C:\\dir" (a drive's current folder) have no name.
      if (!is_inherited_variable(narrow(name_of(entry)))) continue;
      bool replaced = false;
      for (const auto& kv : extra)
        if (same_name(name_of(entry), kv.first)) replaced = true;
      if (!replaced) entries.push_back(std::move(entry));
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& kv : extra) entries.push_back(kv.first + L"=" + kv.second);
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    std::wstring na = name_of(a), nb = name_of(b);
    return ::CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(), static_cast<int>(nb.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  // An empty block still needs its two terminating zeros.
  if (entries.empty()) out += L'\0';
  out += L'\0';
  return out;
}

InheritList::~InheritList() {
  if (attrs_ != nullptr) ::DeleteProcThreadAttributeList(attrs_);
}

bool InheritList::init(std::vector<HANDLE> handles) {
  handles_ = std::move(handles);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  buffer_.resize(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return false;
  attrs_ = attrs;
  if (handles_.empty()) return true;
  return ::UpdateProcThreadAttribute(attrs_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
}

Fallible<Launch> prepare_launch(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& extra_env,
                                const std::optional<std::string>& working_dir) {
  std::vector<std::wstring> wide_args;
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return failure("an argument holds a NUL character");
    wide_args.push_back(widen(a));
  }
  std::wstring wide_program = widen(program);
  auto command_line = build_command_line(wide_program, wide_args);
  if (!command_line || program.find('\0') != std::string::npos)
    return failure(ERROR_INVALID_NAME, error_text(ERROR_INVALID_NAME));
  auto path = resolve_program(wide_program);
  if (!path) return failure(ERROR_FILE_NOT_FOUND, error_text(ERROR_FILE_NOT_FOUND));

  std::vector<std::pair<std::wstring, std::wstring>> extra;
  for (const auto& [k, v] : extra_env) {
    if (k.empty() || k.find_first_of(std::string("=\0", 2)) != std::string::npos || v.find('\0') != std::string::npos)
      return failure("invalid environment variable " + k);
    extra.emplace_back(widen(k), widen(v));
  }
  // Always a block of our own: an inherited environment would pass on
  // whatever the user set (os/child_environment).
  return Launch{std::move(*path), std::move(*command_line), environment_block(extra),
                working_dir ? widen(*working_dir) : std::wstring()};
}

}  // namespace nimbolane::os::win32
