// A redirect's Location header, as any server may send it, resolved against
// the address that was asked for.
#include <string>

#include "fuzz_support.hpp"
#include "os/http_redirect.hpp"

using namespace nimbolane;

namespace {

void check_address(const std::string& url, std::string_view base) {
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    fuzz::check(c > 0x20 && c < 0x7F, "an address holds no control, blank or non-ASCII byte");
  }
  size_t colon = url.find(':');
  fuzz::check(colon != std::string::npos && colon > 0, "an address has a scheme");
  for (size_t i = 0; i < colon; ++i) fuzz::check(!(url[i] >= 'A' && url[i] <= 'Z'), "the scheme is in lower case");

  // Where a resolved address leads does not depend on the base any more, and
  // resolving it again changes nothing.
  auto again = os::resolve_reference(base, url);
  fuzz::check(again.has_value() && *again == url, "a resolved address resolves to itself");
  auto self = os::resolve_reference(url, url);
  fuzz::check(self.has_value() && *self == url, "a resolved address is its own base");
  // The empty reference is the base without its fragment.
  auto empty = os::resolve_reference(url, "");
  fuzz::check(empty.has_value() && *empty == url.substr(0, url.find('#')), "the empty reference is the base");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [reference, base_text] = fuzz::split_at_nul(fuzz::as_text(data, size));
  // The base is the address the program asked for: printable ASCII.
  bool printable = !base_text.empty();
  for (char ch : base_text) printable = printable && ch > 0x20 && ch < 0x7F;
  std::string base = printable ? std::string(base_text) : "https://sub.example/a/b?q=1#f";
  // A reference that keeps the base's path ("?q", "#f") keeps its dot segments
  // too, as RFC 3986 has it; the properties below are about normalised bases.
  if (auto normal = os::resolve_reference(base, base)) base = *normal;

  auto resolved = os::resolve_reference(base, reference);
  if (resolved) check_address(*resolved, base);
  for (char ch : reference) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) fuzz::check(!resolved, "a reference with a control character is refused");
  }

  for (long status : {301L, 302L, 200L}) {
    auto target = os::redirect_target(status, reference, base);
    if (!os::is_redirect_status(status)) fuzz::check(!target, "only a redirect status leads elsewhere");
    if (target) check_address(*target, base);
  }
  return 0;
}
