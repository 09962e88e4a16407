// The PowerShell stand-in running the program's own three adapter scripts
// (as run_adapter_script hands them over) against emulated adapters and
// devices in a private host root.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/connection/adapter_scripts.hpp"
#include "devhost/host_support.hpp"
#include "os/os.hpp"
#include "os/posix/emulated_registry.hpp"
#include "os/posix/host_document.hpp"
#include "os/posix/posix.hpp"

#include <regex>
#include <thread>

namespace nimbolane::host_support {
namespace {

using Json = nlohmann::json;
using connection::AdapterScript;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PowershellStandIn : public HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    env.set("TEMP", (root.path() / "temp").string());
  }

  os::RunResult run(AdapterScript s) { return connection::run_adapter_script(os::system(), s); }

  void state(Json adapters, Json devices = nullptr) {
    Json doc = {{"adapters", std::move(adapters)}};
    if (!devices.is_null()) doc["pnp_devices"] = std::move(devices);
    write_file(fs::path(host_root()) / "adapters.json", doc.dump(2));
  }
  Json saved() { return Json::parse(read_file(fs::path(host_root()) / "adapters.json")); }
  std::vector<std::string> names(const char* list) {
    std::vector<std::string> out;
    Json doc = saved();
    for (auto& a : doc[list]) out.push_back(a.value(list == std::string("adapters") ? "name" : "friendly_name", ""));
    return out;
  }

  static Json adapter(const std::string& name, int index, Json extra = Json::object()) {
    Json a = {{"index", index},
              {"name", name},
              {"enabled", true},
              {"connected", true},
              {"addresses", {{{"address", "172.19.0.1"}, {"prefix", 30}}}}};
    a.update(extra);
    return a;
  }
  static Json device(const std::string& name, const std::string& description, const std::string& id) {
    return {{"instance_id", id}, {"friendly_name", name}, {"description", description}, {"class", "Net"}, {"status", "OK"}};
  }
  static Json ethernet() { return adapter("Ethernet", 12); }
};

TEST_F(PowershellStandIn, WithNothingToRemoveTheScriptsPrintNothing) {
  // A fresh host root: loopback and one wired adapter.
  for (AdapterScript s : {AdapterScript::StaleCleanup, AdapterScript::RemoveOnDisconnect}) {
    os::RunResult r = run(s);
    ASSERT_TRUE(r.exited()) << r.error;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(PowershellStandIn, OurHiddenTunnelAdapterIsRemovedByTheCleanUpAndOnDisconnectAndNoOtherOne) {
  for (AdapterScript s : {AdapterScript::StaleCleanup, AdapterScript::RemoveOnDisconnect}) {
    SCOPED_TRACE(static_cast<int>(s));
    state({ethernet(), adapter("tunab12", 30, {{"hidden", true}}), adapter("tun0", 31), adapter("TUNAB12", 32),
           adapter("tunnel", 33), adapter("tunxy34", 34)});
    os::RunResult r = run(s);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code, 0);
    std::string verb = s == AdapterScript::StaleCleanup ? "NetAdapter removed: " : "Removed TUN adapter: ";
    EXPECT_EQ(r.out, verb + "tunab12\r\n" + verb + "tunxy34\r\n");
    EXPECT_EQ(names("adapters"), (std::vector<std::string>{"Ethernet", "tun0", "TUNAB12", "tunnel"}));
  }
}

TEST_F(PowershellStandIn, OnlyOurTunnelDevicesGoAndOnlyWithTheCleanUp) {
  Json devices = {device("Intel(R) Ethernet", "Intel(R) Ethernet Connection", "PCI\\VEN_8086"),
                  device("wg-office", "WireGuard Tunnel", "SWD\\WireGuard\\{1}"),
                  device("Local Area Connection", "Wintun Userspace Tunnel", "SWD\\Wintun\\{2}"),
                  device("tunab12", "Wintun Userspace Tunnel", "SWD\\Wintun\\{3}")};
  state({ethernet()}, devices);
  os::RunResult removal = run(AdapterScript::RemoveOnDisconnect);
  EXPECT_EQ(removal.out, "");
  EXPECT_EQ(names("pnp_devices").size(), 4u);

  os::RunResult cleanup = run(AdapterScript::StaleCleanup);
  EXPECT_EQ(cleanup.exit_code, 0);
  EXPECT_EQ(cleanup.out,
            "PnpDevice removed: tunab12 -> Microsoft PnP Utility\r\n\r\nRemoving device:    SWD\\Wintun\\{3}\r\n"
            "Device removed successfully.\r\n");
  // Other programs' WireGuard and Wintun devices stay.
  EXPECT_EQ(names("pnp_devices"), (std::vector<std::string>{"Intel(R) Ethernet", "wg-office", "Local Area Connection"}));
}

TEST_F(PowershellStandIn, AnAdapterThatStaysTenSecondsFailsTheCleanUpWithItsStatus) {
  state({ethernet(), adapter("tunst01", 30, {{"stuck", true}}),
         adapter("tunst02", 31, {{"stuck", true}, {"connected", false}}), adapter("tunst03", 32)});
  auto t0 = std::chrono::steady_clock::now();
  os::RunResult r = run(AdapterScript::StaleCleanup);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "TUN adapter still present after 10s: tunst01 (status:Up), tunst02 (status:Disconnected)\r\n");
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_EQ(names("adapters"), (std::vector<std::string>{"Ethernet", "tunst01", "tunst02"}));
  EXPECT_TRUE(saved()["adapters"][1]["addresses"].empty()) << "its addresses went even though it stayed";
}

