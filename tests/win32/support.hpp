#pragma once
// Shared by the Windows tests: where the helper programs are, a scratch folder
// that cleans up after itself, and skipping what Wine only stubs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/win32/win32.hpp"

namespace nimbolane::os::win32::testing {

// The helper programs are built into ../fixtures beside the tests' own folder.
inline std::filesystem::path fixture(const std::string& name) {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::filesystem::path p(std::wstring(self, n));
  return p.parent_path().parent_path() / "fixtures" / (name + ".exe");
}

inline std::string fixture_text(const std::string& name) { return narrow(fixture(name).wstring()); }

// A file of the source tree. Under Wine the host's root folder is drive Z:.
inline std::filesystem::path source_path(const std::string& relative) {
  std::string unix_path = std::string(NIMBOLANE_SOURCE_DIR) + "/" + relative;
  std::wstring w = L"Z:" + widen(unix_path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return std::filesystem::path(w);
}

// A fresh folder under the temporary folder, removed with its contents.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    auto base = std::filesystem::temp_directory_path();
    for (unsigned i = 0;; ++i) {
      path_ = base / ("nimbolane-" + tag + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(i));
      if (std::filesystem::create_directories(path_)) break;
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string text() const { return narrow(path_.wstring()); }

 private:
  std::filesystem::path path_;
};

}  // namespace nimbolane::os::win32::testing

// Skips the current test under Wine, saying which part of Wine is a stub.
#define NIMBOLANE_SKIP_UNDER_WINE(reason)                                                 \
  do {                                                                                    \
    if (auto wine = ::nimbolane::os::win32::wine_version())                               \
      GTEST_SKIP() << "Wine " << *wine << " only stubs this: " << (reason);               \
  } while (0)

// Runs the rest of the test only under Wine: for what would change this
// user's real settings on Windows (the trusted roots, for one).
#define NIMBOLANE_SKIP_UNDER_WINE_ONLY()                                              \
  do {                                                                                \
    if (!::nimbolane::os::win32::wine_version())                                      \
      GTEST_SKIP() << "changes this user's settings; runs under Wine's private prefix only"; \
  } while (0)
