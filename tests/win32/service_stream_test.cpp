// The service commands on WinHTTP against a server on loopback: the body read
// as it arrives and given up on request, the notification stream's events,
// the uploads' bytes and the support chat's headers as they go on the wire.
#include "commands/connection/device_id.hpp"
#include "commands/service/feedback.hpp"
#include "commands/service/stream.hpp"
#include "commands/service/support.hpp"
#include "os/win32/http_winhttp.hpp"
#include "shell/shell.hpp"
#include "support.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include "mini_server.hpp"
#include "os/os.hpp"
#include "picked_files.hpp"

namespace nimbolane::os::win32 {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Answer;
using testing::MiniServer;
using testing::ScratchDir;
using testing::Seen;

const std::string kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

// Keeps every piece; ends the exchange or gives up on it when told to.
class Pieces : public HttpBodySink {
 public:
  bool stop_after_first = false;
  bool cancel_after_first = false;
  // Counted from the sink's construction, not from the start of the exchange; a negative value
  // turns the limit off.
  milliseconds cancel_after{-1};
  std::string got;

  bool data(std::string_view piece) override {
    got.append(piece);
    first_ = true;
    return !stop_after_first;
  }
  // With cancel_after_first the give-up waits for a first piece, so the exchange is already inside
  // the body by then; cancel_after can fire before anything has arrived.
  bool cancelled() override {
    if (cancel_after_first && first_) return true;
    return cancel_after.count() >= 0 && steady_clock::now() - start_ >= cancel_after;
  }

 private:
  bool first_ = false;
  steady_clock::time_point start_ = steady_clock::now();
};

// The split is an offset into the whole answer, head included: the head has 71 bytes and "data:
// one" with its two newlines has 11, so the cut falls after byte 82 and the first event is
// complete before the stall.
Answer event_then_stall(const std::string& first, const std::string& rest, int stall_ms) {
  Answer a{kStreamHead + first + rest};
  a.split = kStreamHead.size() + first.size();
  a.stall_mid_ms = stall_ms;
  return a;
}

TEST(WinHttpStream, PiecesArriveBeforeTheBodyEndsAndTheSinkMayEndIt) {
  MiniServer server([](const Seen&) { return event_then_stall("data: one\n\n", "data: two\n\n", 5000); });
  WinHttpClient client;
  HttpRequest r;
  r.url = server.url("/s");
  Pieces sink;
  sink.stop_after_first = true;
  auto start = steady_clock::now();
  HttpExchange e = client.stream(r, sink);
  ASSERT_EQ(e.outcome, HttpExchange::Outcome::Response) << e.error;
  EXPECT_EQ(e.status, 200);
  // The sink's own stop counts as a complete body, although the second event was not received; a
  // give-up through cancelled() is reported as Failed in the next test.
  EXPECT_EQ(e.body_state, HttpExchange::Body::Complete);
  EXPECT_EQ(e.body, "");
  EXPECT_EQ(sink.got, "data: one\n\n");
  // The rest would only come five seconds later.
  EXPECT_LT(steady_clock::now() - start, milliseconds(4000));
}

TEST(WinHttpStream, AGiveUpIsHeardWhileWaitingForTheAnswerAndForTheNextPiece) {
  MiniServer server([](const Seen& s) {
    if (s.request_line().find("/silent") != std::string::npos) {
      Answer a{MiniServer::response(200, "late")};
      a.stall_before_ms = 4000;
      return a;
    }
    return event_then_stall("data: one\n\n", "data: two\n\n", 4000);
  });
  WinHttpClient client;
  HttpRequest r;
  r.url = server.url("/s");
  Pieces reading;
  reading.cancel_after_first = true;
  auto start = steady_clock::now();
  HttpExchange e = client.stream(r, reading);
  // The server stalls for four seconds, so returning within three shows that the give-up ended the
  // wait and not the next piece.
  EXPECT_LT(steady_clock::now() - start, milliseconds(3000));
  // The head had arrived before the give-up, so the outcome stays Response and the body alone is
  // marked failed. Without a head, as for /silent below, the exchange itself is Failed.
  ASSERT_EQ(e.outcome, HttpExchange::Outcome::Response) << e.error;
  EXPECT_EQ(e.body_state, HttpExchange::Body::Failed);
  EXPECT_EQ(e.error, kHttpCancelledText);
  EXPECT_EQ(reading.got, "data: one\n\n");

  r.url = server.url("/silent");
  Pieces waiting;
  waiting.cancel_after = milliseconds(200);
  start = steady_clock::now();
  HttpExchange silent = client.stream(r, waiting);
  EXPECT_LT(steady_clock::now() - start, milliseconds(3000));
  EXPECT_EQ(silent.outcome, HttpExchange::Outcome::Failed);
  EXPECT_EQ(silent.error, kHttpCancelledText);
  EXPECT_EQ(waiting.got, "");
}

// A 401 is still a Response with its status, but its body is left unread, even though the text
// here looks like an event.
TEST(WinHttpStream, ARefusedBodyIsNotHandedOver) {
  MiniServer server([](const Seen&) { return Answer{MiniServer::response(401, "data: no\n\n")}; });
  WinHttpClient client;
  HttpRequest r;
  r.url = server.url("/s");
  Pieces sink;
  HttpExchange e = client.stream(r, sink);
  ASSERT_EQ(e.outcome, HttpExchange::Outcome::Response) << e.error;
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.body_state, HttpExchange::Body::Unread);
  EXPECT_EQ(sink.got, "");
}

