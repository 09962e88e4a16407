#include "commands/connection/system_proxy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "commands/dispatch.hpp"
#include "devhost/host_support.hpp"
#include "fakes/fake_os.hpp"
#include "os/posix/emulated_registry.hpp"
#include "os/posix/registry.hpp"
#include "support/fallible.hpp"

namespace nimbolane::connection {
namespace {

using testing_support::failure_of;

using commands::Args;
using commands::Result;
namespace reg = os::posix::emulated_registry;

const std::string kKey = std::string("HKCU\\") + kInternetSettingsKey;
const std::string kNotFound = "The system cannot find the file specified. (os error 2)";

Result call(const char* name, Args args, os::Os& os) {
  commands::Bodies bodies;
  register_system_proxy(bodies);
  commands::Context ctx;
  ctx.os = &os;
  const commands::SyncBody* body = bodies.find_sync(name);
  if (!body) throw std::runtime_error(std::string("no body for ") + name);
  return (*body)(args, ctx);
}

Result enable(os::Os& os, std::uint16_t port) { return call("enable_system_proxy", Args({port}), os); }
Result disable(os::Os& os) { return call("disable_system_proxy", Args(), os); }

// Everything the refresh threads may still do has happened after this long.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

class SystemProxyFake : public ::testing::Test {
 protected:
  void SetUp() override { fake.registry.add_key(kKey); }
  std::optional<std::string> text(const char* name) {
    auto v = fake.registry.value(kKey, name);
    if (!v) return std::nullopt;
    EXPECT_EQ(v->type, os::kRegSz);
    return os::reg_sz_text(v->data);
  }
  std::optional<std::uint32_t> dword(const char* name) {
    auto v = fake.registry.value(kKey, name);
    if (!v) return std::nullopt;
    EXPECT_EQ(v->type, os::kRegDword);
    return os::reg_dword_value(v->data);
  }
  fakes::FakeOs fake;
};

TEST_F(SystemProxyFake, EnableWritesTheFlagFirstThenServerAndBypassThenRefreshes) {
  ::testing::internal::CaptureStdout();
  Result r = enable(fake.os, 10809);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(out, "[Nimbolane] Enabling system proxy on port 10809\n[Nimbolane] System proxy enabled successfully\n");

  EXPECT_EQ(fake.registry.wait_options(2), (std::vector<std::uint32_t>{39, 37}));
  auto journal = fake.registry.journal();
  std::vector<std::string> writes;
  for (const auto& entry : journal)
    if (entry.rfind("set ", 0) == 0 || entry.rfind("open write", 0) == 0) writes.push_back(entry);
  // The user's own settings are kept before anything of theirs is overwritten.
  EXPECT_EQ(writes, (std::vector<std::string>{"open write " + kKey, "set NimbolaneSavedProxy", "set ProxyEnable",
                                              "set ProxyServer", "set ProxyOverride"}));
  EXPECT_NE(std::find(journal.begin(), journal.end(), "close"), journal.end());
  EXPECT_EQ(dword("ProxyEnable"), 1u);
  EXPECT_EQ(text("ProxyServer"), "127.0.0.1:10809");
  EXPECT_EQ(text("ProxyOverride"), "<local>;localhost;127.*;10.*;192.168.*");
  // REG_SZ carries its terminating zero character.
  EXPECT_EQ(fake.registry.value(kKey, "ProxyServer")->data.size(), 2 * (15u + 1u));
}

// The user's own proxy server and bypass list survive a connection, also one
// that ended in a crash: the record of them is in the registry, where the next
// start's switch-off finds it.
TEST_F(SystemProxyFake, TheUsersOwnSettingsAreKeptAtTheFirstEnableAndPutBackAtTheSwitchOff) {
  fake.registry.set(kKey, "ProxyEnable", os::kRegDword, os::reg_dword_bytes(0));
  fake.registry.set(kKey, "ProxyServer", os::kRegSz, os::reg_sz_bytes("corp-proxy:3128"));
  fake.registry.set(kKey, "ProxyOverride", os::kRegExpandSz, os::reg_sz_bytes("*.corp.example;<local>"));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(enable(fake.os, 10809).ok());
  // A reconnect on another port keeps the record of the user's values, not ours.
  ASSERT_TRUE(enable(fake.os, 20809).ok());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text("ProxyServer"), "127.0.0.1:20809");

