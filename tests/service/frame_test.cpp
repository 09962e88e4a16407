/*
 * Checks how service requests are sent and how their outcomes are worded, with a real curl client
 * talking to a scripted server process on loopback. A test gives the server its routes, builds a
 * ServiceRequest and passes it to send(). It then compares the Result, the captured standard
 * output and the requests that the server recorded. The routes must be in place before the request
 * goes out, and each routes() call replaces the whole table, while received() reads back the full
 * record file. Some tests go below send() to fetch() or the client's exchange(), where time bounds
 * and body states can be set and seen directly.
 */
#include "commands/service/frame.hpp"
#include "commands/service/support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "os/posix/http_curl.hpp"
#include "service/local_server.hpp"

namespace nimbolane::service {
namespace {

using nimbolane::testing::closed_port;
using nimbolane::testing::json;
using nimbolane::testing::LocalServer;
using nimbolane::testing::route;

// 10,485,760 bytes; a body of exactly this size must still be accepted, and one byte more must be
// refused.
constexpr size_t kLimit = 10 * 1024 * 1024;

// Names parameterised cases after their `name` member.
struct ByName {
  // A template, so that one functor serves BodyCase, RedirectCase and SecretCase alike. GoogleTest
  // accepts only letters, digits and underscores in these names and wants them unique within a
  // suite, so write new case names that way.
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& p) const {
    return p.param.name;
  }
};

// Runs `fn` with standard output captured; answers what it wrote.
template <typename F>
std::string stdout_of(F fn) {
  ::testing::internal::CaptureStdout();
  // GoogleTest allows one standard output capture at a time, so `fn` must not call stdout_of
  // itself. A fatal assertion inside `fn` would leave only `fn`, which is why callers store the
  // result in an outer variable and assert on it afterwards.
  fn();
  return ::testing::internal::GetCapturedStdout();
}

// GoogleTest builds a new fixture object for each test, so each one gets its own server process,
// port and request record. Members are destroyed in reverse order: the client goes before the
// server it talked to.
class Frame : public ::testing::Test {
 protected:
  LocalServer server;
  os::posix::CurlHttpClient http;

  // Builds a GET to the fixture's server. The `{}` in `failure` is where the technical text of an
  // error lands. The log subjects, the body and the secret are left for the test to set, and a
  // test that needs another method or address overwrites the field afterwards.
  ServiceRequest get(std::string path, std::vector<Header> headers = {user_agent()}) {
    ServiceRequest r;
    r.method = "GET";
    r.url = server.url(path);
    r.headers = std::move(headers);
    r.failure = "Failed to get thing: {}";
    return r;
  }
};

TEST_F(Frame, EmptyTokenStillSendsBearerAndTheHeadersArriveInOrder) {
  server.routes({route({{"path", "/me"}}, {{"body", R"({"ok":true})"}})});
  Result r = send(http, get("/me", {authorization(""), user_agent()}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), R"({"ok":true})");

  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer ");
  EXPECT_EQ(got[0].header("User-Agent"), "Nimbolane/1.0");
  // The client's own additions, and nothing that the command did not ask for.
  EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got[0].header("Accept"), "*/*");
  EXPECT_EQ(got[0].header("Accept-Encoding"), "gzip");
  // header() answers an empty optional only when the header is absent, so a header present with an
  // empty value would fail here too.
  EXPECT_FALSE(got[0].header("Content-Type"));
  EXPECT_FALSE(got[0].header("Content-Length"));
  std::vector<std::string> own;
  // The client's own headers may stand between these two, so the list is cut down to the command's
  // headers before their order is compared.
  for (auto& [k, v] : got[0].headers)
    if (k == "Authorization" || k == "User-Agent") own.push_back(k);
  EXPECT_EQ(own, (std::vector<std::string>{"Authorization", "User-Agent"}));
}

TEST_F(Frame, JsonBodyIsSentCompactWithSortedKeys) {
  server.routes({route({{"path", "/login"}, {"method", "POST"}}, {{"body", "{}"}})});
  ServiceRequest r = get("/login", {content_type_json(), user_agent()});
  r.method = "POST";
  // Each inner pair starts with a string, so the JSON library reads the list as an object. Its
  // keys are kept in byte order: `Z` (0x5A) comes before every lower-case letter, so "Zeta" leads
  // although it was given third.
  r.body = json_body(json{{"password", "p\"w"}, {"email", "a@b.c"}, {"Zeta", nullptr}, {"n", 12}, {"t", true}});
  ASSERT_TRUE(send(http, r).ok());

  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"Zeta":null,"email":"a@b.c","n":12,"password":"p\"w","t":true})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // The length counts the bytes of the serialised text, so the backslash that escapes the quote in
  // the password is included.
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(got[0].body.size()));
  // With an Expect header the client would hold the body back until the server answered it or a
  // wait ran out.
  EXPECT_FALSE(got[0].header("Expect"));
}

