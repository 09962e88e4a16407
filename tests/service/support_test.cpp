/*
 * Drives the three support commands (send a message, poll, send an attachment) through a FakeOs
 * whose HTTP client is a real curl client, against a local server. Headers and bodies are thus
 * checked as they arrive, not as the command built them. The scripted registry answer supplies the
 * device id that the identity headers repeat. Each test makes its calls first and then takes
 * `server.received()`, whose entries are in call order. One test puts a recording client in curl's
 * place to see the address exactly as the command composed it.
 */
#include "commands/service/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/fake_os.hpp"
#include "os/posix/http_curl.hpp"
#include "service/local_server.hpp"
#include "service/upload_support.hpp"
#include "support/basics.hpp"

namespace nimbolane::service {
namespace {

namespace fs = std::filesystem;
using nimbolane::testing::json;
using nimbolane::testing::kTestHwid;
using nimbolane::testing::LocalServer;
using nimbolane::testing::Received;
using nimbolane::testing::route;
using nimbolane::testing::stdout_of;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers a request carried, without the client's own.
Headers own_headers(const Received& r) {
  // Order and duplicates are kept, because the tests compare whole vectors: a header sent twice or
  // in another place fails the comparison.
  Headers out;
  for (auto& h : r.headers)
    if (h.first != "Host" && h.first != "Accept" && h.first != "Accept-Encoding" && h.first != "Content-Length")
      out.push_back(h);
  return out;
}

// Expected identity headers in sending order, Authorization last. An empty string passed here
// would still add a "Bearer " header, so expectations for an empty token leave the argument out.
Headers identity(std::optional<std::string> token = std::nullopt) {
  Headers h{{"X-Platform", "windows"}, {"HWID", kTestHwid}, {"X-HWID", kTestHwid}, {"X-Device-Id", kTestHwid}};
  if (token) h.emplace_back("Authorization", "Bearer " + *token);
  return h;
}

// Takes `a` by value, so the caller's list can be joined again with another identity.
Headers join(Headers a, const Headers& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class SupportChat : public ::testing::Test {
 protected:
  LocalServer server;
  os::posix::CurlHttpClient curl;
  fakes::FakeOs fake;
  testing_support::TempDir temp;
  // Bound to `temp`, which has to be declared above it, since members are initialised in
  // declaration order.
  const fs::path& dir = temp.path();

  void SetUp() override {
    nimbolane::testing::script_machine_guid(fake.runner);
    fake.os.http = &curl;
    // One route without conditions answers message, poll and attachment alike, so a test that
    // needs another answer sets its own routes.
    server.routes({route({}, {{"body", R"({"status":"ok","data":{"message_id":7}})"}})});
  }
  std::string base() const { return server.url("/api/support"); }
  // Looks for a run of `reg` among the recorded commands; that query is where the scripted machine
  // GUID comes from.
  bool identity_computed() const {
    for (auto& argv : fake.runner.calls)
      if (!argv.empty() && argv[0] == "reg") return true;
    return false;
  }
};

TEST_F(SupportChat, AMessageCarriesTheIdentityHeadersInOrderAndATokenOnlyWhenGiven) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> sent;
  };
  // The cases become requests 0, 1 and 2 below. An empty token has to act like a missing one: no
  // Authorization header, rather than "Bearer " with nothing after it.
  for (const Case& c : {Case{"tok", "tok"}, Case{"", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
    Result r = Result::none();
    std::string out = stdout_of([&] { r = api_support_send_message(fake.os, c.token, "s1", "hi", base()); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), R"({"status":"ok","data":{"message_id":7}})");
    EXPECT_EQ(out, "");
  }
  auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  Headers own = {{"Content-Type", "application/json"}, {"User-Agent", "Nimbolane/1.0"}};
  EXPECT_EQ(own_headers(got[0]), join(own, identity("tok")));
  EXPECT_EQ(own_headers(got[1]), join(own, identity()));
  EXPECT_EQ(own_headers(got[2]), join(own, identity()));
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/support/message");
}

TEST_F(SupportChat, AMessageTextArrivesAsAValidJsonString) {
  // Holds what JSON must escape (quotes, a backslash, CR, LF, a tab) plus one two-byte UTF-8
  // character, which is expected to travel as raw bytes.
  std::string text = "say \"hi\" \\ then\r\nbye\t\xC3\xA9";
  ASSERT_TRUE(api_support_send_message(fake.os, std::nullopt, "a&b c", text, base()).ok());
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  // The raw literal means `\t` here is a backslash and a letter, as sent. The second literal is an
  // ordinary one because the hex escapes need it. The `&` and the space of the session id stay as
  // they are in JSON, unlike in the poll's query.
  EXPECT_EQ(got[0].body, R"({"page_url":"app://support","session_id":"a&b c","text":"say \"hi\" \\ then\r\nbye\t)"
                         "\xC3\xA9\"}");
  EXPECT_EQ(json::parse(got[0].body)["text"], text);
}

TEST_F(SupportChat, APollPutsTheSessionAsOneQueryValueAndTheIdIntoTheAddress) {
  fakes::FakeHttp recorder;
  recorder.handler = [](const os::HttpRequest&) { return fakes::FakeHttp::response(200, "[]"); };
  fake.os.http = &recorder;
  // Unencoded, the `&` would start a second `after` parameter and the `#` would cut off the rest
  // of the query. Encoded, `&` becomes %26, `=` %3D, the space %20, `/` %2F, `#` %23 and `?` %3F,
  // so all of it stays one value.
  ASSERT_TRUE(api_support_poll(fake.os, std::nullopt, "a&after=999&evil=1 /#?", 0, "https://svc.example/api/support").ok());
  // A negative id goes through unchanged; it is neither clamped to 0 nor refused.
  ASSERT_TRUE(api_support_poll(fake.os, "t", "s", -5, "https://svc.example/api/support").ok());
  ASSERT_EQ(recorder.requests.size(), 2u);
  EXPECT_EQ(recorder.requests[0].url,
            "https://svc.example/api/support/poll?session_id=a%26after%3D999%26evil%3D1%20%2F%23%3F&after=0");
  EXPECT_EQ(recorder.requests[1].url, "https://svc.example/api/support/poll?session_id=s&after=-5");
  EXPECT_EQ(recorder.requests[0].method, "GET");
  EXPECT_FALSE(recorder.requests[0].body);

  // Back to curl for the address and headers as received. The two recorded polls never reached the
  // server, so it holds one request.
  fake.os.http = &curl;
  ASSERT_TRUE(api_support_poll(fake.os, "t", "s1", 42, base()).ok());
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/support/poll?session_id=s1&after=42");
  EXPECT_EQ(own_headers(got[0]), join({{"User-Agent", "Nimbolane/1.0"}}, identity("t")));
}

TEST_F(SupportChat, AnAttachmentIsLaidOutWithTheCaptionBetweenTheMarkerAndTheFile) {
  // The explicit length keeps the final NUL byte, which a plain C string would lose. The temporary
  // stream closes at the end of the statement, so the bytes are on disk before the upload reads
  // them.
  std::ofstream(dir / "IMG_1.JPG", std::ios::binary) << std::string("\xff\xd8\xff\0", 4);
  for (std::optional<std::string> caption : {std::optional<std::string>("look"), std::optional<std::string>("")}) {
    Result r = Result::none();
    std::string out = stdout_of(
        [&] { r = api_support_send_attachment(fake.os, "tok", "s1", (dir / "IMG_1.JPG").string(), caption, base()); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(out, "");
  }
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    std::string type = got[i].header("Content-Type").value_or("");
    // Skips the 9 characters of "boundary=". Taking the boundary from the header also proves that
    // header and body use the same one.
    std::string b = type.substr(type.find("boundary=") + 9);
    // Request 0 had the caption "look" and gets a part for it; request 1 had an empty caption and
    // gets no part at all.
    std::string caption = i == 0 ? "--" + b + "\r\nContent-Disposition: form-data; name=\"caption\"\r\n\r\nlook\r\n" : "";
    EXPECT_EQ(got[i].body, "--" + b + "\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\ns1\r\n" +
                               "--" + b + "\r\nContent-Disposition: form-data; name=\"page_url\"\r\n\r\napp://support\r\n" +
                               caption + "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"IMG_1.JPG\"\r\n"
                               "Content-Type: image/jpeg\r\n\r\n" +
                               std::string("\xff\xd8\xff\0", 4) + "\r\n--" + b + "--\r\n");
    EXPECT_EQ(own_headers(got[i]),
              join({{"Content-Type", "multipart/form-data; boundary=" + b}, {"User-Agent", "Nimbolane/1.0"}},
                   identity("tok")));
    EXPECT_EQ(got[i].target, "/api/support/attachment");
  }
}

TEST_F(SupportChat, AnAttachmentThatIsNotThereFailsAfterTheIdentityAndBeforeAnyRequest) {
  std::string path = (dir / "gone.png").string();
  Result r = api_support_send_attachment(fake.os, std::nullopt, "s1", path, std::nullopt, base());
  ASSERT_FALSE(r.ok());
  // The text stands alone, without the "Failed to send attachment" prefix that a failed request
  // gets.
  EXPECT_EQ(r.error(), "File not found: " + path);
  EXPECT_TRUE(identity_computed());

  // A folder exists, so it passes the "not found" check and fails only when it is opened or read.
  Result folder = api_support_send_attachment(fake.os, std::nullopt, "s1", dir.string(), std::nullopt, base());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Failed to open file: Is a directory");
  EXPECT_TRUE(server.received().empty());
}

TEST_F(SupportChat, FailuresCarryEachCommandsTextAndNothingIsLogged) {
  server.routes({route({}, {{"status", 400}, {"body", "bad"}})});
  std::ofstream(dir / "a.txt") << "x";
  // The expectations run inside the capture, so a failure message they print to standard output
  // would also end up in `out`.
  std::string out = stdout_of([&] {
    Result send = api_support_send_message(fake.os, std::nullopt, "s1", "hi", base());
    Result poll = api_support_poll(fake.os, std::nullopt, "s1", 0, base());
    Result attach = api_support_send_attachment(fake.os, std::nullopt, "s1", (dir / "a.txt").string(), std::nullopt, base());
    EXPECT_EQ(send.error(), "Failed to send message: " + server.url("/api/support/message") + ": status code 400");
    // The address in the error is the complete one, query included.
    EXPECT_EQ(poll.error(), "Failed to poll: " + server.url("/api/support/poll?session_id=s1&after=0") + ": status code 400");
    EXPECT_EQ(attach.error(), "Failed to send attachment: " + server.url("/api/support/attachment") + ": status code 400");
  });
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace nimbolane::service
