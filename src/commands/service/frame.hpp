#pragma once
// The one pattern of every request to the service: a fresh client per request,
// the service's header vocabulary, JSON bodies with sorted keys, redirects
// followed here (at most five, never carrying Authorization to the target,
// never from https to http, and to another host without the device identity
// or a body),
// the refused-status and transport failure texts, and the answer as the
// unparsed body text. The subscription fetch uses the same request loop with
// settings of its own.
#include <build_settings.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command.hpp"
#include "commands/dispatch.hpp"
#include "fallible.hpp"
#include "os/http.hpp"
#include "os/os.hpp"

namespace nimbolane::service {

using commands::Json;
using commands::Result;

inline constexpr std::string_view API_BASE{build::kApiBase};
inline constexpr std::string_view SUPPORT_BASE{build::kSupportBase};
inline constexpr std::string_view PAYMENT_CREATE_URL{build::kPaymentCreateUrl};
inline constexpr std::string_view SITE_BASE{build::kSiteBase};

inline constexpr std::string_view USER_AGENT = "Nimbolane/1.0";

inline constexpr int kMaxRedirects = 5;
inline constexpr std::chrono::milliseconds kConnectTimeout{30000};
// Bound on a whole service request. The service answers in moments; the bound
// only keeps a silent one from holding a command (and an exchange permit of
// the runtime) for as long as it keeps the connection open.
inline constexpr std::chrono::milliseconds kRequestTimeout{120000};
inline constexpr std::string_view kTooBigText = "response too big for into_string";

using Header = std::pair<std::string, std::string>;

Header content_type_json();
// "Bearer " and the token exactly as given, also when it is empty.
Header authorization(std::string_view token);
Header user_agent();
Header x_hwid(std::string_view hwid);

// A JSON object as one compact text: members in ascending byte order of their
// keys, no white space; text that is not valid UTF-8 is replaced, never refused.
std::string json_body(const Json& object);

struct FetchSettings {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // Bound on the whole request, redirects and body included; none waits as
  // long as the server keeps the connection open.
  std::optional<std::chrono::milliseconds> timeout;
  int max_redirects = kMaxRedirects;
  std::size_t max_body = os::kMaxHttpBody;
  // Read the body of a refused request too (for the payment-side error texts).
  bool read_refused_body = false;
  // A sign-in secret that stands in the address: removed from every address
  // and client text quoted in an error. The request itself is sent unchanged.
  std::optional<std::string> secret;
};

// One request after its redirects.
struct Fetched {
  enum class Kind {
    Answered,  // status below 400
    Refused,   // status 400 or above
    Failed,    // no status obtained
  };
  Kind kind = Kind::Failed;
  long status = 0;
  // Refused and Failed: the HTTP client's error text, addresses quoted.
  std::string error;
  os::HttpExchange::Body body_state = os::HttpExchange::Body::Unread;
  std::string body;        // raw bytes when complete
  std::string body_error;  // why the body could not be read
};

Fetched fetch(os::HttpClient& http, os::HttpRequest request, const FetchSettings& settings);

// The body of a request as text (invalid UTF-8 replaced by U+FFFD), or the
// reason it cannot be read.
Fallible<std::string> body_text(const Fetched& f);

// Everything one service command hands to the frame.
struct ServiceRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // The command's failure text; "{}" stands for the error text.
  std::string failure;
  std::optional<std::string> error_subject;     // "[Nimbolane] <subject> error: ..."
  std::optional<std::string> response_subject;  // "[Nimbolane] <subject> response: ..."
  std::optional<std::string> secret;
  // In place of `failure`: builds the failure text from the refused or failed
  // request itself (its body is read for a refused one).
  std::function<std::string(const Fetched&)> failure_from;
  std::optional<std::chrono::milliseconds> timeout = kRequestTimeout;
};

// The service's own reason in a refused answer's envelope: its `message`, or
// `error` when there is no `message`; empty when neither is a usable text.
std::string refusal_reason(const std::string& body);

// The failure text of a command that failed with `f`: the command's failure
// text with the client's error text in it; for a refusal whose envelope says
// why (refusal_reason), that reason first, a line feed, and then the same
// technical text, which the front end reads for the status and logs.
std::string refused_failure(const std::string& failure, const Fetched& f);

// Makes the request and answers the body text as a JSON string, or fails with
// the failure text of refused_failure (or of the command's `failure_from`) or
// "Failed to read response: {}".
Result send(os::HttpClient& http, const ServiceRequest& request);

// The runtime's exchange lane of a request: its method and its address
// without the query and without the secret; a request with a secret gets a
// lane of its own per secret.
std::string exchange_lane(const ServiceRequest& request);

// What a service command asks for, made from its arguments. It may block (the
// device identity runs child processes, an upload reads its file): it runs
// on the blocking pool, before the exchange waits for its lane. A request that cannot be made (a file that cannot be
// read) fails the command with the builder's failure text, and nothing is sent.
using RequestBuilder = std::function<Fallible<ServiceRequest>(const commands::Args&, os::Os&)>;

// The body of a service command: builds the request and sends it through the
// runtime's exchange permits, off the worker threads (Runtime::run_exchange).
commands::TaskBody request_task(RequestBuilder build);

// `templ` with its "{}" replaced by `value`.
std::string fill(std::string_view templ, std::string_view value);

}  // namespace nimbolane::service
