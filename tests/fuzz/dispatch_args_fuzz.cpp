// The arguments of a command as the page posts them: any JSON at all, since a
// page can be made to post anything.
#include <nlohmann/json.hpp>

#include <string>

#include "commands/dispatch.hpp"
#include "fuzz_support.hpp"

using namespace nimbolane;
using commands::Json;
using commands::Kind;

namespace {

// The decoded value written back the way the page would send it.
Json encoded(Kind kind, const commands::Args& args, size_t i) {
  switch (kind) {
    case Kind::Text:
      return args.text(i);
    case Kind::OptText:
      return args.opt_text(i) ? Json(*args.opt_text(i)) : Json(nullptr);
    case Kind::Bool:
      return args.boolean(i);
    case Kind::U16:
      return args.u16(i);
    case Kind::OptU32:
      return args.opt_u32(i) ? Json(*args.opt_u32(i)) : Json(nullptr);
    case Kind::OptBool:
      return args.opt_bool(i) ? Json(*args.opt_bool(i)) : Json(nullptr);
    case Kind::I64:
      return args.i64(i);
  }
  fuzz::fail("unknown kind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto table = commands::command_table();
  const commands::CommandSpec& spec = table[data[0] % table.size()];
  std::string_view text = fuzz::as_text(data + 1, size - 1);

  commands::Payload payload;
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded())
    payload = commands::Bytes(text.begin(), text.end());
  else
    payload = parsed;

  auto decoded = commands::decode_args(spec, payload);
  if (!decoded) {
    const std::string& error = decoded.error();
    fuzz::check(!spec.args.empty(), "a command without arguments takes any payload");
    fuzz::check(error.rfind("invalid args `", 0) == 0, "a refusal is the shell's invalid-args text");
    fuzz::check(error.find("for command `" + std::string(spec.name) + "`") != std::string::npos,
                "a refusal names the command");
    return 0;
  }
  const auto& args = decoded.value();
  fuzz::check(args.size() == spec.args.size(), "every argument is decoded");
  fuzz::check(std::holds_alternative<Json>(payload) || spec.args.empty(), "bytes are never arguments");

  // Every value is the one the page sent (an absent or null optional reads as
  // none), and what was read, sent again, reads as the same.
  const Json* sent = std::get_if<Json>(&payload);
  Json again = Json::object();
  for (size_t i = 0; i < spec.args.size(); ++i) {
    const char* key = spec.args[i].key;
    Json value = encoded(spec.args[i].kind, args, i);
    bool present = sent != nullptr && sent->is_object() && sent->contains(key);
    fuzz::check(present ? value == sent->at(key) : value.is_null(), "a decoded value is the value sent");
    again[key] = value;
  }
  auto redecoded = commands::decode_args(spec, commands::Payload(again));
  fuzz::check(redecoded.ok(), "decoded arguments decode again");
  const auto& second = redecoded.value();
  for (size_t i = 0; i < spec.args.size(); ++i)
    fuzz::check(encoded(spec.args[i].kind, second, i) == again[spec.args[i].key], "arguments survive a round trip");
  return 0;
}
