// The account and billing commands against the service's stand-in
// (tools/service): a newcomer signs in through the browser page and buys a
// plan, the way a user of this machine does it.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/service/account.hpp"
#include "commands/service/billing.hpp"
#include "commands/service/support.hpp"
#include "service/service_support.hpp"

namespace nimbolane::service {
namespace {

using commands::Json;
using testing_support::ServiceRig;

// The stand-in as its own process on a free loopback port.
class StandIn {
 public:
  StandIn() {
    dir_ = std::filesystem::temp_directory_path() / ("nimbolane-standin-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    pid_ = nimbolane::testing::spawn_python({std::string(NIMBOLANE_SOURCE_DIR) + "/tools/service/standin.py",
                                             "--state", dir_.string(), "--port", "0", "--exit-with-parent"});
    if (pid_ > 0) port_ = nimbolane::testing::read_port_file(dir_, std::chrono::seconds(30));
    if (port_ > 0) return;
    ADD_FAILURE() << "the stand-in did not start";
  }
  ~StandIn() {
    nimbolane::testing::end_child(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

void register_both(commands::Bodies& bodies) {
  register_account_commands(bodies);
  register_billing_commands(bodies);
}

void register_all(commands::Bodies& bodies) {
  register_both(bodies);
  register_support_commands(bodies);
}

// The answer's envelope, or a failed test.
Json envelope(const testing_support::CommandReply& reply) {
  EXPECT_TRUE(reply.first) << reply.second;
  if (!reply.first || !reply.second.is_string()) return Json::object();
  return Json::parse(reply.second.get<std::string>(), nullptr, false);
}

// A press of a page's button, as the browser sends it.
void press(const std::string& url, const std::string& form) {
  os::posix::CurlHttpClient http;
  os::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = form;
  r.timeout = std::chrono::seconds(30);
  os::HttpExchange e = http.exchange(r);
  ASSERT_EQ(e.outcome, os::HttpExchange::Outcome::Response) << e.error;
  EXPECT_LT(e.status, 400) << url;
}

TEST(StandIn, ANewcomerSignsInThroughTheBrowserAndBuysAPlan) {
  StandIn standin;
  ServiceRig rig{standin.origin(), register_both};

  Json init = envelope(rig.call("api_app_auth_init", Json::object()));
  std::string session = init["data"].value("session_id", "");
  std::string page = init["data"].value("auth_url", "");
  ASSERT_FALSE(session.empty()) << init;
  ASSERT_TRUE(page.starts_with(standin.origin())) << page;
  EXPECT_EQ(envelope(rig.call("api_app_auth_status", Json{{"sessionId", session}}))["data"]["status"], "pending");

  press(page + "/confirm", "email=newcomer%40example.test");
  Json confirmed = envelope(rig.call("api_app_auth_status", Json{{"sessionId", session}}));
  ASSERT_EQ(confirmed["data"]["status"], "confirmed") << confirmed;
  std::string token = confirmed["data"].value("token", "");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(envelope(rig.call("api_get_me", Json{{"token", token}}))["data"]["email"], "newcomer@example.test");

  Json plans = envelope(rig.call("api_get_plans"));
  ASSERT_TRUE(plans["data"]["plans"].contains("basic")) << plans;
  Json payment = envelope(rig.call("api_create_payment", Json{{"token", token}, {"plan", "basic"}, {"months", 1}}));
  std::string pay_page = payment["data"].value("payment_url", "");
  ASSERT_TRUE(pay_page.starts_with(standin.origin())) << payment;
  press(pay_page + "/confirm", "");

  Json sub = envelope(rig.call("api_get_subscription", Json{{"token", token}}));
  EXPECT_EQ(sub["data"]["is_active"], true) << sub;
  EXPECT_EQ(sub["data"]["plan"], "basic") << sub;
  EXPECT_FALSE(sub["data"].value("key", "").empty()) << sub;
}

TEST(StandIn, AnUnknownTokenIsRefusedAndARefusedPromoCarriesOnlyTheStatus) {
  StandIn standin;
  ServiceRig rig{standin.origin(), register_both};
  auto me = rig.call("api_get_me", Json{{"token", "not-a-token"}});
  ASSERT_FALSE(me.first);
  // The service's word first, then the text the front end reads the status from.
  EXPECT_EQ(me.second, "Unauthorized\nFailed to get user info: " + testing_support::service_origin() +
                           "/api/v1/account/me: status code 401");
  auto unlink = rig.call("api_unlink_card", Json{{"token", "not-a-token"}});
  ASSERT_FALSE(unlink.first);
  EXPECT_EQ(unlink.second, "Payment API error (HTTP 401): Unauthorized");
}

// Ids that hold the address's own punctuation reach the service as the ids
// themselves: the chat of one session is read back under exactly its id, and
// a sign-in session id stays one path segment.
TEST(StandIn, IdsReachTheServiceAsTheLiteralIds) {
  StandIn standin;
  ServiceRig rig{standin.origin(), register_all};
  const std::string session = "s1&after=999&evil=1 /../#?%41";
  auto sent = rig.call("api_support_send_message", Json{{"sessionId", session}, {"text", "hello"}});
  ASSERT_TRUE(sent.first) << sent.second;
  Json polled = envelope(rig.call("api_support_poll", Json{{"sessionId", session}, {"after", 0}}));
  ASSERT_EQ(polled["data"]["messages"].size(), 1u) << polled;
  EXPECT_EQ(polled["data"]["messages"][0]["text"], "hello");
  // The same text cut where an unencoded address would end the value.
  Json other = envelope(rig.call("api_support_poll", Json{{"sessionId", "s1"}, {"after", 0}}));
  EXPECT_TRUE(other["data"]["messages"].empty()) << other;

  Json init = envelope(rig.call("api_app_auth_init", Json::object()));
  std::string id = init["data"].value("session_id", "");
  ASSERT_FALSE(id.empty()) << init;
  Json status = envelope(rig.call("api_app_auth_status", Json{{"sessionId", id}}));
  EXPECT_EQ(status["data"]["status"], "pending") << status;
  auto beside = rig.call("api_app_auth_status", Json{{"sessionId", id + "/../" + id}});
  EXPECT_FALSE(beside.first) << beside.second;
}

}  // namespace
}  // namespace nimbolane::service
