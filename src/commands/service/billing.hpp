#pragma once
// Buying and renewing the subscription: the price list, promo codes, payment
// creation, and automatic renewal with a saved card. The three payment-side
// commands and the promo check turn a refusal into a text that carries the
// service's own message.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "commands/service/frame.hpp"

namespace nimbolane::service {

// Writes a plan's period into `body` as `months` (a count) and `unit`
// ("month" or "day"); days win when both are given, neither adds nothing.
void insert_duration(Json& body, std::optional<std::uint32_t> months, std::optional<std::uint32_t> days);

// The failure text of a payment-side command: for a refusal the service's
// `message` (or `error`) when it is a non-empty text, else the body itself,
// else "empty response"; for a transport failure the client's error text.
std::string payment_api_error(const Fetched& failed);

// The failure text of a promo-code check: for a refusal whose envelope holds
// the service's `message` (or `error`) as a non-empty text, that text alone,
// which the plans dialog shows the user; otherwise "Failed to validate
// promo: " and the client's error text.
std::string promo_api_error(const Fetched& failed);

void register_billing_commands(commands::Bodies& bodies);

}  // namespace nimbolane::service
