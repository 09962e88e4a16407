/*
 * Drives the notification stream from its line parser up to the two commands that start and stop
 * it. The parser tests feed bodies in pieces and collect the events. The stream tests run
 * run_notification_stream on a thread of their own against a local server, through a client that
 * notes the ticks waited at each request. Test, client and thread share a generation counter: the
 * thread keeps the number it was started with and ends once the counter has moved on. Most waits
 * are counted in ticks that take no time, so that even a minute's wait is checked quickly.
 */
#include "commands/service/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "commands/dispatch.hpp"
#include "fakes/fake_app.hpp"
#include "os/posix/http_curl.hpp"
#include "service/local_server.hpp"
#include "service/upload_support.hpp"
#include "support/basics.hpp"

namespace nimbolane::service {
namespace {

using nimbolane::testing::closed_port;
using nimbolane::testing::json;
using nimbolane::testing::LocalServer;
using nimbolane::testing::route;
using nimbolane::testing::stdout_of;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing_support::eventually;

// The events a body yields when it arrives in pieces of `step` bytes.
std::vector<std::string> events_of(std::string_view body, size_t step) {
  // The reader keeps its state between pieces: feed adds bytes, next_line hands out a finished
  // line if there is one, and take returns an event when an empty line closes it.
  EventStreamReader reader;
  std::vector<std::string> events;
  for (size_t at = 0; at < body.size(); at += step) {
    reader.feed(body.substr(at, step));
    // One piece may end several lines, so the reader is drained before the next piece goes in.
    // Data still open at the end of the body is not emitted.
    while (auto line = reader.next_line())
      if (auto e = reader.take(*line)) events.push_back(*e);
  }
  return events;
}

struct LineCase {
  const char* name;
  std::string body;
  std::vector<std::string> events;
};

class LineRules : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRules, WhateverPiecesTheBodyArrivesIn) {
  const LineCase& c = GetParam();
  // Single bytes split every CRLF and the three-byte space of one case; the whole body in one
  // piece lets a single feed yield many lines.
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, c.body.size()})
    EXPECT_EQ(events_of(c.body, step), c.events) << "in pieces of " << step;
}

// Two empty values give no event rather than a lone line feed, yet "a" followed by an empty value
// gives "a\n". All white space after the colon goes, the wide space U+3000 included, but trailing
// space stays. Field names must match exactly: "Data:", a leading space or a missing colon makes
// the line ignored.
INSTANTIATE_TEST_SUITE_P(
    Events, LineRules,
    ::testing::Values(
        LineCase{"one_value", "data: hello\n\n", {"hello"}},
        LineCase{"two_values_joined_by_a_line_feed", "data: a\ndata:b\n\n", {"a\nb"}},
        LineCase{"all_leading_white_space_goes", "data:   \thello \n\ndata:\xE3\x80\x80wide\n\n", {"hello ", "wide"}},
        LineCase{"empty_values_alone_emit_nothing", "data:\ndata:\n\n", {}},
        LineCase{"an_empty_value_after_one_adds_a_line_feed", "data: a\ndata:\n\n", {"a\n"}},
        LineCase{"other_fields_and_comments_are_ignored",
                 ": keep-alive\nevent: promo\nid: 7\nretry: 10\nData: no\ndata no\n data: no\n\ndata: yes\n\n",
                 {"yes"}},
        LineCase{"crlf_ends_a_line_like_lf", "data: x\r\n\r\ndata: y\r\n\n", {"x", "y"}},
        LineCase{"a_lone_carriage_return_is_part_of_the_line", "data: a\rb\n\r\n", {"a\rb"}},
        LineCase{"empty_lines_without_data_do_nothing", "\n\n\ndata: x\n\n\n\n", {"x"}},
        LineCase{"events_come_in_order", "data: 1\n\ndata: 2\n\ndata: {\"title\":\"T\"}\n\n",
                 {"1", "2", "{\"title\":\"T\"}"}},
        LineCase{"an_event_that_no_empty_line_closes_is_dropped", "data: done\n\ndata: open\n", {"done"}},
        LineCase{"a_last_line_without_line_feed_closes_nothing", "data: open\n\n\ndata: more", {"open"}}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return p.param.name; });

