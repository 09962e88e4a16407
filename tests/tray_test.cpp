/*
 * Creates the tray over a fake app and a fake OS, then drives it from both sides and checks what
 * reaches the fakes. Connection updates go in as JSON through a dispatcher and are read back from
 * the fake tray's menu, tooltip and set counters and from the shared state. Clicks and menu
 * choices go in through the callbacks kept in the tray's spec and are read back as ordered strings
 * in app.calls. The two sides meet in the managed state: an update stores the connected flag, and
 * a later double click reads it. The fixture must create the tray and record its id before an
 * update can change what is shown.
 */
#include "tray.hpp"

#include <gtest/gtest.h>

#include "commands/connection/system_proxy.hpp"
#include "commands/dispatch.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_os.hpp"
#include "host/config.hpp"
#include "os/registry.hpp"
#include "session.hpp"
#include "support/basics.hpp"

namespace nimbolane::tray {
namespace {

using fakes::FakeApp;
using fakes::FakeOs;
using fakes::ProcessExit;
using shell::MenuEntry;
using shell::TrayIconEvent;
using Strings = std::vector<std::string>;

// Builds the whole expected menu, so a comparison also catches a lost separator or a changed
// order. The status text and the flag are independent here, and the caller has to pass a matching
// pair: "● nl-2" goes with true, which puts Disconnect in the third place instead of Connect.
shell::Menu menu_of(const std::string& status, bool connected) {
  return {MenuEntry::item("status", status, false),
          MenuEntry::separator(),
          connected ? MenuEntry::item("disconnect", "Disconnect") : MenuEntry::item("connect", "Connect"),
          MenuEntry::separator(),
          MenuEntry::item("show", "Show Window"),
          MenuEntry::separator(),
          MenuEntry::item("quit", "Exit")};
}

// The tray as the setup hook leaves it: created, its id recorded.
struct TrayFixture : ::testing::Test {
  // These three are declared before the dispatcher because its context points at them after SetUp.
  // Members are destroyed in reverse order, so the dispatcher goes first and its pointers stay
  // valid for its whole life.
  FakeOs f;
  FakeApp app;
  ManagedTrayState state;
  commands::Dispatcher dispatcher{commands::Context{}, commands::Bodies{}};

  void SetUp() override {
    // The icon handler receives just the app and the event, so this pointer is its way to the
    // connected flag.
    app.state = &state;
    auto made = create_tray(app, f.os);
    ASSERT_TRUE(made.ok()) << made.error();
    // Without the id an update is stored but changes nothing on screen, so every display test
    // depends on this line.
    state.state.tray_id = (*made)->id();
    commands::Bodies bodies;
    register_commands(bodies);
    // Replaces the empty dispatcher the member started with; until this assignment it has neither
    // command bodies nor pointers to the fakes.
    dispatcher = commands::Dispatcher(commands::Context{nullptr, &f.os, &app, &state}, std::move(bodies));
  }

  // With ok true, value is the command's result, which is null for update_tray; with ok false it
  // is the error text as a JSON string.
  struct Answer {
    bool ok;
    commands::Json value;
  };
  // Through the real table, so the argument decoding is the front end's.
  Answer update(commands::Json args) {
    // Starts as a failure, so a command that gives no reply fails the caller's check on ok instead
    // of passing unnoticed.
    Answer a{false, nullptr};
    // The reply writes into the local answer by reference, so it has to run before update returns.
    // A command body that answered later would write to a variable that no longer exists.
    commands::Call call{"update_tray", std::move(args), commands::Reply([&](bool ok, commands::Json v) {
                          a = {ok, std::move(v)};
                        })};
    // This holds for rejected calls too: bad arguments still count as dispatched, and the
    // rejection shows up in the answer.
    EXPECT_TRUE(dispatcher.dispatch_command(call));
    return a;
  }
  fakes::FakeTray& tray() { return app.tray(); }
};

// The spec is what create_tray handed to the shell. The tests after this one mostly read the
// tray's current menu and tooltip instead, which updates replace.
TEST_F(TrayFixture, StartsDisconnectedWithTheRightButtonMenu) {
  const shell::TrayIconSpec& spec = tray().spec;
  EXPECT_EQ(spec.tooltip, "Nimbolane - Disconnected");
  EXPECT_EQ(spec.menu, menu_of("○ Disconnected", false));
  EXPECT_FALSE(spec.menu_on_left_click);
  const auto& rgba = host::default_icon_rgba();
  EXPECT_EQ(spec.icon.width, 32);
  EXPECT_EQ(spec.icon.height, 32);
  EXPECT_EQ(spec.icon.rgba, std::vector<std::uint8_t>(rgba.begin(), rgba.end()));
  EXPECT_TRUE(spec.on_menu_event && spec.on_icon_event);
}

// The shell's text must come back unchanged, with no prefix added on the way.
TEST(CreateTray, TheShellsFailureIsTheAnswer) {
  FakeOs f;
  FakeApp app;
  app.tray_error = "failed to create the tray icon: no display";
  auto made = create_tray(app, f.os);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "failed to create the tray icon: no display");
}

// One update on a fresh tray: what the status line and the tooltip become.
struct UpdateCase {
  // Also becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* name;
  commands::Json args;
  std::string status;  // the status line afterwards
  std::string tooltip;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be described
// by a dump of the struct's bytes.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter through WithParamInterface because TrayFixture already derives from Test;
// TestWithParam would bring in a second Test base.
class UpdateTray : public TrayFixture, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateTray, ShowsTheReportedConnection) {
  const UpdateCase& c = GetParam();
  Answer a = update(c.args);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, commands::Json(nullptr));
  // This covers the creation menu as well: DisconnectedCarriesNoSpeeds changes neither flag nor
  // name, so no rebuild takes place and the first entry is still the one the tray was created
  // with.
  EXPECT_EQ(tray().menu.at(0), MenuEntry::item("status", c.status, false));
  EXPECT_EQ(tray().tooltip, c.tooltip);
}

