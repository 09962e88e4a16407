// The billing commands through the dispatcher against a recording local
// server, and the two helpers that shape their bodies and failure texts.
#include "commands/service/billing.hpp"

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
using testing_support::RequestCase;
using testing_support::service_origin;
using testing_support::ServiceRig;
using testing_support::CT;
using testing_support::UA;
// Built from the token "tok-1", which payment() and the token-bearing request rows also pass.
// Those rows compare against this value, so the token has to change in all these places together.
const std::pair<std::string, std::string> AU = testing_support::AU("tok-1");

// Cuts the origin off by length, leaving the path to compare with the target the server receives.
// This relies on PAYMENT_CREATE_URL starting with service_origin(): the prefix itself is not
// compared, and a URL shorter than the origin would make substr throw.
std::string payment_target() {
  std::string url(PAYMENT_CREATE_URL);
  return url.substr(service_origin().size());
}

// One pair of optional periods and the exact JSON text expected for it. An empty optional means
// the caller gave no value, which is different from giving 0.
struct DurationCase {
  const char* name;
  std::optional<std::uint32_t> months, days;
  const char* written;
};

class Duration : public ::testing::TestWithParam<DurationCase> {};

// The body starts with a plan so that the rows also show insert_duration leaving other members
// alone. The count goes under "months" even when it counts days, and "unit" tells the two apart:
// months 12 with days 7 becomes "months":7 with "unit":"day". Members are written in alphabetical
// order, which is why "plan", though set first, is expected after "months".
TEST_P(Duration, DaysWinOverMonths) {
  Json body = Json::object();
  body["plan"] = "basic";
  insert_duration(body, GetParam().months, GetParam().days);
  EXPECT_EQ(json_body(body), GetParam().written);
}

// What decides is whether a value is present, not whether it is non-zero: days 0 beside months 3
// still gives "months":0 with "unit":"day". With neither value, both members are left out, so no
// lone "unit" appears. The row with 4294967295, the largest 32-bit unsigned value, would fail if
// the number passed through a signed 32-bit type on its way to the text.
INSTANTIATE_TEST_SUITE_P(Periods, Duration,
                         ::testing::Values(DurationCase{"none", {}, {}, R"({"plan":"basic"})"},
                                           DurationCase{"months", 3, {}, R"({"months":3,"plan":"basic","unit":"month"})"},
                                           DurationCase{"days", {}, 1, R"({"months":1,"plan":"basic","unit":"day"})"},
                                           DurationCase{"both", 12, 7, R"({"months":7,"plan":"basic","unit":"day"})"},
                                           DurationCase{"zero_days", 3, 0, R"({"months":0,"plan":"basic","unit":"day"})"},
                                           DurationCase{"zero_months", 0, {}, R"({"months":0,"plan":"basic","unit":"month"})"},
                                           DurationCase{"largest", 4294967295u, {},
                                                        R"({"months":4294967295,"plan":"basic","unit":"month"})"}),
                         ByName());

class BillingRequests : public ::testing::TestWithParam<RequestCase> {
 protected:
  // The server has to be declared before the rig, because members are initialized in declaration
  // order and the rig's initializer asks the server for its origin. Destruction runs the other
  // way, so the rig is gone before the server it talks to.
  LocalServer server;
  ServiceRig rig{server.origin(), register_billing_commands};
};

TEST_P(BillingRequests, ArriveAsTheServiceExpectsThem) { testing_support::expect_request(rig, server, GetParam()); }

// Merges a row's own arguments over the common token and plan. A member of the same name in extra
// would replace the common one, and an empty object leaves just those two, as the payment_bare row
// uses it.
Json payment(Json extra) {
  Json args{{"token", "tok-1"}, {"plan", "basic"}};
  args.update(extra);
  return args;
}

