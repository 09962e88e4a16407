#include "autostart.hpp"

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "devhost/host_support.hpp"
#include "fakes/fake_os.hpp"
#include "os/posix/emulated_registry.hpp"
#include "os/posix/posix.hpp"

namespace nimbolane::autostart {
namespace {

using commands::Args;
using commands::Result;
namespace reg = os::posix::emulated_registry;

constexpr const char* kRunPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

Result call(const char* name, Args args, os::Os& os) {
  commands::Bodies bodies;
  register_commands(bodies);
  commands::Context ctx;
  ctx.os = &os;
  return (*bodies.find_sync(name))(args, ctx);
}
Result get(os::Os& os) { return call("get_autostart", Args(), os); }
Result set(os::Os& os, bool enabled) { return call("set_autostart", Args({enabled}), os); }

// The program's logic against the reg stand-in and the emulated registry.
class AutostartHost : public host_support::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    fake.os.runner = &runner;
    // Blanks, quotes and characters outside ASCII must reach reg intact.
    fake.self.exe = "/opt/Nimbo lane \"\xCE\xB2\xC3\xBC\"/nimbolane";
  }
  std::optional<std::string> data() {
    auto v = reg::query_value(os::RegRoot::CurrentUser, kRunPath, "Nimbolane");
    if (std::holds_alternative<os::OsError>(v)) return std::nullopt;
    EXPECT_EQ(std::get<os::RegValue>(v).type, os::kRegSz);
    return os::reg_sz_text(std::get<os::RegValue>(v).data);
  }
  fakes::FakeOs fake;
  os::posix::PosixRunner runner;
};

TEST_F(AutostartHost, AFreshAccountIsNotRegistered) {
  Result r = get(fake.os);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), commands::Json(false));
}

TEST_F(AutostartHost, EnableWritesTheQuotedPathWithMinimized) {
  Result r = set(fake.os, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(data(), "\"/opt/Nimbo lane \"\xCE\xB2\xC3\xBC\"/nimbolane\" --minimized");
  EXPECT_EQ(get(fake.os).value(), commands::Json(true));
}

TEST_F(AutostartHost, EnablingAgainOverwritesWithTheCurrentPath) {
  ASSERT_TRUE(set(fake.os, true).ok());
  fake.self.exe = "/opt/elsewhere/nimbolane";
  Result r = set(fake.os, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(data(), "\"/opt/elsewhere/nimbolane\" --minimized");
}

TEST_F(AutostartHost, DisableDeletesAndSucceedsWhenAbsent) {
  Result absent = set(fake.os, false);
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_TRUE(absent.value().is_null());

  ASSERT_TRUE(set(fake.os, true).ok());
  ASSERT_TRUE(set(fake.os, false).ok());
  EXPECT_EQ(data(), std::nullopt);
  EXPECT_EQ(get(fake.os).value(), commands::Json(false));
}

TEST_F(AutostartHost, AnyValueOfThatNameCounts) {
  ASSERT_EQ(reg::set_value(os::RegRoot::CurrentUser, kRunPath, "Nimbolane",
                           os::RegValue{os::kRegSz, os::reg_sz_bytes("C:\\someone\\else.exe")}),
            std::nullopt);
  EXPECT_EQ(get(fake.os).value(), commands::Json(true));
}

TEST_F(AutostartHost, AFailingRegIsReportedWithItsExitStatusAndStandardError) {
  env.set("NIMBOLANE_REG_FAULT", "denied");
  Result r = set(fake.os, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "reg add exit exit code: 1: ERROR: Access is denied.\r\n");
  // Deleting and querying swallow a reg that ran and failed.
  EXPECT_TRUE(set(fake.os, false).ok());
  EXPECT_EQ(get(fake.os).value(), commands::Json(false));

  // A reg that dies of a signal has a negative code: its highest bit is set.
  env.set("NIMBOLANE_REG_FAULT", "crash");
  Result crashed = set(fake.os, true);
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error(), "reg add exit exit code: 0xfffffffa: ");
}

TEST(ExitStatusText, DecimalUnlessTheHighestBitIsSet) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(2147483647), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(static_cast<int>(0xC0000005u)), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(-1), "exit code: 0xffffffff");
}

