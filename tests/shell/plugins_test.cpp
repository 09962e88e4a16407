// The plug-in bodies and the page rules every shell shares, over a recording
// stand-in for the shell's native acts and the real permission set.
#include "shell/plugins.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_app.hpp"
#include "host/config.hpp"
#include "host/permissions.hpp"
#include "shell/scheme.hpp"

namespace nimbolane::shell {
namespace {

class RecordingHost : public PluginHost {
 public:
  std::vector<std::string> acts;
  bool maximized = false;
  std::optional<std::string> open_error;

  bool is_maximized(const std::string& window) override {
    acts.push_back("is_maximized " + window);
    return maximized;
  }
  void minimize(const std::string& window) override { acts.push_back("minimize " + window); }
  void toggle_maximize(const std::string& window) override { acts.push_back("toggle_maximize " + window); }
  void request_close(const std::string& window) override { acts.push_back("close " + window); }
  Fallible<void> open_in_browser(const std::string& uri) override {
    acts.push_back("open " + uri);
    if (open_error) return failure(*open_error);
    return {};
  }
};

struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
};

class Plugins : public ::testing::Test {
 protected:
  void SetUp() override { install_plugins(router, host::app_config(), native, app, listeners); }

  Answer call(const std::string& cmd, commands::Payload payload, const std::string& page = "main#1") {
    Answer a;
    IpcRequest req{cmd, std::move(payload), "main", "main", host::Origin::Local, page};
    router.handle(std::move(req), commands::Reply([&a](bool ok, Json v) {
                    a.answered = true;
                    a.ok = ok;
                    a.value = std::move(v);
                  }));
    return a;
  }

