// The session file as the next start reads it, whatever a crash, a disk or a
// user left in it.
#include <string>

#include "fuzz_support.hpp"
#include "session.hpp"

using namespace nimbolane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  auto records = session::parse_session_records(text);

  std::string written;
  for (const auto& r : records) {
    fuzz::check(r.pid != 0, "a record never names pid 0");
    fuzz::check(r.kind.find('\n') == std::string::npos, "a kind never spans lines");
    fuzz::check(r.kind.find(':') == std::string::npos, "a kind ends at the first colon");
    written += r.kind + ":" + std::to_string(r.pid) + "\n";
  }
  // What the appender writes for these records reads back as the same records.
  fuzz::check(session::parse_session_records(written) == records, "records survive being written again");

  // Windows line ends read as the same records.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (text.find('\r') == std::string_view::npos)
    fuzz::check(session::parse_session_records(crlf) == records, "CRLF lines read like LF lines");

  // A record appended after whatever is there is read, whatever came before:
  // a torn last line costs only itself.
  std::string appended = std::string(text) + "\nxray:4242\n";
  auto after = session::parse_session_records(appended);
  fuzz::check(!after.empty() && after.back() == session::SessionRecord{"xray", 4242},
              "a record appended after a torn line is read");
  return 0;
}
