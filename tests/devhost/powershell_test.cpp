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

// A Wintun adapter as Windows shows it (Get-NetAdapter, Get-PnpDevice and
// pnputil /enum-devices in Microsoft's references; the device named from the
// tunnel type by WintunCreateAdapter): the adapter carries the name sing-box
// gave it and its device's instance id as PnPDeviceID; the device is named
// "sing-tun Tunnel", never after the adapter.
//   Name                 : tunab12
//   InterfaceDescription : sing-tun Tunnel
//   PnPDeviceID          : SWD\Wintun\{6B1A2C3D-4E5F-4061-8273-94A5B6C7D8E9}
//   FriendlyName : sing-tun Tunnel     InstanceId : SWD\Wintun\{6B1A2C3D-...}   Class : Net
Json wintun_adapter(const std::string& name, int index, const std::string& id, Json extra = Json::object()) {
  Json a = {{"index", index},
            {"name", name},
            {"enabled", true},
            {"connected", true},
            {"description", "sing-tun Tunnel"},
            {"pnp_instance", id},
            {"addresses", {{{"address", "172.19.0.1"}, {"prefix", 30}}}}};
  a.update(extra);
  return a;
}
Json wintun_device(const std::string& id, const std::string& friendly = "sing-tun Tunnel") {
  return {{"instance_id", id}, {"friendly_name", friendly}, {"description", "Wintun Userspace Tunnel"},
          {"class", "Net"}, {"status", "OK"}};
}
const std::string kOurs = "SWD\\Wintun\\{6B1A2C3D-4E5F-4061-8273-94A5B6C7D8E9}";
const std::string kOurs2 = "SWD\\Wintun\\{0D9E8F7A-6B5C-4D3E-8F21-0A1B2C3D4E5F}";
const std::string kTheirs = "SWD\\Wintun\\{11111111-2222-4333-8444-555555555555}";

TEST_F(PowershellStandIn, OurAdaptersGoWithTheirOwnDevicesAndNoOtherOne) {
  for (AdapterScript s : {AdapterScript::StaleCleanup, AdapterScript::RemoveOnDisconnect}) {
    SCOPED_TRACE(static_cast<int>(s));
    state({ethernet(), wintun_adapter("tunab12", 30, kOurs, {{"hidden", true}}),
           wintun_adapter("tun0", 31, kTheirs), wintun_adapter("TUNAB12", 32, "SWD\\Wintun\\{x}"),
           adapter("tunnel", 33), wintun_adapter("tunxy34", 34, kOurs2)},
          {device("Intel(R) Ethernet", "Intel(R) Ethernet Connection", "PCI\\VEN_8086"), wintun_device(kOurs),
           wintun_device(kTheirs, "sing-tun Tunnel #2"), wintun_device(kOurs2, "sing-tun Tunnel #3"),
           device("wg-office", "WireGuard Tunnel", "SWD\\WireGuard\\{1}")});
    os::RunResult r = run(s);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string verb = s == AdapterScript::StaleCleanup ? "NetAdapter removed: " : "Removed TUN adapter: ";
    EXPECT_EQ(r.out, verb + "tunab12\r\n" + verb + "tunxy34\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names("adapters"), (std::vector<std::string>{"Ethernet", "tun0", "TUNAB12", "tunnel"}));
    EXPECT_EQ(names("pnp_devices"), (std::vector<std::string>{"Intel(R) Ethernet", "sing-tun Tunnel #2", "wg-office"}))
        << "another program's Wintun device of the same name pattern stays";
  }
}

TEST_F(PowershellStandIn, AnAdapterIsReportedRemovedOnlyWhenItIsGone) {
  // The driver keeps it: pnputil leaves the device for a restart.
  state({ethernet(), wintun_adapter("tunst01", 30, kOurs, {{"stuck", true}}),
         wintun_adapter("tunst02", 31, kOurs2, {{"stuck", true}, {"connected", false}}),
         wintun_adapter("tunst03", 32, kTheirs), adapter("tunst04", 33)},
        {wintun_device(kOurs), wintun_device(kOurs2, "sing-tun Tunnel #2"), wintun_device(kTheirs, "sing-tun Tunnel #3")});
  auto t0 = std::chrono::steady_clock::now();
  os::RunResult r = run(AdapterScript::StaleCleanup);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 1);
  std::string pending = " Device is pending system reboot to complete removal.";
  EXPECT_EQ(r.out, "NetAdapter not removed: tunst01 -> Microsoft PnP Utility Removing device: " + kOurs + pending +
                       "\r\nNetAdapter not removed: tunst02 -> Microsoft PnP Utility Removing device: " + kOurs2 +
                       pending + "\r\nNetAdapter removed: tunst03\r\n"
                       "NetAdapter not removed: tunst04 -> no Plug and Play device\r\n");
  EXPECT_EQ(r.err,
            "TUN adapter still present after 10s: tunst01 (status:Up), tunst02 (status:Disconnected), "
            "tunst04 (status:Up)\r\n");
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_EQ(names("adapters"), (std::vector<std::string>{"Ethernet", "tunst01", "tunst02", "tunst04"}));
  EXPECT_TRUE(saved()["adapters"][1]["addresses"].empty()) << "its addresses went even though it stayed";

  // On disconnect the same, after a short wait and with no exit code of its own.
  t0 = std::chrono::steady_clock::now();
  os::RunResult d = run(AdapterScript::RemoveOnDisconnect);
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.out.rfind("TUN adapter not removed: tunst01 -> Microsoft PnP Utility Removing device: " + kOurs, 0), 0u)
      << d.out;
  EXPECT_EQ(d.out.find("Removed TUN adapter"), std::string::npos) << d.out;
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(4));
}

