// One exchange on WinHTTP in asynchronous mode, so that every wait is ours
// and bounded. The caller follows redirects itself, so WinHTTP's own
// following is off. A server's certificate passes two checks: WinHTTP's
// (the system's roots, names, dates), which refuses an untrusted server before
// anything is sent, and ours at "sending request", where the handshake is done
// and nothing has been written yet: the chain must also lead to one of the
// roots compiled into the program, or the request is closed there. (Under
// Wine a request closed in that callback still goes out, so the system's own
// check is kept on rather than relying on ours alone.)
#include "os/win32/http_winhttp.hpp"

#include "os/http_headers.hpp"
#include "os/http_redirect.hpp"

#include "os/win32/win32.hpp"
#include "text/ascii.hpp"

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace nimbolane::os::win32 {
namespace {

using Clock = std::chrono::steady_clock;

struct InternetCloser {
  void operator()(HINTERNET h) const {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

std::string winhttp_error_text(DWORD code) {
  struct Known {
    DWORD code;
    const char* text;
  };
  // WinHTTP keeps its messages in its own module; where that has none, ours.
  static const Known kKnown[] = {
      {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
      {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was reset or terminated"},
      {ERROR_WINHTTP_INVALID_URL, "The URL is invalid"},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "The server returned an invalid or unrecognized response"},
      {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "An error occurred in the secure channel support"},
      {ERROR_WINHTTP_INTERNAL_ERROR, "An internal error occurred"},
      {ERROR_WINHTTP_OPERATION_CANCELLED, "The operation was cancelled"},
  };
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return error_text(code);
  wchar_t* buf = nullptr;
  DWORD len = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                               nullptr);
  std::wstring message;
  if (len > 0 && buf != nullptr) message.assign(buf, len);
  if (buf != nullptr) ::LocalFree(buf);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                              message.back() == L'.'))
    message.pop_back();
  std::string text = narrow(message);
  if (text.empty()) {
    text = "WinHTTP error";
    for (const auto& k : kKnown)
      if (k.code == code) text = k.text;
  }
  return text + " (os error " + std::to_string(code) + ")";
}

// What the system found wrong with a certificate, in words that say so.
std::string secure_failure_text(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "the server certificate is not issued by a trusted authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "the server certificate does not name this host";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "the server certificate has expired or is not yet valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "the server certificate has been revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "the server certificate is invalid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) return "the TLS handshake failed";
  return "the server certificate could not be verified";
}

// The PEM bundle as an in-memory certificate store.
HCERTSTORE load_roots(std::span<const unsigned char> pem) {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (store == nullptr) return nullptr;
  std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  for (size_t pos = 0;;) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    size_t e = text.find(kEnd, b);
    if (e == std::string_view::npos) break;
    std::string_view block = text.substr(b, e + kEnd.size() - b);
    pos = e + kEnd.size();
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                &size, nullptr, nullptr))
      continue;
    ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING,
                                       nullptr);
  }
  return store;
}

// Whether the server's chain leads to one of our roots and is right for this
// host (names, dates, usage). The system's own trust is WinHTTP's check; this
// one only asks that one of the chain's certificates be in `roots`.
Fallible<void> check_chain(PCCERT_CONTEXT cert, HCERTSTORE roots, const std::wstring& host) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!::CertGetCertificateChain(nullptr, cert, nullptr, roots, &para, 0, nullptr, &chain) || chain == nullptr)
    return failure("the server certificate chain could not be built");
  struct ChainGuard {
    PCCERT_CHAIN_CONTEXT c;
    ~ChainGuard() { ::CertFreeCertificateChain(c); }
  } guard{chain};

  bool anchored = false;
  if (chain->cChain > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement && !anchored; ++i) {
      PCCERT_CONTEXT found = ::CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                          simple->rgpElement[i]->pCertContext, nullptr);
      if (found != nullptr) {
        anchored = true;
        ::CertFreeCertificateContext(found);
      }
    }
  }
  if (!anchored) return failure("the server certificate does not lead to a root the program trusts");

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // The root's standing in the system store is WinHTTP's question, not ours.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
    return failure("the server certificate could not be checked");
  if (status.dwError != 0) return failure("the server certificate is not valid for this host: " + error_text(status.dwError));
  return {};
}

