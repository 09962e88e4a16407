// The WinHTTP client against a server on loopback: what goes on the wire,
// what comes back, the limits, and TLS against the program's own roots.
#include "os/win32/http_winhttp.hpp"
#include "support.hpp"

#include <atomic>
#include <fstream>
#include <sstream>

#include "mini_server.hpp"
#include "../support/fallible.hpp"

#include <wincrypt.h>

namespace nimbolane::os::win32 {
namespace {

using testing_support::failure_of;

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Answer;
using testing::MiniServer;
using testing::Seen;

// "decoded through gzip. " forty times, compressed.
const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4d\xce\x4f\x49\x4d\x51\x28\xc9\x28\xca\x2f\x4d\xcf\x50\x48"
    "\xaf\xca\x2c\xd0\x53\x48\x19\x15\x1d\x15\x1d\x15\xa5\x81\x28\x00\x24\x2d\x18\xf8\x70\x03\x00\x00",
    51);

// Joins n copies of s, and a count of zero or less gives an empty string. The gzip test relies on
// the size: the phrase of 22 bytes taken 40 times is 880 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Only the address is set, so the method, limits and time-outs stay at the defaults of
// HttpRequest. The first test shows that the default method goes out as GET.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// The handler holds its own copy of the bytes, because it is called on the server's thread long
// after the argument here is gone. It ignores the request, and leaves the other fields of Answer
// at their defaults: no stall and no split.
MiniServer::Handler always(std::string bytes) {
  return [bytes](const Seen&) { return Answer{bytes}; };
}

TEST(WinHttp, TheRequestCarriesTheCallersHeadersInOrderBesideTheClientsOwn) {
  MiniServer server(always(MiniServer::response(200, "hello")));
  HttpRequest r = get(server.url("/p/q?x=1&y=%20"));
  r.headers = {{"User-Agent", "Nimbolane/1.0"}, {"Authorization", "Bearer t0k"}, {"X-HWID", "abc-123"}};
  WinHttpClient client;
  HttpExchange e = client.exchange(r);
  ASSERT_EQ(e.outcome, HttpExchange::Outcome::Response) << e.error;
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body_state, HttpExchange::Body::Complete);
  EXPECT_EQ(e.body, "hello");

  // The server stores a request before it writes the answer, so once the exchange has returned a
  // response the request is certain to be in this copy.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line(), "GET /p/q?x=1&y=%20 HTTP/1.1");
  std::vector<std::string> ours;
  // The count ignores case while the list below compares names exactly. A second agent header sent
  // by the client in other letters would raise the count to 2, and a caller's header whose name
  // changed case would be missing from the list.
  int agents = 0;
  for (auto& [k, v] : seen[0].headers()) {
    if (_stricmp(k.c_str(), "User-Agent") == 0) ++agents;
    if (k == "User-Agent" || k == "Authorization" || k == "X-HWID") ours.push_back(k + ": " + v);
  }
  EXPECT_EQ(agents, 1) << seen[0].head;
  EXPECT_EQ(ours, (std::vector<std::string>{"User-Agent: Nimbolane/1.0", "Authorization: Bearer t0k", "X-HWID: abc-123"}));
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // nullopt means that the header is absent. A Cookie header with an empty value would come back
  // as an empty string and fail here.
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
}

TEST(WinHttp, AGivenAcceptReplacesTheDefault) {
  MiniServer server(always(MiniServer::response(200, "{}")));
  HttpRequest r = get(server.url("/a"));
  r.headers = {{"Accept", "application/json"}};
  WinHttpClient client;
  ASSERT_EQ(client.exchange(r).outcome, HttpExchange::Outcome::Response);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // header() returns the first match only, so a default Accept sent after the caller's would go
  // unnoticed without this count.
  int accepts = 0;
  for (auto& [k, v] : seen[0].headers())
    if (_stricmp(k.c_str(), "Accept") == 0) ++accepts;
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
}