// Exact argument vectors and the texts for a reg that cannot be started.
TEST(AutostartFake, ArgumentsAreTheToolsOwn) {
  fakes::FakeOs fake;
  fake.runner.on({"reg"}, fakes::FakeRunner::exited(0));
  ASSERT_TRUE(get(fake.os).ok());
  ASSERT_TRUE(set(fake.os, true).ok());
  ASSERT_TRUE(set(fake.os, false).ok());
  const std::string key = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_EQ(fake.runner.calls.size(), 3u);
  EXPECT_EQ(fake.runner.calls[0], (std::vector<std::string>{"reg", "query", key, "/v", "Nimbolane"}));
  EXPECT_EQ(fake.runner.calls[1],
            (std::vector<std::string>{"reg", "add", key, "/v", "Nimbolane", "/t", "REG_SZ", "/d",
                                      "\"C:\\Program Files\\Nimbolane\\nimbolane.exe\" --minimized", "/f"}));
  EXPECT_EQ(fake.runner.calls[2], (std::vector<std::string>{"reg", "delete", key, "/v", "Nimbolane", "/f"}));
  for (auto& o : fake.runner.options) EXPECT_LE(o.timeout, std::chrono::seconds(60));
}

TEST(AutostartFake, ExtendedLengthPathIsWrittenUnchanged) {
  fakes::FakeOs fake;
  fake.runner.on({"reg"}, fakes::FakeRunner::exited(0));
  fake.self.exe = "\\\\?\\C:\\Long\\nimbolane.exe";
  ASSERT_TRUE(set(fake.os, true).ok());
  EXPECT_EQ(fake.runner.calls[0][8], "\"\\\\?\\C:\\Long\\nimbolane.exe\" --minimized");
}

TEST(AutostartFake, FailuresToStartOrToFinish) {
  struct Case {
    const char* name;
    os::RunResult result;
    std::string get, enable, disable;  // "" means success
  };
  os::RunResult timed_out;
  timed_out.status = os::RunResult::Status::TimedOut;
  timed_out.exit_code = -9;
  const std::vector<Case> cases = {
      {"not started", fakes::FakeRunner::not_started("No such file or directory"),
       "reg query failed: No such file or directory", "reg add failed: No such file or directory",
       "reg delete failed: No such file or directory"},
      {"timed out", timed_out, "", "reg add failed: reg did not finish within 30 s", ""},
      // Standard error is decoded leniently and kept untrimmed.
      {"failed", fakes::FakeRunner::exited(5, "ignored", " bad \xFF\n"), "",
       "reg add exit exit code: 5:  bad \xEF\xBF\xBD\n", ""},
  };
  for (const Case& c : cases) {
    fakes::FakeOs fake;
    fake.runner.on({"reg"}, c.result);
    Result g = get(fake.os), e = set(fake.os, true), d = set(fake.os, false);
    EXPECT_EQ(g.ok() ? "" : g.error(), c.get) << c.name;
    if (g.ok()) {
      EXPECT_EQ(g.value(), commands::Json(false)) << c.name;
    }
    EXPECT_EQ(e.ok() ? "" : e.error(), c.enable) << c.name;
    EXPECT_EQ(d.ok() ? "" : d.error(), c.disable) << c.name;
  }
}

TEST(AutostartFake, UnknownExecutablePathRunsNoReg) {
  fakes::FakeOs fake;
  fake.self.exe.reset();
  Result r = set(fake.os, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("current_exe failed: ", 0), 0u);
  EXPECT_TRUE(fake.runner.calls.empty());
}

}  // namespace
}  // namespace nimbolane::autostart