// Records events on the stream's thread while the test polls from its own, hence the lock around
// the list.
class EventLog : public shell::AppHandle {
 public:
  void emit(const std::string& event, const shell::Json& payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event + " " + payload.get<std::string>());
  }
  bool show_window(const std::string&) override { return true; }
  bool hide_window(const std::string&) override { return true; }
  bool focus_window(const std::string&) override { return true; }
  bool unminimize_window(const std::string&) override { return true; }
  [[noreturn]] void exit(int code) override { std::exit(code); }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST(WindowsNotificationStream, EventsArriveInOrderAndAStopEndsAnOpenConnectionAtOnce) {
  MiniServer server([](const Seen&) {
    // The first part holds a whole event with CRLF line ends, a comment line that yields no event,
    // and the start of a second event cut inside its value; "t" and "wo" would join to "two" after
    // the stall.
    return event_then_stall("data: one\r\n\r\n: ping\ndata: t", "wo\n\n", 4000);
  });
  WinHttpClient client;
  EventLog app;
  std::atomic<std::uint64_t> generation{1};
  service::StreamContext ctx;
  ctx.app = &app;
  ctx.http = &client;
  ctx.token = "tok";
  ctx.gen = 1;
  // The stream gets a pointer to the live counter and its own number in gen. While both are 1 it
  // is current; the fetch_add below makes the counter 2 and so tells it to stop.
  ctx.generation = &generation;
  ctx.url = server.url("/api/v1/notifications/stream");
  std::promise<void> ended;
  std::thread thread([&] {
    service::run_notification_stream(ctx);
    ended.set_value();
  });
  // The stop must hit a connection that has already delivered an event, so the test first waits
  // for one, for ten seconds at most.
  auto until = steady_clock::now() + milliseconds(10000);
  while (app.events().empty() && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
  auto stopped = steady_clock::now();
  generation.fetch_add(1);
  bool done = ended.get_future().wait_for(milliseconds(3000)) == std::future_status::ready;
  // Joined before the ASSERT below, which could leave the function: destroying a thread that is
  // still joinable ends the process, and this one uses locals of the test.
  thread.join();
  EXPECT_TRUE(done);
  EXPECT_LT(steady_clock::now() - stopped, milliseconds(3000));
  // The second event's end was still on its way when the stop came.
  EXPECT_EQ(app.events(), std::vector<std::string>{"notification one"});

  auto seen = server.seen();
  // One request in all: the stop must not lead to a reconnect.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line(), "GET /api/v1/notifications/stream HTTP/1.1");
  std::vector<std::string> own;
  for (auto& [k, v] : seen[0].headers())
    if (k == "Authorization" || k == "Accept" || k == "User-Agent") own.push_back(k + ": " + v);
  EXPECT_EQ(own, (std::vector<std::string>{"Authorization: Bearer tok", "Accept: text/event-stream",
                                           "User-Agent: Nimbolane/1.0"}));
}

TEST(WindowsUploads, FeedbackAndAttachmentGoOutByteForByteWithTheSupportHeadersInOrder) {
  MiniServer server([](const Seen&) { return Answer{MiniServer::response(200, "{\"status\":\"ok\"}")}; });
  ScratchDir dir("uploads");
  // The explicit length keeps the zero byte at the end, which a plain C string would lose. The
  // temporary stream closes with the statement, so the file is complete before it is uploaded.
  std::ofstream(dir.path() / L"Shot.PNG", std::ios::binary) << std::string("\x89PNG\0", 5);
  std::string file = narrow((dir.path() / L"Shot.PNG").wstring());
  // Only a file the user picked in a dialog may be sent.
  picked::picked_files().admit(file);
  WinHttpClient client;
  Os& os = system();
  HttpClient* saved = os.http;
  os.http = &client;

  service::Result feedback =
      service::api_send_feedback(client, service::Feedback{"hi", "", "", file, ""}, server.url("/api/v1"));
  service::Result attachment =
      service::api_support_send_attachment(os, "tok", "s1", file, std::nullopt, server.url("/api/support"));
  // Restored before the first ASSERT, since leaving early would keep a pointer to the destroyed
  // local client in the shared Os.
  os.http = saved;
  ASSERT_TRUE(feedback.ok()) << feedback.error();
  ASSERT_TRUE(attachment.ok()) << attachment.error();

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  auto boundary = [](const Seen& s) {
    std::string type = s.header("Content-Type").value_or("");
    return type.substr(type.find("boundary=") + 9);
  };
  std::string b = boundary(seen[0]);
  EXPECT_EQ(seen[0].request_line(), "POST /api/v1/feedback HTTP/1.1");
  // The three empty feedback fields leave no parts behind: the body holds the message and the
  // file, nothing else.
  EXPECT_EQ(seen[0].body, "--" + b + "\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nhi\r\n--" + b +
                              "\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"Shot.PNG\"\r\n"
                              "Content-Type: image/png\r\n\r\n" +
                              std::string("\x89PNG\0", 5) + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);

  std::string hwid = connection::get_hwid(system());
  std::vector<std::string> own;
  // Drops the named transport headers and keeps the rest in wire order, so an extra header fails
  // the comparison as well.
  for (auto& [k, v] : seen[1].headers())
    if (k != "Host" && k != "Accept" && k != "Content-Length" && k != "Connection" && k != "Accept-Encoding")
      own.push_back(k + ": " + v);
  EXPECT_EQ(own, (std::vector<std::string>{"Content-Type: multipart/form-data; boundary=" + boundary(seen[1]),
                                           "User-Agent: Nimbolane/1.0", "X-Platform: windows", "HWID: " + hwid,
                                           "X-HWID: " + hwid, "X-Device-Id: " + hwid, "Authorization: Bearer tok"}));
  EXPECT_NE(seen[1].body.find("filename=\"Shot.PNG\"\r\nContent-Type: image/png\r\n"), std::string::npos);
}

}  // namespace
}  // namespace nimbolane::os::win32
