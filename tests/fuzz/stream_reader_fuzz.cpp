// The notification stream as the service (or anything between) sends it, in
// whatever pieces the network delivers.
#include <string>
#include <vector>

#include "commands/service/stream.hpp"
#include "fuzz_support.hpp"

using namespace nimbolane;

namespace {

struct Read {
  std::vector<std::string> lines;
  std::vector<std::string> events;
  bool operator==(const Read&) const = default;
};

// Feeds `body` in pieces whose lengths come from `cuts`.
Read read(std::string_view body, std::string_view cuts) {
  service::EventStreamReader reader;
  Read out;
  size_t at = 0, k = 0;
  while (at < body.size()) {
    size_t n = cuts.empty() ? body.size() : 1 + static_cast<unsigned char>(cuts[k++ % cuts.size()]) % 64;
    reader.feed(body.substr(at, n));
    at += n;
    while (auto line = reader.next_line()) {
      if (auto event = reader.take(*line)) out.events.push_back(*event);
      out.lines.push_back(std::move(*line));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [body, cuts] = fuzz::split_at_nul(fuzz::as_text(data, size));
  Read whole = read(body, {});

  // The lines are the body cut at line feeds, one carriage return before a
  // feed dropped, the unterminated rest held back.
  std::vector<std::string> expected;
  for (size_t start = 0;;) {
    size_t lf = body.find('\n', start);
    if (lf == std::string_view::npos) break;
    std::string_view line = body.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    expected.emplace_back(line);
    start = lf + 1;
  }
  fuzz::check(whole.lines == expected, "lines are cut at line feeds");
  for (const auto& e : whole.events) fuzz::check(!e.empty(), "an event always carries data");

  // Network pieces never change what is read.
  fuzz::check(read(body, cuts.empty() ? std::string_view("\x01") : cuts) == whole, "pieces read like the whole");
  return 0;
}
