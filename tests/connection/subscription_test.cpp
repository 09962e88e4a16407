#include "commands/connection/subscription.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fakes/fake_os.hpp"
#include "os/posix/http_curl.hpp"
#include "runtime/runtime.hpp"
#include "service/local_server.hpp"
#include "support/dispatch.hpp"

namespace nimbolane::connection {
namespace {

using fakes::FakeOs;
using fakes::FakeRunner;
using nimbolane::testing::json;
using nimbolane::testing::LocalServer;
using nimbolane::testing::route;

struct ByName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& p) const {
    return p.param.name;
  }
};

const std::string kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPlaceholderB64 = "dmxlc3M6Ly8wMDAwMDAwMC0wMDAwLTAwMDAtMDAwMC0wMDAwMDAwMDAwMDBAMC4wLjAuMDox";
const std::string kLinks = "vless://uuid@example.org:443?security=tls#Server%201\nvmess://abc\n";
const std::string kConfig = R"({"inbounds":[],"outbounds":[{"protocol":"freedom"}]})";

// ---- classification --------------------------------------------------------

struct ClassCase {
  const char* name;
  std::string body;
  BodyClass expected;
};

class Classify : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classify, ByTheTrimmedBody) { EXPECT_EQ(classify_body(GetParam().body), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Bodies, Classify,
    ::testing::Values(
        ClassCase{"empty", "", BodyClass::Empty},
        ClassCase{"white_space_only", " \r\n\t\xE2\x80\x83\xC2\xA0", BodyClass::Empty},
        ClassCase{"vless", "vless://x", BodyClass::Links},
        ClassCase{"vmess_with_white_space", "\n  vmess://x  \n", BodyClass::Links},
        ClassCase{"trojan", "trojan://p@h:1", BodyClass::Links},
        ClassCase{"shadowsocks", "ss://abc", BodyClass::Links},
        ClassCase{"other_scheme", "hysteria2://x@h:1", BodyClass::Other},
        ClassCase{"scheme_in_upper_case", "VLESS://x", BodyClass::Other},
        ClassCase{"base64_31_bytes", std::string(31, 'A'), BodyClass::Other},
        ClassCase{"base64_32_bytes", std::string(31, 'A') + "=", BodyClass::Links},
        ClassCase{"base64_with_line_breaks", "QUJD\r\nREVG\nR0hJSktMTU5PUFFSU1RVVldYWVo=", BodyClass::Links},
        ClassCase{"base64_with_inner_space", "QUJDREVGR0hJSktMTU5P UFFSU1RVVldYWVo0123456789", BodyClass::Other},
        ClassCase{"base64_url_alphabet", std::string(40, 'A') + "-_", BodyClass::Other},
        ClassCase{"config_object", kConfig, BodyClass::Config},
        ClassCase{"config_array", "[" + kConfig + "]", BodyClass::Config},
        ClassCase{"config_needs_both_keys", R"({"outbounds":[]})", BodyClass::Other},
        ClassCase{"keys_must_be_quoted", "{outbounds: [], inbounds: []}", BodyClass::Other},
        ClassCase{"config_after_bom", "\xEF\xBB\xBF" + kConfig, BodyClass::Other},
        ClassCase{"json_error_object", R"({"error":"expired"})", BodyClass::Other},
        ClassCase{"html_page", "<html><body>Not here</body></html>", BodyClass::Other},
        ClassCase{"placeholder_base64", kPlaceholderB64, BodyClass::Placeholder},
        ClassCase{"placeholder_config",
                  R"({"inbounds":[],"outbounds":[{"settings":{"vnext":[{"address":"0.0.0.0","users":[{"id":"00000000-0000-0000-0000-000000000000"}]}]}}]})",
                  BodyClass::Placeholder}),
    ByName());

struct PlaceholderCase {
  const char* name;
  std::string text;
  bool expected;
};

class Placeholder : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(Placeholder, Recognised) { EXPECT_EQ(is_placeholder_subscription(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Placeholder,
    ::testing::Values(
        PlaceholderCase{"base64_prefix_exactly", "dmxlc3M6Ly8wMDAwMDAwMC0wMDAw", true},
        PlaceholderCase{"base64_after_white_space", "\n  " + kPlaceholderB64 + "\n", true},
        PlaceholderCase{"base64_prefix_one_short", "dmxlc3M6Ly8wMDAwMDAwMC0wMDA", false},
        PlaceholderCase{"base64_not_at_start", "QUJD" + kPlaceholderB64, false},
        PlaceholderCase{"address_and_nil_uuid", R"(x "address":"0.0.0.0" y 00000000-0000-0000-0000-000000000000)", true},
        PlaceholderCase{"address_with_spaces", R"("address": "0.0.0.0" 00000000-0000-0000-0000-000000000000)", false},
        PlaceholderCase{"address_without_nil_uuid", R"({"address":"0.0.0.0","id":"1"})", false},
        PlaceholderCase{"nil_uuid_without_address", "vless://00000000-0000-0000-0000-000000000000@h:1", false},
        PlaceholderCase{"real_links", "vless://uuid@example.org:443", false}),
    ByName());

TEST(AppendQuery, AmpersandOnlyWhenTheAddressHoldsAQuestionMark) {
  struct Case {
    std::string address, expected;
  } cases[] = {
      {"https://p.example/sub", "https://p.example/sub?format=xray"},
      {"https://p.example/sub?token=1", "https://p.example/sub?token=1&format=xray"},
      {"https://p.example/sub?", "https://p.example/sub?&format=xray"},
      {"https://p.example/a?b#frag", "https://p.example/a?b#frag&format=xray"},
      {"", "?format=xray"},
  };
  for (auto& c : cases) EXPECT_EQ(append_query(c.address, "format=xray"), c.expected) << c.address;
}

TEST(ClockUuid, FromTheTimeInItsFiveGroups) {
  struct Case {
    std::uint64_t filetime;
    std::string expected;
  } cases[] = {
      // Before 1970 and at 1970 the count is zero.
      {0, "00000000-0000-0000-0000-000000000000"},
      {116444736000000000ULL - 1, "00000000-0000-0000-0000-000000000000"},
      {116444736000000000ULL, "00000000-0000-0000-0000-000000000000"},
      // One second and 123 intervals after: n = 1,000,012,300 ns = 0x3B9AFA0C.
      {116444736000000000ULL + 10000000ULL + 123ULL, "3b9afa0c-0000-0000-3b9a-00003b9afa0c"},
      // 2024-01-01T00:00:00Z: n = 1,704,067,200,000,000,000 ns = 0x17A6101701650000.
      {116444736000000000ULL + 17040672000000000ULL, "01650000-1017-17a6-0165-101701650000"},
  };
  for (auto& c : cases) EXPECT_EQ(clock_uuid_at(c.filetime), c.expected) << c.filetime;
}

TEST(ClockUuid, NowIsShapedLikeAUuidAndMoves) {
  std::string a = clock_uuid();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << a;
  // The middle groups hold bits 32 to 63 of nanoseconds since 1970: nonzero today.
  EXPECT_NE(a.substr(9, 9), "0000-0000");
  std::string b;
  for (int i = 0; i < 1000 && (b.empty() || b == a); ++i) b = clock_uuid();
  EXPECT_NE(a, b);
}

TEST(ProbeSubscription, EmptyAddressStillGivesItsThreeVariants) {
  fakes::FakeHttp http;
  EXPECT_EQ(probe_subscription(http, "", "id"), std::nullopt);
  std::vector<std::string> urls;
  for (auto& r : http.requests) urls.push_back(r.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"", "", "", "?format=xray", "?format=xray", "?format=xray", "?client=xray",
                                            "?client=xray", "?client=xray"}));
  // Each probe is bounded as a whole.
  for (auto& r : http.requests) {
    ASSERT_TRUE(r.timeout);
    EXPECT_GT(*r.timeout, std::chrono::milliseconds(5000));
    EXPECT_LE(*r.timeout, std::chrono::milliseconds(6000));
  }
}

// ---- probes against a real server ------------------------------------------

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.os.http = &http;
    fake.runner.on({"reg"}, FakeRunner::exited(0, "    MachineGuid    REG_SZ    " + kGuid + "\r\n"));
  }
  commands::Result run(const std::string& path, ProbeSettings settings = {}) {
    return fetch_subscription(fake.os, server.url(path), settings);
  }
  std::vector<nimbolane::testing::Received> got() const { return server.received(); }

  LocalServer server;
  os::posix::CurlHttpClient http;
  FakeOs fake;
};

