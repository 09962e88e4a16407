#include "commands/service/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

#include "log.hpp"
#include "os/http_redirect.hpp"
#include "runtime/runtime.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace nimbolane::service {
namespace {

using Clock = std::chrono::steady_clock;
void drop_header(os::HttpRequest& r, std::string_view name) {
  std::erase_if(r.headers, [&](const Header& h) { return text::ascii_iequal(h.first, name); });
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool ends_address_part(std::string_view address, size_t at) {
  return at == address.size() || address[at] == '?' || address[at] == '#' || address[at] == '&';
}

// `address` without the secret where the secret stands in it: as the last
// segment of the path or as the value of a query parameter. The same text
// elsewhere (the host's digits, a "/v1/" of the path) is the address's own.
std::string without_secret(std::string address, const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return address;
  size_t query = address.find_first_of("?#");
  size_t path_end = query == std::string::npos ? address.size() : query;
  for (size_t at = address.find(*secret); at != std::string::npos; at = address.find(*secret, at)) {
    size_t end = at + secret->size();
    bool last_segment = at > 0 && address[at - 1] == '/' && end == path_end &&
                        address.find("//") + 2 < at;  // after the host, not the host itself
    bool query_value = query != std::string::npos && at > query && address[at - 1] == '=' &&
                       ends_address_part(address, end);
    if (last_segment || query_value) {
      address.erase(at, secret->size());
      if (query != std::string::npos && query > at) query -= secret->size();
      path_end = query == std::string::npos ? address.size() : query;
      continue;
    }
    ++at;
  }
  return address;
}

// The client's own text, with every address of this request in it quoted
// without the secret.
std::string quoted_error(std::string text, const std::vector<std::string>& addresses,
                         const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return text;
  for (const std::string& address : addresses) {
    std::string quoted = without_secret(address, secret);
    if (quoted == address) continue;
    for (size_t at = text.find(address); at != std::string::npos; at = text.find(address, at + quoted.size()))
      text.replace(at, address.size(), quoted);
  }
  return text;
}

bool secret_name(std::string_view name) {
  std::string lowered = text::ascii_lowered(name);
  for (std::string_view word : {"token", "secret", "password"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

// A member whose value is the account's e-mail address ("email", "e-mail",
// "user_email", "mail").
bool mail_name(std::string_view name) {
  std::string lowered = text::ascii_lowered(name);
  return lowered == "mail" || lowered.find("email") != std::string::npos ||
         lowered.find("e-mail") != std::string::npos || lowered.find("e_mail") != std::string::npos;
}

// Every e-mail address inside a text ("code sent to имя@почта.рф") replaced:
// a run of address characters on both sides of an "@", with a dot on the
// right. Letters beyond ASCII count as address characters.
bool redact_addresses(std::string& text) {
  auto alnum = [](unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto local_char = [alnum](unsigned char c) {
    return c >= 0x80 || alnum(c) ||
           std::string_view("._%+-'!#$&*/=?^`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  auto domain_char = [alnum](unsigned char c) { return c >= 0x80 || alnum(c) || c == '.' || c == '-'; };
  bool changed = false;
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && local_char(static_cast<unsigned char>(text[begin - 1]))) --begin;
    std::size_t end = at + 1;
    while (end < text.size() && domain_char(static_cast<unsigned char>(text[end]))) ++end;
    // A sentence's full stop after the address is not part of it.
    while (end > at + 1 && text[end - 1] == '.') --end;
    std::string_view domain(text.data() + at + 1, end - at - 1);
    if (begin == at || domain.find('.') == std::string_view::npos) continue;
    text.replace(begin, end - begin, "[redacted]");
    at = begin + std::string_view("[redacted]").size() - 1;
    changed = true;
  }
  return changed;
}

// Replaces, at any depth, the value of every member whose name says it is a
// credential or the account's e-mail address, and every e-mail address inside
// the other texts; true when something was replaced.
bool redact(nlohmann::ordered_json& value) {
  bool changed = false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if ((secret_name(it.key()) && !it->is_null()) || (mail_name(it.key()) && it->is_string())) {
        *it = "[redacted]";
        changed = true;
      } else {
        changed = redact(*it) || changed;
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) changed = redact(item) || changed;
  } else if (value.is_string()) {
    changed = redact_addresses(value.get_ref<std::string&>());
  }
  return changed;
}

// The response line's body: the service's answers to sign-in and
// registration carry the account token and its e-mail address, which never
// belong in a log. A body
// that is not JSON cannot be searched for one and is left out.
std::string loggable_body(const std::string& body) {
  auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return fmt::format("({} bytes, not JSON)", body.size());
  if (!redact(parsed)) return body;
  return parsed.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Header content_type_json() { return {"Content-Type", "application/json"}; }
Header authorization(std::string_view token) { return {"Authorization", fmt::format("Bearer {}", token)}; }
Header user_agent() { return {"User-Agent", std::string(USER_AGENT)}; }
Header x_hwid(std::string_view hwid) { return {"X-HWID", std::string(hwid)}; }

std::string json_body(const Json& object) { return object.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string fill(std::string_view templ, std::string_view value) {
  std::string out(templ);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

Fetched fetch(os::HttpClient& http, os::HttpRequest request, const FetchSettings& settings) {
  const std::string first = request.url;
  auto quote = [&](const std::string& address) { return without_secret(address, settings.secret); };
  std::optional<Clock::time_point> deadline;
  if (settings.timeout) deadline = Clock::now() + *settings.timeout;
  request.connect_timeout = settings.connect_timeout;
  request.max_body = settings.max_body;
  request.read_refused_body = settings.read_refused_body;

  Fetched f;
  for (int redirects = 0;; ++redirects) {
    if (deadline) {
      // The bound covers the whole request: each hop gets what is left of it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      request.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    os::HttpExchange ex = http.exchange(request);
    if (ex.outcome == os::HttpExchange::Outcome::Failed) {
      f.kind = Fetched::Kind::Failed;
      std::string why = quoted_error(ex.error, {request.url, first}, settings.secret);
      f.error = ex.address_valid ? fmt::format("{}: {}", quote(request.url), why) : why;
      return f;
    }
    if (is_redirect(ex.status) && ex.location) {
      if (redirects == settings.max_redirects) {
        f.kind = Fetched::Kind::Failed;
        f.error = fmt::format("{}: too many redirects", quote(first));
        return f;
      }
      // What was sent over TLS is never sent again in the clear.
      if (os::is_downgrade(request.url, *ex.location)) {
        f.kind = Fetched::Kind::Failed;
        f.error = fmt::format("{}: redirect from https to {} refused", quote(request.url), quote(*ex.location));
        return f;
      }
      // The credentials were meant for the service's own address only.
      drop_header(request, "Authorization");
      bool to_get = (ex.status == 303 && request.method != "HEAD") ||
                    ((ex.status == 301 || ex.status == 302) && request.method == "POST");
      if (to_get) {
        request.method = "GET";
        request.body.reset();
        drop_header(request, "Content-Type");
      }
      auto from = os::origin_of(request.url), to = os::origin_of(*ex.location);
      if (!from || from != to) {
        // Another host learns neither who this device is nor what was posted
        // (a sign-in's password, a token): a 307 or 308 would replay the body.
        for (std::string_view identity : os::kIdentityHeaders) drop_header(request, identity);
        if (request.body) {
          f.kind = Fetched::Kind::Failed;
          f.error = fmt::format("{}: redirect with the request body to another host refused", quote(request.url));
          return f;
        }
      }
      request.url = *ex.location;
      continue;
    }
    f.status = ex.status;
    if (ex.status >= 400) {
      f.kind = Fetched::Kind::Refused;
      f.error = fmt::format("{}: status code {}", quote(request.url), ex.status);
      if (redirects > 0) f.error += fmt::format(" (redirected from {})", quote(first));
    } else {
      f.kind = Fetched::Kind::Answered;
    }
    f.body_state = ex.body_state;
    f.body = std::move(ex.body);
    f.body_error = std::move(ex.error);
    return f;
  }
}

Fallible<std::string> body_text(const Fetched& f) {
  switch (f.body_state) {
    case os::HttpExchange::Body::Complete:
      return text::lossy_utf8(f.body);
    case os::HttpExchange::Body::TooBig:
      return failure(std::string(kTooBigText));
    case os::HttpExchange::Body::Failed:
      return failure(f.body_error);
    case os::HttpExchange::Body::Unread:
      break;
  }
  return failure("the response body was not read");
}

std::string refusal_reason(const std::string& text) {
  // Strict JSON: the parser would skip a byte-order mark, which is no white space.
  Json parsed = text.starts_with("\xEF\xBB\xBF") ? Json() : Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return {};
  // A `message` that is there but unusable is not replaced by `error`.
  auto taken = parsed.find("message");
  if (taken == parsed.end()) taken = parsed.find("error");
  return taken != parsed.end() && taken->is_string() ? taken->get<std::string>() : std::string();
}

std::string refused_failure(const std::string& failure, const Fetched& f) {
  std::string technical = fill(failure, f.error);
  if (f.kind != Fetched::Kind::Refused) return technical;
  auto read = body_text(f);
  std::string reason = read ? refusal_reason(*read) : std::string();
  // The reason stands on its own line, whatever it holds, so that the
  // technical line after it is always the text's last.
  std::erase(reason, '\r');
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  if (reason.empty()) return technical;
  return fmt::format("{}\n{}", reason, technical);
}

Result send(os::HttpClient& http, const ServiceRequest& r) {
  os::HttpRequest req;
  req.method = r.method;
  req.url = r.url;
  req.headers = r.headers;
  req.body = r.body;
  FetchSettings settings;
  settings.timeout = r.timeout;
  settings.secret = r.secret;
  // Every refusal is read: the service says why in its envelope.
  settings.read_refused_body = true;

  Fetched f = fetch(http, std::move(req), settings);
  if (f.kind != Fetched::Kind::Answered) {
    if (r.error_subject) log::out(fmt::format("[Nimbolane] {} error: {}", *r.error_subject, f.error));
    return commands::CommandError{r.failure_from ? r.failure_from(f) : refused_failure(r.failure, f)};
  }
  auto body = body_text(f);
  if (!body) return commands::CommandError{fill("Failed to read response: {}", body.error())};
  if (r.response_subject) log::out(fmt::format("[Nimbolane] {} response: {}", *r.response_subject, loggable_body(*body)));
  return Json(std::move(body).value());
}

namespace {

// The coroutine owns a share of the builder: it never depends on the body
// table outliving the task.
asio::awaitable<Result> run_request(std::shared_ptr<const RequestBuilder> build, commands::Args args,
                                    commands::Context& ctx) {
  os::Os& os = *ctx.os;
  // Built first (the device identity may run child processes), so that the
  // exchange waits for a permit of its own endpoint's lane.
  auto request = co_await ctx.runtime->run_blocking([&] { return (*build)(args, os); });
  if (!request) co_return commands::CommandError{request.error()};
  std::string lane = exchange_lane(*request);
  co_return co_await ctx.runtime->run_exchange(lane, [&] { return send(*os.http, *request); });
}

}  // namespace

std::string exchange_lane(const ServiceRequest& request) {
  std::string address = without_secret(request.url, request.secret);
  address = address.substr(0, address.find_first_of("?#"));
  std::string lane = fmt::format("{} {}", request.method, address);
  // A request with a secret in its address asks about one sign-in session:
  // each session is a lane of its own, so that a silent answer about one
  // never holds back the questions about another. The lane's name carries
  // a digest of the secret, not the secret.
  if (request.secret && !request.secret->empty())
    lane += fmt::format(" #{:016x}", static_cast<std::uint64_t>(std::hash<std::string>{}(*request.secret)));
  return lane;
}

commands::TaskBody request_task(RequestBuilder build) {
  auto shared = std::make_shared<const RequestBuilder>(std::move(build));
  return [shared](commands::Args args, commands::Context& ctx) { return run_request(shared, std::move(args), ctx); };
}

}  // namespace nimbolane::service