TEST(WinHttp, BodiesGoOutWithTheirLengthAndAnEmptyOneStillSaysZero) {
  MiniServer server(always(MiniServer::response(201, "made")));
  WinHttpClient client;
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  // The two escaped bytes are one character in UTF-8, so the text has 18 characters but 19 bytes.
  // Content-Length must say 19; a client that counted characters would cut off the closing brace.
  const std::string json = "{\"code\":\"\xd0\xaf\",\"n\":1}";
  // std::string() puts an empty string into the optional, which is not the same as no body: this
  // case must send a Content-Length of 0.
  for (const Case& c : {Case{"POST", json}, Case{"POST", std::string()}, Case{"PUT", std::string("x")}}) {
    HttpRequest r = get(server.url("/b"));
    r.method = c.method;
    r.body = c.body;
    r.headers = {{"Content-Type", "application/json"}};
    HttpExchange e = client.exchange(r);
    ASSERT_EQ(e.outcome, HttpExchange::Outcome::Response) << e.error;
    EXPECT_EQ(e.status, 201);
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].request_line(), "POST /b HTTP/1.1");
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(json.size()));
  EXPECT_EQ(seen[0].body, json);
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].request_line(), "PUT /b HTTP/1.1");
  EXPECT_EQ(seen[2].body, "x");
}

TEST(WinHttp, RedirectsAreReportedWithAnAbsoluteTargetAndNotFollowed) {
  MiniServer server(always(MiniServer::response(302, "moved", "Location: next/page?k=v\r\n")));
  WinHttpClient client;
  HttpExchange e = client.exchange(get(server.url("/dir/start")));
  ASSERT_EQ(e.outcome, HttpExchange::Outcome::Response) << e.error;
  EXPECT_EQ(e.status, 302);
  // The relative target replaces the last segment of the request's path: /dir/start with
  // next/page?k=v becomes /dir/next/page?k=v, on the same host and port.
  EXPECT_EQ(e.location, server.url("/dir/next/page?k=v"));
  EXPECT_EQ(e.body_state, HttpExchange::Body::Unread);
  EXPECT_EQ(e.body, "");
  // The target lies on this same server, so a client that followed the redirect would show up as a
  // second request.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(WinHttp, ARefusedStatusIsReadOnlyWhenAskedFor) {
  MiniServer server(always(MiniServer::response(403, "{\"message\":\"denied\"}")));
  WinHttpClient client;
  HttpRequest r = get(server.url("/x"));
  HttpExchange unread = client.exchange(r);
  ASSERT_EQ(unread.outcome, HttpExchange::Outcome::Response);
  EXPECT_EQ(unread.status, 403);
  EXPECT_EQ(unread.body_state, HttpExchange::Body::Unread);
  EXPECT_EQ(unread.body, "");
  // The same request goes out again with only this flag changed, and the server gives the same
  // 403, so the difference in body_state and body comes from the flag alone.
  r.read_refused_body = true;
  HttpExchange read = client.exchange(r);
  EXPECT_EQ(read.body_state, HttpExchange::Body::Complete);
  EXPECT_EQ(read.body, "{\"message\":\"denied\"}");
}

TEST(WinHttp, GzipIsAskedForAndDecoded) {
  // The answer depends on what the client asked for, which keeps two cases apart: a client that
  // never asks for gzip gets readable plain text, and one that asks but does not decode returns
  // the compressed bytes and fails the last comparison.
  MiniServer server([](const Seen& s) {
    auto ae = s.header("Accept-Encoding");
    if (ae && ae->find("gzip") != std::string::npos)
      return Answer{MiniServer::response(200, kGzipBody, "Content-Encoding: gzip\r\n")};
    return Answer{MiniServer::response(200, "plain, since gzip was not asked for")};
  });
  WinHttpClient client;
  HttpExchange e = client.exchange(get(server.url("/z")));
  ASSERT_EQ(e.body_state, HttpExchange::Body::Complete) << e.error;
  if (e.body == "plain, since gzip was not asked for")
    NIMBOLANE_SKIP_UNDER_WINE("WinHTTP's WINHTTP_OPTION_DECOMPRESSION (118) is not implemented; the body came plain");
  EXPECT_EQ(e.body, repeat("decoded through gzip. ", 40));
}

