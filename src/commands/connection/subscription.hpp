#pragma once
// The subscription fetch: up to nine probes (three forms of the address, three
// User-Agent values each), ranked by a fixed order of usefulness; a placeholder
// answer earns one more pass with a clock-made identity in place of the device's.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "commands/service/frame.hpp"
#include "os/os.hpp"

namespace nimbolane::connection {

inline constexpr std::array<std::string_view, 3> PROBE_USER_AGENTS = {
    "Hiddify-Next/2.0.0",
    "v2rayNG/1.9.0",
    service::USER_AGENT,
};

inline constexpr std::string_view kAllProbesFailed =
    "All subscription probes returned an empty or unreadable response";

// A pass that stopped at its download bound without any usable body.
inline constexpr std::string_view kProbeTooLarge = "The subscription response is too large (more than 10 MiB)";

inline constexpr std::chrono::milliseconds kProbeTimeout{6000};

// What one probe's body is worth.
enum class BodyClass {
  Empty,        // white space only: dropped
  Placeholder,  // a subscription listing only a dummy server
  Config,       // a complete core configuration: ends the pass
  Links,        // a share-link list or a Base64 subscription
  Other,        // any other text
};
BodyClass classify_body(std::string_view body);

bool is_placeholder_subscription(std::string_view text);

// `address`, then "&" when it holds a "?" anywhere, else "?", then `parameter`.
std::string append_query(std::string_view address, std::string_view parameter);

// A UUID-shaped text made from the time: nanoseconds since the Unix epoch
// spread over five groups of lower-case hexadecimal digits.
std::string clock_uuid();
// The same from a time given as 100-nanosecond intervals since 1 January 1601.
std::string clock_uuid_at(std::uint64_t filetime);

struct ProbeSettings {
  std::chrono::milliseconds timeout = kProbeTimeout;
  // Body bytes one pass reads in all, over every probe; a probe whose body
  // would go past what is left ends the pass.
  std::size_t max_pass_bytes = os::kMaxHttpBody;
};

struct ProbePass {
  std::optional<std::string> body;  // the best body, if any
  bool too_large = false;           // no body, and the pass ended at its download bound
};

ProbePass probe_pass(os::HttpClient& http, std::string_view address, std::string_view identity,
                     const ProbeSettings& settings = {});

// One pass of up to nine probes: the best body, or nothing when none gave a
// usable one (the failure text is kAllProbesFailed).
std::optional<std::string> probe_subscription(os::HttpClient& http, std::string_view address,
                                              std::string_view identity, const ProbeSettings& settings = {});

// The command's whole logic: the device identity, the pass, the placeholder retry.
commands::Result fetch_subscription(os::Os& os, const std::string& url, const ProbeSettings& settings = {});

// fetch_subscription and get_device_id.
void register_subscription_commands(commands::Bodies& bodies);

}  // namespace nimbolane::connection
