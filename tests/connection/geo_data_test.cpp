// Geo-data staging against real folders: where the files are found, what is
// copied, and downloads through the real HTTP client from a local server (or
// scripted answers where a server cannot easily say it).
#include "commands/connection/geo_data.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "connection/core_process_support.hpp"
#include "fakes/fake_os.hpp"
#include "support/file_size_limit.hpp"
#include "service/local_server.hpp"

namespace nimbolane::connection {
namespace {

using testing_support::with_file_size_limit;

using namespace nimbolane::testing_support;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keeps the three folders that staging deals with, app, res and exe, under one temporary folder.
// HTTP is a fake unless a test swaps in the real client, so f.http.requests shows whether a
// download was tried.
class GeoData : public ::testing::Test {
 protected:
  TempDir dir;
  fakes::FakeOs f;
  fs::path app() const { return dir.path() / "app"; }
  fs::path res() const { return dir.path() / "res"; }
  fs::path exe() const { return dir.path() / "exe"; }
  // The target of the staging: files are copied or downloaded to here, and its path is what a
  // successful call returns.
  fs::path assets() const { return app() / "binaries"; }

  // The outcome of one staging together with what it printed. Progress and copies go to the
  // standard output, while search lists, downloads and warnings go to the error output.
  struct Staged {
    std::variant<std::string, commands::CommandError> result;
    std::string out, err;
  };
  // Runs one staging with both streams captured. The default addresses use a made-up host that is
  // answered by the fake client, so a test that cares about the network passes its own system and
  // sources.
  Staged stage(os::Os& os, const GeoSources& sources = {"http://geo.test/geoip.dat", "http://geo.test/dlc.dat"}) {
    // The program's private folder is there before anything is staged in it.
    fs::create_directories(app());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = stage_xray_assets(os, app().string(), res().string(), exe().string(), sources);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {r, out, err};
  }
  Staged stage() { return stage(f.os); }
};

// A copy shipped with the program replaces the target on each start, even when the target is
// already there, so an update of the program also updates its geo data.
TEST_F(GeoData, FilesShippedInTheResourceFolderAreCopiedAtEveryStart) {
  write_file(res() / "binaries" / "geoip.dat", "shipped ip");
  write_file(res() / "binaries" / "geosite.dat", "shipped site");
  write_file(assets() / "geoip.dat", "older ip");  // a shipped copy wins over an earlier target
  // In the second round the targets exist from the first one, and still two "Copied" lines are
  // expected.
  for (int start = 0; start < 2; ++start) {
    Staged s = stage();
    // An ASSERT on the path; if the staging had failed, std::get would throw and end the test at
    // this point.
    ASSERT_EQ(std::get<std::string>(s.result), assets().string());
    EXPECT_EQ(lines_starting(s.out, "[Nimbolane] Copied ").size(), 2u) << s.out;
    EXPECT_TRUE(has(s.out, fmt::format("[Nimbolane] Copied geoip.dat from {} to {}\n",
                                       (res() / "binaries" / "geoip.dat").string(), (assets() / "geoip.dat").string())));
    EXPECT_EQ(s.err, "");
  }
  EXPECT_EQ(read_file(assets() / "geoip.dat"), "shipped ip");
  EXPECT_EQ(read_file(assets() / "geosite.dat"), "shipped site");
  // As long as a source is found on disk, the network is not touched.
  EXPECT_TRUE(f.http.requests.empty());
  // A third staging, looked at only for its opening lines, which must follow one another in this
  // order.
  EXPECT_TRUE(has(stage().out, fmt::format("[Nimbolane] exe_dir: {}\n[Nimbolane] resource_dir: {}\n"
                                           "[Nimbolane] xray asset target: {}\n",
                                           exe().string(), res().string(), assets().string())));
}

// With nothing shipped, files from an earlier run count as good: they are neither copied over nor
// downloaded again, and no warning is printed.
TEST_F(GeoData, TargetsFromAnEarlierRunAreLeftAsTheyAre) {
  write_file(assets() / "geoip.dat", "ip");
  write_file(assets() / "geosite.dat", "site");
  Staged s = stage();
  EXPECT_TRUE(has(s.out, fmt::format("[Nimbolane] geoip.dat already present at {}\n", (assets() / "geoip.dat").string())));
  EXPECT_TRUE(has(s.out, fmt::format("[Nimbolane] geosite.dat already present at {}\n", (assets() / "geosite.dat").string())));
  EXPECT_TRUE(f.http.requests.empty());
  EXPECT_EQ(s.err, "");
}

// Each case places one or two candidates and names the one that must be taken. Read together, a
// binaries folder comes before the folder that holds it, a resources folder before its parent, and
// the exe folder itself before the res folder itself, which is the last choice.
TEST_F(GeoData, TheFirstSourceInTheSearchOrderWins) {
  struct Case {
    std::vector<fs::path> placed;  // relative to the temporary folder, in any order
    const char* winner;
  };
  std::vector<Case> cases = {
      {{"exe/geoip.dat", "exe/binaries/geoip.dat"}, "exe/binaries/geoip.dat"},
      {{"exe/resources/geoip.dat", "exe/resources/binaries/geoip.dat"}, "exe/resources/binaries/geoip.dat"},
      {{"exe/geoip.dat", "exe/resources/geoip.dat"}, "exe/resources/geoip.dat"},
      {{"res/geoip.dat", "exe/geoip.dat"}, "exe/geoip.dat"},
      {{"res/geoip.dat", "res/resources/geoip.dat"}, "res/resources/geoip.dat"},
      {{"res/resources/geoip.dat", "res/resources/binaries/geoip.dat"}, "res/resources/binaries/geoip.dat"},
      {{"res/geoip.dat"}, "res/geoip.dat"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.winner);
    std::error_code ec;
    // The app folder is cleared as well, because a target left by the previous case would itself
    // be found as a source.
    for (const char* d : {"app", "res", "exe"}) fs::remove_all(dir.path() / d, ec);
    // Each file contains its own relative path, so the text that arrives in the target tells which
    // candidate was copied.
    for (auto& p : c.placed) write_file(dir.path() / p, p.string());
    Staged s = stage();
    EXPECT_EQ(read_file(assets() / "geoip.dat"), c.winner);
  }
}

TEST_F(GeoData, MissingEverywhereAndNoNetworkGivesTwoFailuresAndTwoWarnings) {
  // The test build points the download addresses at a loopback port where nothing listens.
  os::Os real = f.os;
  // Replaces only the HTTP client with the real one; the rest of the system stays fake. The
  // failure is then a genuine refused connection with the library's own wording.
  real.http = os::system().http;
  Staged s = stage(real, default_geo_sources());
  ASSERT_EQ(std::get<std::string>(s.result), assets().string()) << "missing files never fail the staging";
  for (const char* name : {"geoip.dat", "geosite.dat"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(has(s.err, fmt::format("[Nimbolane] {} source not found. Checked:\n", name)));
    // The wording after "request failed: " depends on the HTTP library and the platform, so the
    // match stops there.
    EXPECT_TRUE(has(s.err, fmt::format("[Nimbolane] {} download failed: request failed: ", name))) << s.err;
    EXPECT_TRUE(has(s.err, fmt::format("[Nimbolane] WARNING: {} unavailable; geoip/geosite routing rules will be skipped\n",
                                       name)));
    EXPECT_FALSE(fs::exists(assets() / name));
  }
  // Sources 2 to 10 are listed, the resolver's own path is not.
  auto checked = lines_starting(s.err, "[Nimbolane]   ");
  // Nine places for each of the two files make 18 lines. Entries 0 to 8 belong to geoip.dat and
  // the rest to geosite.dat.
  ASSERT_EQ(checked.size(), 18u);
  // The target itself is the first place listed and the res folder the last, which pins both ends
  // of the search.
  EXPECT_EQ(checked[0], "[Nimbolane]   " + (assets() / "geoip.dat").string());
  EXPECT_EQ(checked[8], "[Nimbolane]   " + (res() / "geoip.dat").string());
  EXPECT_TRUE(has(s.err, fmt::format("[Nimbolane] Downloading geoip.dat from {}\n", default_geo_sources().geoip_url)));
  EXPECT_TRUE(has(s.err, fmt::format("[Nimbolane] Downloading geosite.dat from {}\n", default_geo_sources().geosite_url)));
}

// Runs the real client against a local server: one file sits behind a redirect, the other is
// served directly and is stored under a different name from the one in its address.
TEST_F(GeoData, DownloadsFollowRedirectsAndReplaceNothingUntilComplete) {
  testing::LocalServer server;
  // The smallest accepted size is 102,400 bytes, which is 100 times 1,024. This size must pass,
  // while the next test shows that 102,399 is refused.
  const long kIp = 150000, kSite = 102400;  // the second at the floor exactly
  server.routes({
      testing::route({{"path", "/latest/geoip.dat"}}, {{"status", 302}, {"headers", {{"Location", "/files/geoip.dat"}}}}),
      testing::route({{"path", "/files/geoip.dat"}}, {{"repeat", {{"byte", "i"}, {"count", kIp}}}}),
      testing::route({{"path", "/dlc.dat"}}, {{"repeat", {{"byte", "s"}, {"count", kSite}}}}),
  });
  os::Os real = f.os;
  real.http = os::system().http;
  Staged s = stage(real, {server.url("/latest/geoip.dat"), server.url("/dlc.dat")});
  EXPECT_EQ(read_file(assets() / "geoip.dat"), std::string(kIp, 'i'));
  EXPECT_EQ(read_file(assets() / "geosite.dat"), std::string(kSite, 's')) << "the domain list is stored as geosite.dat";
  EXPECT_TRUE(has(s.err, fmt::format("[Nimbolane] Downloaded geoip.dat (150000 bytes) to {}\n",
                                     (assets() / "geoip.dat").string())));
  EXPECT_FALSE(has(s.err, "WARNING"));
  auto got = server.received();
  // Three requests for two files: the redirecting address, the address it leads to, and the domain
  // list.
  ASSERT_EQ(got.size(), 3u);
  // The header has to be present on the redirected request too, not only on the first one.
  for (auto& r : got) EXPECT_EQ(r.header("User-Agent"), "Nimbolane/1.0");
  // A leftover partial file would mean that the finished download was copied and not moved into
  // place.
  EXPECT_FALSE(fs::exists(assets() / "geoip.dat.part"));

  // Downloaded once, found as the target next time: no further request.
  stage(real, {server.url("/latest/geoip.dat"), server.url("/dlc.dat")});
  // The count is still three, so the second staging used the files on disk.
  EXPECT_EQ(server.received().size(), 3u);
}

// Covers refusals by size, by status and by transport. In each case the warning follows the
// specific reason and no target appears, so the next start tries again instead of finding a
// damaged file.
TEST_F(GeoData, FailedDownloadsWriteNothing) {
  struct Case {
    const char* name;
    os::HttpExchange answer;
    const char* failure;
  };
  // The status is 200 in this case and the next one; only the state of the body says that the
  // transfer did not complete, so checking the status alone would not be enough.
  os::HttpExchange too_big = fakes::FakeHttp::response(200);
  too_big.body_state = os::HttpExchange::Body::TooBig;
  os::HttpExchange cut = fakes::FakeHttp::response(200);
  cut.body_state = os::HttpExchange::Body::Failed;
  cut.error = "Transferred a partial file";
  // The floor is tried well below and exactly one byte below. The cap in the message, 62,914,560
  // bytes, is 60 times 1,024 times 1,024.
  std::vector<Case> cases = {
      {"small", fakes::FakeHttp::response(200, std::string(50000, 'x')), "download too small (50000 bytes)"},
      {"one short of the floor", fakes::FakeHttp::response(200, std::string(102399, 'x')),
       "download too small (102399 bytes)"},
      {"refused", fakes::FakeHttp::response(404), "request failed: http://geo.test/geoip.dat: status code 404"},
      {"unreachable", fakes::FakeHttp::failed("Couldn't connect to server"),
       "request failed: http://geo.test/geoip.dat: Couldn't connect to server"},
      {"over the cap", too_big, "read failed: the body is larger than 62914560 bytes"},
      {"cut off", cut, "read failed: Transferred a partial file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(app(), ec);
    // With geosite.dat already in place, geoip.dat is the only file that is asked for, so the
    // scripted answer and the messages concern one download.
    write_file(assets() / "geosite.dat", "site");
    f.http.handler = [&](const os::HttpRequest&) { return c.answer; };
    Staged s = stage();
    EXPECT_TRUE(has(s.err, fmt::format("[Nimbolane] geoip.dat download failed: {}\n", c.failure))) << s.err;
    EXPECT_TRUE(has(s.err, "[Nimbolane] WARNING: geoip.dat unavailable"));
    EXPECT_FALSE(fs::exists(assets() / "geoip.dat"));
  }
  // The download's bounds.
  ASSERT_FALSE(f.http.requests.empty());
  // The requests of all rounds pile up in the fake; the last one stands for the others, as the
  // bounds do not depend on the answer.
  const os::HttpRequest& r = f.http.requests.back();
  EXPECT_EQ(r.connect_timeout, std::chrono::seconds(15));
  ASSERT_TRUE(r.timeout);
  EXPECT_LE(*r.timeout, std::chrono::seconds(120));
  EXPECT_GT(*r.timeout, std::chrono::seconds(119)) << "the whole bound, less what the request took so far";
  // The limit goes along with the request, so the client can stop a body that is too large while
  // it is being received.
  EXPECT_EQ(r.max_body, kGeoDownloadCap);
}

// A source that was found settles where the file comes from. If copying it fails, the problem is
// local and is reported as such; a download is reserved for the case in which no source was found.
TEST_F(GeoData, AFailedCopyIsReportedAndNotFollowedByADownload) {
  // A folder of that name is found as a source but cannot be copied.
  fs::create_directories(exe() / "binaries" / "geoip.dat");
  write_file(assets() / "geosite.dat", "site");
  Staged s = stage();
  // The match ends before the reason, because that text comes from the system and differs between
  // platforms.
  EXPECT_TRUE(has(s.err, fmt::format("[Nimbolane] Failed to copy geoip.dat from {} to {}: ",
                                     (exe() / "binaries" / "geoip.dat").string(), (assets() / "geoip.dat").string())))
      << s.err;
  EXPECT_TRUE(has(s.err, "[Nimbolane] WARNING: geoip.dat unavailable"));
  EXPECT_TRUE(f.http.requests.empty());
}

// This is the one failure that the call itself returns. An unavailable file only costs some rules,
// but without the folder there is nothing to hand to the core.
TEST_F(GeoData, AnAssetFolderThatCannotBeCreatedFailsTheCall) {
  // A plain file takes the name of the target folder, so creating the folder has to fail. The app
  // folder around it exists, as it does in normal use.
  write_file(app() / "binaries", "a file in the way");
  Staged s = stage();
  ASSERT_TRUE(std::holds_alternative<commands::CommandError>(s.result));
  EXPECT_EQ(std::get<commands::CommandError>(s.result).text,
            fmt::format("Failed to create xray asset dir {}: Not a directory", assets().string()));
  write_file(dir.path() / "blocked", "a file");
  // Called directly and not through stage(), since here the app folder does not exist and cannot
  // be made: its parent is a file.
  auto nested = stage_xray_assets(f.os, (dir.path() / "blocked" / "app").string(), res().string(), exe().string());
  ASSERT_TRUE(std::holds_alternative<commands::CommandError>(nested));
  // Searching backwards from position 0 can only match at the start, so this is a check of the
  // prefix.
  EXPECT_EQ(std::get<commands::CommandError>(nested).text.rfind("Failed to create xray asset dir ", 0), 0u);
}

// ------------------------------------------------------------------ what a missing file costs

struct LeftOutCase {
  const char* name;
  // These two flags decide what counts as unavailable; the content written for a file that is
  // present plays no part.
  bool geoip, geosite;  // which files the asset folder holds
  const char* config;
  const char* expected;  // the file afterwards; null: untouched
  // The messages in the order in which they must be returned; an empty list means that nothing was
  // taken out.
  std::vector<std::string> lines;
};

// Works on a bare configuration file and an asset folder, with no system fake, because the step
// only reads and rewrites files.
class LeftOut : public ::testing::TestWithParam<LeftOutCase> {};

// Runs the step on a copy of the row's configuration and checks both results: the messages
// returned and the file as it stands afterwards.
TEST_P(LeftOut, OnlyWhatNeedsAMissingFileGoes) {
  const LeftOutCase& c = GetParam();
  TempDir dir;
  fs::path assets = dir.path() / "binaries";
  fs::create_directories(assets);
  if (c.geoip) write_file(assets / "geoip.dat", "ip");
  if (c.geosite) write_file(assets / "geosite.dat", "site");
  fs::path config = dir.path() / "xray-config.json";
  write_file(config, c.config);

  auto lines = leave_out_unavailable_geo(config.string(), assets.string());
  // On failure the error text is printed and the test stops, since reading the list of a failed
  // result would not be valid.
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, c.lines);
  // A changed file is compared as parsed JSON, so layout does not matter. An untouched one is
  // compared as text, so rewriting it with equal content would already fail.
  if (c.expected)
    EXPECT_EQ(nlohmann::json::parse(read_file(config)), nlohmann::json::parse(c.expected));
  else
    EXPECT_EQ(read_file(config), c.config);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, LeftOut,
    ::testing::Values(
        LeftOutCase{"both_files_there", true, true,
                    R"({"routing":{"rules":[{"ip":["geoip:private"],"outboundTag":"direct"}]}})", nullptr, {}},
        LeftOutCase{"nothing_names_the_missing_file", true, false,
                    R"({"routing":{"rules":[{"ip":["geoip:private"],"outboundTag":"direct"}]}})", nullptr, {}},
        LeftOutCase{
            "a_rule_made_only_of_categories_goes_a_mixed_one_keeps_the_rest", false, true,
            R"({"routing":{"domainStrategy":"IPIfNonMatch","rules":[
                 {"type":"field","inboundTag":["api-in"],"outboundTag":"api"},
                 {"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
                 {"type":"field","ip":["ext:geoip.dat:ru","10.1.0.0/16"],"outboundTag":"direct"},
                 {"type":"field","domain":["geosite:category-ru"],"outboundTag":"direct"}]}})",
            R"({"routing":{"domainStrategy":"IPIfNonMatch","rules":[
                 {"type":"field","inboundTag":["api-in"],"outboundTag":"api"},
                 {"type":"field","ip":["10.1.0.0/16"],"outboundTag":"direct"},
                 {"type":"field","domain":["geosite:category-ru"],"outboundTag":"direct"}]}})",
            {"[Nimbolane] geoip.dat unavailable: left out of the running configuration: routing rule 2 (direct) "
             "(geoip:private)",
             "[Nimbolane] geoip.dat unavailable: left out of the running configuration: part of routing rule 3 "
             "(direct) (ext:geoip.dat:ru)"}},
        // Conditions of different kinds must all hold: a rule that loses all
        // of one kind would match more than it did, so it goes whole.
        LeftOutCase{"a_rule_that_loses_every_domain_goes_whole_though_its_port_stays", true, false,
                    R"({"routing":{"rules":[{"domain":["geosite:category-ads-all"],"port":"443","outboundTag":"block"}]}})",
                    R"({"routing":{"rules":[]}})",
                    {"[Nimbolane] geosite.dat unavailable: left out of the running configuration: routing rule 1 "
                     "(block) (geosite:category-ads-all)"}},
        LeftOutCase{
            "dns_servers_and_hosts", false, false,
            R"({"dns":{"hosts":{"geosite:cn":"127.0.0.1","a.example":"10.0.0.1"},"servers":[
                 {"address":"10.0.0.53","domains":["geosite:cn"]},
                 {"address":"10.0.0.54","domains":["geosite:ru","full:b.example"],"expectIPs":["geoip:ru"]},
                 "1.1.1.1"]},
               "routing":{"rules":[{"ip":["geoip:cn"],"domain":["full:c.example"],"outboundTag":"direct"}]}})",
            R"({"dns":{"hosts":{"a.example":"10.0.0.1"},"servers":[
                 {"address":"10.0.0.54","domains":["full:b.example"]},
                 "1.1.1.1"]},
               "routing":{"rules":[]}})",
            {"[Nimbolane] geoip.dat and geosite.dat unavailable: left out of the running configuration: routing "
             "rule 1 (direct) (geoip:cn)",
             "[Nimbolane] geoip.dat and geosite.dat unavailable: left out of the running configuration: DNS server 1 "
             "(geosite:cn)",
             "[Nimbolane] geoip.dat and geosite.dat unavailable: left out of the running configuration: the expected "
             "answers of DNS server 2 (geoip:ru)",
             "[Nimbolane] geoip.dat and geosite.dat unavailable: left out of the running configuration: part of DNS "
             "server 2 (geosite:ru)",
             "[Nimbolane] geoip.dat and geosite.dat unavailable: left out of the running configuration: DNS hosts "
             "(geosite:cn)"}},
        // The core's own test reports a broken file better than we could.
        LeftOutCase{"not_a_configuration", false, false, "{ not json", nullptr, {}}),
    [](const ::testing::TestParamInfo<LeftOutCase>& p) { return std::string(p.param.name); });

// A configuration that still names unavailable files must not be used quietly, so a failed rewrite
// is returned as an error.
TEST(LeftOutWrite, AFileThatCannotBeReplacedFailsTheStart) {
  TempDir dir;
  fs::path assets = dir.path() / "binaries";
  // The folder stays empty, so both files count as unavailable and the error text names the two of
  // them, although the rule needs geoip.dat alone.
  fs::create_directories(assets);
  fs::path config = dir.path() / "xray-config.json";
  const std::string text = R"({"routing":{"rules":[{"ip":["geoip:private"],"outboundTag":"direct"}]}})";
  write_file(config, text);
  // Writing the new text fails half way.
  auto lines = with_file_size_limit(4, [&] { return leave_out_unavailable_geo(config.string(), assets.string()); });
  // The new text is longer than the four bytes allowed, so the write cannot complete and the
  // result has to carry an error.
  ASSERT_FALSE(lines);
  EXPECT_TRUE(lines.error().starts_with("Failed to leave out the routing rules that need geoip.dat and geosite.dat: "))
      << lines.error();
  // The old text is complete, byte for byte. Writing straight into the file would have left it cut
  // off after four bytes.
  EXPECT_EQ(read_file(config), text);
}

}  // namespace
}  // namespace nimbolane::connection
