#pragma once
// Development-host HTTP client on libcurl.
#include "os/http.hpp"

namespace nimbolane::os::posix {

class CurlHttpClient final : public HttpClient {
 public:
  HttpExchange exchange(const HttpRequest& request) override;
  HttpExchange stream(const HttpRequest& request, HttpBodySink& sink) override { return perform(request, &sink); }

 private:
  // Without a sink the body is kept in the exchange.
  HttpExchange perform(const HttpRequest& request, HttpBodySink* sink);
};

}  // namespace nimbolane::os::posix