// Each row gives a command with its arguments, then the method, target, headers and body the
// server should see; std::nullopt stands in the body's place for the GET rows. A null argument
// acts like a missing one: days null with months 12 still yields a month period, and recurrent
// null yields false. Empty texts differ by command: an empty promo code to validate is sent as it
// is, while an empty promoCode on a payment is dropped. Auto-renew sends months 0 without a unit,
// and unlinking a card posts an empty object.
INSTANTIATE_TEST_SUITE_P(
    Commands, BillingRequests,
    ::testing::Values(
        RequestCase{"plans", "api_get_plans", Json::object(), "GET", "/api/v1/payments/plans", {UA}, std::nullopt},
        RequestCase{"promo_without_period", "api_validate_promo",
                    Json{{"token", "tok-1"}, {"code", "SAVE10"}, {"plan", "basic"}}, "POST",
                    "/api/v1/payments/promo/validate", {CT, AU, UA}, R"({"code":"SAVE10","plan":"basic"})"},
        RequestCase{"promo_empty_code_months", "api_validate_promo",
                    Json{{"token", "tok-1"}, {"code", ""}, {"plan", "pro"}, {"months", 12}, {"days", nullptr}}, "POST",
                    "/api/v1/payments/promo/validate", {CT, AU, UA},
                    R"({"code":"","months":12,"plan":"pro","unit":"month"})"},
        RequestCase{"payment_months", "api_create_payment", payment({{"months", 3}, {"recurrent", true}}), "POST",
                    payment_target(), {CT, AU, UA},
                    R"({"is_reccurent":true,"months":3,"plan":"basic","unit":"month"})"},
        // A day pass never renews, whatever the caller asks.
        RequestCase{"payment_day_recurrent", "api_create_payment",
                    payment({{"months", 3}, {"days", 1}, {"recurrent", true}}), "POST", payment_target(), {CT, AU, UA},
                    R"({"is_reccurent":false,"months":1,"plan":"basic","unit":"day"})"},
        RequestCase{"payment_recurrent_null_empty_promo", "api_create_payment",
                    payment({{"months", 1}, {"recurrent", nullptr}, {"promoCode", ""}}), "POST", payment_target(),
                    {CT, AU, UA}, R"({"is_reccurent":false,"months":1,"plan":"basic","unit":"month"})"},
        RequestCase{"payment_promo", "api_create_payment",
                    payment({{"months", 12}, {"promoCode", "SAVE10"}, {"recurrent", false}}), "POST", payment_target(),
                    {CT, AU, UA},
                    R"({"is_reccurent":false,"months":12,"plan":"basic","promo_code":"SAVE10","unit":"month"})"},
        RequestCase{"payment_bare", "api_create_payment", payment(Json::object()), "POST", payment_target(),
                    {CT, AU, UA}, R"({"is_reccurent":false,"plan":"basic"})"},
        RequestCase{"auto_renew_status", "api_auto_renew_status", Json{{"token", "tok-1"}}, "GET",
                    "/api/v1/subscription/auto-renew", {AU, UA}, std::nullopt},
        RequestCase{"auto_renew_off", "api_auto_renew_set",
                    Json{{"token", "tok-1"}, {"enable", false}, {"months", nullptr}}, "POST",
                    "/api/v1/subscription/auto-renew", {CT, AU, UA}, R"({"enable":false})"},
        RequestCase{"auto_renew_zero_months", "api_auto_renew_set",
                    Json{{"token", "tok-1"}, {"enable", true}, {"months", 0}}, "POST",
                    "/api/v1/subscription/auto-renew", {CT, AU, UA}, R"({"enable":true,"months":0})"},
        RequestCase{"unlink_card", "api_unlink_card", Json{{"token", "tok-1"}}, "POST",
                    "/api/v1/subscription/unlink-card", {CT, AU, UA}, "{}"}),
    ByName());

// A refused payment-side request, by the kind of body the service sent.
struct RefusalCase {
  const char* name;
  // The test writes this into the served answer as well as into the expected text, so a row states
  // its status once.
  int status;
  Json answer;  // the server's answer members besides the status
  // What should follow the "Payment API error (HTTP n): " prefix: text taken out of the body, the
  // whole body, or the "empty response" wording.
  std::string message;
};

class PaymentRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Serves the same refusal to three commands in turn and expects identical failure text from them,
// so a change to how one command reads a refused body shows up here. The row with status 402 and
// "Card declined" expects "Payment API error (HTTP 402): Card declined".
TEST_P(PaymentRefusals, CarryTheServicesMessage) {
  const RefusalCase& c = GetParam();
  LocalServer server;
  Json answer = c.answer;
  answer["status"] = c.status;
  // The empty match lets one route answer the three commands, whose paths differ.
  server.routes({route({}, answer)});
  ServiceRig rig{server.origin(), register_billing_commands};
  const std::string expected = fmt::format("Payment API error (HTTP {}): {}", c.status, c.message);
  for (const char* command : {"api_create_payment", "api_auto_renew_set", "api_unlink_card"}) {
    // One set of arguments serves the three commands. Members that a command has no use for must
    // not make it fail, or the reply would not be the expected refusal.
    Json args{{"token", "tok-1"}, {"plan", "basic"}, {"enable", true}};
    auto [reply, out] = rig.call_logged(command, args);
    ASSERT_FALSE(reply.first) << command;
    EXPECT_EQ(reply.second, expected) << command;
    // Only payment creation has an error line, and it names the client's text, not the message.
    std::string line = std::string(command) == "api_create_payment"
                           ? fmt::format("[Nimbolane] Create payment error: {}: status code {}\n", PAYMENT_CREATE_URL,
                                         c.status)
                           : "";
    EXPECT_EQ(out, line) << command;
  }
}

// The rows fix how the text is picked from a body. A "message" member that is present settles the
// choice: a non-empty string is used, while an empty one or the number 42 makes the whole body the
// text. "error" is consulted when there is no "message". The entire body has to parse as a JSON
// object, so surrounding white space is accepted, but trailing text, a leading byte order mark or
// an array leaves the body as it came. Bytes that are not UTF-8 are replaced: the lone ff after
// "ok" becomes EF BF BD, the encoding of U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PaymentRefusals,
    ::testing::Values(
        RefusalCase{"message", 402, Json{{"body", R"({"status":"error","message":"Card declined"})"}}, "Card declined"},
        RefusalCase{"only_error", 400, Json{{"body", R"({"error":"Plan unknown"})"}}, "Plan unknown"},
        RefusalCase{"message_wins_over_error", 402, Json{{"body", R"({"error":"second","message":"first"})"}},
                    "first"},
        // An unusable message is not replaced by the error member: the whole body stands.
        RefusalCase{"empty_message_with_error", 402, Json{{"body", R"({"message":"","error":"Limit reached"})"}},
                    R"({"message":"","error":"Limit reached"})"},
        RefusalCase{"message_not_a_text", 402, Json{{"body", R"({"message":42,"error":"x"})"}},
                    R"({"message":42,"error":"x"})"},
        RefusalCase{"empty_error", 409, Json{{"body", R"({"error":""})"}}, R"({"error":"")" "}"},
        RefusalCase{"neither_member", 422, Json{{"body", R"({"detail":"nope"})"}}, R"({"detail":"nope"})"},
        RefusalCase{"white_space_around", 402, Json{{"body", "\n  {\"message\":\"Spaced\"}  \n"}}, "Spaced"},
        RefusalCase{"trailing_text", 402, Json{{"body", R"({"message":"m"} and more)"}},
                    R"({"message":"m"} and more)"},
        RefusalCase{"byte_order_mark", 402, Json{{"body", "\xEF\xBB\xBF{\"message\":\"m\"}"}},
                    "\xEF\xBB\xBF{\"message\":\"m\"}"},
        RefusalCase{"array", 400, Json{{"body", R"(["message"])"}}, R"(["message"])"},
        RefusalCase{"plain_text", 502, Json{{"body", "Bad Gateway"}}, "Bad Gateway"},
        RefusalCase{"empty", 500, Json{{"body", ""}}, "empty response"},
        RefusalCase{"not_utf8", 400, Json{{"body_hex", "6f6bff"}}, "ok\xEF\xBF\xBD"},
        // A body that cannot be read counts as empty.
        RefusalCase{"cut_short", 503, Json{{"body", "Service Unavailable"}, {"cut_body", true}}, "empty response"}),
    ByName());