  // The program ends here without switching off; the next one does.
  fakes::FakeOs next;
  next.registry.add_key(kKey);
  for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "NimbolaneSavedProxy"}) {
    auto v = fake.registry.value(kKey, name);
    ASSERT_TRUE(v) << name;
    next.registry.set(kKey, name, v->type, v->data);
  }
  ASSERT_TRUE(disable(next.os).ok());
  auto value = [&](const char* name) { return next.registry.value(kKey, name); };
  EXPECT_EQ(os::reg_dword_value(value("ProxyEnable")->data), 0u);
  EXPECT_EQ(os::reg_sz_text(value("ProxyServer")->data), "corp-proxy:3128");
  EXPECT_EQ(value("ProxyOverride")->type, os::kRegExpandSz);
  EXPECT_EQ(os::reg_sz_text(value("ProxyOverride")->data), "*.corp.example;<local>");
  EXPECT_FALSE(value("NimbolaneSavedProxy")) << "the record goes with the restore";

  // Without a record (as after the restore) the switch-off only clears the flag.
  next.registry.set(kKey, "ProxyEnable", os::kRegDword, os::reg_dword_bytes(1));
  ASSERT_TRUE(disable(next.os).ok());
  EXPECT_EQ(os::reg_dword_value(value("ProxyEnable")->data), 0u);
  EXPECT_EQ(os::reg_sz_text(value("ProxyServer")->data), "corp-proxy:3128");
  // Each switch refreshes from a thread of its own; both fakes must outlive them.
  EXPECT_EQ(fake.registry.wait_options(4).size(), 4u);
  EXPECT_EQ(next.registry.wait_options(4).size(), 4u);
}

TEST_F(SystemProxyFake, ValuesThatDidNotExistAreRemovedAgainAndABrokenRecordOnlyClearsTheFlag) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(enable(fake.os, 10809).ok());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(disable(fake.os).ok());
  for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "NimbolaneSavedProxy"})
    EXPECT_FALSE(fake.registry.value(kKey, name)) << name;

  // The record is the user's own text: one that does not read back as values
  // is dropped, and nothing of it is written.
  for (std::string broken : {"not json", R"({"ProxyEnable":null})",
                             R"({"ProxyEnable":{"type":4,"data":"zz"},"ProxyServer":null,"ProxyOverride":null})"}) {
    fake.registry.set(kKey, "ProxyEnable", os::kRegDword, os::reg_dword_bytes(1));
    fake.registry.set(kKey, "ProxyServer", os::kRegSz, os::reg_sz_bytes("127.0.0.1:10809"));
    fake.registry.set(kKey, "NimbolaneSavedProxy", os::kRegSz, os::reg_sz_bytes(broken));
    ASSERT_TRUE(disable(fake.os).ok());
    EXPECT_EQ(dword("ProxyEnable"), 0u) << broken;
    EXPECT_EQ(text("ProxyServer"), "127.0.0.1:10809") << broken;
    EXPECT_FALSE(fake.registry.value(kKey, "NimbolaneSavedProxy")) << broken;
  }
  // Each of the five switches announced itself from a thread of its own; the
  // fake must outlive them all, however slow the machine.
  EXPECT_EQ(fake.registry.wait_options(10).size(), 10u);
}

TEST_F(SystemProxyFake, WhenTheUsersSettingsCannotBeKeptNothingIsOverwritten) {
  fake.registry.set(kKey, "ProxyServer", os::kRegSz, os::reg_sz_bytes("corp-proxy:3128"));
  fake.registry.set_failures["NimbolaneSavedProxy"] = os::os_error(5, "Access is denied. (os error 5)");
  ::testing::internal::CaptureStdout();
  Result r = enable(fake.os, 10809);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to keep the previous proxy settings: Access is denied. (os error 5)");
  EXPECT_EQ(text("ProxyServer"), "corp-proxy:3128");
  EXPECT_FALSE(fake.registry.value(kKey, "ProxyEnable"));
}

struct WriteFailure {
  const char* value;
  std::vector<std::string> written;  // the values that stay written
};

void PrintTo(const WriteFailure& w, std::ostream* out) { *out << w.value; }

class SystemProxyWriteFailure : public SystemProxyFake, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(SystemProxyWriteFailure, RejectsWithTheValuesNameKeepsEarlierWritesAndDoesNotRefresh) {
  const WriteFailure& c = GetParam();
  fake.registry.set_failures[c.value] = os::os_error(5, "Access is denied. (os error 5)");
  ::testing::internal::CaptureStdout();
  Result r = enable(fake.os, 8080);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  std::string expected = std::string("Failed to set ") + c.value + ": Access is denied. (os error 5)";
  EXPECT_EQ(r.error(), expected);
  EXPECT_EQ(out, "[Nimbolane] Enabling system proxy on port 8080\n[Nimbolane] Failed to enable proxy: " + expected + "\n");
  for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
    bool kept = std::find(c.written.begin(), c.written.end(), name) != c.written.end();
    EXPECT_EQ(fake.registry.value(kKey, name).has_value(), kept) << name;
  }
  auto journal = fake.registry.journal();
  EXPECT_EQ(journal.back(), "close");
  settle();
  EXPECT_TRUE(fake.registry.wait_options(1, std::chrono::milliseconds(0)).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SystemProxyWriteFailure,
                         ::testing::Values(WriteFailure{"ProxyEnable", {}}, WriteFailure{"ProxyServer", {"ProxyEnable"}},
                                           WriteFailure{"ProxyOverride", {"ProxyEnable", "ProxyServer"}}),
                         [](const auto& test) { return std::string(test.param.value); });

