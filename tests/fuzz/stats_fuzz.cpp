// The core's statistics output, as the API client prints it (or whatever a
// broken or foreign core prints instead).
#include <nlohmann/json.hpp>

#include <cstring>

#include "commands/connection/stats.hpp"
#include "fakes/fake_os.hpp"
#include "fuzz_support.hpp"
#include "text/utf8.hpp"

using namespace nimbolane;

namespace {

void check_single_counter(std::string_view text) {
  (void)connection::stat_value(text);

  // A value the core really printed is found, whatever name surrounds it.
  if (text.size() < 8) return;
  std::uint64_t n = 0;
  std::memcpy(&n, text.data(), sizeof n);
  std::string name(text.substr(8));
  nlohmann::json doc{{"stat", {{"name", text::lossy_utf8(name)}, {"value", n}}}};
  fuzz::check(connection::stat_value(doc.dump(2)) == n, "the value of Xray's JSON form is read");
  // The protobuf text form of older cores quotes the name with C escapes, so
  // nothing in a name can start a line.
  std::string escaped;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') escaped += '\\';
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      escaped += buf;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  std::string proto = "stat: <\nname: \"" + escaped + "\"\nvalue: " + std::to_string(n) + "\n>\n";
  fuzz::check(connection::stat_value(proto) == n, "the value of the protobuf text form is read");
}

void check_query(std::string_view text) {
  fakes::FakeOs fake;
  fake.self.exe = "/nonexistent/nimbolane.exe";
  fake.runner.on({}, fakes::FakeRunner::exited(0, std::string(text)));
  commands::Result r = connection::get_xray_stats(fake.os, 10818);
  fuzz::check(r.ok(), "a core that answers never fails the query");
  const auto& v = r.value();
  fuzz::check(v.is_array() && v.size() == 2 && v[0].is_number_unsigned() && v[1].is_number_unsigned(),
              "the answer is [uplink, downlink]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  check_single_counter(text);
  check_query(text);
  return 0;
}
