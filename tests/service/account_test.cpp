// The account, sign-in and notification commands through the dispatcher,
// against a local server that records every request.
#include "commands/service/account.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/service_support.hpp"

namespace nimbolane::service {
namespace {

using commands::Json;
using nimbolane::testing::closed_port;
using nimbolane::testing::LocalServer;
using nimbolane::testing::route;
using testing_support::ByName;
using testing_support::kMachineGuid;
using testing_support::RequestCase;
using testing_support::service_origin;
using testing_support::ServiceRig;
using testing_support::AU;
using testing_support::CT;
using testing_support::HW;
using testing_support::UA;

// gtest builds a new fixture for each case, so the requests recorded by `server` belong to that
// case alone. `server` has to stay declared above `rig`: members are initialised in declaration
// order, and the rig's initialiser asks the running server for its origin.
class AccountRequests : public ::testing::TestWithParam<RequestCase> {
 protected:
  LocalServer server;
  ServiceRig rig{server.origin(), register_account_commands};
};

// The whole check is in the shared helper. A case gives the command and its arguments, then the
// method, target, headers and body expected at the server; a body of std::nullopt marks a request
// for which the table names none.
TEST_P(AccountRequests, ArriveAsTheServiceExpectsThem) { testing_support::expect_request(rig, server, GetParam()); }

// Cases that look alike pin different rules for optional arguments. A `referralCode` that is
// absent or null leaves `referral_code` out of the body, while an empty string is sent as "". A
// `deviceInfo` that is absent or null is sent as an explicit null instead. The encoded cases show
// what must not break out of its place in the address: in "../admin?x=1 #" the slash becomes %2F,
// the question mark %3F, the equals sign %3D, the space %20 and the hash %23, while the dots stay.
INSTANTIATE_TEST_SUITE_P(
    Commands, AccountRequests,
    ::testing::Values(
        RequestCase{"login", "api_login", Json{{"email", "a@b.c"}, {"password", "p\"w\\1"}}, "POST",
                    "/api/v1/auth/login", {CT, UA}, R"({"email":"a@b.c","password":"p\"w\\1"})"},
        RequestCase{"register_without_referral", "api_register", Json{{"email", "a@b.c"}, {"password", "pw"}},
                    "POST", "/api/v1/auth/register", {CT, UA}, R"({"email":"a@b.c","password":"pw"})"},
        RequestCase{"register_referral_null", "api_register",
                    Json{{"email", "a@b.c"}, {"password", "pw"}, {"referralCode", nullptr}}, "POST",
                    "/api/v1/auth/register", {CT, UA}, R"({"email":"a@b.c","password":"pw"})"},
        RequestCase{"register_referral_empty", "api_register",
                    Json{{"email", "a@b.c"}, {"password", "pw"}, {"referralCode", ""}}, "POST",
                    "/api/v1/auth/register", {CT, UA}, R"({"email":"a@b.c","password":"pw","referral_code":""})"},
        RequestCase{"register_referral", "api_register",
                    Json{{"email", "a@b.c"}, {"password", "pw"}, {"referralCode", "FRIEND7"}}, "POST",
                    "/api/v1/auth/register", {CT, UA},
                    R"({"email":"a@b.c","password":"pw","referral_code":"FRIEND7"})"},
        // Sorted by key: the code comes before the address.
        RequestCase{"verify", "api_verify", Json{{"email", "a@b.c"}, {"code", "123456"}}, "POST",
                    "/api/v1/auth/verify", {CT, UA}, R"({"code":"123456","email":"a@b.c"})"},
        RequestCase{"resend_code", "api_resend_code", Json{{"email", "a@b.c"}}, "POST", "/api/v1/auth/resend-code",
                    {CT, UA}, R"({"email":"a@b.c"})"},
        RequestCase{"get_me", "api_get_me", Json{{"token", "tok-1"}}, "GET", "/api/v1/account/me", {AU("tok-1"), UA},
                    std::nullopt},
        RequestCase{"get_me_empty_token", "api_get_me", Json{{"token", ""}}, "GET", "/api/v1/account/me",
                    {AU(""), UA}, std::nullopt},
        // The device identity is the last header.
        RequestCase{"get_subscription", "api_get_subscription", Json{{"token", "tok-1"}}, "GET",
                    "/api/v1/account/subscription", {AU("tok-1"), UA, HW}, std::nullopt},
        RequestCase{"activate_trial", "api_activate_trial", Json{{"token", "tok-1"}}, "POST",
                    "/api/v1/subscription/trial", {CT, AU("tok-1"), UA}, std::nullopt},
        RequestCase{"magic_link", "api_get_magic_link", Json{{"token", "tok-1"}}, "POST", "/api/v1/account/magic-link",
                    {CT, AU("tok-1"), UA}, std::nullopt},
        RequestCase{"telegram_init", "api_telegram_init", Json("not even an object"), "POST",
                    "/api/v1/auth/telegram/init", {CT, UA}, std::nullopt},
        // The check token is one query value whatever it holds, and no Authorization is sent.
        RequestCase{"telegram_check", "api_telegram_check", Json{{"token", "c1&x=2 #/?"}}, "GET",
                    "/api/v1/auth/telegram/check?token=c1%26x%3D2%20%23%2F%3F", {UA}, std::nullopt},
        RequestCase{"telegram_link_code", "api_telegram_link_code", Json{{"token", "tok-1"}}, "POST",
                    "/api/v1/telegram/link-code", {AU("tok-1"), UA}, std::nullopt},
        RequestCase{"telegram_disconnect", "api_telegram_disconnect", Json{{"token", "tok-1"}}, "POST",
                    "/api/v1/telegram/disconnect", {AU("tok-1"), UA}, std::nullopt},
        RequestCase{"telegram_status", "api_telegram_status", Json{{"token", "tok-1"}}, "GET",
                    "/api/v1/telegram/status", {AU("tok-1"), UA}, std::nullopt},
        RequestCase{"app_auth_init_without_device", "api_app_auth_init", Json::object(), "POST",
                    "/api/v1/app/auth/init", {CT, UA}, R"({"device_info":null})"},
        RequestCase{"app_auth_init_device_null", "api_app_auth_init", Json{{"deviceInfo", nullptr}}, "POST",
                    "/api/v1/app/auth/init", {CT, UA}, R"({"device_info":null})"},
        RequestCase{"app_auth_init_device", "api_app_auth_init", Json{{"deviceInfo", "Win \"11\""}}, "POST",
                    "/api/v1/app/auth/init", {CT, UA}, R"({"device_info":"Win \"11\""})"},
        RequestCase{"app_auth_status", "api_app_auth_status", Json{{"sessionId", "sess-42"}}, "GET",
                    "/api/v1/app/auth/status/sess-42", {UA}, std::nullopt},
        // A session id is one path segment: no other path, no query of its own.
        RequestCase{"app_auth_status_encoded", "api_app_auth_status", Json{{"sessionId", "../admin?x=1 #"}}, "GET",
                    "/api/v1/app/auth/status/..%2Fadmin%3Fx%3D1%20%23", {UA}, std::nullopt},
        RequestCase{"notifications_latest", "api_notifications_latest", Json{{"token", "tok-1"}}, "GET",
                    "/api/v1/notifications/latest", {AU("tok-1"), UA}, std::nullopt},
        // The one hand-written body: members in the template's order, quotes escaped, the
        // backslash left alone; the account token travels only in Authorization.
        RequestCase{"register_fcm_token", "api_register_fcm_token",
                    Json{{"token", "acct-1"}, {"fcmToken", "fc\"m:a\\b{}"}}, "POST", "/api/v1/account/fcm-token",
                    {AU("acct-1"), UA, CT},
                    R"({"token":"fc\"m:a\b{}","platform":"windows","hwid":")" + kMachineGuid + R"("})"}),
    ByName());