TEST_F(Fetch, NineProbesInOrderWithTheirHeaders) {
  for (std::string path : {"/sub", "/sub?key=abc"}) {
    LocalServer fresh;
    fresh.routes({});  // every probe refused
    commands::Result r = fetch_subscription(fake.os, fresh.url(path), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "All subscription probes returned an empty or unreadable response");
    EXPECT_EQ(r.error().size(), 64u);

    auto seen = fresh.received();
    ASSERT_EQ(seen.size(), 9u) << path;
    const char sep = path.find('?') == std::string::npos ? '?' : '&';
    const std::string targets[] = {path, path + sep + "format=xray", path + sep + "client=xray"};
    const std::string agents[] = {"Hiddify-Next/2.0.0", "v2rayNG/1.9.0", "Nimbolane/1.0"};
    for (size_t i = 0; i < 9; ++i) {
      EXPECT_EQ(seen[i].method, "GET");
      EXPECT_EQ(seen[i].target, targets[i / 3]) << i;
      EXPECT_EQ(seen[i].header("User-Agent"), agents[i % 3]) << i;
      EXPECT_EQ(seen[i].header("X-HWID"), kGuid) << i;
      EXPECT_EQ(seen[i].header("Accept"), "application/json, text/plain, */*") << i;
      EXPECT_EQ(seen[i].header("Accept-Encoding"), "gzip") << i;
      EXPECT_FALSE(seen[i].header("Authorization")) << i;
    }
  }
  EXPECT_EQ(std::string(PROBE_USER_AGENTS[1]).size(), 13u);
}

