#pragma once
// The Xray core's geo data, made small: a geoip.dat or geosite.dat holding a
// few lists, in the databases' own protobuf format. The one encoder of the
// tests, the benches and the end-to-end tests; the last two reach it through
// the fixture program `geodata` (tests/fixtures/geodata.cpp).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace geo {

struct Cidr {
  std::array<std::uint8_t, 4> ip;
  unsigned prefix;
};

// A GeoIP list: `code` ("TEST", written upper case, named "geoip:test" in rules) covering `cidrs`.
struct IpList {
  std::string code;
  std::vector<Cidr> cidrs;
};

// A GeoSite list: `code` holding `domains`, each of type Domain (the name and its subdomains).
struct SiteList {
  std::string code;
  std::vector<std::string> domains;
};

namespace detail {
inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
inline std::string bytes(int field, const std::string& data) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(data.size()) + data;
}
inline std::string number(int field, std::uint64_t v) {
  return varint(static_cast<std::uint64_t>(field) << 3) + varint(v);
}
}  // namespace detail

// GeoIPList { repeated GeoIP entry = 1 }, GeoIP { string country_code = 1; repeated CIDR cidr = 2 },
// CIDR { bytes ip = 1; uint32 prefix = 2 }.
inline std::string ip_file(const std::vector<IpList>& lists) {
  std::string out;
  for (const auto& list : lists) {
    std::string entry = detail::bytes(1, list.code);
    for (const auto& c : list.cidrs)
      entry += detail::bytes(2, detail::bytes(1, std::string(c.ip.begin(), c.ip.end())) + detail::number(2, c.prefix));
    out += detail::bytes(1, entry);
  }
  return out;
}

// GeoSiteList { repeated GeoSite entry = 1 }, GeoSite { string country_code = 1; repeated Domain domain = 2 },
// Domain { Type type = 1 (2: Domain); string value = 2 }.
inline std::string site_file(const std::vector<SiteList>& lists) {
  std::string out;
  for (const auto& list : lists) {
    std::string entry = detail::bytes(1, list.code);
    for (const auto& d : list.domains) entry += detail::bytes(2, detail::number(1, 2) + detail::bytes(2, d));
    out += detail::bytes(1, entry);
  }
  return out;
}

}  // namespace geo