// Covers the fallback identity, which is built from the computer name and the volume serial
// number. The name comes from the environment and can hold any character, so it needs the same
// quoting in the body as the push token.
TEST(AccountRequest, ThePushTokenBodyQuotesAnIdentityThatHoldsAQuote) {
  LocalServer server;
  ServiceRig rig{server.origin(), register_account_commands};
  // No machine GUID: the name-and-serial form, with a quote in the name.
  rig.fake().runner.rules.clear();
  // The registry query fails with exit code 1 and no output, which leaves no GUID to use and
  // forces the fallback.
  rig.fake().runner.on({"reg"}, fakes::FakeRunner::exited(1, ""));
  // The serial number has to be cut out of this sentence: neither the words before it nor the line
  // ending may reach the identity.
  rig.fake().runner.on({"cmd"}, fakes::FakeRunner::exited(0, " Volume Serial Number is 1A2B-3C4D\r\n"));
  // This quote is the point of the test. Left unescaped, it would end the `hwid` string early and
  // spoil the JSON.
  rig.fake().env.set("COMPUTERNAME", "PC\"1");
  server.routes({route({}, {{"body", "{}"}})});
  ASSERT_TRUE(rig.call("api_register_fcm_token", Json{{"token", "t"}, {"fcmToken", "f"}}).first);
  auto got = server.received();
  // Stops here unless exactly one request arrived, since the next line indexes the list.
  ASSERT_EQ(got.size(), 1u);
  // The name PC"1, a hyphen and the serial 1A2B-3C4D are joined, and the quote then gains a
  // backslash. The `token` member holds "f", the push token, and not the account token "t".
  EXPECT_EQ(got[0].body, R"({"token":"f","platform":"windows","hwid":"PC\"1-1A2B-3C4D"})");
}

