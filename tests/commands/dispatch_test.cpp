/*
 * Checks how a page's call becomes one answer: its payload is decoded against the command table, a
 * sync or task body runs, and a reply handle delivers the value or the error text. The first tests
 * call the decoder and the table directly, without a runtime. The dispatcher tests register a few
 * small bodies and send their calls through the shell's router, with shared atomics that show
 * whether a refused call ran anything. The last test covers a reply handle that is dropped without
 * an answer.
 */
#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "host/permissions.hpp"
#include "runtime/runtime.hpp"
#include "shell/ipc_router.hpp"

namespace nimbolane::commands {
namespace {

// What the page would receive: the command's value when `ok` is true, otherwise the error text as
// a JSON string.
struct Answer {
  bool ok;
  Json value;
};

// A reply handle whose answer a test can wait for, and which counts its answers.
struct ReplyProbe {
  std::promise<Answer> promise;
  // Shared with the handler, so a second answer that comes after the probe is gone still has a
  // counter to raise.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  Reply make() {
    auto c = count;
    return Reply([this, c](bool ok, Json v) {
      // Only the first answer touches the promise: a second set_value would throw, and the probe
      // may be gone by then.
      if (c->fetch_add(1) == 0) promise.set_value({ok, std::move(v)});
    });
  }
  Answer wait() {
    // A promise gives out its future once, so wait() can be called once per probe.
    auto f = promise.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return f.get();
  }
};

// An empty string means the arguments were read, so acceptance and refusal are both checked with
// one string comparison.
std::string decode_error(const CommandSpec& spec, const Payload& p) {
  auto r = decode_args(spec, p);
  return r.ok() ? "" : r.error();
}

struct KindCase {
  Kind kind;
  Json value;          // the value under key "k"; discarded when `absent`
  bool absent;
  bool accepted;
  std::string cause;   // expected cause when refused
};

class ArgumentKinds : public ::testing::TestWithParam<KindCase> {};

// Builds a command with the single argument `k` and decodes one payload against it. With 70000 for
// a u16 the full error is "invalid args `k` for command `cmd`: invalid value: integer `70000`,
// expected u16". The spec holds a span over the local `arg`, which therefore has to live until
// decoding is done.
TEST_P(ArgumentKinds, ReadOrRefusedWithCause) {
  const KindCase& c = GetParam();
  ArgSpec arg{"k", c.kind};
  CommandSpec spec{"cmd", Mode::Sync, std::span<const ArgSpec>(&arg, 1)};
  Json payload = Json::object();
  // An absent key and a null value are separate cases: without this assignment the object stays
  // empty, while a null is stored under the key.
  if (!c.absent) payload["k"] = c.value;
  std::string err = decode_error(spec, payload);
  if (c.accepted) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(err, "invalid args `k` for command `cmd`: " + c.cause);
  }
}

// The cause for a required key that is left out. It names command and key itself, so the full
// message names both twice.
const std::string kMissing = "command cmd missing required key k";