TEST_F(PowershellStandIn, TheCleanUpWaitEndsWhenTheLastAdapterGoes) {
  state({ethernet(), adapter("tunst01", 30, {{"stuck", true}})});
  // Something else takes the stuck adapter away a second into the wait.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Under the document's lock, the way every writer of the emulated state changes it.
    auto stored = os::posix::HostDocument("adapters.json").update([](Json& doc) {
      doc["adapters"].erase(1);
      return true;
    });
    EXPECT_TRUE(stored) << stored.error();
  });
  auto t0 = std::chrono::steady_clock::now();
  os::RunResult r = run(AdapterScript::StaleCleanup);
  auto took = std::chrono::steady_clock::now() - t0;
  release.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(PowershellStandIn, TheDiagnosticSnapshotIsWrittenToTheDiagnosticsFolder) {
  state({ethernet(), adapter("tunab1", 40, {{"description", "sing-box Tunnel"}})},
        {device("tunab1", "Wintun Userspace Tunnel", "SWD\\Wintun\\{3}")});
  os::RunResult r = run(AdapterScript::DiagnosticSnapshot);
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  // The scripts' temporary folder is the private one, whatever the user's TEMP says.
  fs::path folder = fs::path(host_root()) / "ProgramData" / "nimbolane" / std::to_string(::getuid()) / "Nimbolane" /
                    "diagnostics";
  ASSERT_TRUE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(root.path() / "temp" / "Nimbolane"));
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(tun-diag-\d{8}_\d{6}\.txt)"))) << name;
  EXPECT_EQ(r.out, "Diagnostic saved: " + files[0].string() + "\r\n");

  std::string text = read_file(files[0]);
  size_t at = 0;
  for (const char* part : {"=== TUN DIAGNOSTIC ", "--- ALL Network Adapters ---", "Name        : tunab1",
                           "Description : sing-box Tunnel", "--- PnP Devices (Net class) ---", "InstanceId   : SWD\\Wintun\\{3}",
                           "--- Running processes (sing-box / xray / nimbolane) ---", "--- netsh interface show interface ---",
                           "tunab1", "--- WireGuard registry devices ---", "(key not found)"}) {
    size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " missing or out of order in\n" << text;
    at = found;
  }
}

TEST_F(PowershellStandIn, TheSnapshotShowsTheWireGuardKeyWhenItExists) {
  namespace reg = os::posix::emulated_registry;
  ASSERT_TRUE(reg::create_key(os::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\WireGuard\\Devices").ok());
  os::RunResult r = run(AdapterScript::DiagnosticSnapshot);
  ASSERT_EQ(r.exit_code, 0);
  std::string file = r.out.substr(std::string("Diagnostic saved: ").size());
  file = file.substr(0, file.find('\r'));
  std::string text = read_file(file);
  EXPECT_FALSE(has(text, "(key not found)"));
  EXPECT_TRUE(has(text, "WireGuard\\Devices")) << text;
}

TEST_F(PowershellStandIn, ScriptsItDoesNotKnowAreRefused) {
  os::posix::PosixRunner runner;
  auto r = runner.run({"powershell", "-NoProfile", "-NonInteractive", "-Command", "Get-Date"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "not one of the program's adapter scripts"));
  auto bad = runner.run({"powershell", "-File", "x.ps1"});
  EXPECT_EQ(bad.exit_code, 1);
}

}  // namespace
}  // namespace nimbolane::host_support