TEST(WinHttp, TheBodyLimitCountsDecodedBytes) {
  // The handler refers to this string from the server's thread, so it has to be declared before
  // the server: locals are destroyed in reverse order, and the server's destructor joins the
  // thread first.
  std::string big(1000, 'a');
  MiniServer server([&](const Seen& s) {
    auto ae = s.header("Accept-Encoding");
    if (s.request_line().find("/gz") != std::string::npos && ae && ae->find("gzip") != std::string::npos)
      return Answer{MiniServer::response(200, kGzipBody, "Content-Encoding: gzip\r\n")};
    return Answer{MiniServer::response(200, big)};
  });
  WinHttpClient client;
  HttpRequest r = get(server.url("/plain"));
  // The limit is inclusive: a body of exactly 1000 bytes is accepted with a limit of 1000 and
  // refused with 999. Both cases are needed to catch a comparison that is off by one.
  r.max_body = 1000;
  EXPECT_EQ(client.exchange(r).body_state, HttpExchange::Body::Complete);
  r.max_body = 999;
  HttpExchange over = client.exchange(r);
  EXPECT_EQ(over.outcome, HttpExchange::Outcome::Response);
  EXPECT_EQ(over.body_state, HttpExchange::Body::TooBig);
  // A body over the limit is dropped whole, so a caller never gets the first 999 bytes as if they
  // were the answer.
  EXPECT_EQ(over.body, "");
  // 51 bytes on the wire, 880 once decoded (1,000 plain where gzip is not asked for).
  HttpRequest gz = get(server.url("/gz"));
  // A limit of 100 lies between the compressed and the decoded size. If the bytes on the wire were
  // counted, 51 would pass; counted after decoding, 880 is too big.
  gz.max_body = 100;
  EXPECT_EQ(client.exchange(gz).body_state, HttpExchange::Body::TooBig);
}

TEST(WinHttp, TheDefaultLimitIsTenMebibytes) {
  // One byte more than the default limit is the smallest body that must fail, and the request
  // leaves max_body alone so that the default applies.
  std::string body(kMaxHttpBody + 1, 'b');
  MiniServer server(always(MiniServer::response(200, body)));
  WinHttpClient client;
  EXPECT_EQ(client.exchange(get(server.url("/huge"))).body_state, HttpExchange::Body::TooBig);
}

TEST(WinHttp, TheOverallTimeOutBoundsAStalledAnswerAndAStalledBody) {
  std::string body = "0123456789";
  MiniServer server([&](const Seen& s) {
    Answer a{MiniServer::response(200, body)};
    // The numbers are spaced so that the clock tells who ended the wait: the client's time-out is
    // 600 ms, the check allows 2500 ms, and the server stays silent for 3000 ms.
    if (s.request_line().find("/head") != std::string::npos) a.stall_before_ms = 3000;
    if (s.request_line().find("/body") != std::string::npos) {
      // The answer ends with the ten digits of the body, so splitting five bytes before its end
      // sends the whole head and "01234", then pauses before "56789".
      a.split = a.bytes.size() - 5;
      a.stall_mid_ms = 3000;
    }
    return a;
  });
  WinHttpClient client;
  HttpRequest r = get(server.url("/head"));
  r.timeout = milliseconds(600);
  auto begin = steady_clock::now();
  HttpExchange stalled = client.exchange(r);
  EXPECT_LT(steady_clock::now() - begin, milliseconds(2500));
  EXPECT_EQ(stalled.outcome, HttpExchange::Outcome::Failed);
  EXPECT_NE(stalled.error.find("timed out"), std::string::npos) << stalled.error;

  r.url = server.url("/body");
  begin = steady_clock::now();
  HttpExchange drip = client.exchange(r);
  EXPECT_LT(steady_clock::now() - begin, milliseconds(2500));
  // Whether the time-out hits while the head or the body is still coming
  // depends on how the system buffers the answer; either way no body is had.
  EXPECT_NE(drip.body_state, HttpExchange::Body::Complete);
  EXPECT_EQ(drip.body, "");
  EXPECT_NE(drip.error.find("timed out"), std::string::npos) << drip.error;
}

TEST(WinHttp, WithoutATimeOutASlowAnswerIsWaitedFor) {
  MiniServer server([](const Seen&) {
    Answer a{MiniServer::response(200, "late")};
    // The request sets no time-out, so the client has to sit through this pause and still return
    // the whole body.
    a.stall_before_ms = 1500;
    return a;
  });
  WinHttpClient client;
  HttpExchange e = client.exchange(get(server.url("/slow")));
  EXPECT_EQ(e.body_state, HttpExchange::Body::Complete) << e.error;
  EXPECT_EQ(e.body, "late");
}