TEST_F(Frame, PostWithoutBodySendsNoBodyAndNoFormContentType) {
  server.routes({route({{"path", "/trial"}}, {{"body", "{}"}})});
  ServiceRequest with_type = get("/trial", {content_type_json(), authorization("t"), user_agent()});
  with_type.method = "POST";
  ServiceRequest bare = get("/trial", {user_agent()});
  bare.method = "POST";
  // libcurl labels a POST body as application/x-www-form-urlencoded unless told otherwise, so a
  // body with no Content-Type among the headers is the case that would show it.
  bare.body = "x=1";
  ASSERT_TRUE(send(http, with_type).ok());
  ASSERT_TRUE(send(http, bare).ok());

  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // A body without a Content-Type of the command's is not announced as a form.
  EXPECT_EQ(got[1].body, "x=1");
  EXPECT_FALSE(got[1].header("Content-Type"));
}

// The JSON library's default dump throws on invalid UTF-8, so json_body has to choose replacement:
// the single byte FF becomes U+FFFD, written EF BF BD. Keys sort by byte value, which gives B
// (42), a (61), b (62) and then é (C3 A9).
TEST(JsonBody, TextThatIsNotUtf8IsReplacedNotRefused) {
  EXPECT_EQ(json_body(json{{"b", "x"}, {"a", std::string("\xff", 1)}, {"\xc3\xa9", 1}, {"B", 2}}),
            "{\"B\":2,\"a\":\"\xEF\xBF\xBD\",\"b\":\"x\",\"\xc3\xa9\":1}");
}

TEST_F(Frame, RefusedStatusGivesAddressAndCodeWithoutTheBody) {
  server.routes({route({{"path", "/me"}}, {{"status", 404}, {"body", "service error body"}})});
  ServiceRequest r = get("/me");
  // Both log subjects are set, yet the exact comparison of the output allows only the error line:
  // a refused status writes no response line, and its body is not quoted in the result either.
  r.error_subject = "Get me";
  r.response_subject = "Me";
  Result res = Result::none();
  std::string out = stdout_of([&] { res = send(http, r); });
  ASSERT_FALSE(res.ok());
  std::string text = server.url("/me") + ": status code 404";
  EXPECT_EQ(res.error(), "Failed to get thing: " + text);
  // The log line has the subject and the technical text but not the wording from `failure`, which
  // appears in the result only.
  EXPECT_EQ(out, "[Nimbolane] Get me error: " + text + "\n");
}

// A refusal whose envelope says why carries that reason first, on a line of
// its own, and then the technical text, which alone goes to the error line.
TEST_F(Frame, RefusalCarriesTheServicesReasonBeforeTheTechnicalText) {
  // "message" decides as soon as it is present: with the number 402 there, "error":"y" is not used
  // as a fallback and no reason is given. Line ends are normalised and trailing blanks dropped, so
  // "two\r\nlines \n" becomes "two\nlines".
  struct Case {
    const char* name;
    std::string body;
    std::string reason;  // empty: the technical text alone
  } cases[] = {
      {"message", R"({"status":"error","message":"The trial has already been used"})", "The trial has already been used"},
      {"error", R"({"status":"error","error":"Пробный период уже использован"})", "Пробный период уже использован"},
      {"message wins over error", R"({"message":"试用已用完","error":"x"})", "试用已用完"},
      {"empty message", R"({"status":"error","message":""})", ""},
      {"message not text", R"({"status":"error","message":402,"error":"y"})", ""},
      {"lines trimmed", "{\"message\":\"two\\r\\nlines \\n\"}", "two\nlines"},
      {"not json", "<html>Bad Gateway</html>", ""},
      {"empty", "", ""},
  };
  // The server lives through the whole loop; only its route table changes from case to case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.routes({route({{"path", "/trial"}}, {{"status", 400}, {"body", c.body}})});
    ServiceRequest r = get("/trial");
    r.error_subject = "Trial activation";
    Result res = Result::none();
    std::string out = stdout_of([&] { res = send(http, r); });
    ASSERT_FALSE(res.ok());
    std::string technical = "Failed to get thing: " + server.url("/trial") + ": status code 400";
    // With a reason, the error has the reason, a line break and then the technical text. Without
    // one, it is the technical text with no empty line before it.
    EXPECT_EQ(res.error(), c.reason.empty() ? technical : c.reason + "\n" + technical);
    EXPECT_EQ(out, "[Nimbolane] Trial activation error: " + server.url("/trial") + ": status code 400\n");
  }
}