// Null and absent are accepted for the optional kinds; a required kind refuses them with two
// different causes. "invalid type" is for the wrong sort of value, such as 1.5 for a u16, and
// "invalid value" for an integer out of range: 65535 passes, 65536 and -1 do not. The lowest i64
// is written as a subtraction because 9223372036854775808 does not fit a signed literal.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentKinds,
    ::testing::Values(
        // text
        KindCase{Kind::Text, "hello", false, true, ""}, KindCase{Kind::Text, "", false, true, ""},
        KindCase{Kind::Text, nullptr, true, false, kMissing},
        KindCase{Kind::Text, nullptr, false, false, "invalid type: null, expected a string"},
        KindCase{Kind::Text, 5, false, false, "invalid type: integer `5`, expected a string"},
        // optional text
        KindCase{Kind::OptText, "x", false, true, ""}, KindCase{Kind::OptText, nullptr, false, true, ""},
        KindCase{Kind::OptText, nullptr, true, true, ""},
        KindCase{Kind::OptText, true, false, false, "invalid type: boolean `true`, expected a string"},
        // bool
        KindCase{Kind::Bool, false, false, true, ""}, KindCase{Kind::Bool, nullptr, true, false, kMissing},
        KindCase{Kind::Bool, nullptr, false, false, "invalid type: null, expected a boolean"},
        KindCase{Kind::Bool, "true", false, false, "invalid type: string \"true\", expected a boolean"},
        KindCase{Kind::Bool, 1, false, false, "invalid type: integer `1`, expected a boolean"},
        // u16
        KindCase{Kind::U16, 0, false, true, ""}, KindCase{Kind::U16, 65535, false, true, ""},
        KindCase{Kind::U16, 65536, false, false, "invalid value: integer `65536`, expected u16"},
        KindCase{Kind::U16, 70000, false, false, "invalid value: integer `70000`, expected u16"},
        KindCase{Kind::U16, -1, false, false, "invalid value: integer `-1`, expected u16"},
        KindCase{Kind::U16, 1.5, false, false, "invalid type: floating point `1.5`, expected u16"},
        KindCase{Kind::U16, "10808", false, false, "invalid type: string \"10808\", expected u16"},
        KindCase{Kind::U16, nullptr, false, false, "invalid type: null, expected u16"},
        KindCase{Kind::U16, nullptr, true, false, kMissing},
        // optional u32
        KindCase{Kind::OptU32, 4294967295u, false, true, ""}, KindCase{Kind::OptU32, nullptr, false, true, ""},
        KindCase{Kind::OptU32, nullptr, true, true, ""},
        KindCase{Kind::OptU32, 4294967296ull, false, false, "invalid value: integer `4294967296`, expected u32"},
        KindCase{Kind::OptU32, -3, false, false, "invalid value: integer `-3`, expected u32"},
        // optional bool
        KindCase{Kind::OptBool, true, false, true, ""}, KindCase{Kind::OptBool, nullptr, false, true, ""},
        KindCase{Kind::OptBool, nullptr, true, true, ""},
        KindCase{Kind::OptBool, "no", false, false, "invalid type: string \"no\", expected a boolean"},
        // i64
        KindCase{Kind::I64, -9223372036854775807ll - 1, false, true, ""},
        KindCase{Kind::I64, 9223372036854775807ll, false, true, ""},
        KindCase{Kind::I64, 9223372036854775808ull, false, false,
                 "invalid value: integer `9223372036854775808`, expected i64"},
        KindCase{Kind::I64, "12", false, false, "invalid type: string \"12\", expected i64"},
        KindCase{Kind::I64, 0.5, false, false, "invalid type: floating point `0.5`, expected i64"},
        KindCase{Kind::I64, nullptr, true, false, kMissing}));

// Bodies read their arguments by position, so the order of the table's rows is part of the
// contract. A key the table does not know, here `extra`, is ignored.
TEST(DecodeArgs, ValuesArriveInTableOrder) {
  const CommandSpec* spec = find_command("api_create_payment");
  ASSERT_NE(spec, nullptr);
  auto r = decode_args(*spec, Json{{"token", "t"}, {"plan", "pro"}, {"months", 3}, {"recurrent", true}, {"extra", 1}});
  ASSERT_TRUE(r.ok()) << r.error();
  const Args& a = r.value();
  EXPECT_EQ(a.text(0), "t");
  EXPECT_EQ(a.text(1), "pro");
  EXPECT_EQ(a.opt_u32(2), 3u);
  // Optional arguments the payload leaves out keep their places at 3 and 4, which is why
  // `recurrent` is still found at 5.
  EXPECT_EQ(a.opt_u32(3), std::nullopt);
  EXPECT_EQ(a.opt_text(4), std::nullopt);
  EXPECT_EQ(a.opt_bool(5), true);
}

TEST(DecodeArgs, FirstUnreadableArgumentIsReported) {
  const CommandSpec* spec = find_command("check_connection_health");
  ASSERT_NE(spec, nullptr);
  // tunMode is missing and socksPort is wrong as well: the first in table order wins.
  EXPECT_EQ(decode_error(*spec, Json{{"socksPort", "x"}}),
            "invalid args `tunMode` for command `check_connection_health`: "
            "command check_connection_health missing required key tunMode");
  // Left out and null are the same for an optional key.
  EXPECT_EQ(decode_error(*spec, Json{{"tunMode", true}, {"socksPort", 10808}}), "");
  EXPECT_EQ(decode_error(*spec, Json{{"tunMode", true}, {"tunInterfaceName", nullptr}, {"socksPort", 10808}}), "");
}

// Keys are compared as they stand. `socks_port` counts as an unknown key, so the required
// `socksPort` is reported as missing.
TEST(DecodeArgs, SnakeCaseKeysAreNotRead) {
  const CommandSpec* spec = find_command("check_running_state");
  EXPECT_EQ(decode_error(*spec, Json{{"socks_port", 10808}}),
            "invalid args `socksPort` for command `check_running_state`: "
            "command check_running_state missing required key socksPort");
}