// With no overall bound from the caller, a server that has gone quiet
// mid-body is still cut off, by the low-speed rule.
TEST(WinHttp, AServerThatStopsSendingIsCutOffByTheLowSpeedRule) {
  std::atomic<int> served{0};
  MiniServer server([&](const Seen&) {
    ++served;
    Answer a{MiniServer::response(200, "0123456789")};
    a.split = a.bytes.size() - 5;
    // The pause must outlast the upper bound checked below. With a window of 2 s the client should
    // give up long before 6.5 s, and a client that merely waited for the rest would need 8 s and
    // get a complete body.
    a.stall_mid_ms = 8000;
    return a;
  });
  WinHttpClient client;
  HttpRequest r = get(server.url("/quiet"));
  r.low_speed_window = milliseconds(2000);
  auto begin = steady_clock::now();
  HttpExchange e = client.exchange(r);
  auto took = steady_clock::now() - begin;
  EXPECT_LT(took, milliseconds(6500)) << "the server resumes only after 8 s";
  // The lower bound shows that the client waited out its window of 2000 ms before giving up, with
  // 100 ms allowed for timer inaccuracy.
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_EQ(e.body_state, HttpExchange::Body::Failed);
  EXPECT_EQ(e.error, "the server sent less than the least transfer speed");
}

TEST(WinHttp, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeConnecting) {
  std::atomic<int> served{0};
  MiniServer server([&](const Seen&) {
    ++served;
    return Answer{MiniServer::response(200, "x")};
  });
  WinHttpClient client;
  // The last value needs its explicit length of 3: built from the literal alone, the string would
  // end at the NUL and hold just "a", which is a valid value.
  for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    HttpRequest r = get(server.url("/h"));
    r.headers = {{"X-HWID", value}};
    HttpExchange e = client.exchange(r);
    EXPECT_EQ(e.outcome, HttpExchange::Outcome::Failed);
    EXPECT_EQ(e.error, "the value of the request header X-HWID holds a line break or NUL");
  }
  // The counter is atomic because the handler raises it on the server's thread. Zero shows that
  // none of the three requests was answered, so the error came from the client's own check.
  EXPECT_EQ(served.load(), 0);
}

TEST(WinHttp, ABodyCutShortFailsWhileReading) {
  MiniServer server([](const Seen&) {
    // The head promises 100 bytes and 50 follow. The split stays at its default, so all 50 are
    // sent before the connection ends, and the client can notice the loss only by comparing with
    // Content-Length.
    Answer a{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + std::string(50, 'c')};
    a.close_early = true;
    return a;
  });
  WinHttpClient client;
  HttpExchange e = client.exchange(get(server.url("/cut")));
  // The outcome describes the head, which did arrive; the loss shows in body_state. A caller must
  // therefore check both before using the body.
  EXPECT_EQ(e.outcome, HttpExchange::Outcome::Response);
  EXPECT_EQ(e.body_state, HttpExchange::Body::Failed);
  EXPECT_FALSE(e.error.empty());
}