// A missing name reads differently in the two places: the status line falls back to "Connected",
// the tooltip's second line to "Unknown". Speeds that were not yet reported show as "0 B/s", and a
// disconnected tooltip is a single line whatever else was sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateTray,
    ::testing::Values(
        UpdateCase{"ConnectedWithoutName", {{"isConnected", true}, {"serverName", nullptr}}, "● Connected",
                   "Nimbolane - Connected\nUnknown\n↑ 0 B/s ↓ 0 B/s"},
        UpdateCase{"ConnectedWithNameAndSpeeds",
                   {{"isConnected", true},
                    {"serverName", "🇩🇪 Frankfurt_1"},
                    {"uploadSpeed", "1.2 KB/s"},
                    {"downloadSpeed", "3.4 MB/s"}},
                   "● 🇩🇪 Frankfurt_1",
                   "Nimbolane - Connected\n🇩🇪 Frankfurt_1\n↑ 1.2 KB/s ↓ 3.4 MB/s"},
        UpdateCase{"DisconnectedCarriesNoSpeeds",
                   {{"isConnected", false}, {"uploadSpeed", "9 KB/s"}, {"downloadSpeed", "9 KB/s"}},
                   "○ Disconnected", "Nimbolane - Disconnected"},
        UpdateCase{"DisconnectedIgnoresAName", {{"isConnected", false}, {"serverName", "x"}}, "○ Disconnected",
                   "Nimbolane - Disconnected"}),
    [](const auto& p) { return std::string(p.param.name); });

// Goes there and back on one tray, so the menu must also return to its first form after a
// disconnect.
TEST_F(TrayFixture, ConnectedMenuOffersDisconnect) {
  ASSERT_TRUE(update({{"isConnected", true}, {"serverName", "nl-2"}}).ok);
  EXPECT_EQ(tray().menu, menu_of("● nl-2", true));
  ASSERT_TRUE(update({{"isConnected", false}}).ok);
  EXPECT_EQ(tray().menu, menu_of("○ Disconnected", false));
}

// The steps share one tray and build on each other, so their order is part of the test and
// menu_sets is a running total. Going from "a" to "b" raises it from 1 to 2, and dropping the name
// while still connected raises it to 3.
TEST_F(TrayFixture, TheMenuIsRebuiltOnlyWhenTheFlagOrTheNameChanges) {
  struct Step {
    commands::Json args;
    int menu_sets;  // after the step
  };
  const Step steps[] = {
      {{{"isConnected", false}}, 0},  // nothing changed since start
      {{{"isConnected", true}, {"serverName", "a"}}, 1},
      {{{"isConnected", true}, {"serverName", "a"}, {"uploadSpeed", "1 B/s"}}, 1},
      {{{"isConnected", true}, {"serverName", "a"}, {"downloadSpeed", "2 B/s"}}, 1},
      {{{"isConnected", true}, {"serverName", "b"}}, 2},
      {{{"isConnected", true}, {"serverName", nullptr}}, 3},
      {{{"isConnected", true}}, 3},  // absent and null are the same
      {{{"isConnected", false}}, 4},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(update(s.args).ok);
    EXPECT_EQ(tray().menu_sets, s.menu_sets) << s.args;
  }
  // The tooltip follows every call: the speeds change once a second.
  EXPECT_EQ(tray().tooltip_sets, 8);
}