TEST(LineRules, ALineOrAnEventPastItsBoundIsNoticed) {
  EventStreamReader line;
  // The bound counts bytes still waiting for their line feed: exactly kMaxStreamLine is allowed,
  // one more is not.
  line.feed(std::string(kMaxStreamLine, 'x'));
  EXPECT_FALSE(line.next_line());
  EXPECT_FALSE(line.line_too_long());
  line.feed("x");
  EXPECT_FALSE(line.next_line());
  EXPECT_TRUE(line.line_too_long());

  EventStreamReader event;
  // With an even bound the two halves fill it exactly, and the line feed that joins them is the
  // byte too many. take returns no event either way, so the flag has to be asked for separately.
  std::string half = "data:" + std::string(kMaxEventData / 2, 'y');
  EXPECT_FALSE(event.take(half));
  EXPECT_FALSE(event.event_too_big());
  EXPECT_FALSE(event.take(half));
  EXPECT_TRUE(event.event_too_big());
}

// An application handle whose events a test may read while the thread runs.
class EventLog : public fakes::FakeApp {
 public:
  // Called on the stream's thread. The payload has to be a JSON string, as get throws on other
  // types.
  void emit(const std::string& event, const shell::Json& payload) override {
    std::lock_guard lk(mu_);
    names_.push_back(event);
    payloads_.push_back(payload.get<std::string>());
  }
  std::vector<std::string> payloads() {
    std::lock_guard lk(mu_);
    return payloads_;
  }
  std::vector<std::string> names() {
    std::lock_guard lk(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_, payloads_;
};

// The real client, noting the number of ticks waited so far at every request,
// and moving the generation on at the request numbered `stop_at` (from 1).
class CountingClient : public os::HttpClient {
 public:
  CountingClient(std::atomic<unsigned>& ticks, std::atomic<std::uint64_t>& generation, size_t stop_at)
      : ticks_(ticks), generation_(generation), stop_at_(stop_at) {}
  os::HttpExchange exchange(const os::HttpRequest& r) override { return curl_.exchange(r); }
  os::HttpExchange stream(const os::HttpRequest& r, os::HttpBodySink& sink) override {
    {
      // The lock ends with this block, before the blocking call below; otherwise waits and
      // requests would hang while a connection is held open.
      std::lock_guard lk(mu_);
      at_.push_back(ticks_.load());
      // The generation moves before the request goes out, so that request is counted but cut
      // short. With stop_at 0 this never happens, as the count is at least 1 here.
      if (at_.size() == stop_at_) generation_.fetch_add(1);
    }
    return curl_.stream(r, sink);
  }
  // The ticks waited between one request and the next.
  std::vector<unsigned> waits() {
    std::lock_guard lk(mu_);
    std::vector<unsigned> out;
    // Requests noted at ticks 0, 4 and 12 give waits of 4 and 8; fewer than two requests give
    // none.
    for (size_t i = 1; i < at_.size(); ++i) out.push_back(at_[i] - at_[i - 1]);
    return out;
  }
  size_t requests() {
    std::lock_guard lk(mu_);
    return at_.size();
  }

 private:
  os::posix::CurlHttpClient curl_;
  std::atomic<unsigned>& ticks_;
  std::atomic<std::uint64_t>& generation_;
  size_t stop_at_;
  std::mutex mu_;
  std::vector<unsigned> at_;
};

// One stream thread of the test's own, on a generation counter of its own,
// through a client that moves it on at the request numbered `stop_at`.
class StreamRun {
 public:
  explicit StreamRun(size_t stop_at = 0) : http(ticks, generation, stop_at) {}
  // The counters come before http, which keeps references to them. The 1 matches the gen that
  // start hands to the stream.
  std::atomic<std::uint64_t> generation{1};
  std::atomic<unsigned> ticks{0};
  EventLog app;
  CountingClient http;

  // Ticks that take no time, so that the longest waits are counted, not waited.
  static std::function<void()> fast_ticks(std::atomic<unsigned>& ticks) {
    return [&ticks] {
      ++ticks;
      std::this_thread::yield();
    };
  }

  // Call it once per run: a second call would assign to a thread that is still joinable, which
  // terminates the process.
  void start(std::string url, std::function<void()> tick, std::string token = "tok") {
    StreamContext ctx;
    ctx.app = &app;
    ctx.http = &http;
    ctx.token = std::move(token);
    ctx.gen = 1;
    ctx.generation = &generation;
    ctx.url = std::move(url);
    ctx.sleep_tick = std::move(tick);
    thread_ = std::thread([this, ctx = std::move(ctx)]() mutable {
      run_notification_stream(std::move(ctx));
      ended_.set_value();
    });
  }
  void stop() { generation.fetch_add(1); }
  bool ended_within(milliseconds limit) { return done_.wait_for(limit) == std::future_status::ready; }
  // Also runs when a failed ASSERT leaves the test early. The stop comes first, or the join could
  // wait for a stream that never ends; the join comes before the members the thread uses are
  // destroyed.
  ~StreamRun() {
    stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::promise<void> ended_;
  std::future<void> done_ = ended_.get_future();
  std::thread thread_;
};

class NotificationStream : public ::testing::Test {
 protected:
  LocalServer server;
  std::string url() const { return server.url(std::string(kStreamPath)); }
};

TEST_F(NotificationStream, EventsArriveInOrderAsTheyComeAndTheRequestSaysWhoAsks) {
  // The pieces cut "two" inside the word, and its CRLF from the empty line that closes the event.
  // The last data line has no empty line after it and is dropped with the connection. "promo" does
  // not change the name under which events are emitted.
  server.routes({route({{"path", "/notifications/stream"}},
                       {{"headers", {{"Content-Type", "text/event-stream"}}},
                        {"chunks", json::array({json::array({0, "data: one\n\n"}),
                                                json::array({0.05, "data: tw"}),
                                                json::array({0.05, "o\r\n"}),
                                                json::array({0.05, "\r\n: keep-alive\nevent: promo\n"}),
                                                json::array({0.05, "data: {\"title\":\"T\",\n"}),
                                                json::array({0, "data: \"body\":\"B\"}\n\ndata: cut off\n"})})}})});
  StreamRun run(2);  // the reconnection ends it
  std::string out = stdout_of([&] {
    run.start(url(), StreamRun::fast_ticks(run.ticks), "");
    ASSERT_TRUE(run.ended_within(milliseconds(20000)));
  });

  EXPECT_EQ(run.app.payloads(), (std::vector<std::string>{"one", "two", "{\"title\":\"T\",\n\"body\":\"B\"}"}));
  EXPECT_EQ(run.app.names(), std::vector<std::string>(3, "notification"));
  EXPECT_EQ(run.http.waits(), std::vector<unsigned>{kReopenTicks});
  EXPECT_EQ(out, "");

  auto got = server.received();
  // The second request is cut short on the client's side, so the server may or may not have seen
  // it.
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/notifications/stream");
  EXPECT_EQ(got[0].body, "");
  std::vector<std::pair<std::string, std::string>> own;
  for (auto& h : got[0].headers)
    if (h.first == "Authorization" || h.first == "Accept" || h.first == "User-Agent") own.push_back(h);
  // An empty token still goes as a bearer token.
  EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{
                     {"Authorization", "Bearer "}, {"Accept", "text/event-stream"}, {"User-Agent", "Nimbolane/1.0"}}));
}

TEST_F(NotificationStream, ALineThatIsNotTextEndsTheConnection) {
  server.routes({route({{"path", "/notifications/stream"}},
                       {{"chunks", json::array({json::array({0, "data: before\n\n"}),
                                                json::array({0, json{{"hex", "646174613a20ff0a0a"}}}),
                                                json::array({0, "data: after\n\n"})})}})});
  StreamRun run(2);
  run.start(url(), StreamRun::fast_ticks(run.ticks));
  ASSERT_TRUE(run.ended_within(milliseconds(20000)));
  // "after" was part of the same response but is lost: the bad line gives up the whole connection,
  // not just its own event.
  EXPECT_EQ(run.app.payloads(), std::vector<std::string>{"before"});
  // Ended like any opened connection: the next one follows after the short wait.
  EXPECT_EQ(run.http.waits(), std::vector<unsigned>{kReopenTicks});
}

class Refusal : public NotificationStream, public ::testing::WithParamInterface<int> {};

TEST_P(Refusal, EndsTheStreamForGoodAndSilently) {
  server.routes({route({{"path", "/notifications/stream"}}, {{"status", GetParam()}, {"body", "no"}})});
  // With 0 the client never moves the generation, so a run that ends has done so by itself.
  StreamRun run(0);
  std::string out = stdout_of([&] {
    run.start(url(), StreamRun::fast_ticks(run.ticks));
    ASSERT_TRUE(run.ended_within(milliseconds(20000)));
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(run.http.requests(), 1u);
  EXPECT_EQ(run.ticks.load(), 0u);
  EXPECT_EQ(run.generation.load(), 1u) << "it ended on its own";
}

INSTANTIATE_TEST_SUITE_P(Statuses, Refusal, ::testing::Values(401, 403));

struct BackoffCase {
  const char* name;
  json answers;  // in turn, the last one for ever; null: nothing listens
  size_t requests;  // the last one cut short by the stop
  std::vector<unsigned> waits;
  size_t log_lines;
  std::string error;  // of each log line, after the address
};

class Backoff : public NotificationStream, public ::testing::WithParamInterface<BackoffCase> {};

// The client stops the run at the last request, so n requests give n-1 waits. That last request
// logs nothing, and neither does a connection that opened: the five requests of
// "opened_then_fails" leave three lines.
TEST_P(Backoff, DoublesToItsCapAndAnOpenedConnectionResetsIt) {
  const BackoffCase& c = GetParam();
  std::string address = url();
  if (c.answers.is_null()) {
    address = "http://127.0.0.1:" + std::to_string(closed_port()) + std::string(kStreamPath);
  } else {
    server.routes({json{{"match", {{"path", "/notifications/stream"}}}, {"answers", c.answers}}});
  }
  StreamRun run(c.requests);
  std::string out = stdout_of([&] {
    run.start(address, StreamRun::fast_ticks(run.ticks));
    ASSERT_TRUE(run.ended_within(milliseconds(60000)));
  });
  EXPECT_EQ(run.http.waits(), c.waits);

  // One line for each failed connection.
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  std::string prefix = "[Nimbolane] Notification stream error: " + address + ": ";
  ASSERT_EQ(lines.size(), c.log_lines) << out;
  for (auto& l : lines) {
    EXPECT_EQ(l.substr(0, prefix.size()), prefix);
    // The text for a refused connection comes from the client library, so that case leaves error
    // empty and checks only the prefix.
    if (!c.error.empty()) {
      EXPECT_EQ(l.substr(prefix.size()), c.error);
    }
  }
}

// Waits are in ticks of half a second: 4 ticks are 2 s, and after 64 ticks (32 s) the doubling to
// 64 s is capped at 60 s, which is 120 ticks. The wait after an opened connection counts as the
// first step, so in "opened_then_fails" the first failure already waits 8.
INSTANTIATE_TEST_SUITE_P(
    Waits, Backoff,
    ::testing::Values(
        // 2, 4, 8, 16, 32, 60, 60 s.
        BackoffCase{"service_fails", json::array({{{"status", 500}}}), 8, {4, 8, 16, 32, 64, 120, 120}, 7,
                    "status code 500"},
        BackoffCase{"opened_then_fails", json::array({{{"body", ""}}, {{"status", 502}}}), 5, {4, 8, 16, 32}, 3,
                    "status code 502"},
        BackoffCase{"nothing_listens", nullptr, 4, {4, 8, 16}, 3, ""}),
    [](const ::testing::TestParamInfo<BackoffCase>& p) { return p.param.name; });

TEST_F(NotificationStream, AStopIsHeardAtOnceWhileAConnectionIsOpen) {
  server.routes({route({{"path", "/notifications/stream"}},
                       {{"chunks", json::array({json::array({0, "data: one\n\n"})})}, {"hold", 60}})});
  StreamRun run(0);
  std::string out = stdout_of([&] {
    run.start(url(), [] { std::this_thread::sleep_for(kStreamTick); });
    // The first event proves that the connection is open before the stop is given.
    ASSERT_TRUE(eventually([&] { return !run.app.payloads().empty(); }, milliseconds(10000)));
    auto stopped = steady_clock::now();
    run.stop();
    ASSERT_TRUE(run.ended_within(milliseconds(5000)));
    // The server would hold the connection for a minute; the stop is heard within one poll of the client.
    EXPECT_LT(steady_clock::now() - stopped, milliseconds(1500));
  });
  EXPECT_EQ(run.app.payloads(), std::vector<std::string>{"one"});
  EXPECT_EQ(run.http.requests(), 1u);
  EXPECT_EQ(out, "");
}

TEST_F(NotificationStream, AStopIsHeardWithinATickWhileWaiting) {
  server.routes({route({{"path", "/notifications/stream"}}, {{"status", 500}})});
  StreamRun run(0);
  std::string out = stdout_of([&] {
    run.start(url(), [&] {
      ++run.ticks;
      std::this_thread::sleep_for(kStreamTick);
    });
    // In the first wait: four ticks, two seconds.
    ASSERT_TRUE(eventually([&] { return run.ticks.load() >= 1; }, milliseconds(10000)));
    auto stopped = steady_clock::now();
    run.stop();
    ASSERT_TRUE(run.ended_within(milliseconds(5000)));
    EXPECT_LT(steady_clock::now() - stopped, milliseconds(1500));
  });
  EXPECT_EQ(run.http.requests(), 1u) << "no request after the stop";
  // The first wait is four ticks, so at most three shows that the stop broke it off.
  EXPECT_LE(run.ticks.load(), 3u);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(NotificationCommands, StartAnswersAtOnceAndEachCommandMovesTheGenerationOn) {
  // Left alive for the process: the started thread is detached and may still
  // look at them for a moment after the test.
  static auto* fake = new fakes::FakeOs;
  static auto* app = new EventLog;
  // Reads the token from header 0, so the stream has to put Authorization first. Any other token
  // gets 401, which ends the stream for good.
  fake->http.handler = [](const os::HttpRequest& r) {
    return r.headers.at(0).second == "Bearer t1" ? fakes::FakeHttp::response(200, "data: hi\n\n")
                                                   : fakes::FakeHttp::response(401);
  };
  commands::Bodies bodies;
  commands::register_all(bodies);
  commands::Dispatcher dispatcher(commands::Context{nullptr, &fake->os, app, nullptr}, std::move(bodies));
  auto call = [&](std::string name, commands::Json payload) {
    std::optional<std::pair<bool, commands::Json>> answer;
    // The reply writes to a local of this lambda, so it has to come before the lambda returns.
    commands::Call c{std::move(name), std::move(payload),
                     commands::Reply([&](bool ok, commands::Json v) { answer.emplace(ok, std::move(v)); })};
    EXPECT_TRUE(dispatcher.dispatch_command(c));
    // Synchronous: answered before the dispatcher returns.
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(std::pair<bool, commands::Json>{false, nullptr});
  };

  // The counter belongs to the whole process, so the test compares with its value at this point
  // instead of a fixed number.
  std::uint64_t before = STREAM_GEN.load();
  auto missing = call("notifications_stream_start", commands::Json::object());
  EXPECT_FALSE(missing.first);
  // A start refused for its missing token leaves the counter alone, so a stream already running
  // would go on.
  EXPECT_EQ(STREAM_GEN.load(), before);

  EXPECT_EQ(call("notifications_stream_start", {{"token", "t1"}}), (std::pair<bool, commands::Json>{true, nullptr}));
  EXPECT_EQ(STREAM_GEN.load(), before + 1);
  ASSERT_TRUE(eventually([&] { return !app->payloads().empty(); }, milliseconds(10000)));
  // Only the first event is checked, as the handler answers every reconnection with "hi" again.
  EXPECT_EQ(app->payloads().front(), "hi");

  EXPECT_EQ(call("notifications_stream_stop", nullptr), (std::pair<bool, commands::Json>{true, nullptr}));
  EXPECT_EQ(STREAM_GEN.load(), before + 2);
}

}  // namespace
}  // namespace nimbolane::service