// Shared between one exchange and WinHTTP's status callback, which may still
// run after the exchange has given up; each side holds a reference, and the
// callback lets go of its own when the request handle is finally closed.
struct Context {
  HCERTSTORE roots = nullptr;
  std::wstring host;
  bool secure = false;
  HINTERNET request = nullptr;
  UniqueHandle event{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::atomic<bool> closed{false};
  std::atomic<bool> handshake_done{false};  // TLS (if any) is through, nothing sent yet
  std::atomic<bool> checked{false};         // the chain was checked against our roots
  std::mutex mu;                            // guards what follows
  std::optional<std::string> rejected;
  DWORD secure_failure = 0;
  DWORD error = 0;        // of the operation that just ended, 0 when it succeeded
  DWORD bytes_read = 0;   // of the read that just ended
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  void close_request() {
    if (!closed.exchange(true)) ::WinHttpCloseHandle(request);
  }
};

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD info_length) {
  auto* holder = reinterpret_cast<std::shared_ptr<Context>*>(context);
  if (holder == nullptr) return;
  Context& ctx = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && info_length >= sizeof(DWORD)) {
        std::lock_guard<std::mutex> lock(ctx.mu);
        ctx.secure_failure = *static_cast<DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      if (ctx.secure && !ctx.checked) {
        Fallible<void> trusted;
        PCCERT_CONTEXT cert = nullptr;
        DWORD size = sizeof cert;
        if (!::WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
          trusted = failure("the server certificate could not be read");
        } else {
          trusted = check_chain(cert, ctx.roots, ctx.host);
          ::CertFreeCertificateContext(cert);
        }
        ctx.checked = true;
        if (!trusted) {
          {
            std::lock_guard<std::mutex> lock(ctx.mu);
            ctx.rejected = trusted.error();
          }
          // Closing the request before this callback returns is what keeps
          // the request line, the headers and the body from that server.
          ctx.close_request();
          ::SetEvent(ctx.event.get());
          break;
        }
      }
      ctx.handshake_done = true;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      {
        std::lock_guard<std::mutex> lock(ctx.mu);
        ctx.error = 0;
      }
      ::SetEvent(ctx.event.get());
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      // Streaming: how much can be read now, kept where a read's count goes.
      {
        std::lock_guard<std::mutex> lock(ctx.mu);
        ctx.error = 0;
        ctx.bytes_read = info != nullptr ? *static_cast<DWORD*>(info) : 0;
      }
      ::SetEvent(ctx.event.get());
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      {
        std::lock_guard<std::mutex> lock(ctx.mu);
        ctx.error = 0;
        ctx.bytes_read = info_length;
      }
      ::SetEvent(ctx.event.get());
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      {
        std::lock_guard<std::mutex> lock(ctx.mu);
        auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        ctx.error = result != nullptr && result->dwError != 0 ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      }
      ::SetEvent(ctx.event.get());
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last callback for this request: our reference goes with it.
      delete holder;
      break;
    default:
      break;
  }
}
std::optional<std::wstring> query_header(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

}  // namespace

Fallible<void> check_certificate(std::span<const unsigned char> der, std::span<const unsigned char> roots_pem,
                                 const std::string& host) {
  PCCERT_CONTEXT cert =
      ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (cert == nullptr) return failure("the server certificate could not be read");
  HCERTSTORE roots = load_roots(roots_pem);
  Fallible<void> verdict = roots != nullptr ? check_chain(cert, roots, widen(host))
                                            : Fallible<void>(failure("the roots could not be loaded"));
  if (roots != nullptr) ::CertCloseStore(roots, 0);
  ::CertFreeCertificateContext(cert);
  return verdict;
}