TEST(DecodeArgs, BytesAndNonObjectPayloads) {
  const CommandSpec* poll = find_command("api_support_poll");
  // The first key is optional, but a bytes payload carries no value for any key.
  EXPECT_EQ(decode_error(*poll, Bytes{1, 2, 3}),
            "invalid args `token` for command `api_support_poll`: "
            "command api_support_poll expected a value for key token but the IPC call used a bytes payload");
  // A JSON array has no keys, so the optional `token` reads as left out and the first required key
  // is the one reported. The bytes payload above already fails at `token`.
  EXPECT_EQ(decode_error(*poll, Json::array({1, 2})),
            "invalid args `sessionId` for command `api_support_poll`: "
            "command api_support_poll missing required key sessionId");
  // A command without arguments never looks at its payload.
  const CommandSpec* none = find_command("get_running_processes");
  EXPECT_EQ(decode_error(*none, Bytes{9}), "");
  EXPECT_EQ(decode_error(*none, Json("not an object")), "");
}

// Pins the table's size and modes: 55 commands, 15 of them sync, which leaves 40 others. Adding or
// removing a command, or changing its mode, means changing these numbers too.
TEST(CommandTable, HasEveryCommandOnceWithItsMode) {
  auto table = command_table();
  std::set<std::string_view> names;
  size_t sync = 0;
  for (auto& c : table) {
    // insert() reports false in `second` when the name is already in the set, which is how a
    // duplicate shows.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    if (c.mode == Mode::Sync) ++sync;
  }
  EXPECT_EQ(table.size(), 55u);
  EXPECT_EQ(sync, 15u);
  // The kill switch's commands run netsh: never on the thread of the window.
  for (auto n : {"start_core", "stop_core", "write_config", "fetch_subscription", "ping_server", "get_xray_stats",
                 "probe_tunnel", "check_vpn_resources", "api_get_me", "read_core_log", "enable_kill_switch",
                 "disable_kill_switch", "get_kill_switch_status", "sync_kill_switch_on_startup"})
    EXPECT_EQ(find_command(n)->mode, Mode::Task) << n;
  for (auto n : {"check_connection_health", "update_tray", "request_admin_restart",
                 "notifications_stream_start"})
    EXPECT_EQ(find_command(n)->mode, Mode::Sync) << n;
}

// Holds the runtime that the task bodies run on and the marks the bodies leave. The bodies capture
// the fixture, so a dispatcher from make() must not be used after its test.
class DispatcherTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2, 2};
  // Raised by three of the bodies: get_running_processes, check_running_state and start_core. The
  // other two leave no trace here. It is atomic because a task's body runs on the runtime while
  // the test reads it.
  std::atomic<int> runs{0};
  std::atomic<bool> lock_taken{false};

  // Registers five bodies, three sync and two tasks. Other names in the table stay without a body,
  // which CommandWithoutBodyIsNotFound relies on. The context carries the runtime alone, so a body
  // added here cannot use its other three pointers.
  Dispatcher make() {
    Bodies b;
    b.sync("get_running_processes", [this](const Args&, Context&) -> Result {
      ++runs;
      return Json::array({"xray.exe", "explorer.exe"});
    });
    b.sync("check_running_state", [this](const Args&, Context&) -> Result {
      ++runs;
      return Json::array({true, false});
    });
    b.sync("enable_system_proxy", [](const Args& a, Context&) -> Result {
      return CommandError{"Refused port: " + std::to_string(a.u16(0))};
    });
    b.task("start_core", [this](Args, Context&) -> asio::awaitable<Result> {
      // Counted before the lock is awaited, so a zero means that the body was not entered at all,
      // not that it is waiting for the lock.
      ++runs;
      auto guard = co_await runtime::core_lock().lock();
      lock_taken = true;
      co_return Result::none();
    });
    // The task takes its arguments by value because it reads them after the sleep, when the call
    // that started it may have returned.
    b.task("get_xray_stats", [](Args a, Context&) -> asio::awaitable<Result> {
      co_await runtime::Runtime::sleep(std::chrono::milliseconds(5));
      co_return Json::array({1024, static_cast<int>(a.u16(0))});
    });
    return Dispatcher(Context{&rt, nullptr, nullptr, nullptr}, std::move(b));
  }

  // Every call travels as the page's do, through the shell's router: a name
  // the dispatcher leaves is answered by the router itself.
  Answer call(Dispatcher& d, const std::string& name, Payload payload, bool* handled = nullptr) {
    ReplyProbe probe;
    bool h = false;
    // Keeps what the dispatcher returned. False leaves the call to the router, which then answers
    // "not found" itself; `h` also stays false if the router does not ask the dispatcher.
    shell::IpcRouter router{host::permission_set(), [&](Call& c) { return h = d.dispatch_command(c); }};
    router.handle(shell::IpcRequest{name, std::move(payload), "main", "main", host::Origin::Local, "main#1"},
                  probe.make());
    if (handled) *handled = h;
    Answer a = probe.wait();
    // Gives a wrong second answer 10 ms to arrive before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(probe.count->load(), 1) << "exactly one answer per call";
    return a;
  }
};

