// The private folder on Windows: %ProgramData%\Nimbolane\<SID>, made with an
// explicit rights list (the administrators and the system, nobody else) and
// the administrators as owner. The program-data folder lets every user create
// folders of their own in it, so a folder found there is only used when its
// owner and its rights are still the ones we give it; a junction or link in
// its place is refused. Files are opened with FILE_FLAG_OPEN_REPARSE_POINT, so
// a link is opened as itself and then refused, never followed.
//
// Built into the core with the text helpers beside it (src/CMakeLists.txt):
// the core's path rules call it, and the rest of the Win32 os layer is built
// on the core.
#include "os/private_files.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "os/win32/win32.hpp"

namespace nimbolane::os {
namespace {

using win32::error_text;
using win32::last_error_text;
using win32::narrow;
using win32::UniqueHandle;
using win32::widen;

// Owner: the administrators; only the system and the administrators, with
// everything below inheriting that and nothing from the folder above.
constexpr const wchar_t* kPrivateAcl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Rights that change a folder, its content or its rights.
constexpr ACCESS_MASK kChangeRights = GENERIC_ALL | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | DELETE |
                                      FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_DELETE_CHILD;

bool is_admin_or_system(PSID sid) {
  return sid != nullptr && (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

// Wine keeps no security descriptors: it reports the creating user as owner
// with full rights (from the Unix mode), whatever was asked for, and it has no
// unelevated side of the user to keep out. There, and only there, our own user
// counts as the administrators do. Windows always honours what we set.
bool wine_own_user(PSID owner) {
  static const bool under_wine = win32::wine_version().has_value();
  if (!under_wine || owner == nullptr) return false;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  bool same = size != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
              ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  ::CloseHandle(token);
  return same;
}

struct LocalFreeGuard {
  void* p = nullptr;
  ~LocalFreeGuard() {
    if (p != nullptr) ::LocalFree(p);
  }
};

// The folder's owner is the administrators or the system and no entry of its
// rights list lets anybody else change it or what it holds.
std::optional<std::string> not_closed(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return error_text(rc);
  LocalFreeGuard free_sd{sd};
  if (!is_admin_or_system(owner) && !wine_own_user(owner)) return std::string("owned by another account");
  // No list at all would mean everybody may do everything.
  if (dacl == nullptr) return std::string("open to everybody (no rights list)");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return last_error_text();
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return std::string("an unexpected kind of rights entry");
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kChangeRights) == 0) continue;
    PSID who = reinterpret_cast<PSID>(&allowed->SidStart);
    if (!is_admin_or_system(who) && !wine_own_user(who)) return std::string("other accounts may change it");
  }
  return std::nullopt;
}

std::optional<std::string> not_plain(HANDLE h, bool folder, bool one_name) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return last_error_text();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::string("a link or junction");
  if (folder != ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
    return std::string(folder ? "not a folder" : "a folder");
  if (!folder && ::GetFileType(h) != FILE_TYPE_DISK) return std::string("not a regular file");
  if (!folder && one_name && info.nNumberOfLinks != 1) return std::string("the file has other names (hard links)");
  return std::nullopt;
}

Fallible<void> make_closed_folder(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateAcl, SDDL_REVISION_1, &sd, nullptr))
    return failure(last_error_text());
  LocalFreeGuard free_sd{sd};
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::string shown = narrow(path);
  if (!::CreateDirectoryW(path.c_str(), &sa) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return failure(shown + ": " + last_error_text());
  HANDLE h = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(shown + ": " + last_error_text());
  UniqueHandle held(h);
  if (auto why = not_plain(h, true, false)) return failure(shown + ": " + *why);
  if (auto why = not_closed(h)) return failure(shown + ": " + *why);
  return {};
}

std::wstring parent_of(const std::wstring& path) {
  size_t sep = path.find_last_of(L"\\/");
  return sep == std::wstring::npos ? std::wstring(L".") : path.substr(0, sep);
}

std::wstring name_of(const std::wstring& path) {
  size_t sep = path.find_last_of(L"\\/");
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

bool plain_name(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"/\\:") == std::wstring::npos;
}

Fallible<UniqueHandle> open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                                 bool missing_ok, bool* missing = nullptr) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), access, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (missing_ok && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
      if (missing) *missing = true;
      return UniqueHandle();
    }
    return failure(path + ": " + error_text(code));
  }
  return UniqueHandle(h);
}

Fallible<std::string> read_handle(HANDLE h, const std::string& path, std::size_t max_bytes) {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return failure(path + ": " + last_error_text());
  std::string out;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return failure(path + ": " + last_error_text());
    if (n == 0) break;
    if (out.size() + n > max_bytes) return failure(path + " " + std::string(kLargerThanExpected));
    out.append(buf, n);
  }
  return out;
}

