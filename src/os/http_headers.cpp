/*
 * Scans a request's header names and values in order and reports the first that holds CR, LF or
 * NUL.
 */
#include "os/http_headers.hpp"

#include <string_view>

namespace nimbolane::os {

Fallible<void> check_headers(const HttpRequest& request) {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  for (const auto& [name, value] : request.headers) {
    if (bad(name)) return failure("a request header name holds a line break or NUL");
    if (bad(value)) return failure("the value of the request header " + name + " holds a line break or NUL");
  }
  return {};
}

}  // namespace nimbolane::os