// Nothing listens on the port, so the exchange fails before there is any status or body to report.
// The rig is pointed at the local address, yet the expected texts name the service's own URLs.
TEST(PaymentFailures, WithoutANetworkAllThreeSayTheyCouldNotCreateThePayment) {
  std::string origin = "http://127.0.0.1:" + std::to_string(closed_port());
  ServiceRig rig{origin, register_billing_commands};
  struct {
    const char* command;
    std::string url;
  } cases[] = {{"api_create_payment", std::string(PAYMENT_CREATE_URL)},
               {"api_auto_renew_set", service_origin() + "/api/v1/subscription/auto-renew"},
               {"api_unlink_card", service_origin() + "/api/v1/subscription/unlink-card"}};
  for (auto& c : cases) {
    auto [reply, out] = rig.call_logged(c.command, Json{{"token", "t"}, {"plan", "basic"}, {"enable", true}});
    ASSERT_FALSE(reply.first);
    std::string text = reply.second;
    std::string head = "Failed to create payment: " + c.url + ": ";
    // Just the head is compared exactly, because the rest is the transport's own wording; the size
    // check below requires that some reason follows it.
    ASSERT_TRUE(text.starts_with(head)) << text;
    EXPECT_GT(text.size(), head.size());
    // The log line carries the same URL and reason as the reply with a different lead-in, so the
    // expectation cuts "Failed to create payment: " off the reply and puts the log's prefix in
    // front.
    EXPECT_EQ(out, std::string(c.command) == "api_create_payment"
                       ? "[Nimbolane] Create payment error: " + text.substr(std::string("Failed to create payment: ").size()) + "\n"
                       : "");
  }
}

struct BillingLogCase {
  const char* name;
  const char* command;
  Json args;
  std::string path;
  // A template whose {} takes the technical error, that is the URL and its status code.
  const char* failure;
  // The command's name as its error line spells it, or nullopt when a refusal is expected to print
  // nothing. The response member works the same way for a successful answer.
  std::optional<std::string> error;
  std::optional<std::string> response;
};

class BillingLogs : public ::testing::TestWithParam<BillingLogCase> {};

// Runs a refusal and then a success through the same rig, checking the reply and the captured
// output after each.
TEST_P(BillingLogs, RefusedAndAnswered) {
  const BillingLogCase& c = GetParam();
  LocalServer server;
  ServiceRig rig{server.origin(), register_billing_commands};
  // The service's reason stays out of these commands' failures.
  server.routes({route({}, {{"status", 400}, {"body", R"({"message":"Promo expired"})"}})});
  auto [refused, refused_out] = rig.call_logged(c.command, c.args);
  ASSERT_FALSE(refused.first);
  std::string error = service_origin() + c.path + ": status code 400";
  // The expected failure has two lines: the message from the body, then the filled template. For
  // plans that is "Promo expired", a line break, and "Failed to get plans: " with the URL and ":
  // status code 400". The log line below holds the technical error without the service's message.
  EXPECT_EQ(refused.second, "Promo expired\n" + fill(c.failure, error));
  EXPECT_EQ(refused_out, c.error ? "[Nimbolane] " + *c.error + " error: " + error + "\n" : "");

  const std::string body = R"({"status":"ok","data":{"payment_url":"http://pay.example/p/1"}})";
  // This has to replace the earlier routes, since the refusing one matches any request and would
  // otherwise still answer.
  server.routes({route({}, {{"body", body}})});
  auto [answered, answered_out] = rig.call_logged(c.command, c.args);
  ASSERT_TRUE(answered.first) << answered.second;
  EXPECT_EQ(answered.second, body);
  EXPECT_EQ(answered_out, c.response ? "[Nimbolane] " + *c.response + " response: " + body + "\n" : "");
}