// What each command writes and answers when the service refuses it and when it answers.
struct LogCase {
  const char* name;
  const char* command;
  // Must be complete and valid for the command, or the call would fail on its arguments before the
  // service is asked and the expected texts would not match.
  Json args;
  // Appended to the service origin to form the address that the error text quotes.
  std::string path;
  const char* failure;                  // with "{}" for the client's error text
  // std::nullopt means that a refusal must leave the log empty.
  std::optional<std::string> error;     // the error line's subject
  // std::nullopt means that a successful answer must leave the log empty.
  std::optional<std::string> response;  // the response line's subject
};

// One server and one rig serve both halves of a case; the test gives the server new routes between
// the refusal and the answer.
class AccountLogs : public ::testing::TestWithParam<LogCase> {
 protected:
  LocalServer server;
  ServiceRig rig{server.origin(), register_account_commands};
};

// Runs the command twice, first refused and then answered, and compares the reply and the captured
// log as whole strings. An extra line, a missing line or a changed word therefore fails the case,
// also for commands that should write nothing.
TEST_P(AccountLogs, OnlyTheLinesTheCommandHas) {
  const LogCase& c = GetParam();
  // The refusal carries two distinguishable texts, the message in the body and the status code, so
  // the checks below can tell which of them went to the user and which to the log.
  server.routes({route({}, {{"status", 401}, {"body", R"({"message":"body text of the refusal"})"}})});
  auto [refused, refused_out] = rig.call_logged(c.command, c.args);
  ASSERT_FALSE(refused.first);
  // The expected address starts with service_origin(), although the rig was given the local
  // server's origin: the error text names the service and not the place the request really went
  // to.
  std::string error = service_origin() + c.path + ": status code 401";
  // The service's words first, for the user; the technical text last, and alone in the log.
  EXPECT_EQ(refused.second, "body text of the refusal\n" + fill(c.failure, error));
  // For api_login this is "[Nimbolane] Login error: ", the address with /api/v1/auth/login, ":
  // status code 401" and a line end. The refusal's message must not appear in it.
  EXPECT_EQ(refused_out, c.error ? "[Nimbolane] " + *c.error + " error: " + error + "\n" : "");

  // The token sits one level down, inside `data`, next to an unrelated member, so the case shows
  // both that a nested token is found and that its neighbour is left as it is.
  const std::string body = R"({"status":"ok","data":{"token":"T-secret","user":{"id":1}}})";
  server.routes({route({}, {{"body", body}})});
  auto [answered, answered_out] = rig.call_logged(c.command, c.args);
  ASSERT_TRUE(answered.first) << answered.second;
  // The caller gets the body as the server sent it, as text and with the real token. Redaction
  // applies to the log line and must not touch the reply.
  EXPECT_EQ(answered.second, body);
  // The token member is never logged; everything else of the body is.
  const std::string logged = R"({"status":"ok","data":{"token":"[redacted]","user":{"id":1}}})";
  // In the table below, api_register and api_telegram_disconnect are the commands with a response
  // line; the others must stay silent on success.
  EXPECT_EQ(answered_out, c.response ? "[Nimbolane] " + *c.response + " response: " + logged + "\n" : "");
  EXPECT_EQ(answered_out.find("T-secret"), std::string::npos);
}

// Shared arguments for the commands that need nothing but the account token. Each case that uses
// it holds its own copy.
const Json kToken{{"token", "tok-1"}};