  RecordingHost native;
  fakes::FakeApp app;
  EventListeners listeners;
  IpcRouter router{host::permission_set(), [](commands::Call&) { return false; }};
};

TEST_F(Plugins, ListenersAreKeptPerPageUntilUnlistened) {
  Answer a = call("plugin:event|listen", Json{{"event", "tray-connect"}, {"handler", 7}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json(7));
  EXPECT_TRUE(listeners.listens("main#1", "tray-connect"));
  EXPECT_FALSE(listeners.listens("main#2", "tray-connect"));  // another view of the same window
  EXPECT_FALSE(listeners.listens("main#1", "tray-disconnect"));

  call("plugin:event|listen", Json{{"event", "tray-connect"}, {"handler", 8}});
  EXPECT_TRUE(call("plugin:event|unlisten", Json{{"event", "tray-connect"}, {"eventId", 7}}).ok);
  EXPECT_TRUE(listeners.listens("main#1", "tray-connect"));  // handler 8 still listens
  call("plugin:event|unlisten", Json{{"event", "tray-connect"}, {"eventId", 8}});
  EXPECT_FALSE(listeners.listens("main#1", "tray-connect"));
  EXPECT_EQ(listeners.count("main#1"), 0u);
}

TEST_F(Plugins, EmitReachesTheAppAndAMissingNameIsRefused) {
  EXPECT_TRUE(call("plugin:event|emit", Json{{"event", "e2e-ping"}, {"payload", {{"n", 1}}}}).ok);
  EXPECT_EQ(app.calls, std::vector<std::string>{"emit e2e-ping"});
  EXPECT_EQ(app.payloads, (std::vector<Json>{Json{{"n", 1}}}));
  Answer bad = call("plugin:event|emit", Json{{"payload", 1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, Json("invalid args `event` for command `emit`: missing event name"));
  Answer listen = call("plugin:event|listen", Json{{"event", 3}, {"handler", 1}});
  EXPECT_EQ(listen.value, Json("invalid args `event` for command `listen`: missing event name"));
}

TEST_F(Plugins, AppAndWindowCommandsUseTheConfigurationAndTheShell) {
  EXPECT_EQ(call("plugin:app|version", Json::object()).value, Json("0.6.7"));
  EXPECT_EQ(call("plugin:app|name", Json::object()).value, Json("Nimbolane"));
  native.maximized = true;
  EXPECT_EQ(call("plugin:window|is_maximized", Json::object()).value, Json(true));
  call("plugin:window|minimize", Json::object());
  call("plugin:window|toggle_maximize", Json::object());
  Answer closed = call("plugin:window|close", Json::object());
  EXPECT_TRUE(closed.ok);
  EXPECT_EQ(native.acts,
            (std::vector<std::string>{"is_maximized main", "minimize main", "toggle_maximize main", "close main"}));
}

TEST_F(Plugins, OpenTakesOnlyTheAllowedSchemesAndReportsTheShellsFailure) {
  EXPECT_TRUE(call("plugin:shell|open", Json{{"path", "https://example.com/pay"}}).ok);
  for (const char* path : {"file:///etc/passwd", "javascript:alert(1)", "https://", ""}) {
    Answer a = call("plugin:shell|open", Json{{"path", path}});
    EXPECT_FALSE(a.ok) << path;
    EXPECT_EQ(a.value.get<std::string>().rfind("scoped command argument at position 0 was found, but failed regex", 0),
              0u)
        << path;
  }
  native.open_error = "no browser";
  Answer failed = call("plugin:shell|open", Json{{"path", "mailto:support"}});
  EXPECT_EQ(failed.value, Json("failed to open: no browser"));
  EXPECT_EQ(native.acts, (std::vector<std::string>{"open https://example.com/pay", "open mailto:support"}));
}

TEST(PageRules, OnlyTheLocalOriginIsOurs) {
  for (const char* uri : {"app://localhost", "app://localhost/", "app://localhost/index.html?x=1"})
    EXPECT_TRUE(is_local_origin(uri)) << uri;
  for (const char* uri : {"app://localhost.evil/", "app://localhostx", "https://localhost/", "app://other/", ""})
    EXPECT_FALSE(is_local_origin(uri)) << uri;
}

TEST(PageRules, TheSchemeServesOnlyReadsAndDecodesThePath) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  host::OwnedAssetTable table({{"/index.html", bytes("<html>index</html>")}, {"/a b.js", bytes("ab")}});
  host::AssetResponse post = serve_scheme_request(table.table(), "POST", "/index.html");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(std::string(post.body.begin(), post.body.end()), "method not allowed: POST");
  host::AssetResponse js = serve_scheme_request(table.table(), "GET", "/a%20b.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(std::string(js.body.begin(), js.body.end()), "ab");
  EXPECT_EQ(serve_scheme_request(table.table(), "HEAD", "/").status, 200);
}

TEST(PageRules, RejectionsAreTheTextItselfAndEventsGoThroughTheBridge) {
  EXPECT_EQ(rejection_text(Json("Command x not found")), "Command x not found");
  EXPECT_EQ(rejection_text(Json{{"code", 1}}), R"({"code":1})");
  EXPECT_EQ(event_script("core-exited", Json{{"code", 1}}),
            R"(window.__NIMBOLANE__ && window.__NIMBOLANE__.dispatch("core-exited", {"code":1});)");
}

// Whatever the page sends, each call is answered and nothing throws out of
// the shell's signal handler, which would end the elevated program.
TEST_F(Plugins, ArgumentsOfTheWrongTypeAreRefusedWithAClearText) {
  struct Case {
    const char* cmd;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"plugin:event|listen", Json{{"event", "x"}, {"handler", "3"}},
       "invalid args `handler` for command `listen`: expected an integer"},
      {"plugin:event|listen", Json{{"event", "x"}, {"handler", 1.5}},
       "invalid args `handler` for command `listen`: expected an integer"},
      {"plugin:event|listen", Json{{"event", "x"}, {"handler", nullptr}},
       "invalid args `handler` for command `listen`: expected an integer"},
      {"plugin:event|unlisten", Json{{"event", "x"}, {"eventId", Json::array()}},
       "invalid args `eventId` for command `unlisten`: expected an integer"},
      {"plugin:shell|open", Json{{"path", 5}}, "invalid args `path` for command `open`: expected a string"},
      {"plugin:event|listen", Json::array({"x", 1}), "invalid args for command `listen`: expected an object"},
      {"plugin:event|unlisten", Json("x"), "invalid args for command `unlisten`: expected an object"},
      {"plugin:event|emit", Json(3), "invalid args for command `emit`: expected an object"},
      {"plugin:shell|open", Json(nullptr), "invalid args for command `open`: expected an object"},
  };
  for (const Case& c : cases) {
    Answer a;
    EXPECT_NO_THROW(a = call(c.cmd, c.args)) << c.cmd << " " << c.args.dump();
    EXPECT_TRUE(a.answered) << c.cmd;
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.value, Json(c.error)) << c.cmd << " " << c.args.dump();
  }
  EXPECT_EQ(listeners.count("main#1"), 0u);
  EXPECT_TRUE(native.acts.empty());
  // Commands without arguments do not look at the payload at all.
  EXPECT_EQ(call("plugin:app|version", Json::array()).value, Json("0.6.7"));
  EXPECT_TRUE(call("plugin:window|minimize", Json("x")).ok);
}

TEST_F(Plugins, AFaultInsideACommandRejectsTheCallInsteadOfEscaping) {
  router.add_plugin_command("plugin:app|version", [](PluginCall& c) { (void)c.args.at("missing"); });
  Answer a;
  EXPECT_NO_THROW(a = call("plugin:app|version", Json::object()));
  EXPECT_TRUE(a.answered);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.get<std::string>().rfind("plugin:app|version failed: ", 0), 0u) << a.value;
}

TEST(PageRules, InvalidUtf8BecomesReplacementCharactersOnTheWayToThePage) {
  const std::string bad = "xray\xFF\xC3.exe";  // a process name as the system spelt it
  EXPECT_EQ(to_page_json(Json::array({bad, "ok"})), "[\"xray\xEF\xBF\xBD\xEF\xBF\xBD.exe\",\"ok\"]");
  EXPECT_EQ(rejection_text(Json::array({bad})), "[\"xray\xEF\xBF\xBD\xEF\xBF\xBD.exe\"]");
  EXPECT_EQ(event_script("second\xFE", Json{{"argv", {bad}}}),
            "window.__NIMBOLANE__ && window.__NIMBOLANE__.dispatch(\"second\xEF\xBF\xBD\", "
            "{\"argv\":[\"xray\xEF\xBF\xBD\xEF\xBF\xBD.exe\"]});");
}

// A page that reloads has a fresh bridge whose handler ids start again:
// what the old document listened for must not outlive it.
TEST_F(Plugins, AReloadedPageStartsWithoutTheOldPagesListeners) {
  call("plugin:event|listen", Json{{"event", "tray-connect"}, {"handler", 1}});
  call("plugin:event|listen", Json{{"event", "window-shown"}, {"handler", 2}});
  call("plugin:event|listen", Json{{"event", "tray-connect"}, {"handler", 1}}, "main#2");
  listeners.page_loaded("main#1");
  EXPECT_EQ(listeners.count("main#1"), 0u);
  EXPECT_FALSE(listeners.listens("main#1", "window-shown"));
  EXPECT_TRUE(listeners.listens("main#2", "tray-connect"));  // the other view keeps its own
  // Reloading again and again does not pile up registrations.
  for (int i = 0; i < 5; ++i) {
    call("plugin:event|listen", Json{{"event", "tray-connect"}, {"handler", 1}});
    listeners.page_loaded("main#1");
  }
  call("plugin:event|listen", Json{{"event", "tray-connect"}, {"handler", 1}});
  EXPECT_EQ(listeners.count("main#1"), 1u);
}

}  // namespace
}  // namespace nimbolane::shell
