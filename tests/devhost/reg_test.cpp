// The reg stand-in, run as a real process over the emulated registry that the
// program's os layer shares.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "devhost/host_support.hpp"
#include "os/posix/emulated_registry.hpp"
#include "os/posix/posix.hpp"
#include "os/posix/registry.hpp"

namespace nimbolane::host_support {
namespace {

namespace reg = os::posix::emulated_registry;

// Drives the reg command through PosixRunner as a child process, compares its exit code and text,
// and in several tests looks at the emulated registry from the other side, through query_value,
// list_values and PosixRegistry. What one command stores is there for the next, so the steps
// inside a test depend on their order. Fault switches travel in the environment, so they are set
// before the command that should see them.
constexpr const char* kRun = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";
constexpr const char* kDone = "The operation completed successfully.\r\n";

class RegStandIn : public HostRootTest {
 protected:
  // Takes the list by value, so the tool name goes into a copy and the caller's arguments stay as
  // they were. An empty list runs reg with no arguments, which the refusal table uses.
  os::RunResult reg_run(std::vector<std::string> args) {
    args.insert(args.begin(), "reg");
    return runner.run(args);
  }
  os::posix::PosixRunner runner;
};

TEST_F(RegStandIn, QueryAddQueryDeleteLikeTheRealTool) {
  auto missing = reg_run({"query", kRun, "/v", "Nimbolane"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, kNotFound);

  // The data holds both quotes and a blank, yet is one element of the argument list, so no shell
  // quoting comes into it.
  auto added = reg_run({"add", kRun, "/v", "Nimbolane", "/t", "REG_SZ", "/d", "\"C:\\P F\\n.exe\" --minimized", "/f"});
  EXPECT_EQ(added.exit_code, 0);
  EXPECT_EQ(added.out, kDone);

  // The key is asked for as HKCU but printed under its long root name, and the data comes back
  // with its quotes unescaped.
  auto found = reg_run({"query", kRun, "/v", "Nimbolane"});
  EXPECT_EQ(found.exit_code, 0);
  EXPECT_EQ(found.out,
            "\r\nHKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\r\n"
            "    Nimbolane    REG_SZ    \"C:\\P F\\n.exe\" --minimized\r\n\r\n");

  auto deleted = reg_run({"delete", kRun, "/v", "Nimbolane", "/f"});
  EXPECT_EQ(deleted.exit_code, 0);
  EXPECT_EQ(deleted.out, kDone);

  // The second delete proves that the first one removed the value: it now gets the same answer as
  // the query at the start.
  auto again = reg_run({"delete", kRun, "/v", "Nimbolane", "/f"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, kNotFound);
}

TEST_F(RegStandIn, SharesTheStoreWithTheOsLayerByteForByte) {
  // Blanks, quotes and characters outside ASCII arrive as one argument and are stored as UTF-16.
  std::string data = "\"/opt/Nimbo lane \"\xCE\xB2\"/nimbolane\" --minimized";
  ASSERT_EQ(reg_run({"add", kRun, "/v", "Nimbolane", "/t", "REG_SZ", "/d", data, "/f"}).exit_code, 0);
  auto v = reg::query_value(os::RegRoot::CurrentUser, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "Nimbolane").value();
  EXPECT_EQ(v.type, os::kRegSz);
  // Compares raw bytes with the os layer's own encoding of the text, so a difference in encoding
  // shows even where the decoded text would look alike.
  EXPECT_EQ(v.data, os::reg_sz_bytes(data));

  // And what the os layer writes, reg shows.
  os::posix::PosixRegistry registry;
  auto key = registry.open_key(os::RegRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                        os::RegAccess::Write).value();
  ASSERT_TRUE(key->set_value("ProxyEnable", os::kRegDword, os::reg_dword_bytes(1)).ok());
  auto q = reg_run({"query", "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "/v",
                    "ProxyEnable"});
  EXPECT_EQ(q.exit_code, 0);
  EXPECT_NE(q.out.find("    ProxyEnable    REG_DWORD    0x1\r\n"), std::string::npos) << q.out;
}

TEST_F(RegStandIn, AddCreatesMissingKeysAndDwordData) {
  ASSERT_EQ(reg_run({"add", "HKLM\\SOFTWARE\\Vendor\\Product", "/v", "Count", "/t", "REG_DWORD", "/d", "0x10", "/f"})
                .exit_code,
            0);
  // The data was given in hexadecimal, so 0x10 must come back as 16 and not as 10.
  auto v = reg::query_value(os::RegRoot::LocalMachine, "SOFTWARE\\Vendor\\Product", "Count").value();
  EXPECT_EQ(v.type, os::kRegDword);
  EXPECT_EQ(os::reg_dword_value(v.data), 16u);
  // Deleting the whole key takes its values with it.
  EXPECT_EQ(reg_run({"delete", "HKLM\\SOFTWARE\\Vendor", "/f"}).exit_code, 0);
  // Count sits in Product, one level below the deleted Vendor, so this also shows that subkeys go
  // with their parent.
  EXPECT_EQ(reg_run({"query", "HKLM\\SOFTWARE\\Vendor\\Product", "/v", "Count"}).exit_code, 1);
}

TEST_F(RegStandIn, RefusesWhatTheRealToolRefuses) {
  const std::string syntax = "ERROR: Invalid syntax.\r\n", key = "ERROR: Invalid key name.\r\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, syntax},
      {{"frobnicate", kRun}, syntax},
      {{"query"}, syntax},
      {{"query", "HKXX\\Software", "/v", "x"}, key},
      {{"query", kRun, "/v"}, syntax},
      {{"add", kRun, "/v", "x", "/t", "REG_DWORD", "/d", "twelve", "/f"}, syntax},
      {{"add", kRun, "/v", "x", "/t", "REG_NOPE", "/d", "1", "/f"}, syntax},
      {{"delete", kRun, "/v", "x", "/va", "/f"}, syntax},
  };
  // The arguments are joined into each failure message, because the table's rows have no names.
  // The error is matched as a prefix, which leaves room for further lines after the first.
  for (const auto& [args, first_line] : cases) {
    auto r = reg_run(args);
    std::string shown;
    for (auto& a : args) shown += a + " ";
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_EQ(r.err.rfind(first_line, 0), 0u) << shown << r.err;
  }
  // Refused requests change nothing.
  EXPECT_EQ(reg::list_values(os::RegRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run").value().size(), 0u);
}

TEST_F(RegStandIn, FaultSwitch) {
  env.set("NIMBOLANE_REG_FAULT", "denied");
  auto denied = reg_run({"add", kRun, "/v", "Nimbolane", "/t", "REG_SZ", "/d", "x", "/f"});
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.err, "ERROR: Access is denied.\r\n");
  EXPECT_EQ(reg_run({"query", kRun, "/v", "Nimbolane"}).exit_code, 1);  // nothing was written

  env.set("NIMBOLANE_REG_FAULT", "crash");
  auto crashed = reg_run({"query", kRun, "/v", "Nimbolane"});
  // Refusals exit with 1, so a code below zero tells a crash from an orderly error.
  EXPECT_LT(crashed.exit_code, 0);
}

// Six processes at a time change the same key. If two read the old state and both wrote it back,
// one value would vanish and the count would fall below 6 * 5 = 30. The names run from v0_0 to
// v5_4 without repeats, so no add replaces another.
TEST_F(RegStandIn, ConcurrentProcessesLoseNoValue) {
  constexpr int kProcesses = 6, kValues = 5;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p) {
    threads.emplace_back([this, p] {
      os::posix::PosixRunner own;
      for (int i = 0; i < kValues; ++i)
        own.run({"reg", "add", kRun, "/v", "v" + std::to_string(p) + "_" + std::to_string(i), "/t", "REG_SZ", "/d",
                 "x", "/f"});
    });
  }
  for (auto& t : threads) t.join();
  // Spelled Software here and SOFTWARE in kRun: the count comes out right because key names
  // compare without regard to case.
  auto values = reg::list_values(os::RegRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run").value();
  EXPECT_EQ(values.size(), static_cast<size_t>(kProcesses * kValues));
}

}  // namespace
}  // namespace nimbolane::host_support
