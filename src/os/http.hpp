#pragma once
// The blocking HTTP client: one exchange with one server, on a fresh client
// with nothing pooled or kept (no connection reuse, no cookies), through no
// proxy unless the request names one, TLS verified against the public roots
// compiled into the program.
//
// Redirects are not followed here: the caller follows them itself, because
// its rules (which headers a redirect target receives) are not the library's.
// On Windows this is WinHTTP with redirects disabled
// (WINHTTP_OPTION_DISABLE_FEATURE) and WINHTTP_ACCESS_TYPE_NO_PROXY.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbolane::os {

inline constexpr std::size_t kMaxHttpBody = 10 * 1024 * 1024;

// The bound on an exchange whose caller names none: no exchange waits for ever.
inline constexpr std::chrono::milliseconds kHttpDefaultDeadline{300000};
// A server that moves fewer bytes than one a second, averaged over this
// window, is holding the exchange rather than answering it.
inline constexpr std::chrono::milliseconds kHttpLowSpeedWindow{60000};
inline constexpr long kHttpLowSpeedBytesPerSecond = 1;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. A header named here replaces the client's own one of
  // that name (User-Agent, Accept); the client adds Host, "Accept: */*" when
  // none is given, "Accept-Encoding: gzip" and the body's length.
  std::vector<std::pair<std::string, std::string>> headers;
  // An HTTP proxy address ("http://127.0.0.1:10809") the exchange goes
  // through, https targets by CONNECT; none uses no proxy at all, whatever
  // the environment or the system's settings say.
  std::optional<std::string> proxy;
  // Bytes sent as the request body; none sends no body at all.
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{30000};
  // Bound on the whole exchange (connecting and reading the body); none is
  // kHttpDefaultDeadline.
  std::optional<std::chrono::milliseconds> timeout;
  // Once connected, the exchange ends when less than
  // kHttpLowSpeedBytesPerSecond arrives on average over this long.
  std::chrono::milliseconds low_speed_window = kHttpLowSpeedWindow;
  // Longest body accepted after decoding; a longer one ends the exchange.
  std::size_t max_body = kMaxHttpBody;
  // Whether the body of a status of 400 or more is read; otherwise the
  // exchange ends as soon as the status is known.
  bool read_refused_body = false;
};

// The window the low-speed rule uses for `request`: never shorter than the
// request's own bound, which is what a caller that names one relies on.
inline std::chrono::milliseconds low_speed_window_of(const HttpRequest& request) {
  return request.timeout ? std::max(request.low_speed_window, *request.timeout) : request.low_speed_window;
}

struct HttpExchange {
  enum class Outcome {
    Response,  // a final status arrived; `status` and `body_state` tell the rest
    Failed,    // no status: bad address or header, resolution, connection, TLS, time-out, malformed answer
  };
  enum class Body {
    Complete,  // `body` holds all of it, decoded
    TooBig,    // longer than `max_body`
    Failed,    // the exchange broke while reading it; `error` says why
    Unread,    // not read: a redirect, or a refused status without `read_refused_body`
  };
  Outcome outcome = Outcome::Failed;
  long status = 0;
  // For a redirect status with a Location: its target as an absolute address.
  std::optional<std::string> location;
  Body body_state = Body::Unread;
  std::string body;  // raw bytes, not checked for UTF-8
  // The client's own words for a failure, without the address.
  std::string error;
  // False when the address itself could not be understood.
  bool address_valid = true;
};

// Streaming: for answers that do not end on their own (an event stream), the
// body goes to a sink as it arrives instead of being kept.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // One piece of the decoded body, as soon as it has been read; false ends the
  // exchange there, and its body then counts as complete.
  virtual bool data(std::string_view piece) = 0;
  // Once, when the final answer's headers are in and its body is about to be
  // handed over: the body's length as the server declared it, when it did
  // and the body is not re-encoded on the way.
  virtual void begins(std::optional<std::uint64_t> /*content_length*/) {}
  // Asked at least every kHttpStreamPoll while the exchange waits (for the
  // connection, the status or the next piece): true abandons it at once.
  virtual bool cancelled() { return false; }
};

inline constexpr std::chrono::milliseconds kHttpStreamPoll{100};
inline constexpr std::string_view kHttpCancelledText = "the exchange was cancelled";

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpExchange exchange(const HttpRequest& request) = 0;
  // The same exchange, with the final answer's body handed to `sink` piece by
  // piece and nothing kept: `body` stays empty and `max_body` does not apply
  // (the sink bounds what it keeps). The body of a redirect or of a refused
  // status is never handed over. `body_state` is Complete when the body ended
  // or the sink ended it, Failed when the exchange broke (its time-out, a
  // dropped connection, a cancellation: `error` says which). A cancellation
  // before any status is a failed exchange with kHttpCancelledText.
  virtual HttpExchange stream(const HttpRequest& request, HttpBodySink& sink);
};

// A client without a streaming path of its own (a test's fake) hands the
// whole body over at once.
inline HttpExchange HttpClient::stream(const HttpRequest& request, HttpBodySink& sink) {
  HttpExchange ex = exchange(request);
  if (ex.body_state == HttpExchange::Body::Complete) sink.data(ex.body);
  ex.body.clear();
  return ex;
}

// The PEM bundle of public roots that TLS is verified against, as compiled in.
std::span<const unsigned char> compiled_in_roots();

}  // namespace nimbolane::os
