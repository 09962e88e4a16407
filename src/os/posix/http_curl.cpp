// One exchange on a fresh curl easy handle. curl's redirect following stays
// off: the caller follows redirects itself, and whether a response is one and
// where it leads is os/http_redirect's decision for both clients, not the
// library's. The header callback ends the exchange once the status says the
// body is not wanted, so that a redirect or a refused request is not held up
// by a body nobody reads.
#include "os/posix/http_curl.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "os/http_headers.hpp"
#include "os/http_redirect.hpp"
#include "text/ascii.hpp"

namespace nimbolane::os::posix {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpExchange* out = nullptr;
  long status = 0;
  std::optional<std::string> location;  // the response's own header, as sent
  std::optional<std::string> target;    // where it sends us, when it is a redirect
  bool headers_done = false;            // the final (non-1xx) header block is complete
  bool stopped_unread = false;
  bool too_big = false;
  // Streaming: where the body goes instead of `out->body`.
  HttpBodySink* sink = nullptr;
  bool sink_ended = false;
  bool cancelled = false;
  std::optional<std::uint64_t> content_length;
  bool encoded = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a 1xx, or the only one): its own status and headers.
    t->status = 0;
    t->location.reset();
    t->content_length.reset();
    t->encoded = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      t->status = code;
    }
    return n;
  }
  std::string_view content = trim_ascii(line);
  if (content.empty()) {
    if (t->status < 200) return n;  // an interim response; the real one follows
    t->headers_done = true;
    t->target = redirect_target(t->status, t->location, t->request->url);
    if (t->target) {
      t->stopped_unread = true;
      return 0;
    }
    if (t->status >= 400 && !t->request->read_refused_body) {
      t->stopped_unread = true;
      return 0;
    }
    if (t->sink && t->status < 400) t->sink->begins(t->encoded ? std::nullopt : t->content_length);
    return n;
  }
  size_t colon = content.find(':');
  if (colon != std::string_view::npos && text::ascii_iequal(trim_ascii(content.substr(0, colon)), "location")) {
    t->location = std::string(content.substr(colon + 1));
  }
  if (colon != std::string_view::npos && text::ascii_iequal(trim_ascii(content.substr(0, colon)), "content-length")) {
    std::string_view v = trim_ascii(content.substr(colon + 1));
    std::uint64_t length = 0;
    bool digits = !v.empty() && v.size() <= 19;
    for (char c : v) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        digits = false;
      else
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) t->content_length = length;
  }
  if (colon != std::string_view::npos && text::ascii_iequal(trim_ascii(content.substr(0, colon)), "content-encoding") &&
      !text::ascii_iequal(trim_ascii(content.substr(colon + 1)), "identity"))
    t->encoded = true;
  return n;
}

// Streaming: the body goes to the sink as it arrives.
size_t stream_body(Transfer* t, char* data, size_t n) {
  if (t->sink->data(std::string_view(data, n))) return n;
  t->sink_ended = true;
  return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->sink) return stream_body(t, data, n);
  if (t->out->body.size() + n > t->request->max_body) {
    t->too_big = true;
    return 0;
  }
  t->out->body.append(data, n);
  return n;
}

// Streaming: the exchange driven through a multi handle, so that every wait for the
// server is cut into slices and a caller who gives up is heard within one.
CURLcode perform_polled(CURL* h, Transfer& t) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
      rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_OK;
      break;
    }
    if (t.sink->cancelled()) {
      t.cancelled = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kHttpStreamPoll.count()), nullptr);
  }
  curl_multi_remove_handle(multi.get(), h);
  return rc;
}

bool has_header(const HttpRequest& r, std::string_view name) {
  for (auto& [k, v] : r.headers)
    if (text::ascii_iequal(k, name)) return true;
  return false;
}

}  // namespace

HttpExchange CurlHttpClient::exchange(const HttpRequest& request) { return perform(request, nullptr); }

HttpExchange CurlHttpClient::perform(const HttpRequest& request, HttpBodySink* sink) {
  global_init();
  HttpExchange out;
  if (auto sendable = check_headers(request); !sendable) {
    out.error = sendable.error();
    return out;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.error = "the HTTP client could not be created";
    return out;
  }
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.request = &request;
  t.out = &out;
  t.sink = sink;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy disables every proxy, the environment's included. A named
  // one is used for every host: an empty no-proxy list keeps the
  // environment's no_proxy from sending loopback targets around it.
  curl_easy_setopt(h, CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
  if (request.proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(kHttpDefaultDeadline).count()));
  // A server that trickles a byte now and then would otherwise hold the
  // exchange up to its deadline, or for ever in a stream read piece by piece.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kHttpLowSpeedBytesPerSecond);
  // A request with a bound of its own is ended by that bound, not sooner.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long long>(1, low_speed_window_of(request).count() / 1000)));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

  // Only the compiled-in roots count: no bundle file or folder of this machine.
  curl_blob roots{const_cast<unsigned char*>(compiled_in_roots().data()), compiled_in_roots().size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (auto& [name, value] : request.headers) {
    // "Name:" would remove curl's header of that name; "Name;" sends it empty.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.body) {
    // curl would otherwise announce a form body and wait for "100 Continue" on large ones.
    if (!has_header(request, "Content-Type")) add("Content-Type:");
    add("Expect:");
  }
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  CURLcode rc = sink ? perform_polled(h, t) : curl_easy_perform(h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) status = t.status;
  auto error_text = [&] {
    if (t.cancelled) return std::string(kHttpCancelledText);
    return std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  };

  if (t.headers_done || rc == CURLE_OK) {
    out.outcome = HttpExchange::Outcome::Response;
    out.status = status;
    out.location = t.target;
    if (t.stopped_unread) {
      out.body_state = HttpExchange::Body::Unread;
      out.body.clear();
    } else if (t.too_big) {
      out.body_state = HttpExchange::Body::TooBig;
      out.body.clear();
    } else if (t.sink_ended) {
      out.body_state = HttpExchange::Body::Complete;
    } else if (rc != CURLE_OK) {
      out.body_state = HttpExchange::Body::Failed;
      out.error = error_text();
      out.body.clear();
    } else {
      out.body_state = HttpExchange::Body::Complete;
    }
    return out;
  }
  out.outcome = HttpExchange::Outcome::Failed;
  out.error = error_text();
  out.address_valid = rc != CURLE_URL_MALFORMAT;
  out.body.clear();
  return out;
}

}  // namespace nimbolane::os::posix