// Covers a returned array, a payload that is ignored because the command has no arguments, and a
// CommandError, whose text arrives as a plain JSON string.
TEST_F(DispatcherTest, SyncResultsAreJsonValues) {
  Dispatcher d = make();
  Answer a = call(d, "check_running_state", Json{{"socksPort", 10808}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json::parse("[true,false]"));
  a = call(d, "get_running_processes", Json("anything"));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value.size(), 2u);
  a = call(d, "enable_system_proxy", Json{{"port", 8080}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("Refused port: 8080"));
}

// Names are not trimmed, case-folded or matched by prefix, and the error repeats the name as it
// was sent, trailing space included.
TEST_F(DispatcherTest, NamesMatchExactly) {
  Dispatcher d = make();
  for (std::string name : {"Start_core", "start_core ", "START_CORE", "start"}) {
    bool handled = true;
    Answer a = call(d, name, Json{{"tunMode", false}, {"socksPort", 1}}, &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, Json("Command " + name + " not found"));
  }
  // A plug-in name never reaches the dispatcher at all.
  bool handled = true;
  Answer a = call(d, "plugin:start_core", Json{{"tunMode", false}, {"socksPort", 1}}, &handled);
  EXPECT_FALSE(handled);
  EXPECT_FALSE(a.ok);
  // The start_core body would have raised this count, so neither the plug-in name nor the near
  // misses above ran it.
  EXPECT_EQ(runs.load(), 0);
}

// get_device_id has no body in make(), so the dispatcher leaves the call and the router answers as
// it would for an unknown name.
TEST_F(DispatcherTest, CommandWithoutBodyIsNotFound) {
  Dispatcher d = make();
  bool handled = true;
  Answer a = call(d, "get_device_id", Json::object(), &handled);
  EXPECT_FALSE(handled);
  EXPECT_EQ(a.value, Json("Command get_device_id not found"));
}

TEST_F(DispatcherTest, TaskArgumentErrorIsAnsweredFromTheTaskBeforeTheBody) {
  Dispatcher d = make();
  Answer a = call(d, "start_core", Json{{"tunMode", true}, {"socksPort", 70000}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("invalid args `socksPort` for command `start_core`: "
                          "invalid value: integer `70000`, expected u16"));
  // The body counts itself before it asks for the lock, so these three checks together show that a
  // bad argument is refused before either happens.
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(lock_taken.load());
  EXPECT_FALSE(runtime::core_lock().is_locked());
}

// The first command answers after a suspension and returns 4096 from its own argument. The second
// returns Result::none(), which reaches the page as null.
TEST_F(DispatcherTest, TaskRunsOnTheRuntimeAndAnswersOnce) {
  Dispatcher d = make();
  Answer a = call(d, "get_xray_stats", Json{{"apiPort", 4096}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json::parse("[1024,4096]"));
  a = call(d, "start_core", Json{{"tunMode", false}, {"socksPort", 10808}});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
}

TEST_F(DispatcherTest, SyncArgumentErrorRejectsWithoutRunningTheBody) {
  Dispatcher d = make();
  Answer a = call(d, "check_running_state", Bytes{1});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("invalid args `socksPort` for command `check_running_state`: command check_running_state "
                          "expected a value for key socksPort but the IPC call used a bytes payload"));
  EXPECT_EQ(runs.load(), 0);
}

// `ok` starts as true, so finding it false shows that the handler really ran with a rejection.
TEST(ReplyHandle, DroppedUnansweredRejectsOnce) {
  int answers = 0;
  bool ok = true;
  {
    Reply r([&](bool o, Json) {
      ++answers;
      ok = o;
    });
    // Both handles end at the closing brace. The moved-from one has to stay silent, or the count
    // would be 2.
    Reply moved = std::move(r);
  }
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace nimbolane::commands