TEST(WinHttp, ConnectingFailsOnAClosedPortAndTimesOutOnASilentOne) {
  WinHttpClient client;
  std::uint16_t closed;
  {
    // The inner block ends this server at once. What remains is a port number that the system
    // really gave out and on which this test no longer listens.
    MiniServer gone(always(""));
    closed = gone.port();
  }
  HttpExchange refused = client.exchange(get("http://127.0.0.1:" + std::to_string(closed) + "/"));
  EXPECT_EQ(refused.outcome, HttpExchange::Outcome::Failed);
  // The address was well formed and only the connection failed. This flag is what separates the
  // case from the malformed addresses tested further down.
  EXPECT_TRUE(refused.address_valid);
  EXPECT_FALSE(refused.error.empty());

  // A listener whose queue is full and that never accepts: nothing answers.
  SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The plain sockets here depend on the WSAStartup call in MiniServer's constructor above, whose
  // destructor leaves Winsock running. The port stays zero for the system to choose, and
  // getsockname then writes the chosen one into this structure, which the fillers and the address
  // below reuse.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  int len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<SOCKET> fillers;
  // Four attempts are more than a backlog of 1 is meant to hold. They are non-blocking because a
  // connect that gets no answer would otherwise hold up the test itself.
  for (int i = 0; i < 4; ++i) {
    SOCKET f = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nb = 1;
    ::ioctlsocket(f, static_cast<long>(FIONBIO), &nb);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  ::Sleep(200);
  HttpRequest r = get("http://127.0.0.1:" + std::to_string(::ntohs(a.sin_port)) + "/");
  r.connect_timeout = milliseconds(500);
  auto begin = steady_clock::now();
  HttpExchange silent = client.exchange(r);
  auto took = steady_clock::now() - begin;
  // The sockets are closed before the first check, since GTEST_SKIP returns from the test and
  // would pass over any cleanup placed after it. The time is taken before that, so closing does
  // not count.
  for (SOCKET f : fillers) ::closesocket(f);
  ::closesocket(l);
  EXPECT_EQ(silent.outcome, HttpExchange::Outcome::Failed);
  if (silent.error.find("(os error 12029)") != std::string::npos)
    GTEST_SKIP() << "this system refuses connections to a full queue instead of ignoring them";
  EXPECT_NE(silent.error.find("timed out"), std::string::npos) << silent.error;
  EXPECT_LT(took, milliseconds(3000));
}

TEST(WinHttp, AddressesThatAreNotHttpAreRefusedAsSuch) {
  WinHttpClient client;
  // Each address fails in its own way: empty, no scheme, a foreign scheme, the right scheme
  // without a host, and a file. All must be reported as bad addresses, not as failed connections.
  for (const char* url : {"", "not a url", "ftp://example.com/file", "http://", "file:///C:/x"}) {
    HttpExchange e = client.exchange(get(url));
    EXPECT_EQ(e.outcome, HttpExchange::Outcome::Failed) << url;
    EXPECT_FALSE(e.address_valid) << url;
    EXPECT_FALSE(e.error.empty()) << url;
  }
}

TEST(WinHttp, NoProxyIsUsedWhateverTheEnvironmentSays) {
  MiniServer origin(always(MiniServer::response(200, "direct")));
  MiniServer proxy(always(MiniServer::response(200, "through the proxy")));
  std::wstring p = L"http://127.0.0.1:" + std::to_wstring(proxy.port());
  for (const wchar_t* name : {L"http_proxy", L"HTTP_PROXY", L"https_proxy", L"ALL_PROXY"})
    ::SetEnvironmentVariableW(name, p.c_str());
  // The client is created after the variables are set, so they are in place both when it is built
  // and when it sends.
  WinHttpClient client;
  HttpExchange e = client.exchange(get(origin.url("/d")));
  // Passing nullptr deletes the variables, and this happens before the checks, so later tests in
  // this process start without them even if a check fails.
  for (const wchar_t* name : {L"http_proxy", L"HTTP_PROXY", L"https_proxy", L"ALL_PROXY"})
    ::SetEnvironmentVariableW(name, nullptr);
  EXPECT_EQ(e.body, "direct");
  EXPECT_TRUE(proxy.seen().empty());
}

TEST(WinHttp, ANamedProxyCarriesTheRequestLoopbackTargetsIncluded) {
  MiniServer origin(always(MiniServer::response(200, "direct")));
  MiniServer proxy(always(MiniServer::response(200, "via proxy")));
  HttpRequest r = get(origin.url("/through?x=1"));
  r.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  r.headers = {{"User-Agent", "Nimbolane/1.0"}};
  WinHttpClient client;
  HttpExchange e = client.exchange(r);
  ASSERT_EQ(e.outcome, HttpExchange::Outcome::Response) << e.error;
  EXPECT_EQ(e.body, "via proxy");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "Nimbolane/1.0");
  // The connection goes to the proxy's port, but Host must still name the origin, since that is
  // the server the request is meant for.
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_TRUE(origin.seen().empty());
  // A proxy is asked for the whole address.
  if (seen[0].request_line() == "GET /through?x=1 HTTP/1.1")
    NIMBOLANE_SKIP_UNDER_WINE("WinHTTP sends a proxy the request line without the scheme and host");
  EXPECT_EQ(seen[0].request_line(), "GET " + origin.url("/through?x=1") + " HTTP/1.1");
}

// The TLS server is the scriptable one the Windows test script starts, since
// a TLS server needs more than this process can be.
struct TlsServer {
  std::filesystem::path dir;
  int port = 0;

