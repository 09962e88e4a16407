#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <unistd.h>

#include "os/posix/posix.hpp"

namespace nimbolane {
namespace {

// A fresh emulated machine has a machine GUID from the start, and it never
// changes afterwards: the device identity is built on it.
TEST(EmulatedMachineGuid, SeededOnceAndStable) {
  auto root = std::filesystem::temp_directory_path() / ("nimbolane-guid-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  os::RunOptions o;
  o.extra_env = {{"NIMBOLANE_HOST_ROOT", root.string()}};
  o.timeout = std::chrono::seconds(10);
  os::posix::PosixRunner runner;
  const std::vector<std::string> query = {std::string(NIMBOLANE_DEVHOST_DIR) + "/reg", "query",
                                          "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"};
  auto first = runner.run(query, o);
  auto second = runner.run(query, o);
  ASSERT_TRUE(first.succeeded()) << first.out << first.err << first.error;
  std::smatch m;
  std::regex guid(R"(MachineGuid\s+REG_SZ\s+([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}))");
  ASSERT_TRUE(std::regex_search(first.out, m, guid)) << first.out;
  EXPECT_EQ(first.out, second.out);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace nimbolane