WinHttpClient::WinHttpClient(std::span<const unsigned char> roots) : roots_(load_roots(roots)) {}

WinHttpClient::~WinHttpClient() {
  if (roots_ != nullptr) ::CertCloseStore(static_cast<HCERTSTORE>(roots_), 0);
}

HttpExchange WinHttpClient::exchange(const HttpRequest& request) { return perform(request, nullptr); }

HttpExchange WinHttpClient::stream(const HttpRequest& request, HttpBodySink& sink) { return perform(request, &sink); }

HttpExchange WinHttpClient::perform(const HttpRequest& request, HttpBodySink* sink) {
  HttpExchange out;
  auto fail = [&](std::string error) {
    out.outcome = HttpExchange::Outcome::Failed;
    out.error = std::move(error);
    out.body.clear();
    return out;
  };
  if (auto sendable = check_headers(request); !sendable) return fail(sendable.error());

  std::wstring url = widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
      parts.dwHostNameLength == 0) {
    DWORD code = ::GetLastError();
    out.address_valid = false;
    return fail(winhttp_error_text(code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME ? code : ERROR_WINHTTP_INVALID_URL));
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment is the browser's business and never goes on the wire.
  if (size_t hash = object.find(L'#'); hash != std::wstring::npos) object.resize(hash);
  if (object.empty()) object = L"/";
  bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  auto deadline = Clock::now() + request.timeout.value_or(kHttpDefaultDeadline);
  // A WinHTTP time-out in milliseconds: what is left of the whole exchange,
  // capped by `cap`.
  auto bound = [&](std::chrono::milliseconds cap) -> int {
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    left = std::min<long long>(left, cap.count());
    return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
  };

  // No agent: the caller's User-Agent header is the only one sent. Async, so
  // that every wait is ours and bounded by the exchange's own limits.
  // A named proxy carries every target, loopback included ("<-loopback>"
  // takes loopback off WinHTTP's implicit bypass list); otherwise none at
  // all, whatever the system's or the environment's settings say.
  // WinHTTP wants the proxy as "host:port": an "http://" in front is the
  // only kind of proxy there is here, and is dropped with any final slash.
  std::wstring proxy;
  if (request.proxy) {
    std::string p = *request.proxy;
    if (p.size() >= 7 && text::ascii_iequal(std::string_view(p).substr(0, 7), "http://")) p.erase(0, 7);
    while (!p.empty() && p.back() == '/') p.pop_back();
    proxy = widen(p);
  }
  UniqueInternet session(request.proxy ? ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                                       L"<-loopback>", WINHTTP_FLAG_ASYNC)
                                       : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) return fail(winhttp_error_text(::GetLastError()));
  // Name resolution and connecting are WinHTTP's to bound; reading and
  // writing are bounded by the waits below, or not at all.
  int connect_ms = bound(request.connect_timeout);
  ::WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, -1, -1);
  UniqueInternet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(winhttp_error_text(::GetLastError()));
  std::wstring method = widen(request.method);
  HINTERNET req = ::WinHttpOpenRequest(connection.get(), method.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (req == nullptr) return fail(winhttp_error_text(::GetLastError()));

  auto ctx = std::make_shared<Context>();
  ctx->roots = static_cast<HCERTSTORE>(roots_);
  ctx->host = host;
  ctx->secure = secure;
  ctx->request = req;
  // Closes the request on every way out; the callback's reference keeps the
  // context alive until WinHTTP is done with it.
  struct Closer {
    Context* c;
    ~Closer() { c->close_request(); }
  } closer{ctx.get()};
  auto* holder = new std::shared_ptr<Context>(ctx);
  DWORD_PTR context_value = reinterpret_cast<DWORD_PTR>(holder);
  ::WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context_value, sizeof context_value);
  if (::WinHttpSetStatusCallback(req, on_status,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    delete holder;  // no callback will ever release it
    ctx->closed = true;
    ::WinHttpCloseHandle(req);
    return fail(winhttp_error_text(::GetLastError()));
  }
  if (secure && ctx->roots == nullptr) return fail("the program's root certificates could not be loaded");

  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE |
                  WINHTTP_DISABLE_AUTHENTICATION;
  ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  ::WinHttpSetOption(req, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  // WinHTTP then asks for gzip itself and hands back the decoded body; where
  // it cannot, nothing asks for gzip and the server sends the body plain.
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP;
  ::WinHttpSetOption(req, WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
  bool has_accept = false;
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    if (text::ascii_iequal(name, "Accept")) has_accept = true;
    headers += widen(name) + L": " + widen(value) + L"\r\n";
  }
  if (!has_accept) headers += L"Accept: */*\r\n";
  if (!::WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return fail(winhttp_error_text(::GetLastError()));

  auto connect_deadline = Clock::now() + request.connect_timeout;
  bool cancelled = false;
  // The low-speed rule, as curl applies it: from the request's sending on, a
  // window in which fewer than the least bytes arrived ends the exchange.
  // WinHTTP has no such limit of its own; the waits below keep it.
  bool too_slow = false;
  std::optional<Clock::time_point> window_start;
  unsigned long long window_bytes = 0;
  // A request with a bound of its own is ended by that bound, not sooner.
  const auto window = std::max(low_speed_window_of(request), std::chrono::milliseconds(1000));
  const auto window_least = static_cast<unsigned long long>(kHttpLowSpeedBytesPerSecond) *
                            static_cast<unsigned long long>(window.count() / 1000);
  // Waits for the operation in flight to end. Until the handshake is through
  // the connect time-out bounds it too. False when time ran out (the
  // deadline, or a window with too little data: `too_slow`), or when a
  // streaming caller gave up (`cancelled`).
  auto wait = [&]() -> bool {
    while (true) {
      auto until = deadline;
      if (!ctx->handshake_done && !ctx->closed) until = std::min(until, connect_deadline);
      bool window_bound = false;
      if (window_start && *window_start + window < until) {
        until = *window_start + window;
        window_bound = true;
      }
      DWORD ms = INFINITE;
      {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        ms = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
      }
      if (sink && ms > kHttpStreamPoll.count()) {
        if (::WaitForSingleObject(ctx->event.get(), static_cast<DWORD>(kHttpStreamPoll.count())) == WAIT_OBJECT_0)
          return true;
        if (sink->cancelled()) {
          cancelled = true;
          return false;
        }
        continue;
      }
      if (::WaitForSingleObject(ctx->event.get(), ms) == WAIT_OBJECT_0) return true;
      if (window_bound) {
        if (window_bytes < window_least) {
          too_slow = true;
          return false;
        }
        window_start = Clock::now();
        window_bytes = 0;
        continue;
      }
      // The handshake may have finished just as the connect bound ran out.
      if (until == connect_deadline && ctx->handshake_done && Clock::now() < deadline) continue;
      return false;
    }
  };
  auto take_error = [&] {
    std::lock_guard<std::mutex> lock(ctx->mu);
    return ctx->error;
  };
  auto wait_failure = [&] {
    if (cancelled) return std::string(kHttpCancelledText);
    if (too_slow) return std::string("the server sent less than the least transfer speed");
    return winhttp_error_text(ERROR_WINHTTP_TIMEOUT);
  };
  auto timed_out = [&] { return fail(wait_failure()); };

  LPVOID body = request.body ? const_cast<char*>(request.body->data()) : WINHTTP_NO_REQUEST_DATA;
  auto body_size = static_cast<DWORD>(request.body ? request.body->size() : 0);
  if (!::WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size, context_value))
    return fail(winhttp_error_text(::GetLastError()));
  bool done = wait();
  {
    std::lock_guard<std::mutex> lock(ctx->mu);
    if (ctx->rejected) return fail("The server certificate is not trusted: " + *ctx->rejected);
  }
  if (!done) return timed_out();
  if (DWORD e = take_error()) {
    if (e == ERROR_WINHTTP_SECURE_FAILURE) {
      std::lock_guard<std::mutex> lock(ctx->mu);
      return fail(winhttp_error_text(e) + ": " + secure_failure_text(ctx->secure_failure));
    }
    return fail(winhttp_error_text(e));
  }
  if (secure && !ctx->checked) {
    // Never happens where the callback works; if it did not run, the answer
    // cannot be trusted even though the request went out.
    return fail("The server certificate is not trusted: it could not be checked");
  }

  window_start = Clock::now();
  if (!::WinHttpReceiveResponse(req, nullptr)) return fail(winhttp_error_text(::GetLastError()));
  if (!wait()) return timed_out();
  if (DWORD e = take_error()) return fail(winhttp_error_text(e));

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(winhttp_error_text(::GetLastError()));
  out.outcome = HttpExchange::Outcome::Response;
  out.status = static_cast<long>(status);

  if (is_redirect_status(out.status)) {
    std::optional<std::string> location;
    if (auto raw = query_header(req, WINHTTP_QUERY_LOCATION)) location = narrow(*raw);
    if (auto target = redirect_target(out.status, location, request.url)) {
      out.location = std::move(target);
      out.body_state = HttpExchange::Body::Unread;
      return out;
    }
  }
  if (out.status >= 400 && !request.read_refused_body) {
    out.body_state = HttpExchange::Body::Unread;
    return out;
  }

  // A body announced with a length and not decoded must arrive whole: a
  // connection that ends early is a failure, not a short body.
  std::optional<unsigned long long> announced;
  if (!query_header(req, WINHTTP_QUERY_CONTENT_ENCODING)) {
    if (auto cl = query_header(req, WINHTTP_QUERY_CONTENT_LENGTH)) {
      try {
        announced = std::stoull(narrow(*cl));
      } catch (...) {
      }
    }
  }
  auto body_failed = [&](std::string error) {
    out.body_state = HttpExchange::Body::Failed;
    out.error = std::move(error);
    out.body.clear();
    return out;
  };
  unsigned long long received = 0;
  bool sink_ended = false;
  auto bytes_read = [&] {
    std::lock_guard<std::mutex> lock(ctx->mu);
    return ctx->bytes_read;
  };
  while (true) {
    auto want = static_cast<DWORD>(ctx->buffer.size());
    // A read waits until it fills its buffer or the body ends; asking what
    // has arrived and reading just that lets a stream hand each piece on at
    // once, and every wait see the data come in for the low-speed rule.
    if (!::WinHttpQueryDataAvailable(req, nullptr)) return body_failed(winhttp_error_text(::GetLastError()));
    if (!wait()) return body_failed(wait_failure());
    if (DWORD e = take_error()) return body_failed(winhttp_error_text(e));
    if (bytes_read() == 0) break;
    want = std::min(want, bytes_read());
    if (!::WinHttpReadData(req, ctx->buffer.data(), want, nullptr))
      return body_failed(winhttp_error_text(::GetLastError()));
    if (!wait()) return body_failed(wait_failure());
    if (DWORD e = take_error()) return body_failed(winhttp_error_text(e));
    DWORD got = bytes_read();
    if (got == 0) break;
    received += got;
    window_bytes += got;
    if (sink) {
      if (!sink->data(std::string_view(ctx->buffer.data(), got))) {
        sink_ended = true;
        break;
      }
      continue;
    }
    if (out.body.size() + got > request.max_body) {
      out.body_state = HttpExchange::Body::TooBig;
      out.body.clear();
      return out;
    }
    out.body.append(ctx->buffer.data(), got);
  }
  if (announced && received < *announced && !sink_ended)
    return body_failed(winhttp_error_text(ERROR_WINHTTP_CONNECTION_ERROR));
  out.body_state = HttpExchange::Body::Complete;
  return out;
}

}  // namespace nimbolane::os::win32
