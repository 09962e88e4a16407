// Traffic statistics: the counting rules and the fallback against scripted
// API-client output, and real bytes through a real core and a real
// shadowsocks server on the development host.
#include "commands/connection/stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "commands/dispatch.hpp"
#include "connection/proxy_chain_support.hpp"
#include "fakes/fake_os.hpp"
#include "runtime/runtime.hpp"

namespace nimbolane::connection {
namespace {

using namespace nimbolane::testing_support;
using commands::Json;

// ---- stat_value ----

TEST(StatValue, ReadsTheJsonValueOrTheFirstUsableValueLine) {
  // `output` is what the API client would print, `value` the count expected from it, and `what`
  // names the row when it fails.
  struct Case {
    const char* what;
    std::string output;
    std::uint64_t value;
  };
  // Output that parses as one JSON value is judged as JSON alone: a whole number that is not
  // negative, or a text of digits, up to 18446744073709551615; anything else is 0. Other output is
  // read line by line. A line must begin with "value:", may have blanks around the number and a
  // plus before it, and is passed over if the rest is no such number. So one above the maximum
  // followed by "value: 3" gives 3, while a JSON list holding a value of 3 gives 0.
  const std::vector<Case> cases = {
      {"Xray's JSON", R"({"stat": {"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 4096}})", 4096},
      {"JSON without a value", R"({"stat": {"name": "outbound>>>proxy>>>traffic>>>uplink"}})", 0},
      {"JSON value as a decimal text (protobuf's JSON mapping of int64)", R"({"stat": {"value": "12"}})", 12},
      {"a text with a sign, blanks or an exponent is no count", R"({"stat": {"value": "-12"}})", 0},
      {"a blank inside the text", R"({"stat": {"value": " 12"}})", 0},
      {"an exponent", R"({"stat": {"value": "1e3"}})", 0},
      {"an empty text", R"({"stat": {"value": ""}})", 0},
      {"the largest u64 as text", R"({"stat": {"value": "18446744073709551615"}})", 18446744073709551615ull},
      {"one more as text", R"({"stat": {"value": "18446744073709551616"}})", 0},
      {"JSON negative value", R"({"stat": {"value": -5}})", 0},
      {"JSON fraction", R"({"stat": {"value": 1.5}})", 0},
      {"protobuf text", "stat: <\nname: \"x\"\nvalue: 77\n>\n", 77},
      {"an indented value line is not read", "stat: <\n  name: \"x\"\n  value: 77\n>\n", 0},
      {"the first usable line wins", "value: none\nvalue: 5\nvalue: 6\n", 5},
      {"empty, lone sign and negative lines are passed over", "value:\nvalue: +\nvalue: -3\nvalue: 8", 8},
      {"an explicit plus", "value: +42", 42},
      {"blanks around the number", "value: \t 9 \r\n", 9},
      {"the largest u64", "value: 18446744073709551615", 18446744073709551615ull},
      {"one more is too large", "value: 18446744073709551616\nvalue: 3", 3},
      {"digits only", "value: 12abc\nvalue: 0x10\nvalue: 1 2", 0},
      {"the key is exact", "Value: 4\nvalues: 5\nvalue 6", 0},
      {"text that is not one JSON value falls back to lines", "{\"stat\": [1]}\nvalue: 3", 3},
      {"a stat that is not an object", "{\"stat\": [{\"value\": 3}]}", 0},
      {"invalid UTF-8 around the number", "\xFF\xFEvalue: 1\nvalue: 10\n\xC3", 10},
      {"nothing", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(stat_value(c.output), c.value) << c.what;
}

// ---- get_xray_stats against scripted output ----

class StatsFake : public ::testing::Test {
 protected:
  // An empty file is enough for the lookup to find a core, since the scripted runner answers in
  // its place and nothing is executed.
  void SetUp() override {
    fs::create_directories(dir.path() / "binaries");
    write_file(dir.path() / "binaries" / "xray.exe", "");
    fake.self.exe = (dir.path() / "nimbolane.exe").string();
    xray = (dir.path() / "binaries" / "xray.exe").string();
  }
  // The exact arguments the command must build for its first question. The port has to match the
  // one that stats() passes.
  std::vector<std::string> query() const {
    return {xray, "api", "statsquery", "--server", "127.0.0.1:10818", "-pattern", "outbound>>>"};
  }
  // The follow-up question about one counter of the "proxy" outbound; direction is "uplink" or
  // "downlink".
  std::vector<std::string> single(const char* direction) const {
    return {xray, "api", "stats", "--server", "127.0.0.1:10818", "-name",
            std::string("outbound>>>proxy>>>traffic>>>") + direction};
  }
  // Captures standard output even when the caller does not ask for it. GoogleTest allows one such
  // capture at a time, so no test may hold its own around this call.
  commands::Result stats(std::string* log = nullptr) {
    ::testing::internal::CaptureStdout();
    auto r = get_xray_stats(fake.os, 10818);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (log) *log = out;
    return r;
  }
  static std::string counters(const std::vector<Json>& list) { return Json{{"stat", Json(list)}}.dump(2); }
  // A null value leaves the field out altogether, which is how the client shows a counter that
  // stands at zero.
  static Json counter(const std::string& name, Json value) {
    Json c{{"name", name}};
    if (!value.is_null()) c["value"] = value;
    return c;
  }
  TempDir dir;
  fakes::FakeOs fake;
  std::string xray;
};

// A name counts when it has exactly four parts: outbound, a tag, traffic, and uplink or downlink.
// The tags direct, block, api, dns and dns_out are left out; every other tag counts as proxied.
// Entries that must not count mostly carry 900000, so a single slip would be plain in the sum.
TEST_F(StatsFake, SumsEveryProxiedOutboundAndLeavesOutTheRest) {
  std::vector<Json> list = {
      counter("outbound>>>proxy>>>traffic>>>uplink", 100),
      counter("outbound>>>proxy>>>traffic>>>downlink", 1000),
      counter("outbound>>>bal-0>>>traffic>>>uplink", 7),
      counter("outbound>>>bal-1>>>traffic>>>downlink", 70),
      counter("outbound>>>provider-node>>>traffic>>>downlink", 5),
      counter("outbound>>>direct>>>traffic>>>downlink", 900000),
      counter("outbound>>>block>>>traffic>>>uplink", 900000),
      counter("outbound>>>api>>>traffic>>>downlink", 900000),
      counter("outbound>>>dns>>>traffic>>>downlink", 900000),
      counter("outbound>>>dns_out>>>traffic>>>uplink", 900000),
      counter("outbound>>>DIRECT>>>traffic>>>uplink", 1),  // tags are compared exactly
      counter("inbound>>>socks-in>>>traffic>>>downlink", 900000),
      counter("outbound>>>proxy>>>traffic>>>downlink>>>extra", 900000),
      counter("outbound>>>proxy>>>traffic", 900000),
      counter("outbound>>>proxy>>>bytes>>>downlink", 900000),
      counter("outbound>>>proxy>>>traffic>>>sideways", 900000),
      counter("outbound>>>proxy>>>traffic>>>uplink", "2000"),  // the JSON mapping's decimal text
      counter("outbound>>>proxy>>>traffic>>>uplink", "-4"),
      counter("outbound>>>proxy>>>traffic>>>uplink", "12 "),
      counter("outbound>>>proxy>>>traffic>>>uplink", -4),
      counter("outbound>>>proxy>>>traffic>>>uplink", 0.5),
      counter("outbound>>>proxy>>>traffic>>>uplink", nullptr),  // zero: no value at all
      Json{{"name", 12}, {"value", 900000}},
      Json{{"value", 900000}},
      Json("outbound>>>proxy>>>traffic>>>uplink"),
  };
  fake.runner.on(query(), fakes::FakeRunner::exited(0, counters(list)));
  std::string log;
  auto r = stats(&log);
  ASSERT_TRUE(r.ok()) << r.error();
  // Uplink is 100 + 7 + 1 + 2000 = 2108, where the 1 comes from "DIRECT" and the 2000 from the
  // decimal text. Downlink is 1000 + 70 + 5 = 1075. The malformed, negative and fractional values
  // add nothing and do not spoil the rest.
  EXPECT_EQ(r.value(), (Json{2108, 1075}));
  EXPECT_EQ(log, "[Nimbolane] Parsed stats: uplink=2108, downlink=1075\n");
  ASSERT_EQ(fake.runner.calls.size(), 1u) << "no single queries when the pattern query found traffic";
  EXPECT_EQ(fake.runner.calls[0], query());
  // The length of the limit is left open; what matters is that one is passed, so that a client
  // that hangs comes to an end.
  EXPECT_GT(fake.runner.options[0].timeout.count(), 0);
}

// What Xray's own API client prints for the same three counters, one of them
// zero. Up to 1.8.23 it formats the answer with protobuf's JSON mapping
// (protojson, one line; int64 as a decimal text; a zero field left out), from
// 1.8.24 on with its own marshaller (numbers, indented), in both cases from
// main/commands/all/api of Xray's public source.
TEST_F(StatsFake, ReadsBothFormsXrayPrintsItsCountersIn) {
  const std::vector<std::pair<const char*, std::string>> transcripts = {
      {"1.5.9 to 1.8.23",
       R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink", "value":"1234"}, )"
       R"({"name":"outbound>>>proxy>>>traffic>>>downlink", "value":"567890"}, )"
       R"({"name":"outbound>>>direct>>>traffic>>>downlink"}]})"
       "\n"},
      {"1.8.24 and later",
       "{\n  \"stat\": [\n    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n      \"value\": 1234\n    },\n"
       "    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n      \"value\": 567890\n    },\n"
       "    {\n      \"name\": \"outbound>>>direct>>>traffic>>>downlink\"\n    }\n  ]\n}\n"},
  };
  for (auto& [release, output] : transcripts) {
    // Both lists are emptied so that the first transcript cannot answer for the second and the
    // number of calls starts from zero again.
    fake.runner.rules.clear();
    fake.runner.calls.clear();
    fake.runner.on(query(), fakes::FakeRunner::exited(0, output));
    auto r = stats();
    ASSERT_TRUE(r.ok()) << release;
    EXPECT_EQ(r.value(), (Json{1234, 567890})) << release;
    // A single call shows that the values were understood: had the decimal texts been skipped,
    // both sums would be 0 and two more queries would follow.
    EXPECT_EQ(fake.runner.calls.size(), 1u) << release;
  }
  // The single-counter form of the older releases.
  EXPECT_EQ(stat_value(R"({"stat":{"name":"outbound>>>proxy>>>traffic>>>uplink", "value":"4096"}})"), 4096u);
  EXPECT_EQ(stat_value(R"({"stat":{"name":"outbound>>>proxy>>>traffic>>>uplink"}})"), 0u);
}

TEST_F(StatsFake, OneNonZeroSumIsEnough) {
  // The fallback needs both sums to be zero. With 3 up and 0 down there is traffic, so the missing
  // downlink counter simply stays 0.
  fake.runner.on(query(), fakes::FakeRunner::exited(0, counters({counter("outbound>>>proxy>>>traffic>>>uplink", 3)})));
  auto r = stats();
  EXPECT_EQ(r.value(), (Json{3, 0}));
  EXPECT_EQ(fake.runner.calls.size(), 1u);
}

TEST_F(StatsFake, NothingCountedFallsBackToTheProxyOutboundsTwoCounters) {
  // Six ways for the first query to yield no traffic. A client that exits with an error or runs
  // out of time is treated like one that printed only zeros: the command goes on and does not
  // fail.
  const std::vector<std::pair<const char*, os::RunResult>> firsts = {
      {"zeros only", fakes::FakeRunner::exited(0, counters({counter("outbound>>>proxy>>>traffic>>>uplink", nullptr)}))},
      {"only uncounted tags", fakes::FakeRunner::exited(0, counters({counter("outbound>>>direct>>>traffic>>>uplink", 9)}))},
      {"not JSON", fakes::FakeRunner::exited(0, "stat: <\n  name: \"outbound>>>proxy>>>traffic>>>uplink\"\n>\n")},
      {"no stat list", fakes::FakeRunner::exited(0, "{}\n")},
      {"a failed client", fakes::FakeRunner::exited(1, "", "failed to dial 127.0.0.1:10818")},
      {"a client that hung", [] {
         os::RunResult t;
         t.status = os::RunResult::Status::TimedOut;
         return t;
       }()},
  };
  for (auto& [what, first] : firsts) {
    fake.runner.rules.clear();
    fake.runner.calls.clear();
    fake.runner.on(query(), first);
    // One follow-up answers in JSON and the other as a plain line, so both forms are read within
    // the same request.
    fake.runner.on(single("uplink"), fakes::FakeRunner::exited(0, R"({"stat": {"name": "u", "value": 11}})"));
    fake.runner.on(single("downlink"), fakes::FakeRunner::exited(0, "value: 22\n"));
    std::string log;
    auto r = stats(&log);
    ASSERT_TRUE(r.ok()) << what;
    EXPECT_EQ(r.value(), (Json{11, 22})) << what;
    EXPECT_EQ(log, "[Nimbolane] Parsed stats: uplink=11, downlink=22\n") << what;
    // The order is fixed as well: the pattern first, then uplink, then downlink.
    EXPECT_EQ(fake.runner.calls, (std::vector<std::vector<std::string>>{query(), single("uplink"), single("downlink")}))
        << what;
  }
}

// Starting the client is the dividing line. A client that ran and failed leads to the fallback or
// to zero, whereas one that could not be started ends the request with a text naming the query
// concerned.
TEST_F(StatsFake, OnlyAClientThatCannotStartIsAnError) {
  struct Case {
    const char* what;
    bool query_starts, uplink_starts, downlink_starts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the pattern query", false, true, true, "Failed to query stats: Access is denied. (os error 5)"},
      {"the uplink query", true, false, true, "Failed to query uplink stats: Access is denied. (os error 5)"},
      {"the downlink query", true, true, false, "Failed to query downlink stats: Access is denied. (os error 5)"},
  };
  for (const Case& c : cases) {
    fake.runner.rules.clear();
    auto denied = fakes::FakeRunner::not_started("Access is denied. (os error 5)");
    // An empty object holds no counters, so the command moves on to the single queries; with
    // traffic in this answer the two later failures would never be reached.
    fake.runner.on(query(), c.query_starts ? fakes::FakeRunner::exited(0, "{}") : denied);
    fake.runner.on(single("uplink"), c.uplink_starts ? fakes::FakeRunner::exited(0, "value: 1") : denied);
    fake.runner.on(single("downlink"), c.downlink_starts ? fakes::FakeRunner::exited(0, "value: 1") : denied);
    std::string log;
    auto r = stats(&log);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(log, "") << "no statistics line for a failure";
  }
}

TEST_F(StatsFake, TheCoreBesideTheProgramComesFirstThenTheBinariesFolder) {
  fake.runner.on({xray}, fakes::FakeRunner::exited(0, counters({counter("outbound>>>proxy>>>traffic>>>uplink", 1)})));
  stats();
  EXPECT_EQ(fake.runner.calls.back()[0], xray);

  std::string beside = (dir.path() / "xray.exe").string();
  // The copy in the binaries folder is still there, so it is the search order that decides now.
  write_file(beside, "");
  fake.runner.on({beside}, fakes::FakeRunner::exited(0, counters({counter("outbound>>>proxy>>>traffic>>>uplink", 1)})));
  stats();
  EXPECT_EQ(fake.runner.calls.back()[0], beside);

  // Neither: the name beside the program, which then cannot be started.
  fake.self.exe = (dir.path() / "empty" / "nimbolane.exe").string();
  auto r = stats();
  // The path is still tried although no file exists there, so the failure comes from the start
  // itself and not from the search.
  EXPECT_EQ(fake.runner.calls.back()[0], (dir.path() / "empty" / "xray.exe").string());
  EXPECT_FALSE(r.ok());
}

TEST_F(StatsFake, WithoutTheProgramsPathThereIsNoCoreToAsk) {
  // With no path of its own the program has nowhere to look for a core, and the request must fail
  // before anything is run.
  fake.self.exe = std::nullopt;
  auto r = stats();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(fake.runner.calls.empty());
}

TEST_F(StatsFake, AnswersThroughTheDispatcherAsATask) {
  fake.runner.on(query(), fakes::FakeRunner::exited(0, counters({counter("outbound>>>proxy>>>traffic>>>uplink", 1024),
                                                                  counter("outbound>>>proxy>>>traffic>>>downlink",
                                                                          2048)})));
  // The context holds plain pointers to this and to the scripted system, so both are declared
  // before the dispatcher and outlive it.
  runtime::Runtime rt(2, 2);
  commands::Bodies bodies;
  register_stats_commands(bodies);
  commands::Context ctx;
  ctx.runtime = &rt;
  ctx.os = &fake.os;
  commands::Dispatcher d(ctx, std::move(bodies));
  // Shared between the test and the reply, which may be called on another thread; the promise
  // lives as long as either of them needs it.
  auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
  commands::Call call{"get_xray_stats", Json{{"apiPort", 10818}},
                      commands::Reply([promise](bool ok, Json v) { promise->set_value({ok, std::move(v)}); })};
  ::testing::internal::CaptureStdout();
  // True means that the command was accepted. Its result arrives later, through the reply.
  ASSERT_TRUE(d.dispatch_command(call));
  auto f = promise->get_future();
  // A limited wait turns a lost reply into a failure; get() alone would block the whole run.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.get(), (std::pair<bool, Json>{true, Json{1024, 2048}}));
}

// With the core gone each query takes seconds and the poll asks every
// second: the queries must wait somewhere other than the task workers, or
// the reconnect's stop_core and start_core could not even begin.
TEST_F(StatsFake, SlowQueriesLeaveTheTaskWorkersFree) {
  // Holds each run until the test lets go. The count goes up before the wait, so `started` gives
  // the number of queries that have begun, including those still stuck.
  class HeldRunner : public os::ProcessRunner {
   public:
    os::RunResult run(const std::vector<std::string>&, const os::RunOptions&) override {
      ++started;
      released.wait();
      // Empty output holds no counters, so after the release each poll goes on through its two
      // single queries and still answers successfully, with zeros.
      return fakes::FakeRunner::exited(0, "");
    }
    std::shared_future<void> released;
    std::atomic<int> started{0};
  } held;
  std::promise<void> release;
  held.released = release.get_future().share();
  fake.os.runner = &held;

  // The four polls below are more than the first figure and fit within the second. Limited to two
  // threads, only two of them could begin and `started` would stop at 2.
  runtime::Runtime rt(2, 8);
  commands::Bodies bodies;
  register_stats_commands(bodies);
  bodies.task("stop_core", [](commands::Args, commands::Context&) -> asio::awaitable<commands::Result> {
    co_return commands::Result::none();
  });
  commands::Context ctx;
  ctx.runtime = &rt;
  ctx.os = &fake.os;
  commands::Dispatcher d(ctx, std::move(bodies));

  // Sends a command and returns a future for its success flag alone; the value in the reply is
  // dropped.
  auto call = [&d](const std::string& name, Json payload) {
    auto answer = std::make_shared<std::promise<bool>>();
    commands::Call c{name, std::move(payload), commands::Reply([answer](bool ok, Json) { answer->set_value(ok); })};
    EXPECT_TRUE(d.dispatch_command(c));
    return answer->get_future();
  };
  ::testing::internal::CaptureStdout();
  std::vector<std::future<bool>> polls;
  for (int i = 0; i < 4; ++i) polls.push_back(call("get_xray_stats", Json{{"apiPort", 10818}}));
  // Waits up to about a second, in steps of 10 ms, for all four to be held. Before that point a
  // quick stop_core would prove nothing.
  for (int i = 0; i < 100 && held.started < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held.started, 4);

  auto stop = call("stop_core", Json::object());
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "a task waited behind the queries";
  // Released only after stop_core has been checked, so that command had to finish while all four
  // queries were still blocked.
  release.set_value();
  for (auto& p : polls) {
    ASSERT_EQ(p.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(p.get());
  }
  ::testing::internal::GetCapturedStdout();
}

// ---- against a real core ----

// The real runner, counting the runs.
class CountingRunner : public os::ProcessRunner {
 public:
  os::RunResult run(const std::vector<std::string>& argv, const os::RunOptions& options) override {
    {
      // The lock covers the list and not the run, so that queries may overlap. The call is noted
      // beforehand and therefore counts even if the program cannot be started.
      std::lock_guard lk(mu);
      calls.push_back(argv);
    }
    return real.run(argv, options);
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  os::posix::PosixRunner real;
};

// Gives the build's program path as its own, so the command finds the core in bin/binaries by its
// usual search.
class ProgramSelf : public fakes::FakeSelf {
 public:
  ProgramSelf() { exe = program_path().string(); }
};

class StatsReal : public ::testing::Test {
 protected:
  void SetUp() override {
    // These programs are not part of the build. Skipping in SetUp keeps the test body from running
    // at all, so a machine without them reports a skip and not a failure.
    for (const char* p : {"v2ray", "v2ctl", "ss-server", "curl"})
      if (!have_program(p)) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    // Only these two services are replaced in the fixture's copy of the system. Both pointers lead
    // to members of the fixture, which outlives the test body.
    os.runner = &runner;
    os.self = &self;
  }
  commands::Result stats(std::uint16_t api_port) {
    ::testing::internal::CaptureStdout();
    auto r = get_xray_stats(os, api_port);
    last_log = ::testing::internal::GetCapturedStdout();
    return r;
  }
  TempDir dir;
  CountingRunner runner;
  ProgramSelf self;
  os::Os os = os::system();
  std::string last_log;
};

TEST_F(StatsReal, CountsTheBytesARealCoreCarriedThroughShadowsocksAndNothingElse) {
  ProxyChain chain(dir.path());
  // Asked before any traffic, to show that the API answers when nothing has been carried yet.
  auto idle = stats(chain.api);
  ASSERT_TRUE(idle.ok()) << idle.error();

  ASSERT_EQ(chain.via_socks(chain.origin.url("/blob")), ProxyChain::kProxiedBytes);
  ASSERT_EQ(chain.via_http(chain.origin.url("/small")), ProxyChain::kHttpBytes);
  // A port the routing sends direct, and one it blocks: neither is proxied traffic.
  ASSERT_EQ(chain.via_socks(chain.direct.url("/big")), ProxyChain::kDirectBytes);
  // The blocked request gets a short limit, because the wait for its failure is pure delay.
  EXPECT_EQ(chain.via_socks(fmt::format("http://127.0.0.1:{}/", chain.block_port), 5), -1);

  // The idle query may have needed the fallback and so several runs; emptying the list lets the
  // count below speak for the next query alone.
  runner.calls.clear();
  auto r = stats(chain.api);
  ASSERT_TRUE(r.ok()) << r.error();
  std::uint64_t up = r.value()[0], down = r.value()[1];
  // At least 300000 + 20000 = 320000 bytes came down through the proxy. Protocol overhead may add
  // to that, so the upper bound is 820000; with the direct body counted in, the sum would be at
  // least 1320000.
  EXPECT_GE(down, static_cast<std::uint64_t>(ProxyChain::kProxiedBytes + ProxyChain::kHttpBytes));
  EXPECT_LT(down, static_cast<std::uint64_t>(ProxyChain::kProxiedBytes + ProxyChain::kHttpBytes +
                                             ProxyChain::kDirectBytes / 2))
      << "direct traffic was counted";
  // The requests were small, and their exact size on the wire is up to curl and the cipher, so any
  // amount above zero will do.
  EXPECT_GT(up, 0u);
  EXPECT_EQ(last_log, fmt::format("[Nimbolane] Parsed stats: uplink={}, downlink={}\n", up, down));
  EXPECT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0][0], xray_stand_in().string());

  // The direct bytes did reach the core's own counters: leaving them out was the rule, not an accident.
  auto raw = runner.real.run({xray_stand_in().string(), "api", "stats", "--server",
                              fmt::format("127.0.0.1:{}", chain.api), "-name",
                              "outbound>>>direct>>>traffic>>>downlink"});
  EXPECT_GE(stat_value(raw.out), static_cast<std::uint64_t>(ProxyChain::kDirectBytes)) << raw.out << raw.err;

  // Counters only grow.
  ASSERT_EQ(chain.via_socks(chain.origin.url("/small")), ProxyChain::kHttpBytes);
  auto later = stats(chain.api);
  // The second /small adds 20000 to the earlier figure, which also shows that reading the counters
  // did not reset them.
  EXPECT_GE(later.value()[1].get<std::uint64_t>(), down + ProxyChain::kHttpBytes);
}

// The same traffic read from a core whose API client prints the earlier
// releases' form, the counters as decimal texts.
TEST_F(StatsReal, CountsTheBytesWhenTheApiClientPrintsDecimalTexts) {
  ScopedEnv env;
  // Set before the chain is built, so that the processes started from here on inherit it.
  env.set("NIMBOLANE_XRAY_STATS_FORM", "protojson");
  ProxyChain chain(dir.path());
  ASSERT_EQ(chain.via_socks(chain.origin.url("/blob")), ProxyChain::kProxiedBytes);
  auto raw = runner.real.run({xray_stand_in().string(), "api", "statsquery", "--server",
                              fmt::format("127.0.0.1:{}", chain.api), "-pattern", "outbound>>>proxy>>>"});
  // Confirms that the decimal form was really printed. Without this check the test could pass on
  // plain numbers and say nothing about the texts.
  ASSERT_NE(raw.out.find("\"value\":\""), std::string::npos) << "the stand-in printed numbers: " << raw.out;
  auto r = stats(chain.api);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GE(r.value()[1].get<std::uint64_t>(), static_cast<std::uint64_t>(ProxyChain::kProxiedBytes));
  EXPECT_GT(r.value()[0].get<std::uint64_t>(), 0u);
}

TEST_F(StatsReal, AWrongShadowsocksPasswordCarriesNothing) {
  // The server keeps its own password, so the two ends disagree and no proxied body can get
  // through.
  ProxyChain chain(dir.path(), "h4-wrong-password");
  EXPECT_EQ(chain.via_socks(chain.origin.url("/blob"), 5), -1);
  // The direct route does not depend on the server, so the core itself works.
  EXPECT_EQ(chain.via_socks(chain.direct.url("/big")), ProxyChain::kDirectBytes);
  auto r = stats(chain.api);
  ASSERT_TRUE(r.ok());
  // Compared with the body size and not with zero, since a failed attempt may still leave a few
  // bytes in the counters.
  EXPECT_LT(r.value()[1].get<std::uint64_t>(), static_cast<std::uint64_t>(ProxyChain::kProxiedBytes));
}

TEST_F(StatsReal, NoCoreGivesZerosAfterThreeRuns) {
  // Nothing listens on this port. The client itself starts and then fails to connect, which is no
  // error for the command.
  auto r = stats(free_port());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (Json{0, 0}));
  // The pattern query found nothing, so the uplink and downlink queries followed, each with a
  // failed connection of its own.
  EXPECT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(last_log, "[Nimbolane] Parsed stats: uplink=0, downlink=0\n");
}

TEST_F(StatsReal, AMissingCoreFailsWithTheSystemsText) {
  // The program now seems to live in a temporary folder without a core. Unlike the case above the
  // client cannot even be started, and that is reported as an error with the system's wording.
  self.exe = (dir.path() / "nimbolane").string();
  auto r = stats(free_port());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to query stats: No such file or directory");
}

}  // namespace
}  // namespace nimbolane::connection