// PowerShell's answer for a command it cannot find (about_Command_Precedence;
// the error record the console host writes for CommandNotFoundException):
//   Remove-NetAdapter : The term 'Remove-NetAdapter' is not recognized as the
//   name of a cmdlet, function, script file, or operable program. Check the
//   spelling of the name, or if a path was included, verify that the path is
//   correct and try again.
//   At line:2 char:1
//   + Remove-NetAdapter -Name 'tunab12' -IncludeHidden -Confirm:$false
//   + ~~~~~~~~~~~~~~~~~
//       + CategoryInfo          : ObjectNotFound: (Remove-NetAdapter:String) [], CommandNotFoundException
//       + FullyQualifiedErrorId : CommandNotFoundException
TEST_F(PowershellStandIn, ACmdletWindowsDoesNotHaveIsRefusedAsPowershellDoes) {
  state({ethernet(), wintun_adapter("tunab12", 30, kOurs)}, {wintun_device(kOurs)});
  std::string before = read_file(fs::path(host_root()) / "adapters.json");
  os::posix::PosixRunner runner;
  std::string script = "$ours = '^tun[0-9a-z]{4}$';\nRemove-NetAdapter -Name 'tunab12' -IncludeHidden -Confirm:$false;\n"
                       "Write-Output ('Removed TUN adapter: ' + 'tunab12');\n";
  auto r = runner.run({"powershell", "-NoProfile", "-NonInteractive", "-Command", script});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Remove-NetAdapter : The term 'Remove-NetAdapter' is not recognized as the name of a cmdlet, "
                        "function, script file, or operable program. Check the spelling of the name, or if a path was "
                        "included, verify that the path is correct and try again.\r\nAt line:2 char:1\r\n"
                        "+ Remove-NetAdapter -Name 'tunab12' -IncludeHidden -Confirm:$false;\r\n+ ~~~~~~~~~~~~~~~~~\r\n",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(has(r.err, "    + CategoryInfo          : ObjectNotFound: (Remove-NetAdapter:String) [], "
                         "CommandNotFoundException\r\n"));
  EXPECT_EQ(read_file(fs::path(host_root()) / "adapters.json"), before) << "nothing was changed";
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
