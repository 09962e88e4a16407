// The netsh stand-in's interface listings, run as a real process over the
// emulated adapters in the host root.
#include <gtest/gtest.h>

#include <vector>

#include "devhost/host_support.hpp"
#include "os/posix/posix.hpp"

namespace nimbolane::host_support {
namespace {

// Rows in the tests are padded to the columns of this heading: 15 characters for each of the two
// states and 17 for the type, so "Enabled" is followed by eight spaces. The comparisons are exact,
// including the leading blank line and the CRLF endings.
const char* kHeading =
    "\r\nAdmin State    State          Type             Interface Name\r\n"
    "-------------------------------------------------------------------------\r\n";

class NetshInterface : public HostRootTest {
 protected:
  os::RunResult netsh(std::vector<std::string> args) {
    args.insert(args.begin(), "netsh");
    return runner.run(args);
  }
  // The list is raw JSON text for the array alone, and the enclosing object is added here. Nothing
  // checks it on this side, so a typing error shows up only as a failing netsh call.
  void adapters(const std::string& list) {
    write_file(fs::path(host_root()) / "adapters.json", "{\"adapters\": " + list + "}");
  }
  os::posix::PosixRunner runner;
};

TEST_F(NetshInterface, AFreshMachineHasOneWiredAdapterBesideTheLoopback) {
  auto list = netsh({"interface", "show", "interface"});
  EXPECT_EQ(list.exit_code, 0);
  // No adapters.json was written, so these are the built-in defaults. The loopback is left out of
  // this listing but comes first in the address listing below.
  EXPECT_EQ(list.out, std::string(kHeading) + "Enabled        Connected      Dedicated        Ethernet\r\n\r\n");

  auto addresses = netsh({"interface", "ipv4", "show", "addresses"});
  EXPECT_EQ(addresses.exit_code, 0);
  EXPECT_EQ(addresses.out,
            "\r\nConfiguration for interface \"Loopback Pseudo-Interface 1\"\r\n"
            "    DHCP enabled:                         No\r\n"
            "    IP Address:                           127.0.0.1\r\n"
            "    Subnet Prefix:                        127.0.0.0/8 (mask 255.0.0.0)\r\n"
            "    InterfaceMetric:                      75\r\n"
            "\r\nConfiguration for interface \"Ethernet\"\r\n"
            "    DHCP enabled:                         Yes\r\n"
            "    IP Address:                           192.168.1.10\r\n"
            "    Subnet Prefix:                        192.168.1.0/24 (mask 255.255.255.0)\r\n"
            "    Default Gateway:                      192.168.1.1\r\n"
            "    Gateway Metric:                       0\r\n"
            "    InterfaceMetric:                      25\r\n"
            "\r\n");
}

TEST_F(NetshInterface, ListsFollowTheEmulatedAdaptersStates) {
  // The last adapter gives neither "enabled" nor "connected", which tests their defaults: it is
  // listed as Enabled and Connected. Wi-Fi contradicts itself on purpose, being disabled yet
  // connected.
  adapters(R"([
    {"index": 1, "name": "Loopback Pseudo-Interface 1", "type": "loopback",
     "addresses": [{"address": "127.0.0.1", "prefix": 8}], "metric": 75},
    {"index": 12, "name": "Ethernet 2", "type": "dedicated", "enabled": true, "connected": false, "dhcp": true,
     "metric": 25, "addresses": [{"address": "192.168.7.7", "prefix": 24}], "gateway": "192.168.7.1"},
    {"index": 13, "name": "Wi-Fi", "type": "dedicated", "enabled": false, "connected": true,
     "addresses": [{"address": "10.9.9.9", "prefix": 16}]},
    {"index": 40, "name": "nimbo tun", "type": "dedicated", "metric": 0, "dhcp": false,
     "addresses": [{"address": "172.19.0.1", "prefix": 30}], "gateway": null}])");

  auto list = netsh({"interface", "show", "interface"});
  // Disabled wins over the connected flag, so Wi-Fi is shown as Disconnected although its entry
  // says true.
  EXPECT_EQ(list.out, std::string(kHeading) +
                          "Enabled        Disconnected   Dedicated        Ethernet 2\r\n"
                          "Disabled       Disconnected   Dedicated        Wi-Fi\r\n"
                          "Enabled        Connected      Dedicated        nimbo tun\r\n\r\n");

  auto addresses = netsh({"interface", "ipv4", "show", "addresses"});
  std::string out = addresses.out;
  // A disconnected adapter keeps its configuration heading but has no address;
  // a disabled one has no IPv4 interface at all.
  EXPECT_NE(out.find("Configuration for interface \"Ethernet 2\"\r\n"
                     "    DHCP enabled:                         Yes\r\n"
                     "    InterfaceMetric:                      25\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("192.168.7.7"), std::string::npos);
  EXPECT_EQ(out.find("Wi-Fi"), std::string::npos);
  EXPECT_NE(out.find("Configuration for interface \"nimbo tun\"\r\n"
                     "    DHCP enabled:                         No\r\n"
                     "    IP Address:                           172.19.0.1\r\n"
                     "    Subnet Prefix:                        172.19.0.0/30 (mask 255.255.255.252)\r\n"
                     "    InterfaceMetric:                      0\r\n"),
            std::string::npos)
      << out;
}

TEST_F(NetshInterface, KeywordsAreMatchedWithoutRegardToCase) {
  auto r = netsh({"Interface", "SHOW", "interface"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Ethernet"), std::string::npos);
  EXPECT_EQ(netsh({"INTERFACE", "IPv4", "Show", "Addresses"}).exit_code, 0);
}

TEST_F(NetshInterface, RefusesWhatItDoesNotKnow) {
  const std::vector<std::vector<std::string>> cases = {
      {"interface"}, {"interface", "show"}, {"interface", "show", "interface", "extra"},
      {"interface", "ipv4", "show"}, {"interface", "ipv6", "show", "addresses"}};
  for (auto& args : cases) {
    auto r = netsh(args);
    EXPECT_EQ(r.exit_code, 1) << args.size();
    EXPECT_EQ(r.out, "The syntax supplied for this command is not valid. Check help for the correct syntax.\r\n\r\n");
  }
}

TEST_F(NetshInterface, UnreadableAdapterStateFailsAndPrintsNoListing) {
  // The three documents fail at different depths: a wrong type for the list, text that is not
  // JSON, and an adapter entry with almost all its fields absent.
  for (const char* doc : {"{\"adapters\": 3}", "not json", "{\"adapters\": [{\"index\": 1}]}"}) {
    write_file(fs::path(host_root()) / "adapters.json", doc);
    auto r = netsh({"interface", "show", "interface"});
    EXPECT_EQ(r.exit_code, 1) << doc;
    EXPECT_EQ(r.out.find("Admin State"), std::string::npos) << doc;
  }
}

TEST_F(NetshInterface, TheFaultSwitchCountsInterfaceListingsToo) {
  // The number is a position in the sequence of netsh calls, counted from 1 across processes. The
  // first listing therefore succeeds and the second, of another kind, fails.
  env.set("NIMBOLANE_NETSH_FAIL", "2");
  env.set("NIMBOLANE_NETSH_FAIL_TEXT", "The RPC server is unavailable.");
  EXPECT_EQ(netsh({"interface", "show", "interface"}).exit_code, 0);
  auto failed = netsh({"interface", "ipv4", "show", "addresses"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "The RPC server is unavailable.\r\n\r\n");
}

}  // namespace
}  // namespace nimbolane::host_support