// The answer itself is passed on whole; only its log line loses what is
// named like a credential or an e-mail address, at any depth, and every
// e-mail address written inside a text.
TEST_F(Frame, TheResponseLineNeverCarriesAMemberNamedLikeATokenOrSecret) {
  // `logged` keeps the member order of `body`, so the log text is not sorted the way json_body
  // sorts. Null and false values stay visible even under a sensitive name. Inside texts,
  // "user@localhost" stays because its host has no dot, and "@home" because nothing precedes the
  // sign. A body that is not JSON is reduced to its size: "token=T1 plain text" is 19 bytes.
  struct Case {
    std::string body, logged;
  };
  const Case cases[] = {
      {R"({"data":{"access_token":"A1","refreshToken":"R1","user":{"id":7}}})",
       R"({"data":{"access_token":"[redacted]","refreshToken":"[redacted]","user":{"id":7}}})"},
      {R"({"items":[{"client_secret":"S1"},{"Password":"P1","name":"n"}],"token":null})",
       R"({"items":[{"client_secret":"[redacted]"},{"Password":"[redacted]","name":"n"}],"token":null})"},
      {R"({"status":"ok","message":"Check your mail"})", R"({"status":"ok","message":"Check your mail"})"},
      {R"({"status":"ok","data":{"user":{"id":9,"email":"мария.иванова@почта.рф","Email_Verified":false},"e-mail":"a@b.c"}})",
       R"({"status":"ok","data":{"user":{"id":9,"email":"[redacted]","Email_Verified":false},"e-mail":"[redacted]"}})"},
      {R"({"message":"Code sent to 李.明+vpn@例子.中国. Check it.","also":["x@y.co and z@w.io"],"at":"@home"})",
       R"({"message":"Code sent to [redacted]. Check it.","also":["[redacted] and [redacted]"],"at":"@home"})"},
      {R"({"message":"user@localhost","email":null})", R"({"message":"user@localhost","email":null})"},
      {"token=T1 plain text", "(19 bytes, not JSON)"},
  };
  for (const Case& c : cases) {
    server.routes({route({{"path", "/register"}}, {{"body", c.body}})});
    ServiceRequest r = get("/register");
    r.response_subject = "Register";
    Result res = Result::none();
    std::string out = stdout_of([&] { res = send(http, r); });
    ASSERT_TRUE(res.ok()) << res.error();
    // Redaction must work on a copy for the log: the caller still needs the real tokens from the
    // answer.
    EXPECT_EQ(res.value(), c.body);
    EXPECT_EQ(out, "[Nimbolane] Register response: " + c.logged + "\n");
  }
}

// An empty body with a good status is a success that holds an empty text, not a read failure.
TEST_F(Frame, EmptyBodyAnswersTheEmptyText) {
  server.routes({route({{"path", "/empty"}}, {{"body", ""}})});
  Result r = send(http, get("/empty"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "");
}

TEST_F(Frame, ResponseLineCarriesTheWholeBody) {
  server.routes({route({{"path", "/plans"}}, {{"body", "{\"plans\":[1,2]}"}})});
  ServiceRequest r = get("/plans");
  r.error_subject = "Get plans";
  r.response_subject = "Plans";
  bool ok = false;
  // stdout_of answers only the captured text, so the outcome leaves the lambda through `ok`.
  EXPECT_EQ(stdout_of([&] { ok = send(http, r).ok(); }), "[Nimbolane] Plans response: {\"plans\":[1,2]}\n");
  EXPECT_TRUE(ok);
}

// `count` is the size after decoding, whether or not the body travels as gzip, and `accepted` says
// on which side of the limit it falls.
struct BodyCase {
  const char* name;
  size_t count;
  bool gzip;
  bool accepted;
};

class BodyLimit : public Frame, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyLimit, TenMebibytesAndNotOneByteMore) {
  const BodyCase& c = GetParam();
  // The route carries only a byte and a count, so the large body does not have to be written into
  // the route file. One repeated byte compresses to far below the limit, so a check on the
  // compressed size would let the "gzip_one_more" case through.
  server.routes({route({{"path", "/big"}}, {{"repeat", {{"byte", "a"}, {"count", c.count}}}, {"gzip", c.gzip}})});
  ServiceRequest r = get("/big");
  r.response_subject = "Big";
  Result res = Result::none();
  std::string out = stdout_of([&] { res = send(http, r); });
  if (c.accepted) {
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res.value().get<std::string>().size(), c.count);
  } else {
    ASSERT_FALSE(res.ok());
    // Once the status has arrived, a failure to read the body has wording of its own and does not
    // go through the request's `failure` text.
    EXPECT_EQ(res.error(), "Failed to read response: response too big for into_string");
    EXPECT_EQ(out, "");  // a read failure writes no line
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BodyLimit,
                         ::testing::Values(BodyCase{"exact", kLimit, false, true},
                                           BodyCase{"one_more", kLimit + 1, false, false},
                                           // The limit counts decoded bytes, not what came over the wire.
                                           BodyCase{"gzip_exact", kLimit, true, true},
                                           BodyCase{"gzip_one_more", kLimit + 1, true, false}),
                         ByName());

