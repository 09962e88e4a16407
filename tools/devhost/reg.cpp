// Stand-in for Windows' reg tool over the host root's emulated registry:
// "query", "add" and "delete" with the arguments and answers of the real tool
// (exit code 0 on success, 1 when the key or value is missing or the syntax is
// wrong; messages ended by CR LF, errors on standard error).
//
// Fault switch: NIMBOLANE_REG_FAULT=denied makes "add" and "delete" fail with
// access denied; NIMBOLANE_REG_FAULT=crash makes every run die of SIGABRT.
//
// Written from Microsoft's public command reference for reg query, reg add and
// reg delete (Windows Commands, learn.microsoft.com).
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devhost/output.hpp"
#include "os/posix/emulated_registry.hpp"
#include "os/registry.hpp"
#include "text/ascii.hpp"

namespace {

namespace reg = nimbolane::os::posix::emulated_registry;
using nimbolane::Failure;
using nimbolane::os::RegValue;
using nimbolane::text::ascii_iequal;
using devhost::err;
using devhost::out;

// Prints and also returns the exit code, so a caller can end with it directly. op goes into the
// usage hint as given, which is why callers pass it in upper case.
int syntax_error(std::string_view op) {
  err(fmt::format("ERROR: Invalid syntax.\r\nType \"REG {} /?\" for usage.\r\n", op));
  return 1;
}

int key_name_error(std::string_view op) {
  err(fmt::format("ERROR: Invalid key name.\r\nType \"REG {} /?\" for usage.\r\n", op));
  return 1;
}

// Turns a registry failure into the printed message and exit code 1. If the text has no such tail,
// rfind gives npos and substr keeps all of it.
int failure(const Failure& e) {
  if (e.code == nimbolane::os::kErrorFileNotFound) {
    err("ERROR: The system was unable to find the specified registry key or value.\r\n");
  } else {
    // reg prints the system's description without our "(os error N)" tail.
    std::string text = e.text.substr(0, e.text.rfind(" (os error"));
    err(fmt::format("ERROR: {}\r\n", text));
  }
  return 1;
}

int success() {
  out("The operation completed successfully.\r\n");
  return 0;
}

// What parse() understood. With bad_key set the other fields still hold their defaults, so callers
// test bad_key before they use anything else.
struct Request {
  bool bad_key = false;
  nimbolane::os::RegRoot root{};
  std::string root_text;  // as reg prints it: the long form
  std::string subkey;     // as given
  std::optional<std::string> value;  // /v name, or "" for /ve
  bool all_values = false;           // /va
  std::optional<std::string> type;   // /t
  std::optional<std::string> data;   // /d
};

// Parses "<key> [switches]"; nothing when the syntax is not reg's.
std::optional<Request> parse(const std::vector<std::string>& args, bool allow_write_switches) {
  if (args.empty()) return std::nullopt;
  Request r;
  std::string_view key = args[0];
  size_t sep = key.find('\\');
  // Without a backslash sep is npos, so the whole argument is the root and subkey stays empty.
  // HKLM\A\B splits into HKLM and A\B.
  auto root = reg::parse_root(key.substr(0, sep));
  if (!root) {
    r.bad_key = true;
    return r;
  }
  r.root = *root;
  r.root_text = reg::root_name(*root);
  if (sep != std::string_view::npos) r.subkey = std::string(key.substr(sep + 1));
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it, so the loop does not read it as a switch: "/v
    // /f" names a value called /f. Gives nothing when the switch is the last argument.
    auto operand = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (ascii_iequal(a, "/v")) {
      // /v and /ve fill the same field, so a second one of either kind is a syntax error.
      if (r.value) return std::nullopt;
      r.value = operand();
      if (!r.value) return std::nullopt;
    } else if (ascii_iequal(a, "/ve")) {
      if (r.value) return std::nullopt;
      r.value = "";
    } else if (ascii_iequal(a, "/va")) {
      // A clash with /v is left to the callers: erase refuses the pair, while query and add refuse
      // /va altogether.
      r.all_values = true;
    } else if (ascii_iequal(a, "/f")) {
      // Never ask: the program always passes /f, and a stand-in has no one to ask.
    } else if (allow_write_switches && ascii_iequal(a, "/t")) {
      // Unlike /v, a repeated /t or /d is accepted and the last one counts.
      r.type = operand();
      if (!r.type) return std::nullopt;
    } else if (allow_write_switches && ascii_iequal(a, "/d")) {
      r.data = operand();
      if (!r.data) return std::nullopt;
    } else {
      // Query and delete also end here for /t and /d, since they pass allow_write_switches as
      // false.
      return std::nullopt;
    }
  }
  return r;
}

// Text for the data column. A DWORD is shown as unpadded lower-case hex, so 26 becomes 0x1a; types
// without a case of their own become upper-case byte pairs, so bytes 1 and 171 become 01AB.
std::string display(const RegValue& v) {
  using namespace nimbolane::os;
  switch (v.type) {
    case kRegSz:
    case kRegExpandSz:
      return reg_sz_text(v.data);
    case kRegDword:
      if (auto d = reg_dword_value(v.data)) return fmt::format("0x{:x}", *d);
      // Data that cannot be read as a DWORD is shown as raw bytes below.
      break;
    default:
      break;
  }
  std::string hex;
  for (auto b : v.data) hex += fmt::format("{:02X}", b);
  return hex;
}

std::string value_line(const std::string& name, const RegValue& v) {
  return fmt::format("    {}    {}    {}\r\n", name.empty() ? "(Default)" : name, reg::type_name(v.type), display(v));
}

