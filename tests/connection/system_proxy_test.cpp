#include "commands/connection/system_proxy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "commands/dispatch.hpp"
#include "devhost/host_support.hpp"
#include "fakes/fake_os.hpp"
#include "os/posix/emulated_registry.hpp"
#include "os/posix/host_document.hpp"
#include "os/posix/registry.hpp"
#include "support/fallible.hpp"

namespace nimbolane::connection {
namespace {

using testing_support::failure_of;

using commands::Args;
using commands::Result;
using os::ConnectionProxy;
namespace reg = os::posix::emulated_registry;

const std::string kKey = std::string("HKCU\\") + kInternetSettingsKey;
const std::string kNotFound = "The system cannot find the file specified. (os error 2)";
constexpr std::uint32_t kDirect = os::kProxyTypeDirect, kProxy = os::kProxyTypeProxy,
                        kPac = os::kProxyTypeAutoProxyUrl, kDetect = os::kProxyTypeAutoDetect;

Result call(const char* name, Args args, os::Os& os) {
  commands::Bodies bodies;
  register_system_proxy(bodies);
  commands::Context ctx;
  ctx.os = &os;
  const commands::SyncBody* body = bodies.find_sync(name);
  if (!body) throw std::runtime_error(std::string("no body for ") + name);
  return (*body)(args, ctx);
}

Result enable(os::Os& os, std::uint16_t port) {
  ::testing::internal::CaptureStdout();
  Result r = call("enable_system_proxy", Args({port}), os);
  ::testing::internal::GetCapturedStdout();
  return r;
}
Result disable(os::Os& os) { return call("disable_system_proxy", Args(), os); }

// Everything the refresh threads may still do has happened after this long.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

const ConnectionProxy kOurs{kDirect | kProxy, "127.0.0.1:10809", kProxyBypassList, ""};

// A user behind options of their own: a configuration script and automatic
// detection on the LAN, a VPN entry with its own proxy, a dial-up entry with
// a script, names in Cyrillic and Persian included.
const ConnectionProxy kUsersLan{kDirect | kPac | kDetect, "", "*.corp.example;<local>", "http://wpad.corp.example/прокси.pac"};
const ConnectionProxy kUsersVpn{kDirect | kProxy, "corp.example:8080", "*.corp.example", ""};
const ConnectionProxy kUsersDialUp{kDirect | kPac, "", "", "http://isp.example/proxy.pac"};
const char* kVpn = "Corp VPN";
const char* kDialUp = "Мобильный интернет (همراه)";

class SystemProxyFake : public ::testing::Test {
 protected:
  void SetUp() override { fake.registry.add_key(kKey); }
  void users_own_settings(fakes::FakeOs& f) {
    f.registry.add_key(kKey);
    f.registry.ras = {kVpn, kDialUp};
    ASSERT_TRUE(f.registry.set_connection_proxy("", kUsersLan).ok());
    f.registry.connections[kVpn] = kUsersVpn;
    f.registry.connections[kDialUp] = kUsersDialUp;
  }
  std::optional<std::string> text(const char* name) {
    auto v = fake.registry.value(kKey, name);
    if (!v) return std::nullopt;
    EXPECT_EQ(v->type, os::kRegSz);
    return os::reg_sz_text(v->data);
  }
  fakes::FakeOs fake;
};

TEST_F(SystemProxyFake, EnableKeepsTheUsersOptionsThenPointsEveryConnectionAtUsWithDetectionAndScriptOff) {
  users_own_settings(fake);
  size_t before = fake.registry.journal().size();
  ::testing::internal::CaptureStdout();
  Result r = call("enable_system_proxy", Args({std::uint16_t{10809}}), fake.os);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(out, "[Nimbolane] Enabling system proxy on port 10809\n[Nimbolane] System proxy enabled successfully\n");
  EXPECT_EQ(fake.registry.wait_options(2), (std::vector<std::uint32_t>{39, 37}));

  // The record is written before anything of the user's is changed.
  std::vector<std::string> changes;
  auto journal = fake.registry.journal();
  for (auto entry = journal.begin() + static_cast<std::ptrdiff_t>(before); entry != journal.end(); ++entry)
    if (entry->rfind("set proxy", 0) == 0 || *entry == "set NimbolaneSavedProxy") changes.push_back(*entry);
  EXPECT_EQ(changes, (std::vector<std::string>{"set NimbolaneSavedProxy", "set proxy of \"\"", "set proxy of \"Corp VPN\"",
                                               std::string("set proxy of \"") + kDialUp + "\""}));
  for (const char* name : {"", kVpn, kDialUp}) EXPECT_EQ(fake.registry.connection(name), kOurs) << name;
  // The LAN as the tools that read Internet Settings see it.
  EXPECT_EQ(os::reg_dword_value(fake.registry.value(kKey, "ProxyEnable")->data), 1u);
  EXPECT_EQ(text("ProxyServer"), "127.0.0.1:10809");
  EXPECT_EQ(text("ProxyOverride"), "<local>;localhost;127.*;10.*;192.168.*");
  EXPECT_FALSE(fake.registry.value(kKey, "AutoConfigURL"));
  EXPECT_FALSE(fake.registry.lan_auto_detect);
}

// The user's options survive a connection, also one that ended in a crash:
// the record is in the registry, where the next start's switch-off finds it.
TEST_F(SystemProxyFake, TheUsersOptionsComeBackAtTheSwitchOffAlsoAfterACrashAndAReconnect) {
  users_own_settings(fake);
  ASSERT_TRUE(enable(fake.os, 10809).ok());
  // A reconnect on another port keeps the record of the user's options, not ours.
  ASSERT_TRUE(enable(fake.os, 20809).ok());
  EXPECT_EQ(fake.registry.connection(kVpn).server, "127.0.0.1:20809");

  // The program ends here without switching off; the next one does.
  fakes::FakeOs next;
  next.registry.add_key(kKey);
  next.registry.keys = fake.registry.keys;
  next.registry.ras = fake.registry.ras;
  next.registry.connections = fake.registry.connections;
  ASSERT_TRUE(disable(next.os).ok());
  EXPECT_EQ(next.registry.connection(""), kUsersLan);
  EXPECT_EQ(next.registry.connection(kVpn), kUsersVpn);
  EXPECT_EQ(next.registry.connection(kDialUp), kUsersDialUp);
  EXPECT_TRUE(next.registry.lan_auto_detect);
  EXPECT_FALSE(next.registry.value(kKey, kSavedProxyValue)) << "the record goes with the restore";

  // Twice is harmless: nothing is ours any more, so nothing changes.
  ASSERT_TRUE(disable(next.os).ok());
  EXPECT_EQ(next.registry.connection(""), kUsersLan);
  EXPECT_EQ(next.registry.connection(kVpn), kUsersVpn);
  // Each switch refreshes from a thread of its own; both fakes must outlive them.
  EXPECT_EQ(fake.registry.wait_options(4).size(), 4u);
  EXPECT_EQ(next.registry.wait_options(4).size(), 4u);
}

struct Leftover {
  const char* what;
  std::optional<std::string> record;  // the saved record's JSON, when there is one
  ConnectionProxy lan;                // the LAN as the switch-off finds it
  ConnectionProxy expected;           // and leaves it
};

void PrintTo(const Leftover& l, std::ostream* out) { *out << l.what; }

class SystemProxySwitchOff : public SystemProxyFake, public ::testing::WithParamInterface<Leftover> {};

// The switch-off at the start, at Exit and in the installer undoes only our
// own leftover: a proxy of the user's own stays exactly as it is.
TEST_P(SystemProxySwitchOff, UndoesOnlyAProxyThatPointsAtOurInbound) {
  const Leftover& c = GetParam();
  ASSERT_TRUE(fake.registry.set_connection_proxy("", c.lan).ok());
  if (c.record) fake.registry.set(kKey, kSavedProxyValue, os::kRegSz, os::reg_sz_bytes(*c.record));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(disable(fake.os).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing is logged
  EXPECT_EQ(fake.registry.connection(""), c.expected);
  EXPECT_FALSE(fake.registry.value(kKey, kSavedProxyValue));
  EXPECT_EQ(fake.registry.wait_options(2).size(), 2u);
}

const char* kRecord20809 =
    R"({"port":20809,"connections":[{"name":"","flags":9,"server":"корп:3128","bypass":"<local>","autoconfig_url":""}]})";
// What an earlier version kept: the raw values ("corp-proxy:3128" as REG_SZ hex, ProxyEnable 0).
const char* kLegacyRecord =
    R"({"ProxyEnable":{"type":4,"data":"00000000"},"ProxyServer":{"type":1,"data":"63006f00720070002d00700072006f00780079003a0033003100320038000000"},"ProxyOverride":null})";

INSTANTIATE_TEST_SUITE_P(
    Table, SystemProxySwitchOff,
    ::testing::Values(
        // Issue reproduction: ProxyEnable 1 at corp.example:8080, no record.
        Leftover{"users_own_proxy_without_a_record", std::nullopt, {kDirect | kProxy, "corp.example:8080", "", ""},
                 {kDirect | kProxy, "corp.example:8080", "", ""}},
        Leftover{"users_own_proxy_on_loopback_another_port", std::nullopt, {kDirect | kProxy, "127.0.0.1:3128", "", ""},
                 {kDirect | kProxy, "127.0.0.1:3128", "", ""}},
        Leftover{"users_own_script", std::nullopt, {kDirect | kPac, "", "", "http://wpad/x.pac"},
                 {kDirect | kPac, "", "", "http://wpad/x.pac"}},
        // Ours, with no record (an earlier version's crash): only the flag goes.
        Leftover{"ours_without_a_record", std::nullopt, kOurs, {kDirect, "127.0.0.1:10809", kProxyBypassList, ""}},
        Leftover{"ours_per_scheme_and_by_name", std::nullopt,
                 {kDirect | kProxy, "http=localhost:10809;https=127.0.0.1:10809", "", ""},
                 {kDirect, "http=localhost:10809;https=127.0.0.1:10809", "", ""}},
        // Ours on the recorded port: the kept options come back.
        Leftover{"ours_with_a_record", kRecord20809, {kDirect | kProxy, "127.0.0.1:20809", kProxyBypassList, ""},
                 {kDirect | kDetect, "корп:3128", "<local>", ""}},
        // The user set their own proxy since the record was made: it stays.
        Leftover{"users_own_since_the_record", kRecord20809, {kDirect | kProxy, "corp.example:8080", "", ""},
                 {kDirect | kProxy, "corp.example:8080", "", ""}},
        Leftover{"an_earlier_versions_record", kLegacyRecord, kOurs, {kDirect, "corp-proxy:3128", "", ""}},
        // A record that does not read back as options is dropped, as if there were none.
        Leftover{"a_broken_record", R"({"port":10809,"connections":[{"name":""}]})", kOurs,
                 {kDirect, "127.0.0.1:10809", kProxyBypassList, ""}},
        Leftover{"a_record_that_is_no_json", "not json", kOurs, {kDirect, "127.0.0.1:10809", kProxyBypassList, ""}}),
    [](const auto& test) { return std::string(test.param.what); });

TEST(SystemProxyServer, PointsAtInboundOnlyForLoopbackOnThatPort) {
  struct Case {
    const char* server;
    bool ours;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:10809", true},
                                         {"127.5.6.7:10809", true},
                                         {"LocalHost:10809", true},
                                         {"[::1]:10809", true},
                                         {"http://127.0.0.1:10809/", true},
                                         {"http=127.0.0.1:10809;https=127.0.0.1:10809", true},
                                         {"127.0.0.1:10808", false},
                                         {"127.0.0.1:108090", false},
                                         {"128.0.0.1:10809", false},
                                         {"127.0.0.1.evil.example:10809", false},
                                         {"http=127.0.0.1:10809;https=corp.example:10809", false},
                                         {"127.0.0.1", false},
                                         {"", false},
                                         {";", false}})
    EXPECT_EQ(points_at_inbound(c.server, 10809), c.ours) << c.server;
}

TEST_F(SystemProxyFake, WhenTheUsersOptionsCannotBeKeptNothingIsChanged) {
  users_own_settings(fake);
  fake.registry.set_failures[kSavedProxyValue] = os::os_error(5, "Access is denied. (os error 5)");
  Result r = enable(fake.os, 10809);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to keep the previous proxy settings: Access is denied. (os error 5)");
  EXPECT_EQ(fake.registry.connection(""), kUsersLan);
  EXPECT_EQ(fake.registry.connection(kVpn), kUsersVpn);
  settle();
  EXPECT_TRUE(fake.registry.wait_options(1, std::chrono::milliseconds(0)).empty());
}

TEST_F(SystemProxyFake, AConnectionThatRefusesTheProxyFailsTheEnableAndTheSwitchOffPutsBackTheRest) {
  users_own_settings(fake);
  fake.registry.connection_set_failures[kDialUp] = os::os_error(5, "Access is denied. (os error 5)");
  ::testing::internal::CaptureStdout();
  Result r = call("enable_system_proxy", Args({std::uint16_t{8080}}), fake.os);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  std::string expected = std::string("Failed to set the proxy of \"") + kDialUp + "\": Access is denied. (os error 5)";
  EXPECT_EQ(r.error(), expected);
  EXPECT_EQ(out, "[Nimbolane] Enabling system proxy on port 8080\n[Nimbolane] Failed to enable proxy: " + expected + "\n");
  settle();
  EXPECT_TRUE(fake.registry.wait_options(1, std::chrono::milliseconds(0)).empty());
  // The controller answers the failure with a switch-off.
  fake.registry.connection_set_failures.clear();
  ASSERT_TRUE(disable(fake.os).ok());
  EXPECT_EQ(fake.registry.connection(""), kUsersLan);
  EXPECT_EQ(fake.registry.connection(kVpn), kUsersVpn);
  EXPECT_EQ(fake.registry.connection(kDialUp), kUsersDialUp);
  EXPECT_EQ(fake.registry.wait_options(2).size(), 2u);
}

TEST_F(SystemProxyFake, APhoneBookThatCannotBeReadLeavesTheLan) {
  fake.registry.ras_failure = os::os_error(1, "Incorrect function. (os error 1)");
  ASSERT_TRUE(enable(fake.os, 10809).ok());
  EXPECT_EQ(fake.registry.connection(""), kOurs);
  ASSERT_TRUE(disable(fake.os).ok());
  EXPECT_EQ(fake.registry.connection(""), ConnectionProxy{});
  EXPECT_EQ(fake.registry.wait_options(4).size(), 4u);
}

TEST_F(SystemProxyFake, MissingKeyRejectsEnableButDisableStillRefreshes) {
  fake.registry.keys.clear();
  Result r = enable(fake.os, 10809);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to open registry: " + kNotFound);
  EXPECT_TRUE(fake.registry.keys.empty());
  settle();
  EXPECT_TRUE(fake.registry.wait_options(1, std::chrono::milliseconds(0)).empty());

  EXPECT_TRUE(disable(fake.os).ok());
  EXPECT_EQ(fake.registry.wait_options(2), (std::vector<std::uint32_t>{39, 37}));
  EXPECT_TRUE(fake.registry.keys.empty());  // nothing was created
}

// The same behaviour against the development host's emulated registry and
// its emulated phone book.
class SystemProxyHost : public host_support::HostRootTest {
 protected:
  std::optional<os::RegValue> value(const char* name) {
    auto v = reg::query_value(os::RegRoot::CurrentUser, kInternetSettingsKey, name);
    if (!v.ok()) return std::nullopt;
    return v.value();
  }
  nlohmann::json wininet() { return os::posix::HostDocument(os::posix::kWininetDocument).read().value(); }
  // Waits for `n` lines of announcements.
  std::string announcements(size_t n) {
    std::string text;
    for (int i = 0; i < 250; ++i) {
      text = host_support::read_file(os::posix::wininet_log_path());
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
  }
  void set_lan(const char* enable, const char* server) {
    auto opened = os.registry->open_key(os::RegRoot::CurrentUser, kInternetSettingsKey, os::RegAccess::Write);
    ASSERT_TRUE(opened.ok());
    auto& key = *opened.value();
    ASSERT_TRUE(key.set_value("ProxyEnable", os::kRegDword, os::reg_dword_bytes(enable[0] == '1' ? 1 : 0)).ok());
    ASSERT_TRUE(key.set_value("ProxyServer", os::kRegSz, os::reg_sz_bytes(server)).ok());
  }
  os::Os& os = os::system();
};

TEST_F(SystemProxyHost, EnableThenDisableBringsBackTheUsersOwnOptionsOnEveryConnection) {
  set_lan("0", "corp-proxy:3128");
  ASSERT_EQ(failure_of(reg::set_value(os::RegRoot::CurrentUser, kInternetSettingsKey, "AutoConfigURL",
                                      os::RegValue{os::kRegSz, os::reg_sz_bytes("http://wpad/proxy.pac")})),
            std::nullopt);
  nlohmann::json vpn = {{"flags", 3}, {"server", "corp.example:8080"}, {"bypass", ""}, {"autoconfig_url", ""}};
  nlohmann::json phone_book = {{"lan_auto_detect", true}, {"ras_entries", {kVpn}}, {"connections", {{kVpn, vpn}}}};
  auto written = os::posix::HostDocument(os::posix::kWininetDocument).update([&](nlohmann::json& d) {
    d = phone_book;
    return true;
  });
  ASSERT_EQ(failure_of(written), std::nullopt);
  ASSERT_TRUE(enable(os, 10809).ok());
  EXPECT_EQ(announcements(2), "InternetSetOptionW 39\nInternetSetOptionW 37\n");
  EXPECT_EQ(value("ProxyEnable")->data, os::reg_dword_bytes(1));
  EXPECT_EQ(value("ProxyServer")->data, os::reg_sz_bytes("127.0.0.1:10809"));
  EXPECT_EQ(value("ProxyOverride")->data, os::reg_sz_bytes("<local>;localhost;127.*;10.*;192.168.*"));
  EXPECT_FALSE(value("AutoConfigURL")) << "the configuration script is off while connected";
  EXPECT_EQ(wininet()["lan_auto_detect"], false);
  EXPECT_EQ(wininet()["connections"][kVpn]["server"], "127.0.0.1:10809");

  ASSERT_TRUE(disable(os).ok());
  EXPECT_EQ(announcements(4).size(), 4 * std::string("InternetSetOptionW 39\n").size());
  EXPECT_EQ(value("ProxyEnable")->data, os::reg_dword_bytes(0));
  EXPECT_EQ(value("ProxyServer")->data, os::reg_sz_bytes("corp-proxy:3128"));
  EXPECT_EQ(value("AutoConfigURL")->data, os::reg_sz_bytes("http://wpad/proxy.pac"));
  EXPECT_EQ(wininet()["lan_auto_detect"], true);
  EXPECT_EQ(wininet()["connections"][kVpn]["server"], "corp.example:8080");
  EXPECT_EQ(wininet()["connections"][kVpn]["flags"], 3);
  EXPECT_FALSE(value(kSavedProxyValue));
}

// A user behind a proxy of their own starts the program: it stays on.
TEST_F(SystemProxyHost, TheStartsSwitchOffLeavesTheUsersOwnProxyAndEndsOurs) {
  set_lan("1", "corp.example:8080");
  ASSERT_TRUE(disable(os).ok());
  EXPECT_EQ(value("ProxyEnable")->data, os::reg_dword_bytes(1));
  EXPECT_EQ(value("ProxyServer")->data, os::reg_sz_bytes("corp.example:8080"));
  set_lan("1", "127.0.0.1:10809");
  ASSERT_TRUE(disable(os).ok());
  EXPECT_EQ(value("ProxyEnable")->data, os::reg_dword_bytes(0));
  announcements(4);
}

TEST_F(SystemProxyHost, MissingKeyWritesNothing) {
  ASSERT_EQ(failure_of(reg::delete_key(os::RegRoot::CurrentUser, kInternetSettingsKey)), std::nullopt);
  Result r = enable(os, 10809);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to open registry: " + kNotFound);
  EXPECT_FALSE(reg::check_key(os::RegRoot::CurrentUser, kInternetSettingsKey).ok());

  EXPECT_TRUE(disable(os).ok());
  // Only the disable's refresh: the failed enable started none.
  EXPECT_EQ(announcements(2), "InternetSetOptionW 39\nInternetSetOptionW 37\n");
  settle();
  EXPECT_EQ(host_support::read_file(os::posix::wininet_log_path()), "InternetSetOptionW 39\nInternetSetOptionW 37\n");
  EXPECT_FALSE(reg::check_key(os::RegRoot::CurrentUser, kInternetSettingsKey).ok());
}

}  // namespace
}  // namespace nimbolane::connection