TEST_F(Frame, InvalidUtf8IsReplacedAndGzipIsDecoded) {
  server.routes({route({{"path", "/bytes"}}, {{"body_hex", "61ff62e282"}}),
                 route({{"path", "/zipped"}}, {{"body", "plain text"}, {"gzip", true}})});
  Result bytes = send(http, get("/bytes"));
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // The bytes are 61 FF 62 E2 82. FF becomes one U+FFFD, and the cut-off sequence E2 82 at the end
  // becomes one as well, not two. The literal is split before "b" because b is a hex digit and
  // would otherwise be read as part of the \xBD escape.
  EXPECT_EQ(bytes.value(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  Result zipped = send(http, get("/zipped"));
  ASSERT_TRUE(zipped.ok()) << zipped.error();
  EXPECT_EQ(zipped.value(), "plain text");
}

TEST_F(Frame, BodyCutShortIsAReadFailure) {
  server.routes({route({{"path", "/cut"}}, {{"body", "0123456789"}, {"cut_body", true}})});
  Result r = send(http, get("/cut"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to read response: ")) << r.error();
  // The client words the cause itself, so the test asks only that some text follows the prefix.
  EXPECT_GT(r.error().size(), std::string("Failed to read response: ").size());
}

// `method_at_target` and `body_at_target` describe the second request, as the server saw it after
// the redirect.
struct RedirectCase {
  const char* name;
  int status;
  const char* method;
  bool absolute_location;
  const char* method_at_target;
  bool body_at_target;
};

class Redirects : public Frame, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, FollowedWithoutAuthorization) {
  const RedirectCase& c = GetParam();
  // The server's port is known only at run time, so the table holds a flag and the absolute
  // address is put together here.
  std::string location = c.absolute_location ? server.url("/target") : "/target";
  server.routes({route({{"path", "/start"}}, {{"status", c.status}, {"headers", {{"Location", location}}}}),
                 route({{"path", "/target"}}, {{"body", "arrived"}})});
  ServiceRequest r = get("/start", {content_type_json(), authorization("secret-token"), user_agent()});
  r.method = c.method;
  if (r.method == "POST") r.body = "{\"a\":1}";
  Result res = send(http, r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res.value(), "arrived");

  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(got[1].target, "/target");
  // The target is on the same origin and still the account token is dropped. The device headers
  // are treated differently: they stay on a redirect within one host, as a later test shows.
  EXPECT_FALSE(got[1].header("Authorization"));
  EXPECT_EQ(got[1].header("User-Agent"), "Nimbolane/1.0");
  EXPECT_EQ(got[1].method, c.method_at_target);
  EXPECT_EQ(got[1].body, c.body_at_target ? "{\"a\":1}" : "");
}

// A POST turns into a GET without a body on 302 and 303, while 307 and 308 repeat the method and
// the body unchanged.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Redirects,
    ::testing::Values(RedirectCase{"get_302_relative", 302, "GET", false, "GET", false},
                      RedirectCase{"get_301_absolute", 301, "GET", true, "GET", false},
                      RedirectCase{"post_303_becomes_get", 303, "POST", false, "GET", false},
                      RedirectCase{"post_302_becomes_get", 302, "POST", false, "GET", false},
                      RedirectCase{"post_307_keeps_body", 307, "POST", false, "POST", true},
                      RedirectCase{"post_308_keeps_body", 308, "POST", true, "POST", true}),
    ByName());

// A chain /r0 -> /r1 -> ... -> /rN that answers at its end.
std::vector<json> chain(int hops) {
  std::vector<json> routes;
  // With `hops` at 2 this gives /r0 -> /r1 and /r1 -> /r2, and the route added after the loop lets
  // /r2 answer "end". So chain(5) holds six routes, five of them redirects.
  for (int i = 0; i < hops; ++i)
    routes.push_back(route({{"path", "/r" + std::to_string(i)}},
                           {{"status", 302}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}}));
  routes.push_back(route({{"path", "/r" + std::to_string(hops)}}, {{"body", "end"}}));
  return routes;
}

TEST_F(Frame, FiveRedirectsAreFollowedASixthIsNot) {
  server.routes(chain(5));
  Result five = send(http, get("/r0"));
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_EQ(five.value(), "end");

  server.routes(chain(6));
  Result six = send(http, get("/r0"));
  ASSERT_FALSE(six.ok());
  // The error names the address first asked for, not the hop at which following stopped.
  EXPECT_EQ(six.error(), "Failed to get thing: " + server.url("/r0") + ": too many redirects");
}

TEST_F(Frame, RefusedAfterRedirectNamesBothAddresses) {
  server.routes({route({{"path", "/old"}}, {{"status", 302}, {"headers", {{"Location", "/new"}}}}),
                 route({{"path", "/new"}}, {{"status", 500}, {"body", "oops"}})});
  Result r = send(http, get("/old"));
  ASSERT_FALSE(r.ok());
  // Here the address that refused comes first and the original one follows in brackets, unlike the
  // error for too many redirects.
  EXPECT_EQ(r.error(), "Failed to get thing: " + server.url("/new") + ": status code 500 (redirected from " +
                           server.url("/old") + ")");
}

TEST_F(Frame, NoServerGivesTheFailureTextWithTheConnectionError) {
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/me";
  ServiceRequest r = get("/me");
  // get() points at the running server, so the address is replaced by one on a port where nothing
  // listens.
  r.url = url;
  r.error_subject = "Get me";
  r.response_subject = "Me";
  Result res = Result::none();
  std::string out = stdout_of([&] { res = send(http, r); });
  ASSERT_FALSE(res.ok());
  std::string prefix = "Failed to get thing: " + url + ": ";
  ASSERT_TRUE(res.error().starts_with(prefix)) << res.error();
  // The wording of the connection error belongs to the client, so it is cut out of the result and
  // then expected, word for word, in the log line.
  std::string client_text = res.error().substr(prefix.size());
  EXPECT_FALSE(client_text.empty());
  // Only the error line, with the same text; never a response line.
  EXPECT_EQ(out, "[Nimbolane] Get me error: " + url + ": " + client_text + "\n");

  ServiceRequest quiet = r;
  // Without an error subject a failure is silent; the response subject, still set here, does not
  // bring a line back.
  quiet.error_subject.reset();
  bool ok = true;
  EXPECT_EQ(stdout_of([&] { ok = send(http, quiet).ok(); }), "");
  EXPECT_FALSE(ok);
}

TEST_F(Frame, AnAddressThatCannotBeParsedFailsWithoutARequest) {
  ServiceRequest r = get("/x");
  // The bracket of the IPv6 host is left open, so no host can be read from the address. The
  // failure still uses the request's own `failure` text.
  r.url = "http://[::1";
  Result res = send(http, r);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().starts_with("Failed to get thing: ")) << res.error();
  EXPECT_TRUE(server.received().empty());
}

