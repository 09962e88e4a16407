// The Xray core's stand-in (bin/binaries/xray.exe), run as a real process:
// its run mode is the core itself, its configuration test and API client
// answer in Xray's form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <regex>

#include "connection/proxy_chain_support.hpp"
#include "devhost/host_support.hpp"
#include "os/posix/posix.hpp"
#include "os/posix/process.hpp"
#include "support/geo_data.hpp"

namespace nimbolane::testing_support {
namespace {

using Json = nlohmann::json;

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// Each test gets its own instance, so no file or setting is shared between them. A ChildProgram is
// a local of the test body and is destroyed before these members, so its log and configuration
// outlive it.
class XrayStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("v2ray") || !have_program("v2ctl")) GTEST_SKIP() << "v2ray is not installed (scripts/setup)";
    // A value inherited from the caller's shell could supply geo data and let a run succeed that
    // has to fail without an asset folder.
    env.unset("XRAY_LOCATION_ASSET");
    env.unset("V2RAY_LOCATION_ASSET");
  }
  os::RunResult xray(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> extra = {}) {
    args.insert(args.begin(), xray_stand_in().string());
    os::RunOptions o;
    o.timeout = std::chrono::seconds(30);
    o.extra_env = std::move(extra);
    o.working_dir = dir.str();  // where no geo data lies
    return runner.run(args, o);
  }
  std::string config(const std::string& name, const Json& doc) {
    fs::path p = dir.path() / name;
    write_file(p, doc.dump());
    return p.string();
  }
  static Json minimal(std::uint16_t port, Json rules = Json::array()) {
    // In nlohmann's brace form a list of pairs that start with a string becomes an object, and one
    // more pair of braces makes an array around it. That is why inbounds and outbounds have a
    // brace more than settings.
    return Json{{"inbounds", {{{"tag", "socks-in"}, {"port", port}, {"listen", "127.0.0.1"}, {"protocol", "socks"},
                               {"settings", {{"auth", "noauth"}}}}}},
                {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", Json::object()}}}},
                {"routing", {{"rules", rules}}}};
  }
  TempDir dir;
  host_support::ScopedEnv env;
  os::posix::PosixRunner runner;
};

TEST_F(XrayStandIn, RunModeBecomesTheCoreUnderTheImageNameXrayExe) {
  std::uint16_t port = free_port();
  ChildProgram core(xray_stand_in().string(), {"-config", config("run.json", minimal(port))}, {},
                    (dir.path() / "xray.log").string());
  ASSERT_TRUE(owned_by(port, core.pid())) << read_file(dir.path() / "xray.log");

  os::posix::PosixProcesses procs;
  auto image = procs.image_path(core.pid());
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(file_name(*image), "xray.exe");
  EXPECT_NE(*image, xray_stand_in().string()) << "the stand-in itself must not be what runs";
}

