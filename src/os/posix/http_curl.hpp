#pragma once
// Development-host HTTP client on libcurl.
#include "os/http.hpp"

namespace nimbolane::os::posix {

class CurlHttpClient final : public HttpClient {
 public:
  HttpExchange exchange(const HttpRequest& request) override;
};

}  // namespace nimbolane::os::posix