// The failure text and the log subject are separate wordings and need not agree: activating a
// trial fails with "Failed to activate trial" but logs "Trial activation".
// api_notifications_latest has neither an error nor a response line. api_telegram_check and
// api_app_auth_status are left to the table of secrets below, because their failures may quote
// just a part of the address.
INSTANTIATE_TEST_SUITE_P(
    Commands, AccountLogs,
    ::testing::Values(
        LogCase{"login", "api_login", Json{{"email", "e"}, {"password", "p"}}, "/api/v1/auth/login",
                "Login failed: {}", "Login", std::nullopt},
        LogCase{"register", "api_register", Json{{"email", "e"}, {"password", "p"}}, "/api/v1/auth/register",
                "Registration failed: {}", "Register", "Register"},
        LogCase{"verify", "api_verify", Json{{"email", "e"}, {"code", "1"}}, "/api/v1/auth/verify",
                "Verification failed: {}", "Verify", std::nullopt},
        LogCase{"resend_code", "api_resend_code", Json{{"email", "e"}}, "/api/v1/auth/resend-code",
                "Resend failed: {}", "Resend code", std::nullopt},
        LogCase{"get_me", "api_get_me", kToken, "/api/v1/account/me", "Failed to get user info: {}", "Get me",
                std::nullopt},
        LogCase{"get_subscription", "api_get_subscription", kToken, "/api/v1/account/subscription",
                "Failed to get subscription: {}", "Get subscription", std::nullopt},
        LogCase{"activate_trial", "api_activate_trial", kToken, "/api/v1/subscription/trial",
                "Failed to activate trial: {}", "Trial activation", std::nullopt},
        LogCase{"magic_link", "api_get_magic_link", kToken, "/api/v1/account/magic-link",
                "Failed to get magic link: {}", "Magic link", std::nullopt},
        LogCase{"telegram_init", "api_telegram_init", Json::object(), "/api/v1/auth/telegram/init",
                "Failed to init Telegram auth: {}", "Telegram init", std::nullopt},
        LogCase{"telegram_link_code", "api_telegram_link_code", kToken, "/api/v1/telegram/link-code",
                "Failed to generate code: {}", "Telegram link-code", std::nullopt},
        LogCase{"telegram_disconnect", "api_telegram_disconnect", kToken, "/api/v1/telegram/disconnect",
                "Failed to disconnect: {}", "Telegram disconnect", "Telegram disconnect"},
        LogCase{"telegram_status", "api_telegram_status", kToken, "/api/v1/telegram/status",
                "Failed to get status: {}", "Telegram status", std::nullopt},
        LogCase{"app_auth_init", "api_app_auth_init", Json::object(), "/api/v1/app/auth/init",
                "Failed to init app auth: {}", "App auth init", std::nullopt},
        LogCase{"notifications_latest", "api_notifications_latest", kToken, "/api/v1/notifications/latest",
                "Failed to get notification: {}", std::nullopt, std::nullopt},
        LogCase{"register_fcm_token", "api_register_fcm_token", Json{{"token", "t"}, {"fcmToken", "f"}},
                "/api/v1/account/fcm-token", "Failed to register FCM token: {}", "Register FCM token",
                std::nullopt}),
    ByName());

// The two commands with a sign-in secret in the address, refused and unreachable.
struct SecretCase {
  const char* name;
  const char* command;
  // The argument that carries the secret; it differs between the two commands, `sessionId` for one
  // and `token` for the other.
  const char* key;
  std::string quoted_path;  // what the failure may show of the address
  const char* failure;
  // The subject of the error line in the log, between the program's tag and the word "error".
  const char* subject;
  // When false, the command is pointed at a closed port, so the failure comes from the connection
  // and not from a status code.
  bool server_up;
};

// Holds no server or rig of its own, because the rig's origin depends on the case and can be
// chosen only inside the test.
class AccountSecrets : public ::testing::TestWithParam<SecretCase> {};

