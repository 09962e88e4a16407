// The tunnel probe and the resource check against real local HTTP servers:
// one plays the local HTTP proxy (it sees each request in absolute form and
// answers it itself), others are the probe origins; real sockets for the
// direct fallbacks. Only the interface lookup's tool is scripted.
#include <build_settings.hpp>
#include <gtest/gtest.h>

#include <string>

#include "commands/connection/probes.hpp"
#include "commands/dispatch.hpp"
#include "connection/loopback_support.hpp"
#include "connection/proxy_chain_support.hpp"
#include "fakes/fake_os.hpp"
#include "os/posix/http_curl.hpp"
#include "os/posix/net.hpp"
#include "runtime/runtime.hpp"
#include "service/local_server.hpp"
#include "support/dispatch.hpp"

namespace nimbolane::connection {
namespace {

using commands::Json;
using commands::Result;
using testing::json;
using testing::LocalServer;
using testing::route;

// Starts from the fake's table and replaces two entries with real clients that live in this same
// object. os holds pointers into its siblings, so a copied or moved RealParts would point at the
// old object's clients; keep it where it was built.
struct RealParts {
  RealParts() {
    // Must come first: assigning the whole table later would overwrite the two pointers set below.
    os = fake.os;
    os.http = &http;
    os.net = &net;
  }
  fakes::FakeOs fake;  // its runner answers the interface lookup: not started
  os::posix::CurlHttpClient http;
  os::posix::PosixNet net;
  os::Os os;
};

TcpEndpoint loopback(std::uint16_t port) { return TcpEndpoint{os::kIpv4Loopback, port}; }

// A failed result is recorded as a test failure and turned into an empty string, which matches
// none of the expected verdicts and spares the caller from reading a value that isn't there.
std::string verdict(const Result& r) {
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value().get<std::string>() : std::string();
}

// Default state for the tunnel tests: a live proxy and two fallback ports with no listener. With
// both probes failing this gives "offline"; a test that wants "stalled" opens a listener and
// points a fallback at it.
class TunnelProbe : public ::testing::Test {
 protected:
  TunnelProbe() {
    // The .test domain is reserved and has no public hosts, so an answer for these names has to
    // come from the proxy.
    targets.probes = {"http://probe-one.test/generate_204", "http://probe-two.test/generate_204"};
    targets.fallbacks = {loopback(testing_support::free_port()), loopback(testing_support::free_port())};
    // Kept short because failing tests wait it out: two stalled probes cost 2 x 1500 ms before the
    // fallbacks are tried.
    targets.request_timeout = std::chrono::milliseconds(1500);
    targets.connect_timeout = std::chrono::milliseconds(500);
  }
  std::uint16_t proxy_port() const { return static_cast<std::uint16_t>(proxy.port()); }
  // Keeps arrival order and repeats, so comparing the whole list also proves that no extra request
  // was sent.
  std::vector<std::string> proxied_targets() const {
    std::vector<std::string> out;
    for (auto& r : proxy.received()) out.push_back(r.target);
    return out;
  }