// With `server_up` the empty route table leads to a 404; without it the connection fails, and the
// client's own text must be free of the secret as well.
struct SecretCase {
  const char* name;
  const char* path_prefix;  // the secret follows it
  bool server_up;
  const char* quoted_end;   // how the quoted address ends
};

class AddressSecrets : public Frame, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(AddressSecrets, NeverQuoted) {
  const SecretCase& c = GetParam();
  const std::string secret = "S3cr3tValue-81f2";
  std::string origin = c.server_up ? server.origin() : "http://127.0.0.1:" + std::to_string(closed_port());
  // No route matches, so the server answers 404 and the error has to quote the address.
  server.routes({});
  ServiceRequest r;
  r.url = origin + "/api/v1" + c.path_prefix + secret;
  r.headers = {user_agent()};
  r.failure = "Failed to check: {}";
  r.error_subject = "Check";
  r.secret = secret;
  Result res = Result::none();
  std::string out = stdout_of([&] { res = send(http, r); });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().find(secret), std::string::npos) << res.error();
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  std::string quoted = origin + "/api/v1" + c.path_prefix;
  // The colon straight after the quoted address shows that the secret was cut out without a mark
  // in its place.
  EXPECT_NE(res.error().find(quoted + ": "), std::string::npos) << res.error();
  EXPECT_TRUE(quoted.ends_with(c.quoted_end));
  // Only the refusal has a text known in full; when the server is unreachable, the end of the
  // error is the client's wording.
  if (c.server_up) {
    // The request itself went out unchanged.
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, std::string("/api/v1") + c.path_prefix + secret);
    EXPECT_EQ(res.error(), "Failed to check: " + quoted + ": status code 404");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AddressSecrets,
    ::testing::Values(SecretCase{"check_token_refused", "/auth/telegram/check?token=", true, "?token="},
                      SecretCase{"check_token_unreachable", "/auth/telegram/check?token=", false, "?token="},
                      SecretCase{"session_refused", "/app/auth/status/", true, "/app/auth/status/"},
                      SecretCase{"session_unreachable", "/app/auth/status/", false, "/app/auth/status/"}),
    ByName());

// The secret goes from its own place in the address only: a session id that
// is also a piece of the host, the port or the path leaves those as they are.
TEST_F(Frame, SecretsThatAreAlsoPiecesOfTheAddressLeaveTheRestOfItWhole) {
  const std::string unreachable = "http://127.0.0.10:" + std::to_string(closed_port());
  for (std::string secret : {"v1", "0", "1", "api", "status", "127.0.0.1", "/"}) {
    for (bool up : {true, false}) {
      SCOPED_TRACE(secret + (up ? " refused" : " unreachable"));
      std::string origin = up ? server.origin() : unreachable;
      server.routes({});
      ServiceRequest r;
      r.url = origin + "/api/v1/app/auth/status/" + secret;
      r.headers = {user_agent()};
      r.failure = "Failed to check: {}";
      r.secret = secret;
      Result res = send(http, r);
      ASSERT_FALSE(res.ok());
      const std::string quoted = origin + "/api/v1/app/auth/status/";
      if (up) {
        EXPECT_EQ(res.error(), "Failed to check: " + quoted + ": status code 404");
      } else {
        EXPECT_TRUE(res.error().starts_with("Failed to check: " + quoted + ": ")) << res.error();
        // A secret such as "0" may rightly appear in the host or port, so the test looks for the
        // whole address instead of the secret alone.
        EXPECT_EQ(res.error().find(r.url), std::string::npos) << res.error();
      }
    }
  }
  // In the query, the value of its parameter goes; the same text elsewhere stays.
  server.routes({});
  // "v1" stands both in the path and as the token's value; /api/v1 must survive while the text
  // after "token=" goes.
  ServiceRequest q;
  q.url = server.url("/api/v1/auth/telegram/check?token=v1");
  q.headers = {user_agent()};
  q.failure = "Failed to check: {}";
  q.secret = "v1";
  Result res = send(http, q);
  EXPECT_EQ(res.error(), "Failed to check: " + server.url("/api/v1/auth/telegram/check?token=") + ": status code 404");
}

