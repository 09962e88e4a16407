/*
 * Routes a named call to the body registered for it and answers through the call's own reply. A
 * fixed table gives each command its mode and its argument list; the payload is decoded against
 * that list into positional values, and the first mismatch becomes a rejection text. Sync commands
 * are decoded, run and answered before dispatch returns, while task commands are moved into a
 * coroutine that does the same steps later on the runtime. Bodies have to be registered under the
 * table's name and mode before a call arrives, otherwise dispatch declines the call.
 */
#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "runtime/runtime.hpp"

namespace nimbolane::commands {
namespace {

using K = Kind;

constexpr ArgSpec kNone[] = {{"", K::Text}};  // placeholder for empty spans
// The length of zero hides the placeholder entry, so a command using this decodes to an empty
// value list.
constexpr std::span<const ArgSpec> none() { return std::span<const ArgSpec>(kNone, 0); }

// The order of entries is part of the contract: values are stored by position and without their
// keys. Here socksPort is the second value, in kHealth it is the third, so reordering a list also
// means changing the body that reads it.
constexpr ArgSpec kStartCore[] = {{"tunMode", K::Bool}, {"socksPort", K::U16}, {"tunInterfaceName", K::OptText}};
constexpr ArgSpec kHealth[] = {{"tunMode", K::Bool}, {"tunInterfaceName", K::OptText}, {"socksPort", K::U16}};
constexpr ArgSpec kSocksPort[] = {{"socksPort", K::U16}};
constexpr ArgSpec kHttpPort[] = {{"httpPort", K::U16}};
constexpr ArgSpec kProbe[] = {{"httpPort", K::U16}, {"tunMode", K::Bool}};
constexpr ArgSpec kCore[] = {{"core", K::Text}};
constexpr ArgSpec kPort[] = {{"port", K::U16}};
constexpr ArgSpec kWriteConfig[] = {{"config", K::Text}, {"coreType", K::OptText}};
constexpr ArgSpec kUrl[] = {{"url", K::Text}};
constexpr ArgSpec kPing[] = {{"address", K::Text}, {"port", K::U16}};
constexpr ArgSpec kApiPort[] = {{"apiPort", K::U16}};
constexpr ArgSpec kEnabled[] = {{"enabled", K::Bool}};
constexpr ArgSpec kTray[] = {{"isConnected", K::Bool},
                             {"serverName", K::OptText},
                             {"uploadSpeed", K::OptText},
                             {"downloadSpeed", K::OptText}};
constexpr ArgSpec kToken[] = {{"token", K::Text}};
constexpr ArgSpec kEmailPassword[] = {{"email", K::Text}, {"password", K::Text}};
constexpr ArgSpec kRegister[] = {{"email", K::Text}, {"password", K::Text}, {"referralCode", K::OptText}};
constexpr ArgSpec kVerify[] = {{"email", K::Text}, {"code", K::Text}};
constexpr ArgSpec kEmail[] = {{"email", K::Text}};
constexpr ArgSpec kDeviceInfo[] = {{"deviceInfo", K::OptText}};
constexpr ArgSpec kSessionId[] = {{"sessionId", K::Text}};
constexpr ArgSpec kFcm[] = {{"token", K::Text}, {"fcmToken", K::Text}};
constexpr ArgSpec kPromo[] = {
    {"token", K::Text}, {"code", K::Text}, {"plan", K::Text}, {"months", K::OptU32}, {"days", K::OptU32}};
constexpr ArgSpec kPayment[] = {{"token", K::Text},     {"plan", K::Text},          {"months", K::OptU32},
                                {"days", K::OptU32},    {"promoCode", K::OptText}, {"recurrent", K::OptBool}};
constexpr ArgSpec kAutoRenewSet[] = {{"token", K::Text}, {"enable", K::Bool}, {"months", K::OptU32}};
constexpr ArgSpec kFeedback[] = {{"message", K::Text},
                                 {"subject", K::OptText},
                                 {"email", K::OptText},
                                 {"filePath", K::OptText},
                                 {"token", K::OptText}};
constexpr ArgSpec kSupportSend[] = {{"token", K::OptText}, {"sessionId", K::Text}, {"text", K::Text}};
constexpr ArgSpec kSupportPoll[] = {{"token", K::OptText}, {"sessionId", K::Text}, {"after", K::I64}};
constexpr ArgSpec kSupportAttach[] = {
    {"token", K::OptText}, {"sessionId", K::Text}, {"filePath", K::Text}, {"caption", K::OptText}};

constexpr Mode S = Mode::Sync;
constexpr Mode T = Mode::Task;

// The array size has to follow the number of rows: one row too many does not compile, and one too
// few leaves an entry with an empty name. The table lives as long as the program, which lets tasks
// keep plain pointers to its rows.
const std::array<CommandSpec, 55> kTable = {{
    {"start_core", T, kStartCore},
    {"stop_core", T, none()},
    {"get_core_status", S, none()},
    {"check_connection_health", S, kHealth},
    {"check_running_state", S, kSocksPort},
    {"get_running_processes", S, none()},
    {"check_vpn_resources", T, kHttpPort},
    {"probe_tunnel", T, kProbe},
    {"read_core_log", T, kCore},
    {"enable_system_proxy", S, kPort},
    {"disable_system_proxy", S, none()},
    {"enable_kill_switch", T, none()},
    {"disable_kill_switch", T, none()},
    {"get_kill_switch_status", T, none()},
    {"sync_kill_switch_on_startup", T, none()},
    {"write_config", T, kWriteConfig},
    {"fetch_subscription", T, kUrl},
    {"ping_server", T, kPing},
    {"get_xray_stats", T, kApiPort},
    {"get_device_id", S, none()},
    {"get_autostart", S, none()},
    {"get_autostart_account", S, none()},
    {"set_autostart", S, kEnabled},
    {"check_admin_privileges", S, none()},
    {"request_admin_restart", S, none()},
    {"update_tray", S, kTray},
    {"notifications_stream_start", S, kToken},
    {"notifications_stream_stop", S, none()},
    {"api_login", T, kEmailPassword},
    {"api_register", T, kRegister},
    {"api_verify", T, kVerify},
    {"api_resend_code", T, kEmail},
    {"api_get_me", T, kToken},
    {"api_get_subscription", T, kToken},
    {"api_activate_trial", T, kToken},
    {"api_get_magic_link", T, kToken},
    {"api_telegram_init", T, none()},
    {"api_telegram_check", T, kToken},
    {"api_telegram_link_code", T, kToken},
    {"api_telegram_disconnect", T, kToken},
    {"api_telegram_status", T, kToken},
    {"api_app_auth_init", T, kDeviceInfo},
    {"api_app_auth_status", T, kSessionId},
    {"api_register_fcm_token", T, kFcm},
    {"api_notifications_latest", T, kToken},
    {"api_get_plans", T, none()},
    {"api_validate_promo", T, kPromo},
    {"api_create_payment", T, kPayment},
    {"api_auto_renew_status", T, kToken},
    {"api_auto_renew_set", T, kAutoRenewSet},
    {"api_unlink_card", T, kToken},
    {"api_send_feedback", T, kFeedback},
    {"api_support_send_message", T, kSupportSend},
    {"api_support_poll", T, kSupportPoll},
    {"api_support_send_attachment", T, kSupportAttach},
}};

// Describes a JSON value the way the mismatch texts name it.
std::string describe(const Json& v) {
  // Scalars are shown with their value, containers only by kind. Strings go through dump() and so
  // appear quoted and escaped; the integer 70000 becomes "integer `70000`".
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Used when the JSON kind itself is wrong; invalid_value is for an integer that is of the right
// kind but out of range.
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

// Reads an integer within [lo, hi]; anything else is described as a mismatch.
template <typename T>
Fallible<T> read_integer(const Json& v, std::string_view expected) {
  // This test has to come first, because the JSON library also reports unsigned numbers as
  // integers. Read through the signed branch, a value above the int64 maximum would turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // The range is checked in 64 bits before narrowing. For u16, 70000 exceeds 65535 and is
    // refused, where a bare cast would have passed on 4464.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return failure(invalid_value(v, expected));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // For an unsigned target the sign is tested before the cast, so -1 is refused as an invalid
    // value. A signed target compares both of its limits in int64.
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
        return failure(invalid_value(v, expected));
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return failure(invalid_value(v, expected));
    }
    return static_cast<T>(i);
  }
  // Nothing is converted: the string "8080" and the float 8080.0 are both refused as wrong types,
  // although the latter is a whole number.
  return failure(invalid_type(v, expected));
}

// Reads one present, non-absent value by kind; the optional kinds map null to absent.
Fallible<ArgValue> read_value(Kind kind, const Json& v) {
  // Each kind yields one fixed alternative of ArgValue, and optional kinds stay wrapped even when
  // a value is present. A null for a required kind falls through to the type mismatch.
  switch (kind) {
    case Kind::Text:
      if (v.is_string()) return ArgValue(v.get<std::string>());
      return failure(invalid_type(v, "a string"));
    case Kind::OptText:
      if (v.is_null()) return ArgValue(std::optional<std::string>());
      if (v.is_string()) return ArgValue(std::optional<std::string>(v.get<std::string>()));
      return failure(invalid_type(v, "a string"));
    case Kind::Bool:
      if (v.is_boolean()) return ArgValue(v.get<bool>());
      return failure(invalid_type(v, "a boolean"));
    case Kind::OptBool:
      if (v.is_null()) return ArgValue(std::optional<bool>());
      if (v.is_boolean()) return ArgValue(std::optional<bool>(v.get<bool>()));
      return failure(invalid_type(v, "a boolean"));
    case Kind::U16: {
      auto r = read_integer<std::uint16_t>(v, "u16");
      if (!r) return r.failure();
      return ArgValue(*r);
    }
    case Kind::OptU32: {
      // Null has to be handled before read_integer, which would refuse it.
      if (v.is_null()) return ArgValue(std::optional<std::uint32_t>());
      auto r = read_integer<std::uint32_t>(v, "u32");
      if (!r) return r.failure();
      return ArgValue(std::optional<std::uint32_t>(*r));
    }
    case Kind::I64: {
      auto r = read_integer<std::int64_t>(v, "i64");
      if (!r) return r.failure();
      return ArgValue(*r);
    }
  }
  return failure("unknown argument kind");
}

// Gives the same empty optional that read_value gives for null, so a body cannot tell a missing
// key from an explicit null.
ArgValue absent(Kind kind) {
  switch (kind) {
    case Kind::OptText:
      return std::optional<std::string>();
    case Kind::OptU32:
      return std::optional<std::uint32_t>();
    case Kind::OptBool:
      return std::optional<bool>();
    default:
      return std::string();  // never used: required kinds are rejected when absent
  }
}

// Has to name the same kinds as the cases in absent(); a kind added only here would decode to an
// empty string when its key is missing.
bool is_optional(Kind kind) { return kind == Kind::OptText || kind == Kind::OptU32 || kind == Kind::OptBool; }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

// Errors are sent as JSON, in the same form as the argument errors that dispatch_command rejects
// with.
void answer(Reply& reply, const Result& r) {
  if (r.ok())
    reply.resolve(r.value());
  else
    reply.reject(Json(r.error()));
}

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

// Exact, case-sensitive search in table order. The first match wins, so a second row with the same
// name would never be reached.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kTable)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// On success the result holds exactly one value per entry of the spec, in spec order. Decoding
// stops at the first bad argument, and payload keys that the spec does not list are ignored.
Fallible<Args> decode_args(const CommandSpec& spec, const Payload& payload) {
  std::vector<ArgValue> values;
  values.reserve(spec.args.size());
  for (const ArgSpec& a : spec.args) {
    // Tested inside the loop, so a command without arguments accepts a bytes payload, while one
    // with arguments is refused naming its first key.
    if (std::holds_alternative<Bytes>(payload)) {
      return failure(invalid_args(a.key, spec.name,
                                  fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                                              "payload",
                                              spec.name, a.key)));
    }
    const Json& obj = std::get<Json>(payload);
    const Json* v = nullptr;
    // A payload that is JSON but not an object, such as null, counts as having no keys:
    // api_app_auth_init still decodes, api_login fails on its missing email.
    if (obj.is_object()) {
      auto it = obj.find(a.key);
      if (it != obj.end()) v = &*it;
    }
    // Only a missing key ends up here; a key present with null goes on to read_value.
    if (v == nullptr) {
      if (is_optional(a.kind)) {
        values.push_back(absent(a.kind));
        continue;
      }
      return failure(
          invalid_args(a.key, spec.name, fmt::format("command {} missing required key {}", spec.name, a.key)));
    }
    auto r = read_value(a.kind, *v);
    // For enable_system_proxy with port 70000 the text is "invalid args `port` for command
    // `enable_system_proxy`: invalid value: integer `70000`, expected u16".
    if (!r) return failure(invalid_args(a.key, spec.name, r.error()));
    values.push_back(std::move(r).value());
  }
  return Args(std::move(values));
}

