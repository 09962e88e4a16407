// The installer's helper: what the installer and the uninstaller do the way
// the program does it, run hidden from the installer's temporary folder.
//   nimbolane-helper end-programs FOLDER   end the program and its cores
//                                          running from FOLDER (or its
//                                          "binaries" folder), the program first
//   nimbolane-helper proxy-off             the system proxy off
//   nimbolane-helper lift-kill-switch      a block left engaged lifted, rules removed
//   nimbolane-helper program-data FOLDER   FOLDER\Nimbolane made (or replaced) as the
//                                          program's private folder (FOLDER: the
//                                          machine's program data)
//   nimbolane-helper remove-user-folder F  F and all in it removed, links as
//                                          themselves (exit 1 when something stays)
// Exit code 0 when done; 1, with the reason on standard error, when a
// process could not be ended (the files it holds could not be replaced).
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "installer/helper/cleanup.hpp"
#include "os/os.hpp"
#include "os/win32/win32.hpp"

namespace {

std::wstring lowered(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

std::wstring folder_of(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

struct Running {
  DWORD pid;
  std::wstring image;
};

// The program's and the cores' processes whose image lies in `folder`.
std::vector<Running> ours(const std::wstring& folder, bool program) {
  static const wchar_t* const kCores[] = {L"xray.exe", L"sing-box.exe", L"xray-x86_64-pc-windows-msvc.exe",
                                          L"sing-box-x86_64-pc-windows-msvc.exe"};
  std::wstring want = lowered(folder);
  while (!want.empty() && (want.back() == L'\\' || want.back() == L'/')) want.pop_back();
  std::vector<Running> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    std::wstring name = lowered(e.szExeFile);
    bool match = program ? name == L"nimbolane.exe" : false;
    if (!program)
      for (const wchar_t* core : kCores) match = match || name == core;
    if (!match || e.th32ProcessID == ::GetCurrentProcessId()) continue;
    HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (p == nullptr) continue;
    wchar_t path[32768];
    DWORD n = 32768;
    bool got = ::QueryFullProcessImageNameW(p, 0, path, &n) != FALSE;
    ::CloseHandle(p);
    if (!got) continue;
    std::wstring dir = lowered(folder_of(std::wstring(path, n)));
    if (dir == want || dir == want + L"\\binaries") out.push_back({e.th32ProcessID, std::wstring(path, n)});
  }
  ::CloseHandle(snap);
  return out;
}

// Each one ended and waited for; false when one stays.
bool end_all(const std::vector<Running>& list, DWORD grace_ms) {
  bool all = true;
  for (const Running& r : list) {
    HANDLE p = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, r.pid);
    if (p == nullptr) continue;  // already gone
    // The program ends itself when it started this update: a moment for that first.
    if (grace_ms == 0 || ::WaitForSingleObject(p, grace_ms) != WAIT_OBJECT_0) {
      ::TerminateProcess(p, 1);
      if (::WaitForSingleObject(p, 10000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "could not end %s (process %lu)\n", nimbolane::os::win32::narrow(r.image).c_str(),
                     static_cast<unsigned long>(r.pid));
        all = false;
      }
    }
    ::CloseHandle(p);
  }
  return all;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"end-programs" && argc == 3) {
    // The program first: it would otherwise start a core again.
    bool ok = end_all(ours(argv[2], true), 5000);
    ok = end_all(ours(argv[2], false), 0) && ok;
    return ok ? 0 : 1;
  }
  if (mode == L"proxy-off") {
    nimbolane::installer::switch_proxy_off(nimbolane::os::system());
    return 0;
  }
  if (mode == L"program-data" && argc == 3) {
    auto made = nimbolane::installer::prepare_program_data_folder(nimbolane::os::win32::narrow(argv[2]));
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == L"remove-user-folder" && argc == 3) {
    return nimbolane::installer::remove_user_folder(nimbolane::os::win32::narrow(argv[2])) ? 0 : 1;
  }
  if (mode == L"lift-kill-switch") {
    nimbolane::installer::lift_kill_switch(nimbolane::os::system());
    return 0;
  }
  std::fprintf(stderr, "usage: nimbolane-helper end-programs FOLDER | proxy-off | lift-kill-switch | program-data FOLDER | remove-user-folder FOLDER\n");
  return 2;
}