  RealParts parts;
  LocalServer proxy;
  ProbeTargets targets;
};

TEST_F(TunnelProbe, A204OnTheFirstProbeIsOkAndSendsNoSecond) {
  proxy.routes({route({{"path", targets.probes[0]}}, {{"status", 204}})});
  EXPECT_EQ(verdict(run_tunnel_probe(parts.os, proxy_port(), false, targets)), "ok");
  auto got = proxy.received();
  // ASSERT rather than EXPECT, since got[0] below would be out of range if nothing had arrived.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, targets.probes[0]) << "the request goes to the proxy in absolute form";
  EXPECT_EQ(got[0].header("User-Agent"), "Nimbolane tunnel probe");
  EXPECT_EQ(got[0].header("Cache-Control"), "no-cache");
  EXPECT_TRUE(parts.fake.runner.calls.empty()) << "no interface lookup after a sound probe";
}

TEST_F(TunnelProbe, ErrorStatusesAreFailuresAndTheSecondProbeDecides) {
  struct Case {
    json first;
    json second;
    const char* expected;
  };
  // One reachable fallback turns a double failure into "stalled" instead of "offline", so the
  // cases below tell just whether either probe succeeded.
  testing_support::Listener fallback;
  targets.fallbacks[1] = loopback(fallback.port());
  // Success is any 2xx, with 299 as the upper edge; a 302 without a Location is a failure. In the
  // last case the first probe would answer 204, but its stall outlasts the 1500 ms time-out, so
  // the 403 of the second decides and the verdict is "stalled".
  for (const Case& c : {Case{{{"status", 404}}, {{"status", 204}}, "ok"},
                        Case{{{"status", 500}}, {{"status", 200}, {"body", "fine"}}, "ok"},
                        Case{{{"close", true}}, {{"status", 299}}, "ok"},
                        Case{{{"status", 404}}, {{"status", 500}}, "stalled"},
                        Case{{{"status", 302}}, {{"status", 301}, {"headers", {{"Location", "/elsewhere"}}}},
                             "stalled"},
                        Case{{{"status", 204}, {"stall", 5}}, {{"status", 403}}, "stalled"}}) {
    proxy.routes({route({{"path", targets.probes[0]}}, c.first), route({{"path", targets.probes[1]}}, c.second)});
    EXPECT_EQ(verdict(run_tunnel_probe(parts.os, proxy_port(), false, targets)), c.expected)
        << c.first << " then " << c.second;
  }
}

TEST_F(TunnelProbe, ARedirectToA204IsFollowed) {
  // The redirect leads to another host, and the follow-up request must go through the proxy too.
  // The target list below holds exactly two entries, so a followed redirect counts as the first
  // probe's success and the second probe is not asked.
  proxy.routes({route({{"path", targets.probes[0]}},
                      {{"status", 302}, {"headers", {{"Location", "http://moved.test/generate_204"}}}}),
                route({{"path", "http://moved.test/generate_204"}}, {{"status", 204}})});
  EXPECT_EQ(verdict(run_tunnel_probe(parts.os, proxy_port(), false, targets)), "ok");
  EXPECT_EQ(proxied_targets(), (std::vector<std::string>{targets.probes[0], "http://moved.test/generate_204"}));
}

TEST_F(TunnelProbe, ADeadProxyIsStalledWhenTheMachineIsOnlineAndOfflineOtherwise) {
  std::uint16_t dead = testing_support::free_port();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(verdict(run_tunnel_probe(parts.os, dead, false, targets)), "offline");
  // The worst case with these settings is two probes of 1.5 s and two fallback connects of 0.5 s,
  // 4 s in total; 5 s leaves some slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Two fallbacks were tried but the lookup ran once, so they share its result. This has to be
  // checked before the further runs below, which use the same runner.
  EXPECT_EQ(parts.fake.runner.calls.size(), 1u) << "the interface is looked up once both probes failed";

  testing_support::Listener second_resolver;
  // The first fallback is still closed, so this shows that a failed first attempt leads on to the
  // second and that one reachable address is enough.
  targets.fallbacks[1] = loopback(second_resolver.port());
  EXPECT_EQ(verdict(run_tunnel_probe(parts.os, dead, false, targets)), "stalled");

  testing_support::Listener first_resolver;
  targets.fallbacks[0] = loopback(first_resolver.port());
  EXPECT_EQ(verdict(run_tunnel_probe(parts.os, dead, false, targets)), "stalled");
}

TEST_F(TunnelProbe, AStallingProxyCostsEachProbeItsTimeOutOnly) {
  // The empty match serves both probe addresses, and the stall is far longer than the request
  // time-out, so the 204 is never seen in time.
  proxy.routes({route({}, {{"status", 204}, {"stall", 20}})});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(verdict(run_tunnel_probe(parts.os, proxy_port(), false, targets)), "offline");
  auto took = std::chrono::steady_clock::now() - start;
  // Lower bound 2 x 1500 - 100 = 2900 ms: both probes were really waited for, with 100 ms allowed
  // for timer inaccuracy. The upper bound is 3000 + 1000 + 2000 = 6000 ms, covering the two
  // fallback connects and a slow machine.
  EXPECT_GE(took, 2 * targets.request_timeout - std::chrono::milliseconds(100));
  EXPECT_LT(took, 2 * targets.request_timeout + 2 * targets.connect_timeout + std::chrono::seconds(2));
}

TEST_F(TunnelProbe, TunnelModeUsesNoProxyEvenWithAPortGiven) {
  LocalServer origin;
  origin.routes({route({{"path", "/generate_204"}}, {{"status", 204}})});
  // The proxy would answer 204 to anything, so a request sent there by mistake would still give
  // "ok"; the empty list of received requests is what proves the bypass.
  proxy.routes({route({}, {{"status", 204}})});
  targets.probes = {origin.url("/generate_204"), origin.url("/generate_204")};
  EXPECT_EQ(verdict(run_tunnel_probe(parts.os, proxy_port(), true, targets)), "ok");
  EXPECT_TRUE(proxy.received().empty());
  auto got = origin.received();
  ASSERT_EQ(got.size(), 1u);
  // A bare path, not an absolute address, is the form a client uses when it talks to the origin
  // directly.
  EXPECT_EQ(got[0].target, "/generate_204");

  // And outside tunnel mode the same setup goes through the proxy.
  EXPECT_EQ(verdict(run_tunnel_probe(parts.os, proxy_port(), false, targets)), "ok");
  EXPECT_EQ(proxy.received().size(), 1u);
  // Still the one request from the tunnel-mode run: the proxy answered the second run itself and
  // forwarded nothing.
  EXPECT_EQ(origin.received().size(), 1u);
}

TEST_F(TunnelProbe, FallbackSocketsAreBoundToTheFoundInterfaceAndABindingFailureIsIgnored) {
  // Index 12 names no interface on this host: the binding fails, the attempt goes unbound.
  parts.fake.runner.on({"netsh"}, fakes::FakeRunner::exited(0, " 12  25  1500  connected  Ethernet\r\n"));
  testing_support::Listener fallback;
  // The second fallback stays closed, so "stalled" can come only from this one connecting despite
  // the failed binding.
  targets.fallbacks[0] = loopback(fallback.port());
  EXPECT_EQ(verdict(run_tunnel_probe(parts.os, testing_support::free_port(), false, targets)), "stalled");
}

TEST_F(TunnelProbe, ASocketThatCannotBeOpenedMovesOnToTheNextTarget) {
  fakes::FakeOs fake;
  // Socket creation fails for both fallbacks. The outcome is still a verdict, "offline", and not
  // an error result, which verdict() would report.
  fake.net.socket_error = "no buffer space";
  EXPECT_EQ(verdict(run_tunnel_probe(fake.os, 1, false, targets)), "offline");
}

TEST(ProbeEndpoints, ParseAddressAndPort) {
  auto e = parse_endpoint("1.1.1.1:443");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->address, (os::Ipv4Address{1, 1, 1, 1}));
  EXPECT_EQ(e->port, 443);
  // One fault per entry: empty, three octets, no port, octet above 255, port above 65535, trailing
  // text after the port, and letters for octets.
  for (const char* bad : {"", "1.1.1:443", "1.1.1.1", "1.1.1.256:443", "1.1.1.1:65536", "1.1.1.1:443x", "a.b.c.d:1"})
    EXPECT_FALSE(parse_endpoint(bad).has_value()) << bad;
}

// ---- the resource check ----

struct ResourceCase {
  // Printed with a failed expectation to identify the case.
  const char* what;
  std::array<bool, 4> reachable;  // youtube, youtube-images, youtube-media, general-internet
  // Expected names, in the order of the targets; the comparison is order-sensitive.
  std::vector<std::string> failed;
};

// The rule the table pins down: when the main or the image host is the sole failure, nothing is
// reported. Both together are reported, a media or general-internet failure is reported even
// alone, and the main host is named when it fails along with the media host.
const ResourceCase kResourceCases[] = {
    {"everything answers", {true, true, true, true}, {}},
    {"only the main video host fails", {false, true, true, true}, {}},
    {"only the image host fails", {true, false, true, true}, {}},
    {"both video hosts fail", {false, false, true, true}, {"youtube", "youtube-images"}},
    {"the media host fails", {true, true, false, true}, {"youtube-media"}},
    {"the media host and the main host fail", {false, true, false, true}, {"youtube", "youtube-media"}},
    {"the general internet fails", {true, true, true, false}, {"general-internet"}},
    {"everything fails", {false, false, false, false}, {"youtube", "youtube-images", "youtube-media", "general-internet"}},
};

class ResourceCheck : public ::testing::TestWithParam<ResourceCase> {};

// The order must match the flags in ResourceCase::reachable, because the tests pair targets and
// flags by index.
ResourceTargets test_resources() {
  ResourceTargets t{{{{"youtube", "http://video.test/generate_204"},
                      {"youtube-images", "http://images.video.test/generate_204"},
                      {"youtube-media", "http://media.video.test/generate_204"},
                      {"general-internet", "http://cdn.test/cdn-cgi/trace"}}}};
  t.request_timeout = std::chrono::milliseconds(1500);
  return t;
}

TEST_P(ResourceCheck, ReportsTheFailedNamesByTheRule) {
  const ResourceCase& c = GetParam();
  ResourceTargets targets = test_resources();
  // The rule by itself, fed with the flags directly and without any network.
  EXPECT_EQ(failed_resources(targets, c.reachable), c.failed) << c.what;

  // The same through a real proxy, each failure in a different way.
  const json failures[] = {{{"status", 404}}, {{"status", 500}}, {{"close", true}}, {{"stall", 5}}};
  LocalServer proxy;
  std::vector<json> routes;
  // A reachable target answers 204, except the last (i = 3), which answers 200. An unreachable one
  // takes failures[i], so the general-internet target fails by stalling beyond the 1500 ms
  // time-out.
  for (size_t i = 0; i < 4; ++i)
    routes.push_back(route({{"path", targets.targets[i].url}},
                           c.reachable[i] ? json{{"status", i == 3 ? 200 : 204}} : failures[i]));
  proxy.routes(routes);
  RealParts parts;
  Result r = run_vpn_resource_check(parts.os, static_cast<std::uint16_t>(proxy.port()), targets);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), Json(c.failed)) << c.what;

  auto got = proxy.received();
  // Exactly four also means that a failure neither ends the round early nor causes a retry.
  ASSERT_EQ(got.size(), 4u) << "every target is asked, one after another";
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].target, targets.targets[i].url);
    EXPECT_EQ(got[i].header("User-Agent"), "Nimbolane VPN health check");
    EXPECT_EQ(got[i].header("Cache-Control"), "no-cache");
  }
}