TEST_F(XrayStandIn, ConfigurationTestAnswersInXraysForm) {
  struct Case {
    const char* what;
    std::string path;
    int exit_code;
    std::string expected;  // a line of standard output
  };
  std::string good = config("good.json", minimal(free_port()));
  // Well-formed JSON whose inbound has no port, so the refusal comes from the configuration's
  // content and not from parsing.
  std::string refused = config("refused.json", Json{{"inbounds", {{{"protocol", "socks"}}}}});
  std::string malformed = (dir.path() / "malformed.json").string();
  write_file(malformed, "{\"inbounds\": [");
  // Only the path is made and nothing is written there, so opening the file fails.
  std::string missing = (dir.path() / "missing.json").string();

  const std::vector<Case> cases = {
      {"accepted", good, 0, "Configuration OK."},
      {"refused", refused, 23,
       "Failed to start: main: failed to load config files: [" + refused +
           "] > infra/conf: Listen on AnyIP but no Port(s) set in InboundDetour."},
      {"malformed", malformed, 23, "Failed to start: main: failed to load config files: [" + malformed + "] > "},
      {"missing", missing, 23,
       "Failed to start: main: failed to load config files: [" + missing + "] > open " + missing +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = xray({"-test", "-config", c.path});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.out << r.err;
    auto lines = lines_of(r.out);
    // Must stop the test when there is no output, because lines[0] is read next.
    ASSERT_FALSE(lines.empty()) << c.what;
    // rfind with position 0 can match only at the start, so this is a prefix test that accepts any
    // 4.x version.
    EXPECT_EQ(lines[0].rfind("Xray 4.", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("(Xray, Penetrates Everything.)"), std::string::npos) << lines[0];
    // The verdict may stand on any line, since the banner comes first and other lines may lie
    // between.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](std::string_view l) { return l.rfind(c.expected, 0) == 0; }))
        << c.what << ":\n" << r.out;
    // Neither V2Ray's package paths nor its name may show through in what the caller reads.
    EXPECT_EQ(r.out.find("v2ray.com/core/"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("V2Ray"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << c.what << ": no panic trace";
  }
}

TEST_F(XrayStandIn, GeoDataComesFromTheXrayAssetFolder) {
  fs::path assets = dir.path() / "assets";
  // The list is stored as TEST while the rule asks for geosite:test, so the run that succeeds also
  // shows that the case of the name doesn't matter.
  write_file(assets / "geosite.dat", geo::site_file({{"TEST", {"example.com"}}}));
  Json rules = Json::array({{{"type", "field"}, {"domain", {"geosite:test"}}, {"outboundTag", "direct"}}});
  std::string path = config("geo.json", minimal(free_port(), rules));

  // Both runs use the same file, and only the variable differs. Exit code 23 turning into 0 is
  // therefore due to the asset folder alone.
  auto without = xray({"-test", "-config", path});
  EXPECT_EQ(without.exit_code, 23) << without.out;
  auto with = xray({"-test", "-config", path}, {{"XRAY_LOCATION_ASSET", assets.string()}});
  EXPECT_EQ(with.exit_code, 0) << with.out << with.err;

  // The running core reads them the same way.
  std::uint16_t port = free_port();
  std::string run = config("geo-run.json", minimal(port, rules));
  ChildProgram core(xray_stand_in().string(), {"-config", run}, {{"XRAY_LOCATION_ASSET", assets.string()}},
                    (dir.path() / "geo.log").string());
  EXPECT_TRUE(owned_by(port, core.pid())) << read_file(dir.path() / "geo.log");
}

TEST_F(XrayStandIn, StatisticsAnswerAsXraysJsonWithZeroValuesLeftOut) {
  if (!have_program("ss-server") || !have_program("curl")) GTEST_SKIP() << "ss-server or curl missing";
  ProxyChain chain(dir.path());
  // Sends a known amount through the direct outbound before any counter is read. The proxy
  // outbound gets no traffic here and supplies the zero counters below.
  ASSERT_EQ(chain.via_socks(chain.direct.url("/big")), ProxyChain::kDirectBytes);
  std::string server = fmt::format("127.0.0.1:{}", chain.api);

  auto all = xray({"api", "statsquery", "--server", server, "-pattern", "outbound>>>"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // Pins the layout as text, with two-space indentation and the name first, which parsing alone
  // would not notice.
  EXPECT_EQ(all.out.rfind("{\n  \"stat\": [\n    {\n      \"name\": \"outbound>>>", 0), 0u) << all.out;
  Json doc = Json::parse(all.out);
  std::map<std::string, Json> by_name;
  for (auto& s : doc["stat"]) by_name[s["name"]] = s;
  // The lookup by count comes first because operator[] on the map would insert a null entry for a
  // missing name.
  ASSERT_TRUE(by_name.count("outbound>>>direct>>>traffic>>>downlink")) << all.out;
  // A lower bound, as the counter also takes in the response headers and not just the body.
  EXPECT_GE(by_name["outbound>>>direct>>>traffic>>>downlink"]["value"].get<std::int64_t>(), ProxyChain::kDirectBytes);
  ASSERT_TRUE(by_name.count("outbound>>>proxy>>>traffic>>>downlink")) << all.out;
  EXPECT_FALSE(by_name["outbound>>>proxy>>>traffic>>>downlink"].contains("value")) << "a zero counter has no value";
  for (auto& [name, s] : by_name) EXPECT_EQ(name.rfind("outbound>>>", 0), 0u) << "the pattern is applied";

  // Go's flag forms.
  auto same = xray({"api", "statsquery", "--server=" + server, "-pattern=outbound>>>direct"});
  // The narrower pattern leaves the two counters of direct, its uplink and its downlink.
  EXPECT_EQ(Json::parse(same.out)["stat"].size(), 2u) << same.out;
  auto none = xray({"api", "statsquery", "-s", server, "--pattern", "nothing-like-this"});
  EXPECT_EQ(none.exit_code, 0);
  // A pattern without a match is a success with an empty object, unlike the unknown name given to
  // stats further down.
  EXPECT_EQ(none.out, "{}\n");

  auto one = xray({"api", "stats", "--server", server, "-name", "outbound>>>direct>>>traffic>>>downlink"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  Json single = Json::parse(one.out);
  EXPECT_EQ(single["stat"]["name"], "outbound>>>direct>>>traffic>>>downlink");
  EXPECT_GE(single["stat"]["value"].get<std::int64_t>(), ProxyChain::kDirectBytes);
  auto zero = xray({"api", "stats", "--server", server, "-name", "outbound>>>proxy>>>traffic>>>uplink"});
  // Compares the whole document, so even a "value" of 0 would fail. Here "stat" holds one object,
  // where statsquery gives an array.
  EXPECT_EQ(Json::parse(zero.out), (Json{{"stat", {{"name", "outbound>>>proxy>>>traffic>>>uplink"}}}}));

  auto unknown = xray({"api", "stats", "--server", server, "-name", "outbound>>>nope>>>traffic>>>uplink"});
  EXPECT_EQ(unknown.exit_code, 1);
  // A failure leaves standard output empty, so a caller can't take the message for an answer.
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("failed to get stats: ", 0), 0u) << unknown.err;
}

// The releases 1.5.9 to 1.8.23 print through protobuf's JSON mapping: one
// line, the counters as decimal texts, a zero counter without "value"
// (Xray's public source, main/commands/all/api; the mapping's int64 rule).
TEST_F(XrayStandIn, StatisticsInTheEarlierReleasesProtobufJsonForm) {
  if (!have_program("ss-server") || !have_program("curl")) GTEST_SKIP() << "ss-server or curl missing";
  ProxyChain chain(dir.path());
  ASSERT_EQ(chain.via_socks(chain.direct.url("/big")), ProxyChain::kDirectBytes);
  std::string server = fmt::format("127.0.0.1:{}", chain.api);
  // Chooses the output form through the environment of each run it is passed to; the arguments
  // stay those of the default form.
  std::vector<std::pair<std::string, std::string>> form = {{"NIMBOLANE_XRAY_STATS_FORM", "protojson"}};

  // The pattern ends at "down", which matches part of a name and leaves out the uplink, so exactly
  // one entry is expected.
  auto all = xray({"api", "statsquery", "--server", server, "-pattern", "outbound>>>direct>>>traffic>>>down"}, form);
  ASSERT_EQ(all.exit_code, 0) << all.err;
  std::smatch m;
  // regex_match must cover the whole output, including the final newline and the space after the
  // comma. The quotes around the digits show that the counter is text, so it is captured and
  // converted below.
  ASSERT_TRUE(std::regex_match(all.out, m,
                               std::regex(R"re(\{"stat":\[\{"name":"outbound>>>direct>>>traffic>>>downlink", "value":"([0-9]+)"\}\]\}\n)re")))
      << all.out;
  EXPECT_GE(std::stoll(m[1].str()), ProxyChain::kDirectBytes);

  auto zero = xray({"api", "stats", "--server", server, "-name", "outbound>>>proxy>>>traffic>>>uplink"}, form);
  EXPECT_EQ(zero.out, "{\"stat\":{\"name\":\"outbound>>>proxy>>>traffic>>>uplink\"}}\n");
}

TEST_F(XrayStandIn, ApiClientWithoutACoreFailsWithNothingOnStandardOutput) {
  // Nothing was started on this port, so the dial is refused.
  std::string server = fmt::format("127.0.0.1:{}", free_port());
  auto r = xray({"api", "statsquery", "--server", server, "-pattern", "outbound>>>"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to dial " + server + "\n");

  // -name belongs to stats and not to statsquery. Exit code 2 sets a usage error apart from the 1
  // of a failed call.
  auto bad_flag = xray({"api", "statsquery", "-name", "x"});
  EXPECT_EQ(bad_flag.exit_code, 2);
  EXPECT_EQ(bad_flag.err, "flag provided but not defined: -name\n");
  EXPECT_EQ(xray({"api", "restartlogger"}).exit_code, 1);
}

TEST_F(XrayStandIn, VersionIsXrays) {
  // The subcommand and the flag must both answer with the banner.
  for (const char* arg : {"version", "-version"}) {
    auto r = xray({arg});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Xray 4.", 0), 0u) << r.out;
  }
}

}  // namespace
}  // namespace nimbolane::testing_support
