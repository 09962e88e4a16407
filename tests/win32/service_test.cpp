// The service commands on the Windows flavour: through the dispatcher, on a
// real runtime, with WinHTTP against a server on loopback and the device
// identity from Windows' own reg.
#include <future>
#include <memory>

#include "commands/connection/device_id.hpp"
#include "commands/dispatch.hpp"
#include "commands/service/account.hpp"
#include "commands/service/billing.hpp"
#include "commands/service/frame.hpp"
#include "mini_server.hpp"
#include "os/os.hpp"
#include "os/win32/http_winhttp.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

namespace nimbolane::os::win32 {
namespace {

using commands::Json;
using testing::Answer;
using testing::MiniServer;
using testing::Seen;

// Relies on API_BASE ending in "/api/v1": the last seven characters are cut off by length, which
// leaves the origin without a trailing slash.
std::string service_origin() {
  std::string api(service::API_BASE);
  return api.substr(0, api.size() - std::string("/api/v1").size());
}

std::string connection_hwid() { return connection::get_hwid(system()); }

// Sends what is meant for the service to the local server instead.
class Retarget : public HttpClient {
 public:
  explicit Retarget(std::string to) : to_(std::move(to)) {}
  HttpExchange exchange(const HttpRequest& request) override {
    HttpRequest r = request;
    const std::string from = service_origin();
    // Replaces the origin alone, so path and query reach the local server as the command built
    // them; a URL with another origin goes out unchanged.
    if (r.url.starts_with(from)) r.url = to_ + r.url.substr(from.size());
    return inner_.exchange(r);
  }

 private:
  WinHttpClient inner_;
  std::string to_;
};

// Built afresh for each test, so the server's record and the runtime are not shared between tests.
// A call() goes through the dispatcher to the command, whose request passes Retarget on its way to
// the server's handler.
class ServiceCommands : public ::testing::Test {
 protected:
  ServiceCommands() : retarget_("http://127.0.0.1:" + std::to_string(server_.port())) {
    // A copy, so putting in the test's client leaves the shared Os alone.
    os_ = system();
    os_.http = &retarget_;
    commands::Bodies bodies;
    service::register_account_commands(bodies);
    service::register_billing_commands(bodies);
    dispatcher_ = std::make_unique<commands::Dispatcher>(commands::Context{&rt_, &os_, nullptr, nullptr},
                                                         std::move(bodies));
  }

  // Blocks until the command replies, so successive calls are recorded in call order. The reply
  // shares ownership of the promise because it may still come after the wait has given up and this
  // function has returned.
  std::pair<bool, Json> call(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto reply = promise->get_future();
    commands::Call c{name, std::move(args),
                     commands::Reply([promise](bool ok, Json v) { promise->set_value({ok, std::move(v)}); })};
    EXPECT_TRUE(dispatcher_->dispatch_command(c));
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {false, nullptr};
    }
    return reply.get();
  }

  // What the command set itself, in the order it arrived.
  static std::vector<std::string> own_headers(const Seen& s) {
    std::vector<std::string> out;
    for (auto& [k, v] : s.headers())
      if (k == "Content-Type" || k == "Authorization" || k == "User-Agent" || k == "X-HWID")
        out.push_back(k + ": " + v);
    return out;
  }

  void answer_with(std::string bytes) {
    std::lock_guard lk(mu_);
    answer_ = std::move(bytes);
  }

