// What a subscription server answers: the classifier decides which of nine
// probes' bodies the user gets.
#include <string>
#include <vector>

#include "commands/connection/subscription.hpp"
#include "fakes/fake_os.hpp"
#include "fuzz_support.hpp"
#include "text/utf8.hpp"

using namespace nimbolane;
using connection::BodyClass;

namespace {

int rank(BodyClass c) {
  switch (c) {
    case BodyClass::Config:
      return 4;
    case BodyClass::Links:
      return 3;
    case BodyClass::Other:
      return 2;
    case BodyClass::Placeholder:
      return 1;
    case BodyClass::Empty:
      break;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  BodyClass c = connection::classify_body(text);
  // White space around a body never changes what it is (servers add it freely).
  std::string padded = " \r\n\t" + std::string(text) + "\n\xC2\xA0 ";
  fuzz::check(connection::classify_body(padded) == c, "surrounding white space changes nothing");
  if (c == BodyClass::Placeholder) fuzz::check(connection::is_placeholder_subscription(text), "placeholders agree");

  // Nine probes, each answered with one NUL-separated piece of the input: the
  // pass answers one of the bodies, the most useful one, the first of its kind.
  std::vector<std::string> bodies;
  size_t from = 0;
  while (bodies.size() < 9) {
    size_t at = text.find('\0', from);
    bodies.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  fakes::FakeHttp http;
  size_t next = 0;
  http.handler = [&](const os::HttpRequest&) {
    std::string body = next < bodies.size() ? bodies[next] : std::string();
    ++next;
    return fakes::FakeHttp::response(200, body);
  };
  connection::ProbeSettings settings;
  auto best = connection::probe_subscription(http, "https://sub.example/s", "hwid", settings);

  int best_rank = 0;
  std::string expected;
  for (const auto& raw : bodies) {
    // Bodies reach the classifier as text, invalid sequences replaced.
    std::string b = text::lossy_utf8(raw);
    int r = rank(connection::classify_body(b));
    if (r > best_rank) {
      best_rank = r;
      expected = b;
    }
  }
  if (best_rank == 0) {
    fuzz::check(!best.has_value(), "only empty bodies answer nothing");
  } else {
    fuzz::check(best.has_value() && *best == expected, "the first body of the most useful kind is answered");
  }
  return 0;
}