  // Gives nullopt when the variable is unset or empty, or when the file "port" is missing or does
  // not start with a number. The tests then skip instead of failing.
  static std::optional<TlsServer> find() {
    wchar_t dir[MAX_PATH];
    if (::GetEnvironmentVariableW(L"NIMBOLANE_TLS_SERVER_DIR", dir, MAX_PATH) == 0) return std::nullopt;
    TlsServer s{dir};
    std::ifstream f(s.dir / "port");
    if (!(f >> s.port)) return std::nullopt;
    return s;
  }
  // By the name in the certificate: Wine matches a certificate's names but
  // not its IP addresses against the host asked for.
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port) + path; }
  // The file is opened anew on each call, so lines added since the last call are seen. The quotes
  // around the path make the match exact: "/a-1" is not found in a line that holds "/a-12". A
  // missing file counts as not received.
  bool received(const std::string& path) const {
    std::ifstream f(dir / "requests.jsonl");
    std::string line;
    while (std::getline(f, line))
      if (line.find("\"" + path + "\"") != std::string::npos) return true;
    return false;
  }
};

// This expands to several statements and declares two names, the optional that owns the server and
// a reference into it, so it must stand by itself in a test body and not under an if without
// braces. GTEST_SKIP returns from the enclosing function, which therefore has to return void.
#define NIMBOLANE_NEED_TLS_SERVER(var)                                                                \
  auto var##_found = TlsServer::find();                                                               \
  if (!var##_found) GTEST_SKIP() << "no TLS test server here (scripts/test-windows starts one)"; \
  const TlsServer& var = *var##_found

// The process id and the tick count keep a path from matching a line that an earlier run left in
// the server's log. Two calls with the same tag in the same tick give the same path.
std::string unique_path(const char* tag) {
  return std::string("/") + tag + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(::GetTickCount64());
}

TEST(WinHttpTls, AServerNoRootVouchesForGetsNothingAtAll) {
  NIMBOLANE_NEED_TLS_SERVER(server);
  WinHttpClient client;
  std::string path = unique_path("untrusted");
  HttpRequest r = get(server.url(path));
  r.method = "POST";
  r.body = "{\"token\":\"secret\"}";
  r.headers = {{"Authorization", "Bearer secret"}};
  HttpExchange e = client.exchange(r);
  EXPECT_EQ(e.outcome, HttpExchange::Outcome::Failed);
  EXPECT_FALSE(e.error.empty());
  ::Sleep(200);
  // The pause above gives the server time to log a request that did get out; without it, a line
  // still being written could be missed.
  EXPECT_FALSE(server.received(path)) << "the request reached a server nobody vouches for";
}

// The first call has no buffer and only reports the size, and the second decodes into a buffer of
// that size. Text that cannot be decoded leaves the size at 0 and gives an empty vector.
std::vector<unsigned char> der_of(const std::string& pem) {
  DWORD size = 0;
  ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                         nullptr, nullptr);
  std::vector<unsigned char> der(size);
  ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
  return der;
}

// The span refers to the string without copying it. A temporary such as bundle + "\n" + pem lives
// until the end of the full expression, so passing the span straight into a call works, but
// keeping it in a variable would leave it dangling.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(WinHttpTls, OurCheckWantsAChainToOneOfOurRootsAndTheRightName) {
  std::ifstream f(testing::source_path("tests/fixtures/tls/cert.pem"), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string pem = ss.str();
  ASSERT_FALSE(pem.empty());
  auto der = der_of(pem);
  auto compiled = compiled_in_roots();
  std::string bundle(reinterpret_cast<const char*>(compiled.data()), compiled.size());

  // One certificate plays both parts here, the server's own and the only root, and nullopt from
  // failure_of means that the check passed.
  EXPECT_EQ(failure_of(check_certificate(der, bytes(pem), "localhost")), std::nullopt);
  // The last of some hundred roots in a bundle counts like the only one.
  EXPECT_EQ(failure_of(check_certificate(der, bytes(bundle + "\n" + pem), "localhost")), std::nullopt);

  auto stranger = failure_of(check_certificate(der, compiled, "localhost"));
  ASSERT_TRUE(stranger);
  EXPECT_NE(stranger->find("certificate"), std::string::npos) << *stranger;
  // Each remaining check changes one input of the call that passed above: the name, then the list
  // of roots, then the certificate itself. Each change alone must be enough for a refusal.
  EXPECT_FALSE(check_certificate(der, bytes(pem), "api.nimbolane.com"));
  EXPECT_FALSE(check_certificate(der, bytes(""), "localhost"));
  std::vector<unsigned char> junk{0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_FALSE(check_certificate(junk, bytes(pem), "localhost"));
}

}  // namespace
}  // namespace nimbolane::os::win32