// Registering a name again replaces the earlier body. Names are not checked against the command
// table, so a misspelled one is stored but never found by dispatch.
void Bodies::sync(std::string_view name, SyncBody body) { sync_.insert_or_assign(std::string(name), std::move(body)); }
void Bodies::task(std::string_view name, TaskBody body) { task_.insert_or_assign(std::string(name), std::move(body)); }
void Bodies::ordered_task(std::string_view name, TaskBody body) {
  // The body is stored like that of any other task; the second map only marks the name, and
  // in_order looks at the presence of the key, not at its value.
  task(name, std::move(body));
  ordered_.insert_or_assign(std::string(name), true);
}
bool Bodies::in_order(std::string_view name) const { return ordered_.find(name) != ordered_.end(); }
const SyncBody* Bodies::find_sync(std::string_view name) const {
  auto it = sync_.find(name);
  return it == sync_.end() ? nullptr : &it->second;
}
const TaskBody* Bodies::find_task(std::string_view name) const {
  auto it = task_.find(name);
  return it == task_.end() ? nullptr : &it->second;
}

// False means that the command is unknown or has no body for its mode; the call is then neither
// moved nor answered, so the caller can still reply to it. True means that it has been answered or
// handed to the runtime.
bool Dispatcher::dispatch_command(Call& call) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;

  if (spec->mode == Mode::Sync) {
    const SyncBody* body = bodies_.find_sync(spec->name);
    // The body is looked up before decoding, so an unregistered command returns false even when
    // its arguments are wrong too.
    if (body == nullptr) return false;
    auto decoded = decode_args(*spec, call.payload);
    if (!decoded) {
      call.reply.reject(Json(decoded.error()));
      return true;
    }
    // The body runs to its end on the calling thread, so the caller waits for it.
    answer(call.reply, (*body)(*decoded, ctx_));
    return true;
  }

  const TaskBody* body = bodies_.find_task(spec->name);
  if (body == nullptr) return false;
  // Nothing is read before the task runs: even an argument error is answered from the task.
  auto task = [](Call c, const CommandSpec* s, const TaskBody* b, Context* ctx) -> asio::awaitable<void> {
    // Everything arrives as a parameter because parameters are kept in the coroutine's frame,
    // while captures would die with the temporary lambda before the task runs. The call is owned
    // by the frame; the row, body and context are plain pointers, so the registered bodies and the
    // context have to outlive the task.
    auto decoded = decode_args(*s, c.payload);
    if (!decoded) {
      c.reply.reject(Json(decoded.error()));
      co_return;
    }
    Result r = co_await (*b)(std::move(decoded).value(), *ctx);
    answer(c.reply, r);
  }(std::move(call), spec, body, &ctx_);
  // The call has been moved into the task by now, so the name is taken from the table row.
  if (bodies_.in_order(spec->name))
    ctx_.runtime->spawn_in_order(std::move(task));
  else
    ctx_.runtime->spawn(std::move(task));
  // For a task this means accepted, not finished; the reply may still be outstanding.
  return true;
}

}  // namespace nimbolane::commands