// Prints the one value asked for, or else whatever list_values returns, under the same kind of
// header. A bare root is accepted here, unlike in add and erase.
int query(const std::vector<std::string>& args) {
  auto r = parse(args, false);
  if (r && r->bad_key) return key_name_error("QUERY");
  if (!r || r->all_values) return syntax_error("QUERY");
  std::string header = r->subkey.empty() ? r->root_text : r->root_text + "\\" + r->subkey;
  if (r->value) {
    auto v = reg::query_value(r->root, r->subkey, *r->value);
    if (!v) return failure(v.failure());
    out(fmt::format("\r\n{}\r\n{}\r\n", header, value_line(*r->value, *v)));
    return 0;
  }
  auto values = reg::list_values(r->root, r->subkey);
  if (!values) return failure(values.failure());
  std::string text = fmt::format("\r\n{}\r\n", header);
  for (auto& [name, v] : *values) text += value_line(name, v);
  out(text + "\r\n");
  return 0;
}

// Builds typed data from /t and /d. An empty result means an unknown type or data that does not
// fit it, which add reports as a syntax error.
std::optional<RegValue> value_from(const Request& r) {
  using namespace nimbolane::os;
  auto type = reg::parse_type(r.type.value_or("REG_SZ"));
  if (!type) return std::nullopt;
  std::string data = r.data.value_or("");
  switch (*type) {
    case kRegSz:
    case kRegExpandSz:
      return RegValue{*type, reg_sz_bytes(data)};
    case kRegDword: {
      if (data.empty()) return RegValue{*type, reg_dword_bytes(0)};
      char* end = nullptr;
      // Base 0 lets the prefix choose: 16 and 0x10 both give 16, but 010 is octal and gives 8.
      // Trailing text is refused, and so is a number too large for strtoull, because it comes back
      // as the maximum and fails the range test.
      unsigned long long n = std::strtoull(data.c_str(), &end, 0);
      if (*end != '\0' || n > 0xFFFFFFFFull) return std::nullopt;
      return RegValue{*type, reg_dword_bytes(static_cast<std::uint32_t>(n))};
    }
    case kRegBinary: {
      // Two digits make one byte, so 0AFF gives 10 and 255, and an odd count cannot be split.
      if (data.size() % 2 != 0) return std::nullopt;
      RegValue v{*type, {}};
      for (size_t i = 0; i < data.size(); i += 2) {
        char* end = nullptr;
        std::string pair = data.substr(i, 2);
        auto b = std::strtoul(pair.c_str(), &end, 16);
        // In 1G strtoul stops at the G, so end is short of the terminator and the whole value is
        // refused.
        if (*end != '\0') return std::nullopt;
        v.data.push_back(static_cast<std::uint8_t>(b));
      }
      return v;
    }
    default:
      return std::nullopt;
  }
}

// Asked only after the syntax checks in add and erase, so a malformed command still gets its
// syntax error.
bool denied() {
  const char* f = std::getenv("NIMBOLANE_REG_FAULT");
  return f && std::string_view(f) == "denied";
}

// Without /v or /ve only the key is created, and /t and /d are not looked at.
int add(const std::vector<std::string>& args) {
  auto r = parse(args, true);
  if (r && r->bad_key) return key_name_error("ADD");
  if (!r || r->all_values || r->subkey.empty()) return syntax_error("ADD");
  std::optional<RegValue> v;
  if (r->value) {
    // Converted before create_key runs, so bad data leaves no new key behind.
    v = value_from(*r);
    if (!v) return syntax_error("ADD");
  }
  if (denied()) return failure(reg::os_error(nimbolane::os::kErrorAccessDenied));
  if (auto e = reg::create_key(r->root, r->subkey); !e) return failure(e.failure());
  if (v) {
    // A failure here does not undo the create_key above.
    if (auto e = reg::set_value(r->root, r->subkey, *r->value, *v); !e) return failure(e.failure());
  }
  return success();
}

// Deletes one value, all values with /va, or the key itself when neither is named. An empty subkey
// is refused, so a root cannot be the target.
int erase(const std::vector<std::string>& args) {
  auto r = parse(args, false);
  if (r && r->bad_key) return key_name_error("DELETE");
  if (!r || r->subkey.empty() || (r->value && r->all_values)) return syntax_error("DELETE");
  if (denied()) return failure(reg::os_error(nimbolane::os::kErrorAccessDenied));
  if (r->value) {
    if (auto e = reg::delete_value(r->root, r->subkey, *r->value); !e) {
      // A key that is missing altogether is reported like a missing value.
      if (e.code() == nimbolane::os::kErrorKeyDeleted) return failure(reg::os_error(nimbolane::os::kErrorFileNotFound));
      return failure(e.failure());
    }
    return success();
  }
  if (r->all_values) {
    auto values = reg::list_values(r->root, r->subkey);
    if (!values) return failure(values.failure());
    // Works from the list read above. A value that fails to go does not stop the others or change
    // the exit code.
    for (auto& [name, v] : *values) (void)reg::delete_value(r->root, r->subkey, name);
    return success();
  }
  if (auto e = reg::delete_key(r->root, r->subkey); !e) return failure(e.failure());
  return success();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* f = std::getenv("NIMBOLANE_REG_FAULT"); f && std::string_view(f) == "crash") std::abort();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    err("ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n");
    return 1;
  }
  std::string op = args[0];
  // With the command word gone, parse() finds the key at index 0.
  args.erase(args.begin());
  if (ascii_iequal(op, "query")) return query(args);
  if (ascii_iequal(op, "add")) return add(args);
  if (ascii_iequal(op, "delete")) return erase(args);
  err("ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n");
  return 1;
}