Fallible<void> write_handle(HANDLE h, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return failure(path + ": " + last_error_text());
    bytes.remove_prefix(n);
  }
  return {};
}

Fallible<FileIdentity> identity_of(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return failure(path + ": " + last_error_text());
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

class Win32PrivateFile final : public PrivateFile {
 public:
  Win32PrivateFile(UniqueHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Fallible<void> write(std::string_view bytes) override {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h_.get(), zero, nullptr, FILE_END)) return failure(path_ + ": " + last_error_text());
    return write_handle(h_.get(), path_, bytes);
  }
  Fallible<std::string> read_all(std::size_t max_bytes) override { return read_handle(h_.get(), path_, max_bytes); }

 private:
  UniqueHandle h_;
  std::string path_;
};

}  // namespace

Fallible<std::string> open_private_state_folder(const std::string& base, const std::string& user) {
  std::wstring root = widen(base);
  while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  if (root.empty()) return failure("the program-data folder is not known");
  if (!plain_name(widen(user))) return failure("the user's name is not a plain folder name");
  std::wstring ours = root + L"\\Nimbolane";
  if (auto made = make_closed_folder(ours); !made) return made.failure();
  ours += L"\\" + widen(user);
  if (auto made = make_closed_folder(ours); !made) return made.failure();
  return narrow(ours);
}

Fallible<void> ensure_private_subfolder(const std::string& path) {
  if (!plain_name(name_of(widen(path)))) return failure("not a plain folder name");
  auto made = make_closed_folder(widen(path));
  if (!made) {
    // The bare description: callers say which folder it was.
    std::string text = made.error();
    std::string lead = path + ": ";
    if (text.rfind(lead, 0) == 0) text = text.substr(lead.size());
    return failure(text);
  }
  return {};
}

Fallible<std::optional<std::string>> read_private_file(const std::string& path, std::size_t max_bytes) {
  bool missing = false;
  auto h = open_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, true, &missing);
  if (!h) return h.failure();
  if (missing) return std::optional<std::string>();
  if (auto why = not_plain(h->get(), false, true)) return failure(path + ": " + *why);
  auto bytes = read_handle(h->get(), path, max_bytes);
  if (!bytes) return bytes.failure();
  return std::optional<std::string>(std::move(*bytes));
}

Fallible<void> replace_private_file(const std::string& path, std::string_view bytes) {
  std::wstring target = widen(path);
  std::wstring name = name_of(target);
  if (!plain_name(name)) return failure(path + ": not a plain file name");
  static std::atomic<unsigned> counter{0};
  std::wstring tmp = parent_of(target) + L"\\." + name + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                     std::to_wstring(counter++) + L".tmp";
  std::string tmp_text = narrow(tmp);
  {
    // CREATE_NEW: a name already there, a link included, is refused.
    auto h = open_file(tmp_text, GENERIC_WRITE, 0, CREATE_NEW, false);
    if (!h) return h.failure();
    auto written = write_handle(h->get(), path, bytes);
    if (written && !::FlushFileBuffers(h->get())) written = failure(path + ": " + last_error_text());
    if (!written) {
      h->reset();
      ::DeleteFileW(tmp.c_str());
      return written;
    }
  }
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::string why = last_error_text();
    ::DeleteFileW(tmp.c_str());
    return failure(path + ": " + why);
  }
  return {};
}

Fallible<void> remove_private_file(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return failure(path + ": " + error_text(code));
  }
  return {};
}

Fallible<std::optional<std::string>> take_legacy_file(const std::string& folder, const std::string& name,
                                                      std::size_t max_bytes) {
  if (!plain_name(widen(name))) return failure(name + ": not a plain file name");
  std::wstring dir_path = widen(folder);
  // Held open without delete sharing: the folder cannot be swapped for a junction meanwhile.
  HANDLE d = ::CreateFileW(dir_path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (d == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return failure(folder + ": " + error_text(code));
  }
  UniqueHandle dir(d);
  if (auto why = not_plain(d, true, false)) return failure(folder + ": " + *why);
  std::string shown = folder + "\\" + name;
  bool missing = false;
  auto h = open_file(shown, GENERIC_READ | DELETE, FILE_SHARE_READ, OPEN_EXISTING, true, &missing);
  if (!h) return h.failure();
  if (missing) return std::optional<std::string>();
  if (auto why = not_plain(h->get(), false, true)) return failure(shown + ": " + *why);
  auto bytes = read_handle(h->get(), shown, max_bytes);
  if (!bytes) return bytes.failure();
  // Removed through the handle: the file that was read, whatever its name names now.
  FILE_DISPOSITION_INFO gone{TRUE};
  ::SetFileInformationByHandle(h->get(), FileDispositionInfo, &gone, sizeof gone);
  return std::optional<std::string>(std::move(*bytes));
}

Fallible<std::unique_ptr<PrivateFile>> create_private_file(const std::string& path) {
  // Nobody else may write to it while it is ours; readers may look.
  auto h = open_file(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, false);
  if (!h) return h.failure();
  return std::unique_ptr<PrivateFile>(std::make_unique<Win32PrivateFile>(std::move(*h), path));
}

Fallible<OpenedUserFile> read_user_file(const std::string& path, std::size_t max_bytes) {
  // Without write sharing: the file cannot change while it is read.
  auto h = open_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, false);
  if (!h) return h.failure();
  if (auto why = not_plain(h->get(), false, false)) return failure(path + ": " + *why);
  auto id = identity_of(h->get(), path);
  if (!id) return id.failure();
  auto bytes = read_handle(h->get(), path, max_bytes);
  if (!bytes) return bytes.failure();
  return OpenedUserFile{*id, std::move(*bytes)};
}

