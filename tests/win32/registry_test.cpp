// Registry values against the real registry (a scratch key under HKCU) and
// the system proxy switch run on a redirected HKEY_CURRENT_USER.
#include <thread>

#include "commands/connection/system_proxy.hpp"
#include "os/os.hpp"
#include "os/win32/registry.hpp"
#include "support.hpp"
#include "../support/fallible.hpp"

namespace nimbolane::os::win32 {
namespace {

// One stateless-looking handle to the code under test, shared by the scratch-key tests and the
// WinInet ones. The redirected tests go through system() instead, because the proxy switch takes a
// whole Os.
Win32Registry registry;

// A key of our own under HKCU, removed with everything below it.
class ScratchKey : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    // The process id keeps test programs running side by side apart, and the static serial keeps
    // the tests of one process apart: process 4321 gets Software\Nimbolane-Test-4321-1, then -2
    // for its next test.
    path_ = "Software\\Nimbolane-Test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++serial);
    // A fatal failure here keeps the test body from running, so the tests may use raw_ without
    // checking it.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, widen(path_).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &raw_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    ::RegCloseKey(raw_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, widen(path_).c_str());
  }

  // Opens the scratch key, or a key under it, through the code under test. A failure is recorded
  // and comes back as nullptr, so callers assert the pointer before they use it.
  std::unique_ptr<RegKey> open(RegAccess access, const std::string& below = "") {
    auto r = registry.open_key(RegRoot::CurrentUser, below.empty() ? path_ : path_ + "\\" + below, access);
    if (!r) {
      ADD_FAILURE() << r.error();
      return nullptr;
    }
    return std::move(r.value());
  }

  std::string path_;
  // Full-access handle from the plain system API. Checks made through it do not depend on the
  // class being tested, and RedirectedUser uses it as the target of the redirection.
  HKEY raw_ = nullptr;
};

using Win32RegistryTest = ScratchKey;

TEST_F(Win32RegistryTest, TextAndNumbersRoundTripWithTheirExactTypesAndBytes) {
  // Plain ASCII, two-byte UTF-8 letters and one four-byte character. The last needs a surrogate
  // pair in UTF-16, so a conversion that handles one unit per character would not bring it back.
  const std::string text = "127.0.0.1:10809 \xd0\x9f\xd1\x80\xd0\xbe\xd0\xba\xd1\x81\xd0\xb8 \xf0\x9f\x98\x80";
  auto w = open(RegAccess::Write);
  ASSERT_TRUE(w);
  EXPECT_EQ(testing_support::failure_of(w->set_value("Text", kRegSz, reg_sz_bytes(text))), std::nullopt);
  EXPECT_EQ(testing_support::failure_of(w->set_value("Flag", kRegDword, reg_dword_bytes(1))), std::nullopt);
  EXPECT_EQ(testing_support::failure_of(w->set_value("Max", kRegDword, reg_dword_bytes(0xFFFFFFFFu))), std::nullopt);
  EXPECT_EQ(testing_support::failure_of(w->set_value("Path", kRegExpandSz, reg_sz_bytes("%TEMP%\\x"))), std::nullopt);

  // What other programs see: the system's own typed reads.
  wchar_t buf[256];
  DWORD size = sizeof buf;
  ASSERT_EQ(::RegGetValueW(raw_, nullptr, L"Text", RRF_RT_REG_SZ, nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(narrow(buf), text);
  DWORD flag = 0;
  // RegGetValueW has overwritten size with the byte count of the text, so it must be set again to
  // the capacity of the next buffer.
  size = sizeof flag;
  ASSERT_EQ(::RegGetValueW(raw_, nullptr, L"Flag", RRF_RT_REG_DWORD, nullptr, &flag, &size), ERROR_SUCCESS);
  EXPECT_EQ(flag, 1u);

  auto r = open(RegAccess::Read);
  ASSERT_TRUE(r);
  struct Case {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
  };
  // The numbers are spelled out as little-endian bytes, 1 being {1, 0, 0, 0}, so that an error in
  // reg_dword_bytes cannot cancel itself out. The %TEMP% value must come back unexpanded, with its
  // own type.
  for (const Case& c : {Case{"Text", kRegSz, reg_sz_bytes(text)}, Case{"Flag", kRegDword, {1, 0, 0, 0}},
                        Case{"Max", kRegDword, {0xFF, 0xFF, 0xFF, 0xFF}},
                        Case{"Path", kRegExpandSz, reg_sz_bytes("%TEMP%\\x")}}) {
    auto v = r->query_value(c.name);
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error();
    EXPECT_EQ(v.value().type, c.type) << c.name;
    EXPECT_EQ(v.value().data, c.bytes) << c.name;
  }
  EXPECT_EQ(reg_sz_text(r->query_value("Text").value().data), text);
}

TEST_F(Win32RegistryTest, LongValuesComeBackWhole) {
  // With the three characters added below this makes 20,003 UTF-16 units, more than 40,000 bytes.
  // The distinct ending shows at once if the tail is cut off or damaged.
  std::string text(20000, 'x');
  text += "\xc3\xa9nd";
  auto w = open(RegAccess::Write);
  ASSERT_TRUE(w);
  ASSERT_EQ(testing_support::failure_of(w->set_value("Long", kRegSz, reg_sz_bytes(text))), std::nullopt);
  // The temporary key is closed at the end of this statement, while the result is still read below
  // it.
  auto v = open(RegAccess::Read)->query_value("Long");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(reg_sz_text(v.value().data), text);
}

TEST_F(Win32RegistryTest, AccessIsWhatTheKeyWasOpenedFor) {
  auto w = open(RegAccess::Write);
  auto r = open(RegAccess::Read);
  ASSERT_TRUE(w && r);
  // The value has to exist first: otherwise the refused query below could not be told from a query
  // for something absent.
  ASSERT_EQ(testing_support::failure_of(w->set_value("V", kRegDword, reg_dword_bytes(3))), std::nullopt);
  auto q = w->query_value("V");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.code(), kErrorAccessDenied);
  auto s = r->set_value("V", kRegDword, reg_dword_bytes(4));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.code(), kErrorAccessDenied);
  EXPECT_NE(s.error().find("(os error 5)"), std::string::npos) << s.error();
}

