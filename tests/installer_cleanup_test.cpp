// The installer helper's cleanup over the emulated firewall and registry of
// the development host, with the stand-in netsh: a kill switch that another
// user's run left engaged (its state file is not this user's) is lifted from
// the firewall's own state; a block of the user's own, without our rules, stays.
#include "installer/helper/cleanup.hpp"

#include <gtest/gtest.h>

#include "commands/connection/kill_switch.hpp"
#include "devhost/host_support.hpp"
#include "fakes/fake_os.hpp"
#include "os/posix/posix.hpp"

namespace nimbolane::installer {
namespace {

namespace fs = std::filesystem;
using host_support::write_file;

class InstallerCleanup : public host_support::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    fake.os.runner = &runner;
    fake.folders.roaming = (root.path() / "Roaming").string();
    exe = (root.path() / "Nimbolane" / "nimbolane.exe").string();
    write_file(exe, "");
    fake.self.exe = exe;
  }
  std::vector<std::string> policies() {
    nlohmann::json fw = firewall();
    std::vector<std::string> out;
    for (const char* p : {"domainprofile", "privateprofile", "publicprofile"})
      out.push_back(fw["policies"].value(p, std::string("default")));
    return out;
  }
  fakes::FakeOs fake;
  os::posix::PosixRunner runner;
  std::string exe;
};

TEST_F(InstallerCleanup, LiftsABlockLeftEngagedWhateverUsersFileRecordedIt) {
  ASSERT_TRUE(connection::enable_kill_switch(fake.os, (root.path() / "Roaming" / "com.nimbolane.client").string()).ok());
  // The state file is in another user's folder: the uninstalling user has none.
  fs::remove_all(root.path() / "Roaming");
  ASSERT_EQ(policies(), std::vector<std::string>(3, "blockinbound,blockoutbound"));

  EXPECT_TRUE(lift_kill_switch(fake.os));
  EXPECT_TRUE(firewall()["rules"].empty());
  EXPECT_EQ(policies(), std::vector<std::string>(3, "blockinbound,allowoutbound"));
  // Nothing more to do the second time.
  EXPECT_FALSE(lift_kill_switch(fake.os));
}

TEST_F(InstallerCleanup, LeavesTheUsersOwnBlockWithoutOurRulesAlone) {
  ASSERT_TRUE(runner.run({"netsh", "advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"},
                         {})
                  .succeeded());
  EXPECT_FALSE(lift_kill_switch(fake.os));
  EXPECT_EQ(policies(), std::vector<std::string>(3, "blockinbound,blockoutbound"));
}

}  // namespace
}  // namespace nimbolane::installer