Fallible<std::optional<FileIdentity>> user_file_identity(const std::string& path) {
  bool missing = false;
  auto h = open_file(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     OPEN_EXISTING, true, &missing);
  if (!h) return h.failure();
  if (missing) return std::optional<FileIdentity>();
  if (auto why = not_plain(h->get(), false, false)) return failure(path + ": " + *why);
  auto id = identity_of(h->get(), path);
  if (!id) return id.failure();
  return std::optional<FileIdentity>(*id);
}

Fallible<FileIdentity> write_user_file(const std::string& path, std::string_view bytes,
                                       const std::optional<FileIdentity>& expected) {
  auto h = open_file(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, expected ? OPEN_EXISTING : CREATE_NEW,
                     false);
  if (!h) return h.failure();
  if (expected) {
    if (auto why = not_plain(h->get(), false, false)) return failure(path + ": " + *why);
    auto id = identity_of(h->get(), path);
    if (!id) return id.failure();
    if (!(*id == *expected)) return failure(path + " is not the file that was picked");
    if (!::SetEndOfFile(h->get())) return failure(path + ": " + last_error_text());
  }
  if (auto w = write_handle(h->get(), path, bytes); !w) return w.failure();
  return identity_of(h->get(), path);
}

namespace {

// The native create, which alone takes a folder handle to create relative to
// (NtCreateFile's RootDirectory, documented in the Windows driver kit); found
// at run time so that nothing more is linked.
using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

template <typename Fn>
Fn ntdll_function(const char* name) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  FARPROC proc = ntdll != nullptr ? ::GetProcAddress(ntdll, name) : nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

class Win32UserFolder final : public UserFolder {
 public:
  explicit Win32UserFolder(UniqueHandle dir) : dir_(std::move(dir)) {}
  Fallible<FileIdentity> create_file(const std::string& name, const std::string& shown,
                                     std::string_view bytes) override {
    std::wstring wide = widen(name);
    // A stream name ("a:b") or a path would reach past the folder.
    if (!plain_name(wide)) return failure(shown + ": not a plain file name");
    static const auto create = ntdll_function<NtCreateFileFn>("NtCreateFile");
    static const auto to_dos = ntdll_function<RtlNtStatusToDosErrorFn>("RtlNtStatusToDosError");
    if (create == nullptr || to_dos == nullptr) return failure(shown + ": the system cannot create a file in a folder");
    UNICODE_STRING object{};
    object.Buffer = wide.data();
    object.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    object.MaximumLength = object.Length;
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = dir_.get();
    attributes.ObjectName = &object;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    // FILE_CREATE fails on any name already there, a link or a junction included.
    NTSTATUS status = create(&h, GENERIC_WRITE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, nullptr,
                             FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_CREATE,
                             FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr,
                             0);
    if (status < 0) return failure(shown + ": " + error_text(to_dos(status)));
    UniqueHandle file(h);
    if (auto w = write_handle(file.get(), shown, bytes); !w) return w.failure();
    return identity_of(file.get(), shown);
  }

 private:
  UniqueHandle dir_;
};

}  // namespace

Fallible<std::unique_ptr<UserFolder>> open_user_folder(const std::string& path) {
  // Followed as it is now: this is the folder the user is looking at in the
  // dialog. Shared for everything, so the user may still rename or remove it.
  HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(path + ": " + last_error_text());
  UniqueHandle dir(h);
  if (auto why = not_plain(dir.get(), true, false)) return failure(path + ": " + *why);
  return std::unique_ptr<UserFolder>(std::make_unique<Win32UserFolder>(std::move(dir)));
}

}  // namespace nimbolane::os