TEST_F(Frame, SecretIsRemovedFromARedirectTargetToo) {
  const std::string secret = "sess-7d1e9b";
  // The secret stands in the first path and again in the Location. Nothing answers under /v2, so
  // the 404 error quotes both addresses, and each must have lost it.
  server.routes({route({{"path", "/app/auth/status/" + secret}},
                       {{"status", 301}, {"headers", {{"Location", "/v2/app/auth/status/" + secret}}}})});
  ServiceRequest r = get("/app/auth/status/" + secret);
  r.secret = secret;
  Result res = send(http, r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "Failed to get thing: " + server.url("/v2/app/auth/status/") +
                             ": status code 404 (redirected from " + server.url("/app/auth/status/") + ")");
}

TEST_F(Frame, EnvironmentProxyIsNotUsed) {
  LocalServer proxy;
  // This route matches any request, so a client that obeyed the variables would come back with
  // "via proxy".
  proxy.routes({route({}, {{"body", "via proxy"}})});
  server.routes({route({{"path", "/direct"}}, {{"body", "direct"}})});
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Both spellings are set because libcurl reads http_proxy in lower case only. The no_proxy
  // variables are cleared afterwards, since an exception for loopback would hide the use of a
  // proxy.
  for (const char* n : names) ::setenv(n, proxy.origin().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Result r = send(http, get("/direct"));
  // The environment belongs to the whole process, so it is cleared before the first ASSERT, which
  // could leave the test early and pass the proxy on to later tests.
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "direct");
  EXPECT_TRUE(proxy.received().empty());
}

TEST_F(Frame, OverallTimeoutCoversRedirectsAndTheBody) {
  server.routes({route({{"path", "/slow"}}, {{"stall", 5}, {"body", "late"}}),
                 route({{"path", "/hop"}}, {{"stall", 0.4}, {"status", 302}, {"headers", {{"Location", "/hop2"}}}}),
                 route({{"path", "/hop2"}}, {{"stall", 0.4}, {"body", "late"}}),
                 route({{"path", "/drip"}}, {{"body", "0123456789"}, {"stall_body", 5}})});
  FetchSettings s;
  // Each path spends the 600 ms differently: /slow stalls before it answers, /drip stalls within
  // the body, and /hop waits 0.4 s on each of two legs. Either leg alone fits the bound, but
  // together they take 0.8 s, so a bound counted anew for each hop would let it pass.
  s.timeout = std::chrono::milliseconds(600);
  for (const char* path : {"/slow", "/hop", "/drip"}) {
    os::HttpRequest req;
    req.url = server.url(path);
    auto t0 = std::chrono::steady_clock::now();
    Fetched f = fetch(http, req, s);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(3)) << path;
    // The status of /drip can arrive in time, so fetch() may report an answer and the timeout then
    // shows only in body_text().
    EXPECT_FALSE(f.kind == Fetched::Kind::Answered && body_text(f).ok()) << path;
  }
}