TEST_F(Fetch, OnlyTheThirdUserAgentIsAnswered) {
  server.routes({route({{"path", "/sub"}, {"user_agent", "Nimbolane/1.0"}}, {{"body", kLinks}}),
                 route({}, {{"status", 403}, {"body", "forbidden client"}})});
  commands::Result r = run("/sub");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), kLinks);
  EXPECT_EQ(got().size(), 9u);  // a link list does not end the pass
}

TEST_F(Fetch, CompleteConfigurationAtTheFourthProbeEndsThePass) {
  server.routes({route({{"path", "/sub"}, {"user_agent", "Hiddify-Next/2.0.0"}}, {{"body", kLinks}}),
                 route({{"path", "/sub?format=xray"}, {"user_agent", "Hiddify-Next/2.0.0"}}, {{"body", kConfig}}),
                 route({}, {{"body", "other text"}})});
  commands::Result r = run("/sub");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), kConfig);
  EXPECT_EQ(got().size(), 4u);
}

TEST_F(Fetch, WhiteSpaceBodiesAreIgnoredAndSurroundingWhiteSpaceIsKept) {
  const std::string padded = "\r\n  " + kLinks + "  \n\n";
  server.routes({route({{"path", "/sub"}}, {{"body", " \n\t \r\n"}}),
                 route({{"path", "/sub?format=xray"}, {"user_agent", "Nimbolane/1.0"}}, {{"body", padded}})});
  commands::Result r = run("/sub");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), padded);
}

struct RankCase {
  const char* name;
  std::vector<std::string> bodies;  // the nine probes' bodies in order; "" = refused
  std::string expected;
};

class Ranking : public Fetch, public ::testing::WithParamInterface<RankCase> {};

TEST_P(Ranking, BestClassFirstAndTheFirstBodyOfAClass) {
  const RankCase& c = GetParam();
  const std::string variants[] = {"/sub", "/sub?format=xray", "/sub?client=xray"};
  std::vector<json> routes;
  for (size_t i = 0; i < c.bodies.size(); ++i) {
    json match = {{"path", variants[i / 3]}, {"user_agent", std::string(PROBE_USER_AGENTS[i % 3])}};
    if (c.bodies[i].empty())
      routes.push_back(route(match, {{"status", 404}, {"body", "missing"}}));
    else
      routes.push_back(route(match, {{"body", c.bodies[i]}}));
  }
  server.routes(routes);
  commands::Result r = run("/sub");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), c.expected);
}