// Sends a known secret through the command, makes the request fail, and searches both the reply
// and the log for it. The address may be quoted up to the point where the secret would start.
TEST_P(AccountSecrets, NeverInTheFailureOrTheLog) {
  const SecretCase& c = GetParam();
  // Letters, digits and hyphens are left as they are by percent-encoding, so one plain search
  // finds the secret in any of the texts, and the request's target can be compared with it
  // directly.
  const std::string secret = "7f3e-S3CRET-a91c";
  LocalServer server;
  // The refusal repeats the secret in its body, so a failure that passed the service's words on
  // would be caught as well as one that quoted the full address.
  server.routes({route({}, {{"status", 404}, {"body", "no session " + secret}})});
  std::string origin = c.server_up ? server.origin() : "http://127.0.0.1:" + std::to_string(closed_port());
  ServiceRig rig{origin, register_account_commands};
  auto [reply, out] = rig.call_logged(c.command, Json{{c.key, secret}});
  ASSERT_FALSE(reply.first);
  std::string text = reply.second;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  // The placeholder stands at the end of both templates, so the filled text can serve as a prefix.
  // For the Telegram check it ends in "/api/v1/auth/telegram/check?token=: ", with nothing between
  // the equals sign and the colon.
  std::string head = fill(c.failure, service_origin() + c.quoted_path + ": ");
  // Ends the test on a mismatch, which also guarantees that the text is long enough for the substr
  // below.
  ASSERT_TRUE(text.starts_with(head)) << text;
  // The full text can be pinned for a refusal. For a closed port the rest is the wording of the
  // connection error, so the prefix has to do.
  if (c.server_up) {
    EXPECT_EQ(text, head + "status code 404");
  }
  // Filling the template with an empty string gives the length of the user's wording, "Failed to
  // check app auth status: " for example. What follows it is the technical text, and the log must
  // hold exactly that after its subject.
  EXPECT_EQ(out, fmt::format("[Nimbolane] {} error: {}\n", c.subject, text.substr(fill(c.failure, "").size())));
  // With a closed port nothing reaches this server, so there is a request to look at in the
  // refused cases alone.
  if (c.server_up) {
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].target.ends_with(secret)) << "the request itself is sent unchanged";
  }
}

// Both commands are run against a server that refuses and against a closed port, since the two
// failures get their text in different ways.
INSTANTIATE_TEST_SUITE_P(
    Commands, AccountSecrets,
    ::testing::Values(SecretCase{"app_auth_status_refused", "api_app_auth_status", "sessionId",
                                 "/api/v1/app/auth/status/", "Failed to check app auth status: {}", "App auth status",
                                 true},
                      SecretCase{"app_auth_status_unreachable", "api_app_auth_status", "sessionId",
                                 "/api/v1/app/auth/status/", "Failed to check app auth status: {}", "App auth status",
                                 false},
                      SecretCase{"telegram_check_refused", "api_telegram_check", "token",
                                 "/api/v1/auth/telegram/check?token=", "Failed to check Telegram auth: {}",
                                 "Telegram check", true},
                      SecretCase{"telegram_check_unreachable", "api_telegram_check", "token",
                                 "/api/v1/auth/telegram/check?token=", "Failed to check Telegram auth: {}",
                                 "Telegram check", false}),
    ByName());

// Bad arguments must fail the command before anything is sent. The cases cover a missing key, null
// for a required string, a key in the wrong spelling, and a number for the optional
// `referralCode`, which may be null but not of another type.
TEST(AccountArguments, AreReadBeforeAnyRequest) {
  LocalServer server;
  // The server would answer normally, so a command that went ahead regardless would show up in its
  // record.
  server.routes({route({}, {{"body", "{}"}})});
  ServiceRig rig{server.origin(), register_account_commands};
  struct {
    const char* command;
    Json args;
    // The exact error text, or nullptr where the test fixes just its beginning.
    const char* text;
  } cases[] = {
      {"api_login", Json{{"email", "e"}},
       "invalid args `password` for command `api_login`: command api_login missing required key password"},
      {"api_get_me", Json{{"token", nullptr}}, nullptr},
      // A key in snake case is not the key.
      {"api_app_auth_status", Json{{"session_id", "s"}},
       "invalid args `sessionId` for command `api_app_auth_status`: command api_app_auth_status missing required key "
       "sessionId"},
      {"api_register", Json{{"email", "e"}, {"password", "p"}, {"referralCode", 5}}, nullptr},
  };
  for (auto& c : cases) {
    auto reply = rig.call(c.command, c.args);
    EXPECT_FALSE(reply.first) << c.command;
    if (c.text) {
      EXPECT_EQ(reply.second, c.text);
    }
    // Applies to the cases without an exact text too, so a failure for some other reason does not
    // pass as an argument error.
    EXPECT_TRUE(reply.second.get<std::string>().starts_with("invalid args `")) << reply.second;
  }
  // Checked once after the loop, so it covers all four commands.
  EXPECT_TRUE(server.received().empty());
}

}  // namespace
}  // namespace nimbolane::service
