// The redirect rules both HTTP clients share. This file is built into the
// development host's tests and the Windows flavour's, so the table runs under
// Wine too.
#include "os/http_redirect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbolane::os {
namespace {

TEST(HttpRedirect, LocationsResolveTheWayABrowserResolvesThem) {
  // One Location value read against the address that sent it; an expected nullopt means the pair
  // must be rejected, not repaired.
  struct Case {
    const char* base;
    const char* location;
    std::optional<std::string> expected;
  };
  // A relative path replaces what follows the last slash of the base, and the base's query goes
  // with it: /x/y?q=1 with "sib" gives /x/sib. A lone query keeps the path, a lone fragment keeps
  // path and query, and the base's own fragment is never carried over. For /x/y/z with
  // "../../../../top", the first two steps remove y and x, the other two find nothing left, and
  // /top remains. Characters not allowed in an address are percent-encoded, while an existing %20
  // stays as it is; control characters reject the whole value.
  const Case cases[] = {
      // absolute
      {"https://a.example/x/y?q=1", "https://b.example/z", "https://b.example/z"},
      {"https://a.example/x/y", "HTTP://b.example/z", "http://b.example/z"},
      {"https://a.example/x/y", "https://b.example", "https://b.example/"},
      {"https://a.example/x/y", "https://b.example/a/./b/../c", "https://b.example/a/c"},
      // scheme-relative
      {"http://a.example:8080/x", "//cdn.example/f", "http://cdn.example/f"},
      {"https://a.example/x", "//cdn.example:8443/f?k=v", "https://cdn.example:8443/f?k=v"},
      // relative to the root and to the folder
      {"https://a.example/x/y?q=1", "/root", "https://a.example/root"},
      {"https://a.example/x/y?q=1", "sib", "https://a.example/x/sib"},
      {"https://a.example", "page", "https://a.example/page"},
      {"http://127.0.0.1:18080/api/v1/start", "next", "http://127.0.0.1:18080/api/v1/next"},
      // dot segments, never above the root
      {"https://a.example/x/y/z", "../up", "https://a.example/x/up"},
      {"https://a.example/x/y/z", "./here", "https://a.example/x/y/here"},
      {"https://a.example/x/y/z", "../../../../top", "https://a.example/top"},
      {"https://a.example/x/y/z", "/a/b/../../c/./d", "https://a.example/c/d"},
      {"https://a.example/x/y/z", "..", "https://a.example/x/"},
      // query and fragment
      {"https://a.example/x/y", "?only=query", "https://a.example/x/y?only=query"},
      {"https://a.example/x/y?q=1#old", "#frag", "https://a.example/x/y?q=1#frag"},
      {"https://a.example/x/y#old", "z", "https://a.example/x/z"},
      {"https://a.example/x", "/p?a=1&b=%20#f", "https://a.example/p?a=1&b=%20#f"},
      // what servers send that is not quite an address
      {"https://a.example/x/", "a b", "https://a.example/x/a%20b"},
      {"https://a.example/x/", "/\xD0\xBF", "https://a.example/%D0%BF"},
      // a path that would read as an authority once written out
      {"https://a.example/x", "HTTP:/.//c/d", "http:/.//c/d"},
      {"mailto:a/b", "..//c", "mailto:/.//c"},
      // bad input
      {"https://a.example/x", "/a\r\nSet-Cookie: x", std::nullopt},
      {"https://a.example/x", "/a\tb", std::nullopt},
      {"not an address", "/x", std::nullopt},
      {"", "https://b.example/", std::nullopt},
  };
  // For mailto:a/b with "..//c", the merged a/..//c shrinks to //c, which would read as a host
  // when written after the scheme. The "/." put in front keeps it a path, and the HTTP:/.//c/d
  // case needs it for the same reason.
  for (const auto& c : cases) EXPECT_EQ(resolve_reference(c.base, c.location), c.expected) << c.base << " + " << c.location;
}

TEST(HttpRedirect, OnlyTheFiveRedirectStatusesWithAUsableLocationLeadAnywhere) {
  // location is what the header held, nullopt when there was none; expected is the address to go
  // to, nullopt when the answer is to be read as it stands.
  struct Case {
    long status;
    std::optional<std::string> location;
    std::optional<std::string> expected;
  };
  const std::string base = "https://a.example/dir/start";
  // Blanks around the value are trimmed first, so "  " counts as empty. An empty reference would
  // resolve to the base itself and request the same address again, so it leads nowhere instead.
  const Case cases[] = {
      {301, "next", "https://a.example/dir/next"},
      {302, " /moved \t", "https://a.example/moved"},
      {303, "https://b.example/x", "https://b.example/x"},
      {307, "//c.example/", "https://c.example/"},
      {308, "?k=v", "https://a.example/dir/start?k=v"},
      // not a redirect: the body is read as for any answer
      {300, "next", std::nullopt},
      {304, "next", std::nullopt},
      {200, "next", std::nullopt},
      {201, "/created/1", std::nullopt},
      {404, "next", std::nullopt},
      // a redirect without anywhere to go
      {302, std::nullopt, std::nullopt},
      {302, "", std::nullopt},
      {302, "  ", std::nullopt},
      {302, "/a\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> location;
    // The view points into the string held by the table, which outlives the call. A missing header
    // stays nullopt, distinct from an empty one.
    if (c.location) location = *c.location;
    EXPECT_EQ(redirect_target(c.status, location, base), c.expected) << c.status << " " << c.location.value_or("-");
  }
  for (long s : {301L, 302L, 303L, 307L, 308L}) EXPECT_TRUE(is_redirect_status(s)) << s;
  // 304, 305 and 306 lie between codes that are followed, so a plain range check from 301 to 308
  // would fail here.
  for (long s : {0L, 200L, 300L, 304L, 305L, 306L, 309L, 400L}) EXPECT_FALSE(is_redirect_status(s)) << s;
}

// Which redirects lead to another host, and which leave TLS behind.
TEST(HttpRedirect, OriginsAndDowngrades) {
  // origin is the form in which two addresses can be compared as strings; nullopt means the
  // address has no usable origin.
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://API.Example/api/v1", "https://api.example:443"},
      {"https://api.example:443/x", "https://api.example:443"},
      {"https://api.example:0443/x", "https://api.example:443"},
      {"http://api.example/x", "http://api.example:80"},
      {"HTTP://api.example:8080", "http://api.example:8080"},
      {"https://user:pw@api.example/x", "https://api.example:443"},
      {"https://evil.example@api.example/x", "https://api.example:443"},
      {"http://[::1]:18080/x", "http://[::1]:18080"},
      {"http://[::1]/x", "http://[::1]:80"},
      {"ftp://api.example/x", std::nullopt},
      {"/relative", std::nullopt},
      {"https://:443/x", std::nullopt},
      {"https://api.example:44x3/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;

  // A downgrade is leaving https for any other scheme, ftp included, whatever the case of the
  // letters. The host plays no part, and a start on plain http has nothing to lose.
  EXPECT_TRUE(is_downgrade("https://a.example/", "http://a.example/"));
  EXPECT_TRUE(is_downgrade("HTTPS://a.example/", "ftp://a.example/"));
  EXPECT_FALSE(is_downgrade("https://a.example/", "HTTPS://b.example/"));
  EXPECT_FALSE(is_downgrade("http://a.example/", "https://a.example/"));
  EXPECT_FALSE(is_downgrade("http://a.example/", "http://b.example/"));
}

}  // namespace
}  // namespace nimbolane::os
