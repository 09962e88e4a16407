#pragma once
// Values the program places into a service address.
#include <string>
#include <string_view>

namespace nimbolane::text {

// One part of an address (a path segment, a query name or value) with every
// byte outside RFC 3986's unreserved characters percent-encoded, so that the
// part stays one part whatever it holds: "a b&c/d" becomes "a%20b%26c%2Fd".
inline std::string percent_encoded(std::string_view part) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(part.size());
  for (char ch : part) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace nimbolane::text