  std::mutex mu_;
  std::string answer_ = MiniServer::response(200, R"({"status":"ok"})");
  // The handler uses mu_ and answer_, which are declared above it so that they exist before the
  // server and outlive it. In the same way the server precedes retarget_, whose constructor needs
  // its port, and the dispatcher comes last, to be destroyed first.
  MiniServer server_{[this](const Seen&) {
    std::lock_guard lk(mu_);
    return Answer{answer_};
  }};
  Retarget retarget_;
  Os os_;
  runtime::Runtime rt_{2, 4};
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(ServiceCommands, JsonBodiesAreSortedAndTheHeadersKeepTheirOrder) {
  auto r = call("api_verify", Json{{"email", "a@b.c"}, {"code", "123456"}});
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(r.second, R"({"status":"ok"})");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line(), "POST /api/v1/auth/verify HTTP/1.1");
  EXPECT_EQ(own_headers(seen[0]),
            (std::vector<std::string>{"Content-Type: application/json", "User-Agent: Nimbolane/1.0"}));
  EXPECT_EQ(seen[0].body, R"({"code":"123456","email":"a@b.c"})");
}

TEST_F(ServiceCommands, TheSubscriptionRequestSendsTheMachineIdentityLast) {
  std::string hwid = connection_hwid();
  // With an empty identity the header comparison below would prove little about it.
  ASSERT_FALSE(hwid.empty());
  ASSERT_TRUE(call("api_get_subscription", Json{{"token", "tok"}}).first);
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line(), "GET /api/v1/account/subscription HTTP/1.1");
  EXPECT_EQ(own_headers(seen[0]), (std::vector<std::string>{"Authorization: Bearer tok", "User-Agent: Nimbolane/1.0",
                                                            "X-HWID: " + hwid}));
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(ServiceCommands, ThePushTokenTemplateAndTheCardUnlinkBodyGoOutAsWritten) {
  ASSERT_TRUE(call("api_register_fcm_token", Json{{"token", "acct"}, {"fcmToken", "f\"c\\m"}}).first);
  ASSERT_TRUE(call("api_unlink_card", Json{{"token", "acct"}}).first);
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"token":"f\"c\m","platform":"windows","hwid":")" + connection_hwid() + R"("})");
  EXPECT_EQ(own_headers(seen[0]), (std::vector<std::string>{"Authorization: Bearer acct", "User-Agent: Nimbolane/1.0",
                                                            "Content-Type: application/json"}));
  EXPECT_EQ(seen[1].request_line(), "POST /api/v1/subscription/unlink-card HTTP/1.1");
  // The command has no fields to send, but posts an empty JSON object rather than an empty body.
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
}

TEST_F(ServiceCommands, ARefusedSignInCheckNeverShowsTheSessionId) {
  // The session id is in the request's path and here in the answer's body as well, so both ways
  // into the error text are tested.
  answer_with(MiniServer::response(404, "unknown session sess-S3CRET"));
  ::testing::internal::CaptureStdout();
  auto r = call("api_app_auth_status", Json{{"sessionId", "sess-S3CRET"}});
  // Taken before the first ASSERT, which could otherwise leave the function with the capture still
  // running.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.first);
  // The URL is cut right after "status/", where the id would follow. It names the service's
  // origin, not the local server, since Retarget changes the address below the command.
  std::string error = service_origin() + "/api/v1/app/auth/status/: status code 404";
  EXPECT_EQ(r.second, "Failed to check app auth status: " + error);
  EXPECT_EQ(out, "[Nimbolane] App auth status error: " + error + "\n");
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(server_.seen()[0].request_line(), "GET /api/v1/app/auth/status/sess-S3CRET HTTP/1.1");
}

TEST_F(ServiceCommands, ARefusedPaymentCarriesTheServicesMessage) {
  answer_with(MiniServer::response(402, R"({"status":"error","message":"Card declined"})"));
  auto r = call("api_create_payment", Json{{"token", "t"}, {"plan", "basic"}, {"months", 3}, {"recurrent", true}});
  ASSERT_FALSE(r.first);
  EXPECT_EQ(r.second, "Payment API error (HTTP 402): Card declined");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // This path lies outside /api/v1, so Retarget has to match the origin rather than the whole
  // API_BASE.
  EXPECT_EQ(seen[0].request_line(), "POST /api/payment/create HTTP/1.1");
  // The argument recurrent goes out under the key is_reccurent, and the command adds unit itself.
  EXPECT_EQ(seen[0].body, R"({"is_reccurent":true,"months":3,"plan":"basic","unit":"month"})");

  // Without a body there is no JSON message to show, so the text after the status becomes "empty
  // response".
  answer_with(MiniServer::response(500, ""));
  r = call("api_unlink_card", Json{{"token", "t"}});
  EXPECT_EQ(r.second, "Payment API error (HTTP 500): empty response");
}

}  // namespace
}  // namespace nimbolane::os::win32
