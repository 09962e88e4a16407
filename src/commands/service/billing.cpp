/*
 * Builds the requests for plans, promo codes, payments and renewal, and words their failures. Each
 * builder fills a ServiceRequest that request_task later sends. A failure is worded in one of two
 * ways: through the `failure` template, or through a `failure_from` function, which send prefers
 * when it is set. The two functions of that kind read the refusal body themselves, which works
 * because send asks for refused bodies to be read.
 */
#include "commands/service/billing.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

namespace nimbolane::service {
namespace {

using commands::Args;

// Takes a complete URL, since payment creation has an address constant of its own; the other
// commands build theirs with api(). Failure texts and log subjects are left to the caller.
ServiceRequest request(std::string method, std::string url, std::vector<Header> headers) {
  ServiceRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

std::string api(std::string_view path) { return fmt::format("{}{}", API_BASE, path); }

// The refusals of these commands carry the service's reason for the user.
void payment_side(ServiceRequest& r) { r.failure_from = payment_api_error; }

}  // namespace

// The count goes under "months" even when it is in days: days 7 with months 1 gives
// {"months":7,"unit":"day"}. Presence decides, not the value, so a given 0 days still wins over
// months.
void insert_duration(Json& body, std::optional<std::uint32_t> months, std::optional<std::uint32_t> days) {
  if (days) {
    body["months"] = *days;
    body["unit"] = "day";
  } else if (months) {
    body["months"] = *months;
    body["unit"] = "month";
  }
}


// HTTP 400 with {"message":"Code expired"} gives just "Code expired". A body that could not be
// read or holds no usable reason falls through to the template, as does a transport failure.
std::string promo_api_error(const Fetched& failed) {
  if (failed.kind == Fetched::Kind::Refused) {
    auto read = body_text(failed);
    if (std::string reason = read ? refusal_reason(*read) : std::string(); !reason.empty()) return reason;
  }
  return fill("Failed to validate promo: {}", failed.error);
}

std::string payment_api_error(const Fetched& failed) {
  // A transport failure has no HTTP status or body to quote, so it leaves before either is used.
  if (failed.kind != Fetched::Kind::Refused) return fill("Failed to create payment: {}", failed.error);
  auto read = body_text(failed);
  const std::string text = read ? *read : std::string();

  std::string message = refusal_reason(text);
  // The order is reason, raw body, fixed text. HTTP 402 with {"error":"Card declined"} ends as
  // "Payment API error (HTTP 402): Card declined"; a body of plain "oops" is quoted whole. A body
  // that could not be read counts as empty.
  if (message.empty()) message = text.empty() ? "empty response" : text;
  return fmt::format("Payment API error (HTTP {}): {}", failed.status, message);
}

void register_billing_commands(commands::Bodies& bodies) {
  bodies.task("api_get_plans", request_task([](const Args&, os::Os&) {
                ServiceRequest r = request("GET", api("/payments/plans"), {user_agent()});
                r.failure = "Failed to get plans: {}";
                r.error_subject = "Get plans";
                r.response_subject = "Plans";
                return r;
              }));

  // `failure` stays unset because promo_api_error words both refusals and transport failures.
  bodies.task("api_validate_promo", request_task([](const Args& a, os::Os&) {
                ServiceRequest r = request("POST", api("/payments/promo/validate"),
                                           {content_type_json(), authorization(a.text(0)), user_agent()});
                Json body = Json::object();
                body["code"] = a.text(1);
                body["plan"] = a.text(2);
                insert_duration(body, a.opt_u32(3), a.opt_u32(4));
                r.body = json_body(body);
                // A refused code is the user's to read about: the service says why.
                r.failure_from = promo_api_error;
                r.error_subject = "Validate promo";
                r.response_subject = "Validate promo";
                return r;
              }));

  bodies.task("api_create_payment", request_task([](const Args& a, os::Os&) {
                ServiceRequest r = request("POST", std::string(PAYMENT_CREATE_URL),
                                           {content_type_json(), authorization(a.text(0)), user_agent()});
                // Kept as an optional because its presence alone marks a day pass. With days 3 and
                // renewal requested, the renewal flag is sent as false; with months 1 and no days
                // it is sent as true. A missing renewal argument counts as false.
                const auto days = a.opt_u32(3);
                Json body = Json::object();
                body["plan"] = a.text(1);
                insert_duration(body, a.opt_u32(2), days);
                // A day pass is bought once; only monthly plans renew (the service's spelling).
                body["is_reccurent"] = a.opt_bool(5).value_or(false) && !days;
                // An empty code is treated like a missing one and the member is left out.
                if (const auto& promo = a.opt_text(4); promo && !promo->empty()) body["promo_code"] = *promo;
                r.body = json_body(body);
                payment_side(r);
                r.error_subject = "Create payment";
                r.response_subject = "Create payment";
                return r;
              }));

  // No log subjects are set, so neither outcome is logged; the caller still receives the failure
  // text.
  bodies.task("api_auto_renew_status", request_task([](const Args& a, os::Os&) {
                ServiceRequest r =
                    request("GET", api("/subscription/auto-renew"), {authorization(a.text(0)), user_agent()});
                r.failure = "Failed to get auto-renew status: {}";
                return r;
              }));

  bodies.task("api_auto_renew_set", request_task([](const Args& a, os::Os&) {
                ServiceRequest r = request("POST", api("/subscription/auto-renew"),
                                           {content_type_json(), authorization(a.text(0)), user_agent()});
                Json body = Json::object();
                body["enable"] = a.boolean(1);
                // Sent without a `unit`, unlike the periods written by insert_duration. When it is
                // missing, the member is left out rather than sent as null.
                if (auto months = a.opt_u32(2)) body["months"] = *months;
                r.body = json_body(body);
                payment_side(r);
                return r;
              }));

  bodies.task("api_unlink_card", request_task([](const Args& a, os::Os&) {
                ServiceRequest r = request("POST", api("/subscription/unlink-card"),
                                           {content_type_json(), authorization(a.text(0)), user_agent()});
                // An empty JSON object, so that the body agrees with the JSON Content-Type
                // although there is nothing to say.
                r.body = "{}";
                payment_side(r);
                return r;
              }));
}

}  // namespace nimbolane::service
