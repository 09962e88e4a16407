// netsh's interface and address tables, in whatever language, width and
// encoding a Windows installation prints them.
#include <string>

#include "commands/connection/interface_binding.hpp"
#include "commands/connection/presence.hpp"
#include "fuzz_support.hpp"

using namespace nimbolane;

namespace {

// Runs three table readers over one input, split at its first NUL into a table and an interface
// name. Each reader is checked for giving the same answer with LF and CRLF line ends, and for
// still finding a row appended after arbitrary text.
std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [table, name] = fuzz::split_at_nul(fuzz::as_text(data, size));
  bool has_cr = table.find('\r') != std::string_view::npos;

  // The physical interface's index.
  auto index = connection::parse_physical_interface_index(table);
  // An empty result also passes, since an empty optional differs from 1.
  fuzz::check(index != 1u, "the loopback pseudo-interface is never the physical one");
  if (!has_cr)
    fuzz::check(connection::parse_physical_interface_index(with_crlf(table)) == index,
                "CRLF tables read like LF tables");
  // The leading newline ends any unfinished last line, so the added row stands on its own.
  std::string more = std::string(table) + "\n  17          25        1500  connected     Ethernet 2\n";
  auto later = connection::parse_physical_interface_index(more);
  // A table that gave 5 must still give 5; one that gave nothing must now give 17.
  fuzz::check(later == (index ? index : 17u), "the first qualifying row wins and later rows are still read");

  // The interface listing: a row naming the interface is found after anything.
  std::string_view n = name;
  while (!n.empty() && blank(n.front())) n.remove_prefix(1);
  while (!n.empty() && blank(n.back())) n.remove_suffix(1);
  // A newline inside the name would split the added row in two, so such names are left out.
  if (!n.empty() && n.find('\n') == std::string_view::npos) {
    std::string listing = std::string(table) + "\nEnabled        Connected      Dedicated        " + std::string(n) + "\n";
    fuzz::check(connection::interface_list_names(listing, n), "a listed interface is found");
  }
  bool names = connection::interface_list_names(table, name);
  if (!has_cr) fuzz::check(connection::interface_list_names(with_crlf(table), name) == names, "CRLF listings read alike");

  // The address table: an address is a whole value, found after anything.
  bool holds = connection::address_list_holds(table, connection::kTunAddress);
  if (!has_cr)
    fuzz::check(connection::address_list_holds(with_crlf(table), connection::kTunAddress) == holds,
                "CRLF address tables read alike");
  std::string addresses = std::string(table) + "\n    IP Address:                           172.19.0.1\n";
  fuzz::check(connection::address_list_holds(addresses, connection::kTunAddress), "a shown address is found");
  if (table.find("172.19.0.1") == std::string_view::npos) {
    fuzz::check(!holds, "an address that is not there is not found");
    std::string longer = std::string(table) + "\n    IP Address:   172.19.0.10\n";
    fuzz::check(!connection::address_list_holds(longer, connection::kTunAddress), "a longer address is not the one");
  }
  return 0;
}