const std::string kB64_31(31, 'Q');
const std::string kB64_32 = std::string(30, 'Q') + "==";

INSTANTIATE_TEST_SUITE_P(
    Cases, Ranking,
    ::testing::Values(
        RankCase{"links_beat_an_earlier_other", {"error page", "", "", "", kLinks}, kLinks},
        RankCase{"first_links_kept", {"", "ss://first", "vless://second"}, "ss://first"},
        RankCase{"first_other_kept", {"first other", "second other"}, "first other"},
        RankCase{"base64_32_is_links_31_is_other", {kB64_31, kB64_32}, kB64_32},
        RankCase{"base64_31_alone_is_answered", {"", kB64_31}, kB64_31},
        RankCase{"bom_before_brace_is_other", {"\xEF\xBB\xBF" + kConfig, "", "", "ss://later"}, "ss://later"},
        RankCase{"other_scheme_is_other", {"hysteria2://x", "", "trojan://y"}, "trojan://y"},
        RankCase{"other_beats_a_placeholder", {kPlaceholderB64, "plain other"}, "plain other"}),
    ByName());

TEST_F(Fetch, RefusedWithABodyIsAFailedProbe) {
  server.routes({route({}, {{"status", 403}, {"body", "vless://would-be-links"}})});
  commands::Result r = run("/sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kAllProbesFailed);
}

TEST_F(Fetch, FailedProbesAreSilentAndTheRestStillRun) {
  // A dropped connection, a stall past the time-out, a refusal without a route, a 500, then a good answer.
  server.routes({route({{"path", "/sub"}, {"user_agent", "Hiddify-Next/2.0.0"}}, {{"close", true}}),
                 route({{"path", "/sub"}, {"user_agent", "v2rayNG/1.9.0"}}, {{"stall", 5}, {"body", kLinks}}),
                 route({{"path", "/sub?format=xray"}, {"user_agent", "Hiddify-Next/2.0.0"}}, {{"status", 500}}),
                 route({{"path", "/sub?format=xray"}}, {{"body", kLinks}, {"gzip", true}})});
  ProbeSettings quick;
  quick.timeout = std::chrono::milliseconds(500);
  commands::Result r = commands::Result::none();
  std::string out;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  r = run("/sub", quick);
  out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), kLinks);
  EXPECT_EQ(out, "");
  EXPECT_EQ(got().size(), 9u);
}

// A pass reads at most 10 MiB of bodies in all: a large answer (or one that
// never ends) is not pulled once per probe, and when it is all there is, the
// failure says why.
TEST_F(Fetch, APassStopsAtItsDownloadBound) {
  const std::size_t kMiB = 1024 * 1024;
  auto repeat = [](char byte, std::size_t count, bool gzip) {
    return json{{"repeat", {{"byte", std::string(1, byte)}, {"count", count}}}, {"gzip", gzip}};
  };
  struct Case {
    const char* name;
    std::vector<json> routes;
    std::optional<std::string> answer;  // none: the too-large failure
    size_t probes;
  };
  const std::string six_mib_other = std::string(6 * kMiB, '#');
  const Case cases[] = {
      {"one body over the bound", {route({}, repeat('Q', 10 * kMiB + 1, false))}, std::nullopt, 1},
      {"a compressed body far over it", {route({}, repeat('Q', 64 * kMiB, true))}, std::nullopt, 1},
      {"links first, then a large one",
       {route({{"user_agent", "Hiddify-Next/2.0.0"}}, {{"body", kLinks}}), route({}, repeat('Q', 11 * kMiB, false))},
       kLinks, 2},
      {"a body under the bound at every probe", {route({}, {{"body", six_mib_other}})}, six_mib_other, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer fresh;
    fresh.routes(c.routes);
    commands::Result r = fetch_subscription(fake.os, fresh.url("/sub"), {});
    if (c.answer) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), *c.answer);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "The subscription response is too large (more than 10 MiB)");
    }
    EXPECT_EQ(fresh.received().size(), c.probes);
  }
  // A body of exactly 10 MiB is still a body.
  LocalServer exact;
  exact.routes({route({}, repeat('#', 10 * kMiB, false))});
  commands::Result r = fetch_subscription(fake.os, exact.url("/sub"), {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().get_ref<const std::string&>().size(), 10 * kMiB);
}