// The two rows cover both settings of the optional lines: plans logs its error and its response,
// while auto-renew status prints nothing in either round.
INSTANTIATE_TEST_SUITE_P(
    Commands, BillingLogs,
    ::testing::Values(BillingLogCase{"plans", "api_get_plans", Json::object(), "/api/v1/payments/plans",
                                     "Failed to get plans: {}", "Get plans", "Plans"},
                      BillingLogCase{"auto_renew_status", "api_auto_renew_status", Json{{"token", "t"}},
                                     "/api/v1/subscription/auto-renew", "Failed to get auto-renew status: {}",
                                     std::nullopt, std::nullopt}),
    ByName());

// On success the body comes back to the caller unchanged as text. Its "message" member is not
// picked out, unlike in a refusal.
TEST(PaymentAnswers, AreAnsweredWithTheirResponseLineOnlyForPaymentCreation) {
  LocalServer server;
  ServiceRig rig{server.origin(), register_billing_commands};
  const std::string body = R"({"status":"ok","message":"Auto-renew enabled"})";
  server.routes({route({}, {{"body", body}})});
  for (const char* command : {"api_create_payment", "api_auto_renew_set", "api_unlink_card"}) {
    auto [reply, out] = rig.call_logged(command, Json{{"token", "t"}, {"plan", "basic"}, {"enable", true}});
    ASSERT_TRUE(reply.first) << command;
    EXPECT_EQ(reply.second, body);
    EXPECT_EQ(out, std::string(command) == "api_create_payment" ? "[Nimbolane] Create payment response: " + body + "\n"
                                                                : "")
        << command;
  }
}

// A refused promo code is explained to the user in the service's words; the
// technical text stays for refusals that carry none and for failed exchanges.
TEST(PromoRefusal, SaysTheServicesReasonWhenItGivesOne) {
  LocalServer server;
  ServiceRig rig{server.origin(), register_billing_commands};
  const Json args{{"token", "t"}, {"code", "OLD"}, {"plan", "basic"}, {"months", 1}};
  // The technical text that two of the cases fall back to and that the log line carries in all
  // four.
  const std::string error = service_origin() + "/api/v1/payments/promo/validate: status code 400";
  struct Case {
    const char* body;
    std::string failure;
  };
  // A non-empty "message" or "error" becomes the whole reply, with no prefix or status. An empty
  // message and a body that is not JSON fall back to the technical text, whereas the payment
  // commands would show such a body itself.
  for (const Case& c : {Case{R"({"status":"error","message":"Promo code has expired"})", "Promo code has expired"},
                        Case{R"({"error":"Unknown code"})", "Unknown code"},
                        Case{R"({"message":""})", "Failed to validate promo: " + error},
                        Case{"Bad Request", "Failed to validate promo: " + error}}) {
    server.routes({route({}, {{"status", 400}, {"body", c.body}})});
    auto [reply, out] = rig.call_logged("api_validate_promo", args);
    ASSERT_FALSE(reply.first) << c.body;
    EXPECT_EQ(reply.second, c.failure) << c.body;
    // The log keeps the URL and status even when the reply holds the service's words, so the cause
    // can still be traced from the output.
    EXPECT_EQ(out, "[Nimbolane] Validate promo error: " + error + "\n") << c.body;
  }

  const std::string body = R"({"status":"success","data":{"discount_percent":20}})";
  server.routes({route({}, {{"body", body}})});
  auto [answered, answered_out] = rig.call_logged("api_validate_promo", args);
  ASSERT_TRUE(answered.first) << answered.second;
  EXPECT_EQ(answered.second, body);
  EXPECT_EQ(answered_out, "[Nimbolane] Validate promo response: " + body + "\n");
}

}  // namespace
}  // namespace nimbolane::service