// Another host (here: another port of loopback, another origin) learns
// neither the device identity nor the account token, and a body that a 307
// or 308 would replay (a password, a token) is not sent there at all.
TEST_F(Frame, ARedirectToAnotherHostCarriesNoIdentityAndNoBody) {
  LocalServer other;
  other.routes({route({{"path", "/landing"}}, {{"body", "elsewhere"}})});
  server.routes({route({{"path", "/get"}}, {{"status", 302}, {"headers", {{"Location", other.url("/landing")}}}}),
                 route({{"path", "/post307"}}, {{"status", 307}, {"headers", {{"Location", other.url("/landing")}}}}),
                 route({{"path", "/post308"}}, {{"status", 308}, {"headers", {{"Location", other.url("/landing")}}}}),
                 route({{"path", "/same"}}, {{"status", 307}, {"headers", {{"Location", "/here"}}}}),
                 route({{"path", "/here"}}, {{"body", "same host"}})});
  // Every name the device identity is sent under (the support chat's three),
  // in whatever case a caller writes it.
  std::vector<Header> identity = support_headers({user_agent()}, "device-42", "secret-token");
  // Received::header() ignores case, so the check for X-HWID below covers this spelling too.
  identity.emplace_back("x-hwid", "device-42");

  Result moved = send(http, get("/get", identity));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved.value(), "elsewhere");
  auto landed = other.received();
  ASSERT_EQ(landed.size(), 1u);
  for (const char* name : {"X-HWID", "HWID", "X-Device-Id", "Authorization"})
    EXPECT_FALSE(landed[0].header(name)) << name;
  EXPECT_EQ(landed[0].header("User-Agent"), "Nimbolane/1.0");
  // The platform header does not identify the device, so it crosses to the other host along with
  // the User-Agent.
  EXPECT_EQ(landed[0].header("X-Platform"), "windows");

  for (const char* path : {"/post307", "/post308"}) {
    ServiceRequest post = get(path, {content_type_json(), user_agent(), x_hwid("device-42")});
    post.method = "POST";
    post.body = R"({"password":"hunter2"})";
    Result r = send(http, post);
    ASSERT_FALSE(r.ok()) << path;
    // The request fails as a whole instead of going on without its body, and the error names the
    // address asked for, not the redirect target.
    EXPECT_EQ(r.error(), "Failed to get thing: " + server.url(path) +
                             ": redirect with the request body to another host refused");
  }
  // The one request is the GET that landed earlier; the record builds up over the test.
  EXPECT_EQ(other.received().size(), 1u) << "nothing more reached the other host";

  // On the same host the identity and the replayed body stay.
  ServiceRequest same = get("/same", support_headers({content_type_json(), user_agent()}, "device-42", std::nullopt));
  same.method = "POST";
  same.body = R"({"a":1})";
  Result kept = send(http, same);
  ASSERT_TRUE(kept.ok()) << kept.error();
  auto got = server.received();
  ASSERT_FALSE(got.empty());
  // The server's record also holds the earlier requests of this test, so the last entry is the one
  // that reached /here.
  for (const char* name : {"X-HWID", "HWID", "X-Device-Id"}) EXPECT_EQ(got.back().header(name), "device-42") << name;
  EXPECT_EQ(got.back().body, R"({"a":1})");
}

// A client that answers from a script, for the one case loopback cannot
// show: an https answer whose Location leads to http.
class ScriptedClient : public os::HttpClient {
 public:
  std::vector<os::HttpRequest> seen;
  // Every exchange answers with the same redirect to plain http, so following it would call this
  // again and add a second entry to `seen`.
  os::HttpExchange exchange(const os::HttpRequest& request) override {
    seen.push_back(request);
    os::HttpExchange ex;
    ex.outcome = os::HttpExchange::Outcome::Response;
    ex.status = 302;
    ex.location = "http://service.example/plain";
    return ex;
  }
};

TEST(FrameRedirect, HttpsIsNeverFollowedToHttp) {
  ScriptedClient client;
  ServiceRequest r;
  r.url = "https://service.example/api/v1/account/me";
  r.headers = {authorization("tok"), user_agent()};
  r.failure = "Failed to get user info: {}";
  Result res = send(client, r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "Failed to get user info: https://service.example/api/v1/account/me: redirect from https "
                         "to http://service.example/plain refused");
  EXPECT_EQ(client.seen.size(), 1u);
}

// Headers whose value could end the header and start another are refused by
// the client before anything is sent.
TEST_F(Frame, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeSending) {
  // Matches any request, so a value that slipped through would produce a success and fail the test
  // at once.
  server.routes({route({}, {{"body", "should not be reached"}})});
  // CR and LF are tried together and each alone. The last value needs its explicit length of 5:
  // built from the literal alone, it would end at the NUL and become a harmless "tok".
  for (std::string value : {std::string("tok\r\nX-Admin: 1"), std::string("tok\nX"), std::string("tok\rX"),
                            std::string("tok\0X", 5)}) {
    Result r = send(http, get("/me", {authorization(value), user_agent()}));
    ASSERT_FALSE(r.ok());
    // The message names the header but does not repeat its value, which here is the account token.
    EXPECT_EQ(r.error(), "Failed to get thing: " + server.url("/me") +
                             ": the value of the request header Authorization holds a line break or NUL");
  }
  EXPECT_TRUE(server.received().empty());
}