// An absent or null speed means "no news", unlike a null name, which clears the name. The download
// speed "6 KB/s" is sent once, in the first call, and must still be shown after the fourth.
TEST_F(TrayFixture, SpeedsAreKeptWhenAbsentOrNull) {
  ASSERT_TRUE(update({{"isConnected", true}, {"uploadSpeed", "5 KB/s"}, {"downloadSpeed", "6 KB/s"}}).ok);
  ASSERT_TRUE(update({{"isConnected", true}, {"uploadSpeed", nullptr}}).ok);
  EXPECT_EQ(tray().tooltip, "Nimbolane - Connected\nUnknown\n↑ 5 KB/s ↓ 6 KB/s");
  // Speeds given while disconnected are stored and shown on the next connected call.
  ASSERT_TRUE(update({{"isConnected", false}, {"uploadSpeed", "7 KB/s"}}).ok);
  ASSERT_TRUE(update({{"isConnected", true}, {"serverName", "s"}}).ok);
  EXPECT_EQ(tray().tooltip, "Nimbolane - Connected\ns\n↑ 7 KB/s ↓ 6 KB/s");
  EXPECT_EQ(state.state.upload_speed, "7 KB/s");
  EXPECT_EQ(state.state.download_speed, "6 KB/s");
}

TEST_F(TrayFixture, BeforeTheTrayIdIsKnownValuesAreOnlyStored) {
  // Undoes what SetUp recorded, to stand for an update that arrives before the setup hook has
  // finished.
  state.state.tray_id.reset();
  Answer a = update({{"isConnected", true}, {"serverName", "a"}, {"uploadSpeed", "1 B/s"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, commands::Json(nullptr));
  EXPECT_EQ(tray().tooltip_sets, 0);
  EXPECT_EQ(tray().menu_sets, 0);
  EXPECT_TRUE(state.state.is_connected);
  EXPECT_EQ(state.state.server_name, "a");
  EXPECT_EQ(state.state.upload_speed, "1 B/s");

  // An id the shell does not know answers null as well.
  state.state.tray_id = "elsewhere";
  EXPECT_TRUE(update({{"isConnected", false}}).ok);
  EXPECT_EQ(tray().tooltip_sets, 0);
}

// Fixes the order inside an update: values are stored first, then the tooltip is set, then the
// menu. A refused tooltip therefore leaves menu_sets at 0 although the flag changed, and both
// failures leave the new values in the state.
TEST_F(TrayFixture, ShellFailuresRejectWithTheirTextAndKeepTheValues) {
  tray().tooltip_error = "tooltip refused";
  Answer a = update({{"isConnected", true}, {"serverName", "a"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, commands::Json("tooltip refused"));
  EXPECT_EQ(tray().menu_sets, 0);
  EXPECT_TRUE(state.state.is_connected);
  EXPECT_EQ(state.state.server_name, "a");

  tray().tooltip_error.reset();
  tray().menu_error = "menu refused";
  // The name changes from "a" to "b" so that this call needs a menu rebuild, the step at which
  // menu_error can show.
  a = update({{"isConnected", true}, {"serverName", "b"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, commands::Json("menu refused"));
  EXPECT_EQ(state.state.server_name, "b");
}

// The exception has to leave the block while the guard is alive, since its destruction during
// unwinding is what marks the state as poisoned. The catch therefore sits outside the guard's
// scope.
TEST_F(TrayFixture, APoisonedStateRejects) {
  try {
    auto guard = state.lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  Answer a = update({{"isConnected", true}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, commands::Json("poisoned lock: another task failed inside"));
  EXPECT_EQ(tray().tooltip_sets, 0);
}

TEST_F(TrayFixture, ArgumentErrorsAreTheDispatchers) {
  Answer a = update(commands::Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("isConnected"), std::string::npos) << a.value;
  // The flag is valid here and only the name has the wrong type. That the stored flag stays false
  // shows that decoding fails before anything is stored.
  a = update({{"isConnected", true}, {"serverName", 5}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(state.state.is_connected);
}

// ---- icon and menu handlers

struct IconCase {
  const char* name;
  std::vector<TrayIconEvent> events;
  bool connected;
  Strings calls;
};
void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

class IconEvents : public TrayFixture, public ::testing::WithParamInterface<IconCase> {};

constexpr TrayIconEvent ev(TrayIconEvent::Kind k, TrayIconEvent::Button b, TrayIconEvent::ButtonState s) {
  return TrayIconEvent{k, b, s};
}
using K = TrayIconEvent::Kind;
using B = TrayIconEvent::Button;
using S = TrayIconEvent::ButtonState;

TEST_P(IconEvents, AskTheWindowOrTheFrontEnd) {
  const IconCase& c = GetParam();
  // Set directly rather than through an update, so that the handler alone is under test.
  state.state.is_connected = c.connected;
  for (const TrayIconEvent& e : c.events) tray().spec.on_icon_event(app, e);
  EXPECT_EQ(app.calls, c.calls);
  for (const auto& p : app.payloads) EXPECT_TRUE(p.is_null());
}

// A single click acts on release, while a double click acts in either button state: the short
// cases send it with Up, the whole sequence with Down. In that sequence the two presses add
// nothing, the release gives the three window calls and the double click adds one request.
INSTANTIATE_TEST_SUITE_P(
    Cases, IconEvents,
    ::testing::Values(
        IconCase{"LeftReleaseShowsAndFocuses",
                 {ev(K::Click, B::Left, S::Up)},
                 false,
                 {"show main", "focus main", "emit window-shown"}},
        IconCase{"LeftPressDoesNothing", {ev(K::Click, B::Left, S::Down)}, false, {}},
        IconCase{"OtherButtonsDoNothing",
                 {ev(K::Click, B::Right, S::Up), ev(K::Click, B::Middle, S::Up), ev(K::DoubleClick, B::Right, S::Up)},
                 false,
                 {}},
        IconCase{"PointerMovesDoNothing",
                 {ev(K::Enter, B::Left, S::Up), ev(K::Move, B::Left, S::Up), ev(K::Leave, B::Left, S::Up)},
                 false,
                 {}},
        IconCase{"DoubleClickDisconnectedAsksToConnect",
                 {ev(K::DoubleClick, B::Left, S::Up)},
                 false,
                 {"emit tray-connect"}},
        IconCase{"DoubleClickConnectedAsksToDisconnect",
                 {ev(K::DoubleClick, B::Left, S::Up)},
                 true,
                 {"emit tray-disconnect"}},
        // What a real double click delivers: the first click shows the window,
        // and exactly one connect request follows.
        IconCase{"AWholeDoubleClick",
                 {ev(K::Click, B::Left, S::Down), ev(K::Click, B::Left, S::Up), ev(K::Click, B::Left, S::Down),
                  ev(K::DoubleClick, B::Left, S::Down)},
                 false,
                 {"show main", "focus main", "emit window-shown", "emit tray-connect"}}),
    [](const auto& p) { return std::string(p.param.name); });

struct MenuCase {
  const char* id;
  Strings calls;
};
void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.id; }

class MenuEvents : public TrayFixture, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuEvents, EachItemDoesItsOneThing) {
  tray().spec.on_menu_event(app, GetParam().id);
  EXPECT_EQ(app.calls, GetParam().calls);
  // No menu item in the list may start a helper program.
  EXPECT_TRUE(f.runner.calls.empty());
}

// "quit" is absent because the fake app's exit throws ProcessExit, which needs a test of its own.
// The last two ids must be ignored without an error.
INSTANTIATE_TEST_SUITE_P(Cases, MenuEvents,
                         ::testing::Values(MenuCase{"connect", {"emit tray-connect"}},
                                           MenuCase{"disconnect", {"emit tray-disconnect"}},
                                           MenuCase{"show", {"show main", "focus main", "emit window-shown"}},
                                           MenuCase{"status", {}}, MenuCase{"something-else", {}}),
                         [](const auto& p) {
                           // GoogleTest does not accept a hyphen in a parameter name, so
                           // "something-else" becomes "something_else".
                           std::string n = p.param.id;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Every path is tried with no window present; a failed show must not be followed by a focus or by
// the window-shown event.
TEST_F(TrayFixture, WithoutTheMainWindowNothingIsEmitted) {
  app.windows.clear();
  for (const char* id : {"connect", "disconnect", "show"}) tray().spec.on_menu_event(app, id);
  tray().spec.on_icon_event(app, ev(K::Click, B::Left, S::Up));
  tray().spec.on_icon_event(app, ev(K::DoubleClick, B::Left, S::Down));
  EXPECT_EQ(app.calls, Strings{});
}

// The handler has to read the flag at the moment of the click; a value captured when the tray was
// created would ask to connect both times.
TEST_F(TrayFixture, DoubleClickActsOnTheLastReportedFlag) {
  ASSERT_TRUE(update({{"isConnected", true}}).ok);
  tray().spec.on_icon_event(app, ev(K::DoubleClick, B::Left, S::Down));
  ASSERT_TRUE(update({{"isConnected", false}}).ok);
  tray().spec.on_icon_event(app, ev(K::DoubleClick, B::Left, S::Down));
  EXPECT_EQ(app.calls, (Strings{"emit tray-disconnect", "emit tray-connect"}));
}

// Hyphen, colon, underscore and slash are accepted beside letters and digits, while an empty name,
// a space, quotes and parentheses are refused. The final check shows that a refused name does not
// reach the app at all.
TEST(EmitToMain, RefusesNamesTheFrontEndCannotListenTo) {
  FakeApp app;
  EXPECT_TRUE(emit_to_main(app, "window-shown").ok());
  EXPECT_TRUE(emit_to_main(app, "app:x_y/1").ok());
  EXPECT_FALSE(emit_to_main(app, "").ok());
  EXPECT_FALSE(emit_to_main(app, "window shown").ok());
  EXPECT_FALSE(emit_to_main(app, "shown\";alert(1)").ok());
  EXPECT_EQ(app.calls, (Strings{"emit window-shown", "emit app:x_y/1"}));
}

// ---- Exit

const std::string kProxyKey = std::string("HKCU\\") + connection::kInternetSettingsKey;

// Exit ends the cores this program started and no other program's: on a
// machine where another client runs its own sing-box, that one lives on.
TEST_F(TrayFixture, ExitSwitchesTheProxyOffEndsOnlyOurOwnCoresAndExitsZero) {
  testing_support::TempDir dir;
  f.env.vars["APPDATA"] = dir.str();
  f.folders.private_state = dir.str();
  f.registry.add_key(kProxyKey);
  // A DWORD is stored with its low byte first, so these bytes read as 1, the proxy switched on;
  // after Exit the same value must read as 0.
  f.registry.keys[kProxyKey]["ProxyEnable"] = os::RegValue{os::kRegDword, {1, 0, 0, 0}};
  f.registry.keys[kProxyKey]["ProxyServer"] = os::RegValue{os::kRegSz, os::reg_sz_bytes("127.0.0.1:10809")};
  f.processes.table[4100] = {"C:\\Program Files\\Nimbolane\\xray.exe"};
  f.processes.table[4200] = {"C:\\Program Files\\Nimbolane\\sing-box.exe"};
  f.processes.table[5100] = {"C:\\Other\\xray.exe"};       // another program's
  f.processes.table[5200] = {"C:\\Other\\sing-box.exe"};   // another program's
  f.processes.table[3000] = {"C:\\Windows\\notepad.exe"};  // a recorded id the system gave to someone else
  // Of the four recorded ids two may be ended: 4000 has no running process and 3000 now belongs to
  // a program that is not a core. The xray core is recorded before sing-box, so the expected order
  // 4200, 4100 cannot come from simply walking the records.
  session::append_session_record(f.os, "xray", 4000);         // ended long ago
  session::append_session_record(f.os, "xray", 4100);
  session::append_session_record(f.os, "sing-box", 4200);
  session::append_session_record(f.os, "xray", 3000);
  // A value Exit does not use, so a handler that returns without exiting is told apart from a
  // clean exit with 0.
  int code = -1;
  try {
    tray().spec.on_menu_event(app, "quit");
  } catch (const ProcessExit& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 0);
  // sing-box first: it routes the system's traffic into Xray.
  EXPECT_EQ(f.processes.terminations, (std::vector<std::uint32_t>{4200, 4100}));
  // The first two were not recorded, and the third was recorded but runs a different image, so
  // both the id and the image have to match before a process is ended.
  EXPECT_TRUE(f.processes.table.count(5100) && f.processes.table.count(5200) && f.processes.table.count(3000));
  EXPECT_TRUE(f.runner.calls.empty()) << "no taskkill by image name";
  auto enable = f.registry.value(kProxyKey, "ProxyEnable");
  ASSERT_TRUE(enable);
  EXPECT_EQ(os::reg_dword_value(enable->data), 0u);
  // Exit leaves the kill switch, the session file and the window alone.
  EXPECT_EQ(app.calls, Strings{});
  EXPECT_FALSE(session::read_session_records(f.os).empty());
  // Browsers hear of the change before the process ends, not only from the
  // switch-off's own thread.
  EXPECT_GE(f.registry.wait_options(4).size(), 4u);
}

}  // namespace
}  // namespace nimbolane::tray
