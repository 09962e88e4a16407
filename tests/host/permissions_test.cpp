/*
 * Checks which plug-in commands a page may call, first on the permission set itself and then
 * through the IPC router that enforces it. A call is judged by its identifier together with the
 * caller's window and origin; an allowed one brings back the scopes of its grant, a refused one
 * nothing. The router cases count handler runs, to show that a refused call stops before any
 * handler.
 */
#include "host/permissions.hpp"

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "shell/ipc_router.hpp"

namespace nimbolane::host {
namespace {

// The one caller the grants are written for; the cases below vary its window or origin to get a
// refusal.
const CallerInfo kMain{"main", "main", Origin::Local};

TEST(PermissionSet, HoldsTheGrantedIdentifiersOnly) {
  const auto& set = permission_set();
  // The exact count makes any added or dropped grant fail here, so widening what the page may do
  // takes a deliberate edit.
  EXPECT_EQ(set.grants.size(), 141u);
  for (auto& [id, grants] : set.grants) {
    EXPECT_EQ(id.rfind("plugin:", 0), 0u) << id;
    for (auto& g : grants) {
      // Each grant names the main window and no webview, and is local. One with another window or
      // a remote origin would open the command to other pages.
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << id;
      EXPECT_TRUE(g.webviews.empty()) << id;
      EXPECT_EQ(g.origin, Origin::Local) << id;
    }
  }
}

TEST(PermissionSet, EveryCallOfTheFrontEndIsAllowed) {
  for (const char* id :
       {"plugin:window|is_maximized", "plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
        "plugin:event|listen", "plugin:event|unlisten", "plugin:app|version", "plugin:shell|open",
        "plugin:dialog|open", "plugin:dialog|confirm", "plugin:dialog|save", "plugin:fs|write_text_file",
        "plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart",
        "plugin:notification|is_permission_granted", "plugin:notification|request_permission",
        "plugin:notification|notify"})
    EXPECT_TRUE(check(permission_set(), id, kMain).has_value()) << id;
}

// plugin:window|Close is refused although plugin:window|close is granted: identifiers are compared
// with case. The fs entries show that granting write_text_file does not bring its sibling commands
// along.
TEST(PermissionSet, UngrantedCommandsAreRefused) {
  for (const char* id : {"plugin:window|set_title", "plugin:window|set_size", "plugin:window|start_dragging",
                         "plugin:fs|remove", "plugin:fs|rename", "plugin:fs|write_file", "plugin:window|Close",
                         "plugin:unknown|x"})
    EXPECT_FALSE(check(permission_set(), id, kMain).has_value()) << id;
  EXPECT_EQ(refusal_text("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
}

TEST(PermissionSet, OtherWindowsAndRemoteOriginsAreRefusedEverything) {
  // The command is granted to the main window, so the refusal can only come from the window in the
  // first check and from the origin in the second.
  EXPECT_FALSE(check(permission_set(), "plugin:app|version", {"settings", "settings", Origin::Local}));
  EXPECT_FALSE(check(permission_set(), "plugin:app|version", {"main", "main", Origin::Remote}));
}

TEST(PermissionSet, SpawnCarriesTheSidecarScope) {
  auto allowed = check(permission_set(), "plugin:shell|spawn", kMain);
  ASSERT_TRUE(allowed);
  ASSERT_EQ(allowed->command_scopes.size(), 1u);
  // Compared as JSON values: key order does not matter, the order of the two sidecars does.
  auto allow = allowed->command_scopes[0]["allow"];
  EXPECT_EQ(allow, nlohmann::json::parse(R"([{"args":true,"name":"xray","sidecar":true},
                                             {"args":true,"name":"sing-box","sidecar":true}])"));
  auto fs = check(permission_set(), "plugin:fs|read_file", kMain);
  ASSERT_TRUE(fs);
  // The plug-in's scope is present even with nothing in it, as two empty lists rather than null.
  EXPECT_EQ(fs->plugin_scope, nlohmann::json::parse(R"({"allow":[],"deny":[]})"));
}

// The router applies the set before any plug-in runs and leaves the program's own commands unchecked.
struct RouterFixture : ::testing::Test {
  int dispatched = 0;
  int plugin_runs = 0;
  // Stands in for the program's own commands. Returning false says the name is unknown, which the
  // router turns into its "not found" reply; true says the call was taken and the reply is settled
  // here.
  shell::IpcRouter router{permission_set(), [this](commands::Call& c) {
                            ++dispatched;
                            if (c.name != "get_autostart") return false;
                            c.reply.resolve(nlohmann::json(false));
                            return true;
                          }};
  RouterFixture() {
    router.add_plugin_command("plugin:app|version", [this](shell::PluginCall& c) {
      ++plugin_runs;
      c.reply.resolve("0.6.7");
    });
  }
  // Returns the reply as a success flag and a value. The callback writes into a local, so this
  // works only because the handlers here reply before handle returns.
  std::pair<bool, nlohmann::json> send(const std::string& cmd, Origin origin = Origin::Local,
                                       std::string window = "main") {
    std::pair<bool, nlohmann::json> out;
    router.handle(shell::IpcRequest{cmd, nlohmann::json::object(), window, window, origin, window},
                  commands::Reply([&](bool ok, nlohmann::json v) { out = {ok, v}; }));
    return out;
  }
};

TEST_F(RouterFixture, RoutesByPrefixAndPermission) {
  EXPECT_EQ(send("plugin:app|version"), std::make_pair(true, nlohmann::json("0.6.7")));
  EXPECT_EQ(send("get_autostart"), std::make_pair(true, nlohmann::json(false)));
  // Refused by the permission check, so the caller reads the refusal text rather than "not found",
  // though no handler is registered for it either.
  EXPECT_EQ(send("plugin:window|set_title"),
            std::make_pair(false, nlohmann::json("Command plugin:window|set_title not allowed by ACL")));
  EXPECT_EQ(send("no_such_command"), std::make_pair(false, nlohmann::json("Command no_such_command not found")));
  // Granted but not provided by this shell yet.
  EXPECT_EQ(send("plugin:menu|new"), std::make_pair(false, nlohmann::json("Command plugin:menu|new not found")));
  // Only the first call reached a plug-in; neither the refused nor the unprovided one ran it.
  EXPECT_EQ(plugin_runs, 1);
}

TEST_F(RouterFixture, ForeignPagesAndWindowsReachNothing) {
  EXPECT_FALSE(send("plugin:app|version", Origin::Local, "other").first);
  EXPECT_FALSE(send("plugin:app|version", Origin::Remote).first);
  // The program's own commands need no grant, yet a remote origin is turned away from them too.
  EXPECT_FALSE(send("get_autostart", Origin::Remote).first);
  // A false flag is also what send returns when no reply comes, so the counters are what prove
  // that no handler ran.
  EXPECT_EQ(plugin_runs, 0);
  EXPECT_EQ(dispatched, 0);
}

}  // namespace
}  // namespace nimbolane::host