// A server that sends a byte now and then is cut off by the low-speed rule,
// even with no overall bound set by the caller; one that keeps sending is not.
TEST_F(Frame, ATricklingServerIsCutOffByTheLowSpeedRule) {
  // The trickle sends 5 single bytes 2.5 s apart, 12.5 s in all. The steady body sends 20 pieces
  // of 40 bytes 0.1 s apart: 800 bytes in about 2 s, roughly 400 bytes a second.
  std::vector<json> trickle, steady;
  for (int i = 0; i < 5; ++i) trickle.push_back(json::array({2.5, "x"}));
  for (int i = 0; i < 20; ++i) steady.push_back(json::array({0.1, std::string(40, 'y')}));
  server.routes({route({{"path", "/trickle"}}, {{"chunks", trickle}}), route({{"path", "/steady"}}, {{"chunks", steady}})});
  os::HttpRequest req;
  req.url = server.url("/trickle");
  // The window is set on the request and `timeout` stays unset, so only the low-speed rule can end
  // the trickle early.
  req.low_speed_window = std::chrono::milliseconds(2000);
  auto t0 = std::chrono::steady_clock::now();
  os::HttpExchange slow = http.exchange(req);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(slow.body_state, os::HttpExchange::Body::Failed) << slow.body;
  EXPECT_LT(took, std::chrono::milliseconds(8000)) << "the whole trickle takes 12.5 s";

  // The same request object is used again, so the steady body is held to the same window of 2 s.
  req.url = server.url("/steady");
  os::HttpExchange fine = http.exchange(req);
  EXPECT_EQ(fine.body_state, os::HttpExchange::Body::Complete) << fine.error;
  EXPECT_EQ(fine.body.size(), 800u);
}

// A request with a bound of its own ends at that bound: the low-speed rule,
// there for the requests without one, never ends it sooner.
TEST_F(Frame, ARequestWithItsOwnBoundIsEndedByThatBound) {
  server.routes({route({{"path", "/silent"}}, {{"stall", 6}, {"body", "late"}})});
  os::HttpRequest req;
  req.url = server.url("/silent");
  // The window is a third of the bound, so a rule that used it as it stands would end the request
  // after about 1 s with a "too slow" error.
  req.low_speed_window = std::chrono::milliseconds(1000);
  req.timeout = std::chrono::milliseconds(3000);
  os::HttpExchange silent = http.exchange(req);
  EXPECT_EQ(silent.outcome, os::HttpExchange::Outcome::Failed);
  EXPECT_NE(silent.error.find("timed out"), std::string::npos) << silent.error;
  EXPECT_EQ(silent.error.find("too slow"), std::string::npos) << silent.error;

  struct Case {
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds window, used;
  };
  using std::chrono::milliseconds;
  // The window in force is the longer of the two values: no bound keeps 60000, a bound of 120000
  // stretches the window to 120000, and a bound of 6000 leaves it at 60000. For the silent request
  // above, 1000 therefore becomes 3000.
  for (const Case& c : {Case{std::nullopt, milliseconds(60000), milliseconds(60000)},
                        Case{milliseconds(120000), milliseconds(60000), milliseconds(120000)},
                        Case{milliseconds(6000), milliseconds(60000), milliseconds(60000)}}) {
    os::HttpRequest r;
    r.timeout = c.timeout;
    r.low_speed_window = c.window;
    EXPECT_EQ(os::low_speed_window_of(r), c.used);
  }
}

TEST(Tls, SelfSignedServerIsRefused) {
  LocalServer tls_server(true);
  tls_server.routes({route({}, {{"body", "should not be read"}})});
  os::posix::CurlHttpClient http;
  ServiceRequest r;
  // LocalServer::url() builds http addresses even for a TLS server, so the https one is put
  // together by hand.
  r.url = "https://127.0.0.1:" + std::to_string(tls_server.port()) + "/me";
  r.headers = {user_agent()};
  r.failure = "Failed to get user: {}";
  Result res = send(http, r);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().starts_with("Failed to get user: " + r.url + ": ")) << res.error();
  // The word shows that the certificate was the cause, and not a server that could not be reached.
  EXPECT_NE(res.error().find("certificate"), std::string::npos) << res.error();
}

TEST(Tls, RootsAreTheBuildMachineBundle) {
  std::ifstream f("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  if (!f) GTEST_SKIP() << "no CA bundle on this machine";
  // The extra parentheses keep the compiler from reading this line as the declaration of a
  // function.
  std::string bundle((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto roots = os::compiled_in_roots();
  // This has to be a fatal check: std::equal below takes its length from `roots` alone and would
  // read past the end of a shorter `bundle`.
  ASSERT_EQ(roots.size(), bundle.size());
  EXPECT_TRUE(std::equal(roots.begin(), roots.end(), bundle.begin(),
                         [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
}

TEST(Settings, ServiceAddressesShareOneHostAndTheTestBuildStaysOnLoopback) {
  std::string api(API_BASE), support(SUPPORT_BASE), payment(PAYMENT_CREATE_URL);
  ASSERT_TRUE(api.ends_with("/api/v1"));
  std::string origin = api.substr(0, api.size() - std::string("/api/v1").size());
  EXPECT_EQ(support, origin + "/api/support");
  EXPECT_EQ(payment, origin + "/api/payment/create");
  // The colon at the end of the prefix demands an explicit port, and it also rules out hosts that
  // merely begin with 127.0.0.1.
  EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  EXPECT_TRUE(std::string(SITE_BASE).starts_with("http://127.0.0.1:")) << SITE_BASE;
}

}  // namespace
}  // namespace nimbolane::service
