// The geodata fixture program, which the benches and the end-to-end tests use
// to write their geo data with the tests' encoder.
#include "support/geo_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/posix/posix.hpp"
#include "support/basics.hpp"

namespace nimbolane::testing_support {
namespace {

// The fixtures folder is compiled in as a string literal, so the program is run by its full path
// whatever the working directory is.
const std::string geodata = std::string(NIMBOLANE_FIXTURES_DIR) + "/geodata";

// The expected files come from calling the encoder in this process, so those two checks cover how
// the program reads its arguments and writes. The last check covers the encoder itself: the
// entry's length 0x0C is 3 bytes of code plus 9 of domain, and the 2 bytes before them make 14.
TEST(GeoDataProgram, WritesTheListsItIsGivenInOrder) {
  TempDir dir;
  // Neither folder exists yet, so the program has to create both levels.
  fs::path out = dir.path() / "a" / "binaries";
  os::posix::PosixRunner runner;
  // The second "ip" comes after a "site", so RU must join PRIVATE in geoip.dat rather than replace
  // it.
  auto r = runner.run({geodata, out.string(), "ip", "PRIVATE=10.0.0.0/8,192.168.0.0/16", "site",
                       "CATEGORY-ADS-ALL=ads.example", "ip", "RU=203.0.113.0/24"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(out / "geoip.dat"), geo::ip_file({{"PRIVATE", {{{10, 0, 0, 0}, 8}, {{192, 168, 0, 0}, 16}}},
                                                        {"RU", {{{203, 0, 113, 0}, 24}}}}));
  EXPECT_EQ(read_file(out / "geosite.dat"), geo::site_file({{"CATEGORY-ADS-ALL", {"ads.example"}}}));
  // Bytes of the format itself, so that the encoder cannot drift from it unseen:
  // entry 1 { code 1 "T"; domain 2 { type 1 = 2; value 2 "a.b" } }.
  EXPECT_EQ(geo::site_file({{"T", {"a.b"}}}), std::string("\x0A\x0C\x0A\x01T\x12\x07\x08\x02\x12\x03"
                                                          "a.b",
                                                          14));
}

// The last case puts a good site list before a bad range: it holds only if nothing is written
// until every argument has been checked.
TEST(GeoDataProgram, RefusesBadArgumentsAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, "no folder named"},
      {{"DIR", "asn", "X=1"}, "\"asn\" is neither ip nor site"},
      {{"DIR", "ip"}, "ip names no list"},
      {{"DIR", "ip", "TEST"}, "\"TEST\" is not CODE=ENTRY"},
      {{"DIR", "ip", "=1.2.3.0/24"}, "\"=1.2.3.0/24\" is not CODE=ENTRY"},
      {{"DIR", "ip", "TEST=1.2.3.0"}, "\"1.2.3.0\" is not an IPv4 range"},
      {{"DIR", "ip", "TEST=1.2.3.256/24"}, "\"1.2.3.256/24\" is not an IPv4 range"},
      {{"DIR", "ip", "TEST=1.2.3.0/33"}, "\"1.2.3.0/33\" is not an IPv4 range"},
      {{"DIR", "site", "TEST=a.example,,b.example"}, "an empty domain"},
      {{"DIR", "site", "TEST=a.example", "ip", "X=1.2.3.4/-1"}, "\"1.2.3.4/-1\" is not an IPv4 range"},
  };
  os::posix::PosixRunner runner;
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> argv{geodata};
    // "DIR" stands for a folder not yet made, so its mere existence afterwards shows that
    // something was written.
    for (const auto& a : c.args) argv.push_back(a == "DIR" ? (dir.path() / "out").string() : a);
    auto r = runner.run(argv);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_NE(r.err.find("geodata: " + c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "out")) << c.message;
  }
}

}  // namespace
}  // namespace nimbolane::testing_support
