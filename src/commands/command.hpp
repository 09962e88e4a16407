#pragma once
// The contract between the shell's IPC bridge and the program's commands.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nimbolane::shell {
class AppHandle;
}
namespace nimbolane::os {
struct Os;
}
namespace nimbolane::runtime {
class Runtime;
}

namespace nimbolane {
struct ManagedTrayState;
}

namespace nimbolane::commands {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The payload of an IPC call: a JSON value, or raw bytes (which no command accepts).
using Payload = std::variant<Json, Bytes>;

// The answer handle of one call. It must be used exactly once; later uses are
// ignored, and a handle dropped unanswered rejects the call so that the page's
// promise never hangs.
class Reply {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& o) noexcept : sink_(std::exchange(o.sink_, nullptr)) {}
  Reply& operator=(Reply&& o) noexcept {
    if (this != &o) {
      drop();
      sink_ = std::exchange(o.sink_, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { drop(); }

  void resolve(Json value) { send(true, std::move(value)); }
  void reject(Json value) { send(false, std::move(value)); }
  bool answered() const { return !sink_; }

 private:
  void send(bool ok, Json value) {
    if (!sink_) return;
    auto sink = std::exchange(sink_, nullptr);
    sink(ok, std::move(value));
  }
  void drop() {
    if (sink_) send(false, Json("the command ended without an answer"));
  }
  Sink sink_;
};

struct Call {
  std::string name;
  Payload payload;
  Reply reply;
};

// The plain text with which a failed command is rejected.
struct CommandError {
  std::string text;
};

// A command's outcome: its JSON value or its failure text.
class Result {
 public:
  Result(Json value) : v_(std::move(value)) {}  // NOLINT: a value converts to success
  Result(CommandError e) : v_(std::move(e)) {}  // NOLINT: an error converts to failure
  static Result none() { return Result(Json(nullptr)); }
  bool ok() const { return std::holds_alternative<Json>(v_); }
  const Json& value() const { return std::get<Json>(v_); }
  const std::string& error() const { return std::get<CommandError>(v_).text; }

 private:
  std::variant<Json, CommandError> v_;
};

// Argument kinds as the front end sends them.
enum class Kind { Text, OptText, Bool, U16, OptU32, OptBool, I64 };

struct ArgSpec {
  const char* key;
  Kind kind;
};

using ArgValue = std::variant<std::string, std::optional<std::string>, bool, std::uint16_t,
                              std::optional<std::uint32_t>, std::optional<bool>, std::int64_t>;

// Decoded arguments, in the order of the command's table row.
class Args {
 public:
  Args() = default;
  explicit Args(std::vector<ArgValue> v) : v_(std::move(v)) {}
  const std::string& text(size_t i) const { return std::get<std::string>(v_.at(i)); }
  const std::optional<std::string>& opt_text(size_t i) const {
    return std::get<std::optional<std::string>>(v_.at(i));
  }
  bool boolean(size_t i) const { return std::get<bool>(v_.at(i)); }
  std::uint16_t u16(size_t i) const { return std::get<std::uint16_t>(v_.at(i)); }
  std::optional<std::uint32_t> opt_u32(size_t i) const { return std::get<std::optional<std::uint32_t>>(v_.at(i)); }
  std::optional<bool> opt_bool(size_t i) const { return std::get<std::optional<bool>>(v_.at(i)); }
  std::int64_t i64(size_t i) const { return std::get<std::int64_t>(v_.at(i)); }
  size_t size() const { return v_.size(); }

 private:
  std::vector<ArgValue> v_;
};

// What a command body may reach besides its arguments.
struct Context {
  runtime::Runtime* runtime = nullptr;
  os::Os* os = nullptr;
  shell::AppHandle* app = nullptr;
  ManagedTrayState* tray = nullptr;
};

}  // namespace nimbolane::commands