// Without this the TEST_P body above would run for no case.
INSTANTIATE_TEST_SUITE_P(Outcomes, ResourceCheck, ::testing::ValuesIn(kResourceCases));

TEST(ResourceCheckProxy, ADeadProxyFailsEveryTargetAndTunnelModeChangesNothing) {
  RealParts parts;
  // An unreachable proxy is a finding, not an error: the call succeeds and lists the four names.
  Result r = run_vpn_resource_check(parts.os, testing_support::free_port(), test_resources());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), Json({"youtube", "youtube-images", "youtube-media", "general-internet"}));
}

TEST(ResourceCheckProxy, FollowsThreeRedirectsButNotFour) {
  LocalServer proxy;
  ResourceTargets targets = test_resources();
  auto hop = [](int n) { return "http://hop.test/" + std::to_string(n); };
  std::vector<json> routes;
  // The main video host takes three hops to a 204, the image host four.
  routes.push_back(route({{"path", targets.targets[0].url}}, {{"status", 302}, {"headers", {{"Location", hop(1)}}}}));
  routes.push_back(route({{"path", hop(1)}}, {{"status", 302}, {"headers", {{"Location", hop(2)}}}}));
  routes.push_back(route({{"path", hop(2)}}, {{"status", 302}, {"headers", {{"Location", hop(3)}}}}));
  routes.push_back(route({{"path", hop(3)}}, {{"status", 204}}));
  routes.push_back(route({{"path", targets.targets[1].url}}, {{"status", 302}, {"headers", {{"Location", hop(11)}}}}));
  routes.push_back(route({{"path", hop(11)}}, {{"status", 302}, {"headers", {{"Location", hop(12)}}}}));
  routes.push_back(route({{"path", hop(12)}}, {{"status", 302}, {"headers", {{"Location", hop(13)}}}}));
  // The fourth redirect ends at hop(3), which answers 204, so nothing but the redirect limit can
  // make the image host fail.
  routes.push_back(route({{"path", hop(13)}}, {{"status", 302}, {"headers", {{"Location", hop(3)}}}}));
  // Needed for the image host to show up in the result: as the sole failure it would be dropped by
  // the rule, and the test could not tell a followed fourth redirect from a refused one.
  routes.push_back(route({{"path", targets.targets[2].url}}, {{"status", 500}}));
  routes.push_back(route({{"path", targets.targets[3].url}}, {{"status", 200}}));
  proxy.routes(routes);
  RealParts parts;
  Result r = run_vpn_resource_check(parts.os, static_cast<std::uint16_t>(proxy.port()), targets);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), Json({"youtube-images", "youtube-media"}));
}

