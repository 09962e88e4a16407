/*
 * Registers commands as builders that turn decoded arguments into a ServiceRequest and do no
 * network work themselves. request_task wraps each builder into a task body, which runs the
 * builder through run_blocking and then sends the finished request in its endpoint's lane.
 * Commands that need just the account token come from one table and one loop; the others, such as
 * those with a JSON body or a secret in the address, have a lambda each. The positions in
 * a.text(n) follow the command's argument list in the command table, so the two must change
 * together.
 */
#include "commands/service/account.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "commands/connection/device_id.hpp"
#include "commands/service/frame.hpp"
#include "text/percent.hpp"

namespace nimbolane::service {
namespace {

using commands::Args;

// `path` is appended to API_BASE as it is, so it starts with a slash and any variable part must
// already be encoded. `failure` holds one "{}", which the frame fills with the error text. A
// subject left empty means that send writes no log line for that outcome; the user still gets the
// failure text. Body and secret stay unset here and are added by the callers that need them.
ServiceRequest request(std::string method, std::string_view path, std::vector<Header> headers,
                       std::string failure, std::optional<std::string> error_subject,
                       std::optional<std::string> response_subject = std::nullopt) {
  ServiceRequest r;
  r.method = std::move(method);
  r.url = fmt::format("{}{}", API_BASE, path);
  r.headers = std::move(headers);
  r.failure = std::move(failure);
  r.error_subject = std::move(error_subject);
  r.response_subject = std::move(response_subject);
  return r;
}

// The commands whose only argument is the account token and that send no body.
struct TokenCommand {
  const char* name;
  const char* method;
  const char* path;
  bool content_type;  // a JSON Content-Type although nothing is sent
  const char* failure;
  // Without a subject a failed call is not logged, as for the latest notification.
  std::optional<const char*> error_subject;
  // When set, a successful answer is logged too, after loggable_body has redacted it.
  std::optional<const char*> response_subject;
};

// The builders keep references to these rows while the program runs, so the table must keep static
// storage. A new row also needs an entry of the same name in the command table, or the dispatcher
// never finds it.
const TokenCommand kTokenCommands[] = {
    {"api_get_me", "GET", "/account/me", false, "Failed to get user info: {}", "Get me", {}},
    {"api_activate_trial", "POST", "/subscription/trial", true, "Failed to activate trial: {}", "Trial activation", {}},
    {"api_get_magic_link", "POST", "/account/magic-link", true, "Failed to get magic link: {}", "Magic link", {}},
    {"api_telegram_link_code", "POST", "/telegram/link-code", false, "Failed to generate code: {}",
     "Telegram link-code", {}},
    {"api_telegram_disconnect", "POST", "/telegram/disconnect", false, "Failed to disconnect: {}",
     "Telegram disconnect", "Telegram disconnect"},
    {"api_telegram_status", "GET", "/telegram/status", false, "Failed to get status: {}", "Telegram status", {}},
    {"api_notifications_latest", "GET", "/notifications/latest", false, "Failed to get notification: {}", {}, {}},
};

// Keeps "no subject" distinct from an empty one: an empty optional stays empty instead of a null
// pointer reaching std::string.
std::optional<std::string> text_of(std::optional<const char*> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

}  // namespace

void register_account_commands(commands::Bodies& bodies) {
  for (const TokenCommand& c : kTokenCommands) {
    // `c` is a reference into the static table, so the capture refers to the row itself and stays
    // valid after the loop ends. Iterating by value would leave every builder with a dangling
    // reference.
    bodies.task(c.name, request_task([&c](const Args& a, os::Os&) {
                  std::vector<Header> headers;
                  if (c.content_type) headers.push_back(content_type_json());
                  headers.push_back(authorization(a.text(0)));
                  headers.push_back(user_agent());
                  return request(c.method, c.path, std::move(headers), c.failure, text_of(c.error_subject),
                                 text_of(c.response_subject));
                }));
  }

  // Just the error subject is given, so a successful sign-in, whose answer carries the account
  // token, leaves no response line in the log.
  bodies.task("api_login", request_task([](const Args& a, os::Os&) {
                ServiceRequest r = request("POST", "/auth/login", {content_type_json(), user_agent()},
                                           "Login failed: {}", "Login");
                Json body = Json::object();
                body["email"] = a.text(0);
                body["password"] = a.text(1);
                r.body = json_body(body);
                return r;
              }));

  // Unlike api_login this one also logs its answer; loggable_body replaces tokens and e-mail
  // addresses in it first.
  bodies.task("api_register", request_task([](const Args& a, os::Os&) {
                ServiceRequest r = request("POST", "/auth/register", {content_type_json(), user_agent()},
                                           "Registration failed: {}", "Register", "Register");
                Json body = Json::object();
                body["email"] = a.text(0);
                body["password"] = a.text(1);
                // The front end sends null for an empty code; an empty text is the service's to judge.
                if (const auto& referral = a.opt_text(2)) body["referral_code"] = *referral;
                r.body = json_body(body);
                return r;
              }));

  // The e-mail address ties the code to the account being verified; there is no Authorization
  // header, as with the other /auth commands here.
  bodies.task("api_verify", request_task([](const Args& a, os::Os&) {
                ServiceRequest r = request("POST", "/auth/verify", {content_type_json(), user_agent()},
                                           "Verification failed: {}", "Verify");
                Json body = Json::object();
                body["email"] = a.text(0);
                body["code"] = a.text(1);
                r.body = json_body(body);
                return r;
              }));

  bodies.task("api_resend_code", request_task([](const Args& a, os::Os&) {
                ServiceRequest r = request("POST", "/auth/resend-code", {content_type_json(), user_agent()},
                                           "Resend failed: {}", "Resend code");
                Json body = Json::object();
                body["email"] = a.text(0);
                r.body = json_body(body);
                return r;
              }));

  // get_hwid may take a while, which is why it is called inside the builder: that runs through
  // run_blocking, before the exchange waits for its lane.
  bodies.task("api_get_subscription", request_task([](const Args& a, os::Os& os) {
                // The identity first: the service ties the subscription key to the device.
                std::string hwid = connection::get_hwid(os);
                return request("GET", "/account/subscription", {authorization(a.text(0)), user_agent(), x_hwid(hwid)},
                               "Failed to get subscription: {}", "Get subscription");
              }));

  // Sends the JSON Content-Type with no body at all: r.body stays unset, which is not the same as
  // an empty object.
  bodies.task("api_telegram_init", request_task([](const Args&, os::Os&) {
                return request("POST", "/auth/telegram/init", {content_type_json(), user_agent()},
                               "Failed to init Telegram auth: {}", "Telegram init");
              }));

  bodies.task("api_telegram_check", request_task([](const Args& a, os::Os&) {
                // The check token is a sign-in secret, not the account token: no Authorization.
                // It is removed from quoted addresses in the form the address carries.
                std::string token = text::percent_encoded(a.text(0));
                // The token is the value of a query parameter, one of the two places where
                // without_secret looks. An address ending in "check?token=abc" is therefore quoted
                // as "check?token=".
                ServiceRequest r = request("GET", "/auth/telegram/check?token=" + token, {user_agent()},
                                           "Failed to check Telegram auth: {}", "Telegram check");
                // Must be the encoded text, since the frame searches the address for it literally.
                // It also gives each token a lane of its own, so a slow check of one sign-in does
                // not hold up another.
                r.secret = token;
                return r;
              }));

  bodies.task("api_app_auth_init", request_task([](const Args& a, os::Os&) {
                ServiceRequest r = request("POST", "/app/auth/init", {content_type_json(), user_agent()},
                                           "Failed to init app auth: {}", "App auth init");
                Json body = Json::object();
                // A missing device_info is sent as an explicit null, whereas api_register leaves
                // its missing referral code out of the body.
                body["device_info"] = a.opt_text(0) ? Json(*a.opt_text(0)) : Json(nullptr);
                r.body = json_body(body);
                return r;
              }));

  bodies.task("api_app_auth_status", request_task([](const Args& a, os::Os&) {
                // The session becomes the last segment of the path, where without_secret can cut
                // it out. Adding anything to the path after it would leave it readable in error
                // texts.
                std::string session = text::percent_encoded(a.text(0));
                ServiceRequest r = request("GET", "/app/auth/status/" + session, {user_agent()},
                                           "Failed to check app auth status: {}", "App auth status");
                r.secret = session;
                return r;
              }));

  // The device identity travels inside the body here, not in the X-HWID header. Doubled braces in
  // the template are fmt's escape for single ones, so token t and identity h give
  // {"token":"t","platform":"windows","hwid":"h"}. Both values are escaped by hand because the
  // JSON writer is bypassed.
  bodies.task("api_register_fcm_token", request_task([](const Args& a, os::Os& os) {
                std::string hwid = connection::get_hwid(os);
                ServiceRequest r = request("POST", "/account/fcm-token",
                                           {authorization(a.text(0)), user_agent(), content_type_json()},
                                           "Failed to register FCM token: {}", "Register FCM token");
                // The service reads these members in this order, so the body is a fixed
                // template rather than the JSON writer's sorted object.
                r.body = fmt::format(R"({{"token":"{}","platform":"windows","hwid":"{}"}})",
                                     connection::escape_json_quotes(a.text(1)), connection::escape_json_quotes(hwid));
                return r;
              }));
}

}  // namespace nimbolane::service