TEST_F(Win32RegistryTest, MissingKeysAreNotCreatedAndMissingValuesAreNotFound) {
  // Even an open for writing must fail on an absent key. The probe that follows uses the system
  // API to make sure the failed open left no key behind.
  auto missing = registry.open_key(RegRoot::CurrentUser, path_ + "\\Absent", RegAccess::Write);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), kErrorFileNotFound);
  HKEY probe = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(raw_, L"Absent", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);

  auto w = open(RegAccess::Write);
  ASSERT_TRUE(w);
  auto gone = w->delete_value("Never");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.code(), kErrorFileNotFound);
  ASSERT_EQ(testing_support::failure_of(w->set_value("Once", kRegSz, reg_sz_bytes("x"))), std::nullopt);
  EXPECT_EQ(testing_support::failure_of(w->delete_value("Once")), std::nullopt);
  auto q = open(RegAccess::Read)->query_value("Once");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.code(), kErrorFileNotFound);
}

// HKEY_CURRENT_USER redirected to the scratch key for this process, so the
// real switch writes where the test can look and no user setting changes.
class RedirectedUser : public ScratchKey {
 protected:
  // The scratch key must exist before the redirection, since raw_ is what HKEY_CURRENT_USER is
  // pointed at.
  void SetUp() override {
    ScratchKey::SetUp();
    ASSERT_EQ(::RegOverridePredefKey(HKEY_CURRENT_USER, raw_), ERROR_SUCCESS);
  }
  void TearDown() override {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    // Only after the redirection is lifted: path_ is relative to HKEY_CURRENT_USER, and while that
    // still meant the scratch key, the deletion would look for the path inside the scratch key and
    // leave the real one behind.
    ScratchKey::TearDown();
  }
  // The switch does not create this key itself, so a test that expects it to succeed calls this
  // first.
  void create_settings_key() {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(raw_, widen(connection::kInternetSettingsKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(k);
  }
  // Reads a value with the system API through raw_, past the code under test. An absent key and an
  // absent value both give nullopt.
  std::optional<RegValue> setting(const std::string& name) {
    HKEY k = nullptr;
    if (::RegOpenKeyExW(raw_, widen(connection::kInternetSettingsKey).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
      return std::nullopt;
    RegValue v;
    DWORD type = 0, size = 0;
    std::optional<RegValue> out;
    // The first query passes no buffer and only learns the size, 4 for a DWORD; the second fills
    // the resized vector.
    if (::RegQueryValueExW(k, widen(name).c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      v.data.resize(size);
      ::RegQueryValueExW(k, widen(name).c_str(), nullptr, &type, v.data.data(), &size);
      v.type = type;
      out = v;
    }
    ::RegCloseKey(k);
    return out;
  }
};

// The user's own server and bypass list, kept at the enable, come back at the
// switch-off, through WinINet's per-connection options and the LAN's values
// WinINet keeps in the registry.
TEST_F(RedirectedUser, EnableThenDisableBringsBackTheUsersOwnSettings) {
  // Wine's WinINet keeps the flag and the server of a per-connection set
  // but never writes the bypass list, so this only holds on Windows.
  NIMBOLANE_SKIP_UNDER_WINE("INTERNET_PER_CONN_PROXY_BYPASS is not written to ProxyOverride");
  create_settings_key();
  Os& os = system();
  {
    auto opened = os.registry->open_key(RegRoot::CurrentUser, connection::kInternetSettingsKey, RegAccess::Write);
    ASSERT_TRUE(opened.ok());
    auto& key = *opened.value();
    // A proxy that is filled in but switched off: the flag must go 0, 1, 0 and the server must
    // return, so restoring only one of them is noticed.
    ASSERT_TRUE(key.set_value("ProxyEnable", kRegDword, reg_dword_bytes(0)).ok());
    ASSERT_TRUE(key.set_value("ProxyServer", kRegSz, reg_sz_bytes("corp-proxy:3128")).ok());
    ASSERT_TRUE(key.set_value("ProxyOverride", kRegSz, reg_sz_bytes("*.corp.example")).ok());
  }
  ASSERT_TRUE(connection::enable_system_proxy(os, 10809).ok());
  auto enable = setting("ProxyEnable");
  ASSERT_TRUE(enable);
  EXPECT_EQ(enable->type, kRegDword);
  EXPECT_EQ(enable->data, reg_dword_bytes(1));
  auto server = setting("ProxyServer");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->type, kRegSz);
  EXPECT_EQ(server->data, reg_sz_bytes("127.0.0.1:10809"));
  auto bypass = setting("ProxyOverride");
  ASSERT_TRUE(bypass);
  EXPECT_EQ(bypass->data, reg_sz_bytes("<local>;localhost;127.*;10.*;192.168.*"));

  connection::disable_system_proxy(os);
  connection::disable_system_proxy(os);  // twice is harmless
  ASSERT_TRUE(setting("ProxyEnable") && setting("ProxyServer") && setting("ProxyOverride"));
  EXPECT_EQ(setting("ProxyEnable")->data, reg_dword_bytes(0));
  EXPECT_EQ(setting("ProxyServer")->data, reg_sz_bytes("corp-proxy:3128"));
  EXPECT_EQ(setting("ProxyOverride")->data, reg_sz_bytes("*.corp.example"));
  // The saved copy must be gone once it has been restored; one left behind would outlive the
  // settings it describes.
  EXPECT_FALSE(setting(connection::kSavedProxyValue));
  // Let the detached refresh threads finish before the redirection ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// Where Wine does keep the options: the enable flag and the server; and a
// proxy of the user's own is left exactly as it is by the switch-off.
TEST_F(RedirectedUser, ThePerConnectionSwitchSetsTheLanAndLeavesTheUsersOwnProxy) {
  create_settings_key();
  Os& os = system();
  {
    auto opened = os.registry->open_key(RegRoot::CurrentUser, connection::kInternetSettingsKey, RegAccess::Write);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened.value()->set_value("ProxyEnable", kRegDword, reg_dword_bytes(1)).ok());
    ASSERT_TRUE(opened.value()->set_value("ProxyServer", kRegSz, reg_sz_bytes("corp.example:8080")).ok());
  }
  // The empty connection name stands for the LAN, so WinINet must report the values just written
  // to the registry.
  auto lan = os.registry->query_connection_proxy("");
  ASSERT_TRUE(lan.ok()) << lan.error();
  EXPECT_NE(lan.value().flags & kProxyTypeProxy, 0u);
  EXPECT_EQ(lan.value().server, "corp.example:8080");
  // Nothing was enabled before this call, so there is nothing to restore, and an active proxy that
  // is not ours has to stay on.
  connection::disable_system_proxy(os);
  EXPECT_EQ(setting("ProxyEnable")->data, reg_dword_bytes(1));
  EXPECT_EQ(setting("ProxyServer")->data, reg_sz_bytes("corp.example:8080"));

  ASSERT_TRUE(connection::enable_system_proxy(os, 10809).ok());
  EXPECT_EQ(setting("ProxyEnable")->data, reg_dword_bytes(1));
  EXPECT_EQ(setting("ProxyServer")->data, reg_sz_bytes("127.0.0.1:10809"));
  connection::disable_system_proxy(os);
  EXPECT_EQ(setting("ProxyEnable")->data, reg_dword_bytes(1));
  EXPECT_EQ(setting("ProxyServer")->data, reg_sz_bytes("corp.example:8080"));
  EXPECT_FALSE(setting(connection::kSavedProxyValue));
  // Which dial-up entries exist depends on the machine, so only the success of the listing is
  // checked.
  auto entries = os.registry->ras_entries();
  EXPECT_TRUE(entries.ok()) << entries.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// create_settings_key is left out on purpose. Enabling must fail with the system's text for the
// missing key, and neither it nor the switch-off may create the key.
TEST_F(RedirectedUser, AMissingSettingsKeyIsReportedAndNeverCreated) {
  Os& os = system();
  auto r = connection::enable_system_proxy(os, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to open registry: " + error_text(ERROR_FILE_NOT_FOUND));
  connection::disable_system_proxy(os);
  HKEY k = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(raw_, widen(connection::kInternetSettingsKey).c_str(), 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// A plain TEST without the scratch key: the announcement carries no settings, so there is nothing
// to redirect or restore.
TEST(WinInet, SettingsChangedIsAnnounced) {
  EXPECT_TRUE(registry.internet_set_option(kInternetOptionSettingsChanged)) << last_error_text();
}

TEST(WinInet, RefreshIsAnnounced) {
  NIMBOLANE_SKIP_UNDER_WINE("InternetSetOptionW option 37 (INTERNET_OPTION_REFRESH) fails with 12018");
  EXPECT_TRUE(registry.internet_set_option(kInternetOptionRefresh)) << last_error_text();
}

}  // namespace
}  // namespace nimbolane::os::win32