TEST_F(Fetch, RedirectedSubscriptionIsFollowed) {
  server.routes({route({{"path", "/short"}}, {{"status", 302}, {"headers", {{"Location", "/real/list"}}}}),
                 route({{"path", "/real/list"}}, {{"body", kLinks}})});
  commands::Result r = run("/short");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), kLinks);
}

TEST_F(Fetch, PlaceholderAsksAgainWithTheClockIdentity) {
  server.routes({route({{"hwid", kGuid}}, {{"body", kPlaceholderB64}}), route({}, {{"body", kLinks}})});
  commands::Result r = run("/sub");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), kLinks);

  auto seen = got();
  ASSERT_EQ(seen.size(), 18u);
  std::optional<std::string> clock_id = seen[9].header("X-HWID");
  ASSERT_TRUE(clock_id);
  EXPECT_NE(*clock_id, kGuid);
  EXPECT_TRUE(std::regex_match(*clock_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  for (size_t i = 9; i < 18; ++i) EXPECT_EQ(seen[i].header("X-HWID"), clock_id) << i;
  EXPECT_EQ(seen[9].target, "/sub");
}

struct SecondPassCase {
  const char* name;
  json second_pass;  // the answer to every probe with another identity
};

class SecondPass : public Fetch, public ::testing::WithParamInterface<SecondPassCase> {};

TEST_P(SecondPass, FirstBodyWinsWhenTheSecondPassGivesNothingBetter) {
  const std::string first = "\n" + kPlaceholderB64 + "\n";
  server.routes({route({{"hwid", kGuid}}, {{"body", first}}), route({}, GetParam().second_pass)});
  commands::Result r = run("/sub");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), first);
  EXPECT_EQ(got().size(), 18u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondPass,
    ::testing::Values(SecondPassCase{"second_pass_fails", {{"status", 404}}},
                      SecondPassCase{"second_pass_empty", {{"body", "   "}}},
                      SecondPassCase{"second_pass_placeholder_again",
                                     {{"body", R"({"address":"0.0.0.0","id":"00000000-0000-0000-0000-000000000000"})"}}}),
    ByName());

TEST_F(Fetch, NoPlaceholderNoSecondPass) {
  server.routes({route({}, {{"body", "plain other"}})});
  ASSERT_TRUE(run("/sub").ok());
  EXPECT_EQ(got().size(), 9u);
}

TEST_F(Fetch, IdentityFallsBackWhenTheRegistryToolIsMissing) {
  fake.runner.rules.clear();
  fake.runner.on({"cmd"}, FakeRunner::exited(0, " Volume Serial Number is 1A2B-3C4D\r\n"));
  fake.env.vars["COMPUTERNAME"] = "PC1";
  server.routes({route({{"hwid", "PC1-1A2B-3C4D"}}, {{"body", kLinks}})});
  commands::Result r = run("/sub");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), kLinks);
}

TEST_F(Fetch, InvalidUtf8IsReplacedInTheAnswer) {
  server.routes({route({}, {{"body_hex", "73733a2f2f61ff62"}})});  // "ss://a\xffb"
  commands::Result r = run("/sub");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "ss://a\xEF\xBF\xBD" "b");
}

TEST_F(Fetch, AnswersThroughTheDispatcher) {
  server.routes({route({}, {{"body", kLinks}})});
  runtime::Runtime rt(2, 2);
  commands::Bodies bodies;
  register_subscription_commands(bodies);
  commands::Context ctx;
  ctx.runtime = &rt;
  ctx.os = &fake.os;
  commands::Dispatcher d(ctx, std::move(bodies));

  auto call = [&](commands::Json payload) {
    return testing_support::dispatch_and_wait(d, "fetch_subscription", std::move(payload));
  };
  auto ok = call(commands::Json{{"url", server.url("/sub")}});
  EXPECT_TRUE(ok.first);
  EXPECT_EQ(ok.second, kLinks);
  auto missing = call(commands::Json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(missing.second, "invalid args `url` for command `fetch_subscription`: command fetch_subscription missing "
                            "required key url");
}

}  // namespace
}  // namespace nimbolane::connection
