#include "os/http_headers.hpp"

#include <string_view>

namespace nimbolane::os {

std::optional<std::string> header_fault(const HttpRequest& request) {
  auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  for (const auto& [name, value] : request.headers) {
    if (bad(name)) return std::string("a request header name holds a line break or NUL");
    if (bad(value)) return "the value of the request header " + name + " holds a line break or NUL";
  }
  return std::nullopt;
}

}  // namespace nimbolane::os