TEST_F(SystemProxyFake, DisableWithoutARecordClearsOnlyTheFlagAndAlwaysRefreshes) {
  // A proxy left on by a program without the record (an older version).
  fake.registry.set(kKey, "ProxyEnable", os::kRegDword, os::reg_dword_bytes(1));
  fake.registry.set(kKey, "ProxyServer", os::kRegSz, os::reg_sz_bytes("127.0.0.1:10809"));
  fake.registry.set(kKey, "ProxyOverride", os::kRegSz, os::reg_sz_bytes(kProxyBypassList));
  Result r = disable(fake.os);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(fake.registry.wait_options(2), (std::vector<std::uint32_t>{39, 37}));
  EXPECT_EQ(dword("ProxyEnable"), 0u);
  EXPECT_EQ(text("ProxyServer"), "127.0.0.1:10809");
  EXPECT_EQ(text("ProxyOverride"), "<local>;localhost;127.*;10.*;192.168.*");

  // A failed write is dropped just the same.
  fake.registry.set_failures["ProxyEnable"] = os::os_error(5, "Access is denied. (os error 5)");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(disable(fake.os).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing is logged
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

// The same behaviour against the development host's emulated registry.
class SystemProxyHost : public host_support::HostRootTest {
 protected:
  std::optional<os::RegValue> value(const char* name) {
    auto v = reg::query_value(os::RegRoot::CurrentUser, kInternetSettingsKey, name);
    if (!v.ok()) return std::nullopt;
    return v.value();
  }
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
  os::Os& os = os::system();
};

// On the emulated registry's files: the user's own server and bypass list
// come back, the flag too.
TEST_F(SystemProxyHost, EnableThenDisableBringsBackTheUsersOwnSettings) {
  {
    auto opened = os.registry->open_key(os::RegRoot::CurrentUser, kInternetSettingsKey, os::RegAccess::Write);
    ASSERT_TRUE(opened.ok());
    auto& key = *opened.value();
    ASSERT_TRUE(key.set_value("ProxyEnable", os::kRegDword, os::reg_dword_bytes(0)).ok());
    ASSERT_TRUE(key.set_value("ProxyServer", os::kRegSz, os::reg_sz_bytes("corp-proxy:3128")).ok());
    ASSERT_TRUE(key.set_value("ProxyOverride", os::kRegSz, os::reg_sz_bytes("*.corp.example")).ok());
  }
  ASSERT_TRUE(enable(os, 10809).ok());
  EXPECT_EQ(announcements(2), "InternetSetOptionW 39\nInternetSetOptionW 37\n");
  EXPECT_EQ(value("ProxyEnable")->data, os::reg_dword_bytes(1));
  EXPECT_EQ(value("ProxyEnable")->type, os::kRegDword);
  EXPECT_EQ(value("ProxyServer")->data, os::reg_sz_bytes("127.0.0.1:10809"));
  EXPECT_EQ(value("ProxyOverride")->data, os::reg_sz_bytes("<local>;localhost;127.*;10.*;192.168.*"));

  ASSERT_TRUE(disable(os).ok());
  ASSERT_TRUE(disable(os).ok());  // twice is harmless
  EXPECT_EQ(announcements(6).size(), 6 * std::string("InternetSetOptionW 39\n").size());
  ASSERT_TRUE(value("ProxyEnable") && value("ProxyServer") && value("ProxyOverride"));
  EXPECT_EQ(value("ProxyEnable")->data, os::reg_dword_bytes(0));
  EXPECT_EQ(value("ProxyServer")->data, os::reg_sz_bytes("corp-proxy:3128"));
  EXPECT_EQ(value("ProxyOverride")->data, os::reg_sz_bytes("*.corp.example"));
  EXPECT_FALSE(value(kSavedProxyValue));
}

TEST_F(SystemProxyHost, PortZeroIsWrittenAsIs) {
  ASSERT_TRUE(enable(os, 0).ok());
  EXPECT_EQ(os::reg_sz_text(value("ProxyServer")->data), "127.0.0.1:0");
  announcements(2);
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