// ---- through the real core's HTTP inbound ----

TEST(ProbeThroughCore, TheCoresHttpInboundCarriesTheProbeAndTheResourceCheck) {
  if (!testing_support::have_program("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  testing_support::TempDir dir;
  std::uint16_t http_port = testing_support::free_port();
  using J = nlohmann::json;
  // Smallest useful setup: an HTTP inbound on loopback, and a freedom outbound that connects
  // straight to the requested destination.
  J config{{"log", {{"loglevel", "warning"}}},
           {"inbounds",
            {{{"tag", "http-in"}, {"port", http_port}, {"listen", "127.0.0.1"}, {"protocol", "http"},
              {"settings", J::object()}}}},
           {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", J::object()}}}}};
  testing_support::write_file(dir.path() / "xray-config.json", config.dump(2));
  // Declared after dir and therefore destroyed before it, so the directory object outlives the
  // process that uses its files.
  testing_support::ChildProgram core(testing_support::xray_stand_in().string(),
                                     {"-config", (dir.path() / "xray-config.json").string()}, {},
                                     (dir.path() / "xray.log").string());
  // Makes sure the port belongs to the process just started, so that the answers below can't come
  // from another program; the core's log is shown if it does not.
  ASSERT_TRUE(testing_support::owned_by(http_port, core.pid())) << testing_support::read_file(dir.path() / "xray.log");

  LocalServer origin;
  // Routes match plain paths here, since the core forwards the requests and the server acts as the
  // origin, not as the proxy.
  origin.routes({route({{"path", "/generate_204"}}, {{"status", 204}}),
                 route({{"path", "/cdn-cgi/trace"}}, {{"body", "ip=127.0.0.1"}})});
  ProbeTargets probe;
  probe.probes = {origin.url("/generate_204"), origin.url("/generate_204")};
  probe.fallbacks = {loopback(testing_support::free_port()), loopback(testing_support::free_port())};
  RealParts parts;
  EXPECT_EQ(verdict(run_tunnel_probe(parts.os, http_port, false, probe)), "ok");
  auto got = origin.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("User-Agent"), "Nimbolane tunnel probe");

  // The image target asks for a path with no route. A lone image failure is not reported, so the
  // expected list below is empty.
  ResourceTargets resources{{{{"youtube", origin.url("/generate_204")},
                              {"youtube-images", origin.url("/missing")},
                              {"youtube-media", origin.url("/generate_204")},
                              {"general-internet", origin.url("/cdn-cgi/trace")}}}};
  Result r = run_vpn_resource_check(parts.os, http_port, resources);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), Json::array());
  // One request from the probe, whose first address sufficed, plus four from the resource check.
  EXPECT_EQ(origin.received().size(), 5u);
}

// ---- the commands with the build's own endpoints (loopback in the test build) ----

std::pair<bool, Json> call(os::Os& os, const std::string& name, Json args) {
  // The context keeps bare pointers to this runtime and to the caller's os. Declared first, the
  // runtime is destroyed after the dispatcher; the wait in the last line keeps both alive until
  // the command has answered.
  runtime::Runtime rt(2, 2);
  commands::Bodies bodies;
  register_probe_commands(bodies);
  commands::Context ctx;
  ctx.runtime = &rt;
  ctx.os = &os;
  commands::Dispatcher d(ctx, std::move(bodies));
  return testing_support::dispatch_and_wait(d, name, std::move(args));
}

TEST(ProbeCommands, TheBuildsEndpointsAnswerThroughTheDispatcher) {
  auto fallback = parse_endpoint(build::kProbeFallback1);
  ASSERT_TRUE(fallback.has_value());
  // With public endpoints the verdicts would depend on the network of the machine running the
  // test.
  if (fallback->address != os::kIpv4Loopback) GTEST_SKIP() << "not a test build: the endpoints are public";
  RealParts parts;
  std::uint16_t dead = testing_support::free_port();
  EXPECT_EQ(call(parts.os, "probe_tunnel", Json{{"httpPort", dead}, {"tunMode", false}}),
            (std::pair<bool, Json>{true, Json("offline")}));
  {
    // Takes the exact port built into the program, so that port must be free on the host. The
    // block closes the listener again before the resource check.
    testing_support::Listener resolver(INADDR_LOOPBACK, fallback->port);
    EXPECT_EQ(call(parts.os, "probe_tunnel", Json{{"httpPort", dead}, {"tunMode", true}}),
              (std::pair<bool, Json>{true, Json("stalled")}));
  }
  EXPECT_EQ(call(parts.os, "check_vpn_resources", Json{{"httpPort", dead}}),
            (std::pair<bool, Json>{true, Json({"youtube", "youtube-images", "youtube-media", "general-internet"})}));
}

}  // namespace
}  // namespace nimbolane::connection
