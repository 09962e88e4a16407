#pragma once
// The HTTP client facility on WinHTTP: a fresh session per exchange, no proxy,
// no redirects, cookies, keep-alive or automatic authentication, gzip decoded
// by WinHTTP, and the server's certificate checked both by the system and
// against the roots compiled into the program before anything is sent.
#include <optional>
#include <span>
#include <string>

#include "fallible.hpp"
#include "os/http.hpp"

namespace nimbolane::os::win32 {

class WinHttpClient final : public HttpClient {
 public:
  // `roots` is the PEM bundle a server's chain must lead to (tests pass
  // their own; the program always uses the compiled-in one).
  explicit WinHttpClient(std::span<const unsigned char> roots = compiled_in_roots());
  ~WinHttpClient() override;
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  HttpExchange exchange(const HttpRequest& request) override;
  HttpExchange stream(const HttpRequest& request, HttpBodySink& sink) override;

 private:
  // Without a sink the body is kept in the exchange.
  HttpExchange perform(const HttpRequest& request, HttpBodySink* sink);
  void* roots_;  // an HCERTSTORE in memory
};

// Our own check of a server's certificate (DER): its chain must lead to a
// certificate of `roots_pem` and be valid for `host`; a failure says why not.
// The client runs it on every TLS connection.
Fallible<void> check_certificate(std::span<const unsigned char> der, std::span<const unsigned char> roots_pem,
                                 const std::string& host);

}  // namespace nimbolane::os::win32
