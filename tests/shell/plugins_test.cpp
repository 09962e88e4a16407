// The plug-in bodies and the page rules every shell shares, over a recording
// stand-in for the shell's native acts and the real permission set.
#include "shell/plugins.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fakes/fake_app.hpp"
#include "host/config.hpp"
#include "host/permissions.hpp"
#include "shell/scheme.hpp"

namespace nimbolane::shell {
namespace {

// Each native act is written to one log in the order it came, so a test can check both the
// sequence and that a refused call reached the shell not at all. Failures are set up through the
// optional error texts: unset means the act succeeds.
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
    // Logged before the error is looked at, so an attempt that fails still counts as an act.
    acts.push_back("open " + uri);
    if (open_error) return failure(*open_error);
    return {};
  }

  // Dialogs stay open until the test answers them, as a user would.
  std::vector<MessageDialog> messages;
  // Filled together with the messages, so answer number i belongs to message number i. Running it
  // is the user's click, with true for the confirming button.
  std::vector<std::function<void(bool)>> message_answers;
  std::vector<FileDialog> files;
  // The argument is a list even when one file was picked, and nullopt when the dialog was
  // cancelled.
  std::vector<std::function<void(std::optional<std::vector<std::string>>)>> file_answers;
  std::vector<Notification> toasts;
  std::optional<std::string> notify_error;
  std::optional<std::string> relaunch_error;

  void show_message(const std::string& window, const MessageDialog& d, std::function<void(bool)> done) override {
    acts.push_back("message " + window);
    messages.push_back(d);
    message_answers.push_back(std::move(done));
  }
  void show_file_dialog(const std::string& window, const FileDialog& d,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // Reads "save main" or "open main". The browser act also begins with "open ", but an address
    // follows there instead of a window label.
    acts.push_back(std::string(d.save ? "save " : "open ") + window);
    files.push_back(d);
    file_answers.push_back(std::move(done));
  }
  Fallible<void> notify(const Notification& n) override {
    acts.push_back("notify");
    // A failed notification appears in the log but not among the toasts, which hold those that
    // were shown.
    if (notify_error) return failure(*notify_error);
    toasts.push_back(n);
    return {};
  }
  Fallible<void> relaunch() override {
    acts.push_back("relaunch");
    if (relaunch_error) return failure(*relaunch_error);
    return {};
  }
};

// The separate answered flag tells a call still waiting for the user from one that was refused,
// since ok is false in both.
struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
};

class Plugins : public ::testing::Test {
 protected:
  // The installed commands work on these same members, so what a test sets on native or reads from
  // listeners is what the commands use.
  void SetUp() override { install_plugins(router, host::app_config(), native, app, listeners, setup); }

  // Builds a request as the local page of window "main" would send it. The page argument stands
  // for one view of that window: "main#1" and "main#2" share the window but not their listeners.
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

  // Registered as the program registers them.
  PluginSetup setup{{{"shell", Json::object()},
                     {"dialog", Json::object()},
                     {"fs", Json::object()},
                     {"process", Json::object()},
                     {"notification", Json::object()},
                     {"autostart", Json{{"args", Json::array({"--minimized"})}}}},
                    {},
                    {}};
  RecordingHost native;
  fakes::FakeApp app;
  EventListeners listeners;
  // The fallback turns every command down, so an answer here comes from a plug-in or from the
  // router itself. Declared last, the router is destroyed first, while the objects its commands
  // refer to still exist.
  IpcRouter router{host::permission_set(), [](commands::Call&) { return false; }};
};

TEST_F(Plugins, ListenersAreKeptPerPageUntilUnlistened) {
  Answer a = call("plugin:event|listen", Json{{"event", "tray-connect"}, {"handler", 7}});
  EXPECT_TRUE(a.ok);
  // The reply repeats the handler number, and the page gives that same number back as eventId to
  // stop listening.
  EXPECT_EQ(a.value, Json(7));
  EXPECT_TRUE(listeners.listens("main#1", "tray-connect"));
  EXPECT_FALSE(listeners.listens("main#2", "tray-connect"));  // another view of the same window
  EXPECT_FALSE(listeners.listens("main#1", "tray-disconnect"));

  // A second handler for the same event is kept beside the first, so the event counts as listened
  // for until both 7 and 8 are gone.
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
  // The payload reaches the app as sent, with its nesting kept.
  EXPECT_EQ(app.payloads, (std::vector<Json>{Json{{"n", 1}}}));
  Answer bad = call("plugin:event|emit", Json{{"payload", 1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, Json("invalid args `event` for command `emit`: missing event name"));
  // A name of the wrong type gets the same text as a missing one: 3 is not turned into "3".
  Answer listen = call("plugin:event|listen", Json{{"event", 3}, {"handler", 1}});
  EXPECT_EQ(listen.value, Json("invalid args `event` for command `listen`: missing event name"));
}

TEST_F(Plugins, AppAndWindowCommandsUseTheConfigurationAndTheShell) {
  // The version comes from the built-in configuration, so a change of version has to be made here
  // and in the later test that asks for it.
  EXPECT_EQ(call("plugin:app|version", Json::object()).value, Json("0.6.7"));
  EXPECT_EQ(call("plugin:app|name", Json::object()).value, Json("Nimbolane"));
  native.maximized = true;
  EXPECT_EQ(call("plugin:window|is_maximized", Json::object()).value, Json(true));
  call("plugin:window|minimize", Json::object());
  call("plugin:window|toggle_maximize", Json::object());
  Answer closed = call("plugin:window|close", Json::object());
  EXPECT_TRUE(closed.ok);
  // The payloads were empty; the window label in each act comes from the request.
  EXPECT_EQ(native.acts,
            (std::vector<std::string>{"is_maximized main", "minimize main", "toggle_maximize main", "close main"}));
}

TEST_F(Plugins, OpenTakesOnlyTheAllowedSchemesAndReportsTheShellsFailure) {
  EXPECT_TRUE(call("plugin:shell|open", Json{{"path", "https://example.com/pay"}}).ok);
  // An unlisted scheme, a script address, an allowed scheme with nothing after it, and an empty
  // string. The check comes before the shell is asked, so none of them appears in the log compared
  // at the end.
  for (const char* path : {"file:///etc/passwd", "javascript:alert(1)", "https://", ""}) {
    Answer a = call("plugin:shell|open", Json{{"path", path}});
    EXPECT_FALSE(a.ok) << path;
    // rfind from position 0 is a test for the beginning; the rest of the text is left open.
    EXPECT_EQ(a.value.get<std::string>().rfind("scoped command argument at position 0 was found, but failed regex", 0),
              0u)
        << path;
  }
  native.open_error = "no browser";
  // "mailto:" passes the scheme check, so this failure is the shell's own, and its reason follows
  // the fixed beginning.
  Answer failed = call("plugin:shell|open", Json{{"path", "mailto:support"}});
  EXPECT_EQ(failed.value, Json("failed to open: no browser"));
  EXPECT_EQ(native.acts, (std::vector<std::string>{"open https://example.com/pay", "open mailto:support"}));
}

TEST(PageRules, OnlyTheLocalOriginIsOurs) {
  // After the host there may be nothing or a slash with any path and query.
  for (const char* uri : {"app://localhost", "app://localhost/", "app://localhost/index.html?x=1"})
    EXPECT_TRUE(is_local_origin(uri)) << uri;
  // The first two begin with the very text of our origin, so a plain comparison of beginnings
  // would let them in; the host has to end where ours ends.
  for (const char* uri : {"app://localhost.evil/", "app://localhostx", "https://localhost/", "app://other/", ""})
    EXPECT_FALSE(is_local_origin(uri)) << uri;
}

TEST(PageRules, TheSchemeServesOnlyReadsAndDecodesThePath) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  host::OwnedAssetTable table({{"/index.html", bytes("<html>index</html>")}, {"/a b.js", bytes("ab")}});
  host::AssetResponse post = serve_scheme_request(table.table(), "POST", "/index.html");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(std::string(post.body.begin(), post.body.end()), "method not allowed: POST");
  // "%20" is decoded before the lookup, so the request finds the entry named "/a b.js".
  host::AssetResponse js = serve_scheme_request(table.table(), "GET", "/a%20b.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(std::string(js.body.begin(), js.body.end()), "ab");
  // HEAD counts as a read, and "/" is answered with the index page.
  EXPECT_EQ(serve_scheme_request(table.table(), "HEAD", "/").status, 200);
}

TEST(PageRules, RejectionsAreTheTextItselfAndEventsGoThroughTheBridge) {
  // A text is passed on bare, without JSON quotes, so the page can show it directly. Other values
  // are written out as JSON.
  EXPECT_EQ(rejection_text(Json("Command x not found")), "Command x not found");
  EXPECT_EQ(rejection_text(Json{{"code", 1}}), R"({"code":1})");
  // The part before && makes the script do nothing when the document has no bridge, instead of
  // raising an error in the page.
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
  // Nothing is converted: "3" and 1.5 are refused as handler numbers just as null is. A payload
  // that is no object is refused before its arguments are looked at, so that text names the
  // command alone.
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
    // The assignment sits inside the macro, so an exception is reported with the case's command
    // and arguments and the loop goes on.
    EXPECT_NO_THROW(a = call(c.cmd, c.args)) << c.cmd << " " << c.args.dump();
    EXPECT_TRUE(a.answered) << c.cmd;
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.value, Json(c.error)) << c.cmd << " " << c.args.dump();
  }
  // A refused call leaves nothing behind: no listener was added and the shell was not reached.
  EXPECT_EQ(listeners.count("main#1"), 0u);
  EXPECT_TRUE(native.acts.empty());
  // Commands without arguments do not look at the payload at all.
  EXPECT_EQ(call("plugin:app|version", Json::array()).value, Json("0.6.7"));
  EXPECT_TRUE(call("plugin:window|minimize", Json("x")).ok);
}

TEST_F(Plugins, AFaultInsideACommandRejectsTheCallInsteadOfEscaping) {
  // Registering a name again replaces the command installed in SetUp. Looking up a missing key
  // with at() throws, which stands for any fault inside a command.
  router.add_plugin_command("plugin:app|version", [](PluginCall& c) { (void)c.args.at("missing"); });
  Answer a;
  EXPECT_NO_THROW(a = call("plugin:app|version", Json::object()));
  EXPECT_TRUE(a.answered);
  EXPECT_FALSE(a.ok);
  // Just the beginning is compared, because the rest is the JSON library's own wording.
  EXPECT_EQ(a.value.get<std::string>().rfind("plugin:app|version failed: ", 0), 0u) << a.value;
}

TEST(PageRules, InvalidUtf8BecomesReplacementCharactersOnTheWayToThePage) {
  // 0xFF cannot occur in UTF-8, and 0xC3 opens a two-byte character which the following "." does
  // not complete. Each of them becomes one U+FFFD, the bytes EF BF BD, and the text around them is
  // kept. Without this the JSON library would throw when writing the value out.
  const std::string bad = "xray\xFF\xC3.exe";  // a process name as the system spelt it
  EXPECT_EQ(to_page_json(Json::array({bad, "ok"})), "[\"xray\xEF\xBF\xBD\xEF\xBF\xBD.exe\",\"ok\"]");
  EXPECT_EQ(rejection_text(Json::array({bad})), "[\"xray\xEF\xBF\xBD\xEF\xBF\xBD.exe\"]");
  // The event name is repaired as well as the payload, since both end up inside the script.
  EXPECT_EQ(event_script("second\xFE", Json{{"argv", {bad}}}),
            "window.__NIMBOLANE__ && window.__NIMBOLANE__.dispatch(\"second\xEF\xBF\xBD\", "
            "{\"argv\":[\"xray\xEF\xBF\xBD\xEF\xBF\xBD.exe\"]});");
}

// A page that reloads has a fresh bridge whose handler ids start again:
// what the old document listened for must not outlive it.
TEST_F(Plugins, AReloadedPageStartsWithoutTheOldPagesListeners) {
  call("plugin:event|listen", Json{{"event", "tray-connect"}, {"handler", 1}});
  call("plugin:event|listen", Json{{"event", "window-shown"}, {"handler", 2}});
  // The same handler number on another page: registrations are told apart by page, not by number
  // alone.
  call("plugin:event|listen", Json{{"event", "tray-connect"}, {"handler", 1}}, "main#2");
  // Clears what this page had registered, so it belongs at each load, before the new document
  // starts to listen.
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
  // Five rounds of listening and reloading came before, yet the one registration made since the
  // last load is all there is.
  EXPECT_EQ(listeners.count("main#1"), 1u);
}

// A message box answers when the user closes it, not when it opens; a
// confirmation answers with the choice.
TEST_F(Plugins, MessageAndConfirmAnswerWithTheUsersChoiceOnceTheyChoose) {
  Answer shown = call("plugin:dialog|message", Json{{"message", "Saved"}, {"title", "Logs"}, {"kind", "warning"}});
  EXPECT_FALSE(shown.answered);
  ASSERT_EQ(native.messages.size(), 1u);
  EXPECT_EQ(native.messages[0].message, "Saved");
  EXPECT_EQ(native.messages[0].title, "Logs");
  EXPECT_EQ(native.messages[0].kind, MessageDialog::Kind::Warning);
  // Both commands go through the same native call; this flag is what makes the box offer a choice.
  EXPECT_FALSE(native.messages[0].confirm);

  Answer asked =
      call("plugin:dialog|confirm", Json{{"message", "Delete all?"}, {"okLabel", "Delete"}, {"cancelLabel", "Keep"}});
  ASSERT_EQ(native.messages.size(), 2u);
  EXPECT_TRUE(native.messages[1].confirm);
  EXPECT_EQ(native.messages[1].ok_label, "Delete");
  EXPECT_EQ(native.messages[1].cancel_label, "Keep");
  EXPECT_EQ(native.acts, (std::vector<std::string>{"message main", "message main"}));

  // Answered in the other order than asked: each call gets its own answer.
  native.message_answers[1](false);
  // Index 1 is the confirmation asked second, index 0 the plain message asked first.
  native.message_answers[0](true);
  EXPECT_TRUE(asked.answered);
  // Declining is a valid answer, not an error: the call succeeds with the value false.
  EXPECT_TRUE(asked.ok);
  EXPECT_EQ(asked.value, Json(false));
  EXPECT_TRUE(shown.ok);
  EXPECT_EQ(shown.value, Json(true));
}

// What the user picks is the only thing the page may write, for the rest of the run.
TEST_F(Plugins, OnlyAPathPickedInADialogMayBeWritten) {
  // The random number keeps runs going on at the same time out of each other's folder.
  auto dir =
      std::filesystem::temp_directory_path() / ("nimbolane-plugins-fs-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const std::string picked = (dir / "nimbolane-logs.txt").string();
  const std::string other = (dir / "other.txt").string();

  // The very path picked later is refused now, which shows that it is the dialog that admits it
  // and not its place or name.
  Answer early = call("plugin:fs|write_text_file", Json{{"path", picked}, {"contents", "x"}});
  EXPECT_EQ(early.value, Json("forbidden path: " + picked));
  EXPECT_FALSE(std::filesystem::exists(picked));

  // The page nests these settings under "options", unlike the message commands, which take theirs
  // at the top level.
  Answer saved = call("plugin:dialog|save",
                      Json{{"options",
                            {{"title", "Export"},
                             {"defaultPath", "nimbolane-logs.txt"},
                             {"filters", Json::array({{{"name", "Text"}, {"extensions", {"txt", "log"}}}})}}}});
  ASSERT_EQ(native.files.size(), 1u);
  EXPECT_TRUE(native.files[0].save);
  EXPECT_EQ(native.files[0].default_path, "nimbolane-logs.txt");
  ASSERT_EQ(native.files[0].filters.size(), 1u);
  EXPECT_EQ(native.files[0].filters[0].extensions, (std::vector<std::string>{"txt", "log"}));
  // Handing over the path does two things: it answers the page's call and admits the path for the
  // writes below.
  native.file_answers[0](std::vector<std::string>{picked});
  EXPECT_EQ(saved.value, Json(picked));

  const std::string contents = "line 1\nстрока 2\n";
  EXPECT_TRUE(call("plugin:fs|write_text_file", Json{{"path", picked}, {"contents", contents}}).ok);
  // Read in binary and compared whole, so a changed line end or a damaged Cyrillic letter would
  // show.
  std::ifstream in(picked, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents);
  // The same file by another spelling is the same file; its neighbour is not.
  const std::string respelt = (dir / "." / ".." / dir.filename() / "nimbolane-logs.txt").string();
  EXPECT_TRUE(call("plugin:fs|write_text_file", Json{{"path", respelt}, {"contents", "again"}}).ok);
  // A neighbour in the same folder, the bare name that the dialog merely suggested, and an empty
  // path. The refusal repeats the path as it was sent.
  for (const std::string& refused : {other, std::string("nimbolane-logs.txt"), std::string()}) {
    Answer a = call("plugin:fs|write_text_file", Json{{"path", refused}, {"contents", "x"}});
    EXPECT_EQ(a.value, Json("forbidden path: " + refused));
  }
  EXPECT_FALSE(std::filesystem::exists(other));

  // A cancelled dialog answers null and admits nothing.
  Answer cancelled = call("plugin:dialog|save", Json::object());
  native.file_answers[1](std::nullopt);
  // Cancelling is an ordinary outcome, so the call succeeds with null and the page can tell it
  // from a failure.
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, Json(nullptr));
  std::filesystem::remove_all(dir);
}

// The imports read what the user picked in the open dialog, and nothing else.
TEST_F(Plugins, APathPickedInTheOpenDialogMayBeReadAsTextOrAsBytes) {
  auto dir =
      std::filesystem::temp_directory_path() / ("nimbolane-plugins-read-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  // Letters outside ASCII and an emoji in the name: the path must come through JSON and the file
  // system unchanged.
  const std::string links = (dir / "ключи 🇳🇱.txt").string();
  const std::string image = (dir / "qr.png").string();
  const std::string text = "ss://x#Амстердам\nvless://y#تهران\n";
  // The length is given because the ninth byte is zero. Without it the string would end after
  // eight bytes and the last two would be lost.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  std::ofstream(links, std::ios::binary) << text;
  std::ofstream(image, std::ios::binary) << bytes;

  // The file exists and is readable, so this refusal is about it not having been picked.
  EXPECT_EQ(call("plugin:fs|read_text_file", Json{{"path", links}}).value, Json("forbidden path: " + links));
  Answer opened = call("plugin:dialog|open",
                       Json{{"options", {{"filters", Json::array({{{"name", "Links"}, {"extensions", {"txt"}}}})}}}});
  ASSERT_EQ(native.files.size(), 1u);
  EXPECT_FALSE(native.files[0].save);
  native.file_answers[0](std::vector<std::string>{links});
  EXPECT_EQ(opened.value, Json(links));
  Answer read = call("plugin:fs|read_text_file", Json{{"path", links}});
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.value, Json(text));

  // Another picked file, read as the bytes it holds.
  EXPECT_FALSE(call("plugin:fs|read_file", Json{{"path", image}}).ok);
  // An open dialog needs no options at all; an empty object will do.
  Answer picture = call("plugin:dialog|open", Json::object());
  native.file_answers[1](std::vector<std::string>{image});
  Answer raw = call("plugin:fs|read_file", Json{{"path", image}});
  EXPECT_TRUE(raw.ok);
  // The content arrives as a list of numbers, so bytes that are not valid text, such as 0x89 and
  // 0xff, keep their values.
  EXPECT_EQ(raw.value, Json({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0xff}));
  for (const char* command : {"plugin:fs|read_text_file", "plugin:fs|read_file"}) {
    Answer bad = call(command, Json{{"path", 7}});
    EXPECT_FALSE(bad.ok);
    // Part of the text is enough here, because the full one names the command and two commands
    // share this loop.
    EXPECT_NE(bad.value.get<std::string>().find("invalid args `path`"), std::string::npos) << bad.value;
  }
  // With an error code the clean-up does not throw when something cannot be removed.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A link put at the picked path after the dialog, or another file put in its
// place, is refused: the write never reaches what the link names.
TEST_F(Plugins, ALinkOrAnotherFileAtThePickedPathIsNotWritten) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("nimbolane-plugins-link-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  // Each link below points at this file. Its content is read again after the attempts to show that
  // none of them got through.
  const fs::path target = dir / "root-only.conf";
  std::ofstream(target) << "untouched";
  // Answers the dialog just opened, the last in the list, so it can be used any number of times in
  // a test. The page gets the path back each time, even when the pick is not admitted.
  auto pick = [&](const fs::path& p) {
    Answer saved = call("plugin:dialog|save", Json::object());
    native.file_answers.back()(std::vector<std::string>{p.string()});
    EXPECT_EQ(saved.value, Json(p.string()));
  };
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // A new name, then a link at it.
  const fs::path fresh = dir / "export.txt";
  // Nothing exists at this name yet, so there is no file to remember at the pick. The link that
  // appears there afterwards must still be refused.
  pick(fresh);
  fs::create_symlink(target, fresh);
  Answer through_new = call("plugin:fs|write_text_file", Json{{"path", fresh.string()}, {"contents", "x"}});
  EXPECT_FALSE(through_new.ok);
  // An existing file, then a link in its place, then another file in its place.
  const fs::path existing = dir / "old.txt";
  std::ofstream(existing) << "old";
  // This time the file exists when it is picked, so a later write can be held to that very file.
  pick(existing);
  // Kept alive under another name, so no later file can reuse its identity.
  fs::create_hard_link(existing, dir / "kept");
  fs::remove(existing);
  fs::create_symlink(target, existing);
  Answer through_old = call("plugin:fs|write_text_file", Json{{"path", existing.string()}, {"contents", "x"}});
  EXPECT_FALSE(through_old.ok);
  // The text gives the reason. The path was picked, so it is not called forbidden; what now stands
  // at it is the trouble.
  EXPECT_EQ(through_old.value, Json(existing.string() + " is a link"));
  fs::remove(existing);
  std::ofstream(dir / "new.txt") << "other";
  // Renaming puts a regular file with another identity at the picked path. It is no link, so the
  // comparison with the picked file is what refuses it.
  fs::rename(dir / "new.txt", existing);
  Answer other = call("plugin:fs|write_text_file", Json{{"path", existing.string()}, {"contents", "x"}});
  EXPECT_EQ(other.value, Json(existing.string() + " is not the file that was picked"));
  // The newcomer's content is intact, so the refusal came before the file was emptied for writing.
  EXPECT_EQ(read(existing), "other");
  EXPECT_EQ(read(target), "untouched");

  // A link picked in the dialog itself is not admitted at all.
  const fs::path picked_link = dir / "picked-link.txt";
  fs::create_symlink(target, picked_link);
  pick(picked_link);
  // The same answer as for a path never picked: a link chosen in the dialog gains the page
  // nothing, although the dialog call itself succeeded.
  EXPECT_EQ(call("plugin:fs|write_text_file", Json{{"path", picked_link.string()}, {"contents", "x"}}).value,
            Json("forbidden path: " + picked_link.string()));
  EXPECT_EQ(read(target), "untouched");
  fs::remove_all(dir);
}

// The folder of a new name swapped for a link to another folder between the
// pick and the write: the file is created in the folder that was picked (now
// under its new name), never through the link.
TEST_F(Plugins, ANewNameIsCreatedInThePickedFolderEvenWhenItsPathNowLeadsElsewhere) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("nimbolane-plugins-swap-" + std::to_string(std::random_device{}()));
  const fs::path documents = dir / "Документы";
  const fs::path protected_folder = dir / "protected";
  fs::create_directories(documents);
  fs::create_directories(protected_folder);
  // Both the folder and the file have names outside ASCII, so the write is also tried with such
  // names.
  const fs::path picked = documents / "журнал 📄.txt";
  Answer saved = call("plugin:dialog|save", Json::object());
  native.file_answers.back()(std::vector<std::string>{picked.string()});
  ASSERT_EQ(saved.value, Json(picked.string()));

  fs::rename(documents, dir / "moved");
  // The picked path now leads into the protected folder, while the folder the user chose goes on
  // existing as "moved". A write that looked the path up afresh would land in the wrong place.
  fs::create_directory_symlink(protected_folder, documents);
  Answer w = call("plugin:fs|write_text_file", Json{{"path", picked.string()}, {"contents", "страница"}});
  EXPECT_TRUE(w.ok) << w.value;
  EXPECT_TRUE(fs::is_empty(protected_folder));
  // The file is in the folder that was chosen, under the picked name, though that folder is now
  // called something else.
  std::ifstream in(dir / "moved" / picked.filename(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "страница");
  // Written again, the file created is the one written, wherever its path leads.
  Answer again = call("plugin:fs|write_text_file", Json{{"path", picked.string()}, {"contents", "x"}});
  // The first write has used up the new name. The path now runs through the link to a folder
  // without that file, so the second write is refused rather than sent there.
  EXPECT_FALSE(again.ok);
  EXPECT_TRUE(fs::is_empty(protected_folder));

  // A name already taken in the held folder by the time of the write, a link
  // included, is not written through.
  fs::remove(documents);
  // The link was removed and an ordinary folder made in its place, so this part starts from a
  // clean pick.
  fs::create_directory(documents);
  const fs::path second = documents / "second.txt";
  Answer saved2 = call("plugin:dialog|save", Json::object());
  native.file_answers.back()(std::vector<std::string>{second.string()});
  ASSERT_EQ(saved2.value, Json(second.string()));
  // The link points at a file that does not exist. An ordinary create would follow it and make
  // that file, so its absence afterwards is the proof.
  fs::create_symlink(protected_folder / "planted", second);
  EXPECT_FALSE(call("plugin:fs|write_text_file", Json{{"path", second.string()}, {"contents", "x"}}).ok);
  EXPECT_FALSE(fs::exists(protected_folder / "planted"));
  fs::remove_all(dir);
}

TEST_F(Plugins, OpenAnswersOnePathOrAllOfThemWhenManyWereAsked) {
  Answer one = call("plugin:dialog|open", Json{{"options", {{"filters", Json::array()}}}});
  native.file_answers[0](std::vector<std::string>{"/tmp/a.png"});
  // Without "multiple" the page gets a plain text, although the native side always hands over a
  // list.
  EXPECT_EQ(one.value, Json("/tmp/a.png"));
  Answer many = call("plugin:dialog|open", Json{{"options", {{"multiple", true}}}});
  EXPECT_TRUE(native.files[1].multiple);
  native.file_answers[1](std::vector<std::string>{"/tmp/a.png", "/tmp/b.png"});
  // When several were asked for, the answer is a list in the order picked.
  EXPECT_EQ(many.value, Json::array({"/tmp/a.png", "/tmp/b.png"}));
  EXPECT_FALSE(native.files[0].save);
}

TEST_F(Plugins, ProcessExitsWithTheCodeAndRestartStartsTheNewOneFirst) {
  // The fake app throws in place of ending the process, so getting past the call means that exit
  // returned. This exception has to pass through the router, which turns other faults inside a
  // command into rejections.
  try {
    call("plugin:process|exit", Json{{"code", 3}});
    ADD_FAILURE() << "exit returned";
  } catch (const fakes::ProcessExit& e) {
    EXPECT_EQ(e.code, 3);
  }
  try {
    call("plugin:process|restart", Json::object());
    ADD_FAILURE() << "restart returned";
  } catch (const fakes::ProcessExit& e) {
    // A restart leaves with code 0, after the new process has been started.
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_EQ(native.acts, std::vector<std::string>{"relaunch"});
  // When the new one cannot start this one keeps running.
  native.relaunch_error = "no such file";
  Answer failed;
  // The order matters here: had this process left first, a failed relaunch would leave the user
  // with no program running.
  EXPECT_NO_THROW(failed = call("plugin:process|restart", Json::object()));
  EXPECT_EQ(failed.value, Json("failed to restart: no such file"));
}

TEST_F(Plugins, ToastsCarryTitleAndBodyAndPermissionIsAlwaysGranted) {
  // Both permission commands answer without asking the user, one with a boolean and the other with
  // a word.
  EXPECT_EQ(call("plugin:notification|is_permission_granted", Json::object()).value, Json(true));
  EXPECT_EQ(call("plugin:notification|request_permission", Json::object()).value, Json("granted"));
  EXPECT_TRUE(call("plugin:notification|notify", Json{{"options", {{"title", "Connected"}, {"body", "Tokyo"}}}}).ok);
  ASSERT_EQ(native.toasts.size(), 1u);
  EXPECT_EQ(native.toasts[0].title, "Connected");
  EXPECT_EQ(native.toasts[0].body, "Tokyo");
  native.notify_error = "no session bus";
  // The title alone is enough for a request to reach the shell, so this failure is the shell's,
  // with a fixed beginning put in front.
  EXPECT_EQ(call("plugin:notification|notify", Json{{"options", {{"title", "x"}}}}).value,
            Json("failed to show the notification: no session bus"));
}

TEST_F(Plugins, NewPluginsRefuseArgumentsOfTheWrongShape) {
  struct Case {
    const char* cmd;
    Json args;
    const char* error;
  };
  // Optional arguments are checked too when given, such as a title of false. Filters must be a
  // list, and a number among the extensions spoils the whole of it. The exit code 1LL << 40 is an
  // integer but does not fit into 32 bits, so it is refused instead of being cut down to 0.
  const Case cases[] = {
      {"plugin:dialog|message", Json::object(), "invalid args `message` for command `message`: expected a string"},
      {"plugin:dialog|message", Json{{"message", 1}},
       "invalid args `message` for command `message`: expected a string"},
      {"plugin:dialog|confirm", Json{{"message", "x"}, {"title", false}},
       "invalid args `title` for command `confirm`: expected a string"},
      {"plugin:dialog|message", Json{{"message", "x"}, {"kind", "loud"}},
       "invalid args `kind` for command `message`: expected info, warning or error"},
      {"plugin:dialog|confirm", Json::array(), "invalid args for command `confirm`: expected an object"},
      {"plugin:dialog|open", Json{{"options", "all"}}, "invalid args `options` for command `open`: expected an object"},
      {"plugin:dialog|open", Json{{"options", {{"multiple", "yes"}}}},
       "invalid args `multiple` for command `open`: expected a boolean"},
      {"plugin:dialog|save", Json{{"options", {{"filters", {{"name", "Text"}}}}}},
       "invalid args `filters` for command `save`: expected a list of {name, extensions} objects"},
      {"plugin:dialog|save", Json{{"options", {{"filters", Json::array({{{"name", "T"}, {"extensions", {1}}}})}}}},
       "invalid args `filters` for command `save`: expected a list of {name, extensions} objects"},
      {"plugin:fs|write_text_file", Json{{"path", "/tmp/x"}},
       "invalid args `contents` for command `write_text_file`: expected a string"},
      {"plugin:fs|write_text_file", Json{{"path", 7}, {"contents", "x"}},
       "invalid args `path` for command `write_text_file`: expected a string"},
      {"plugin:fs|write_text_file", Json("x"), "invalid args for command `write_text_file`: expected an object"},
      {"plugin:process|exit", Json{{"code", "1"}}, "invalid args `code` for command `exit`: expected an integer"},
      {"plugin:process|exit", Json{{"code", 1LL << 40}}, "invalid args `code` for command `exit`: expected an integer"},
      {"plugin:notification|notify", Json{{"options", {{"body", "x"}}}},
       "invalid args `title` for command `notify`: expected a string"},
      {"plugin:notification|notify", Json{{"options", {{"title", "x"}, {"body", 2}}}},
       "invalid args `body` for command `notify`: expected a string"},
  };
  for (const Case& c : cases) {
    Answer a;
    EXPECT_NO_THROW(a = call(c.cmd, c.args)) << c.cmd << " " << c.args.dump();
    // Checked apart from the text, because the dialog commands may leave a call open; a refused
    // one must be answered at once.
    EXPECT_TRUE(a.answered) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(a.value, Json(c.error)) << c.cmd << " " << c.args.dump();
  }
  // No dialog was opened, no toast shown and no exit taken: the arguments are checked before the
  // shell is asked for anything.
  EXPECT_TRUE(native.acts.empty());
}

TEST_F(Plugins, AutostartUsesTheArgumentsItWasRegisteredWith) {
  // Without the program's entry it says so rather than pretending.
  EXPECT_EQ(call("plugin:autostart|is_enabled", Json::object()).value,
            Json("the start-at-log-on entry is not available"));

  // The hooks below write into these two by reference, so they must live as long as the router
  // that calls them.
  std::vector<std::string> written;
  bool on = false;
  // A copy, so the fixture's own setup keeps its empty hooks.
  PluginSetup with_entry = setup;
  with_entry.autostart.is_enabled = [&on]() -> Fallible<bool> { return on; };
  with_entry.autostart.enable = [&](const std::vector<std::string>& args) -> Fallible<void> {
    written = args;
    on = true;
    return {};
  };
  with_entry.autostart.disable = [&on]() -> Fallible<void> {
    // The state changes and a failure is still returned, so the last check below shows that the
    // page gets the hook's error and not the state.
    on = false;
    return failure("reg delete failed: denied");
  };
  // The fixture's router was already installed without the hooks, so a second one is set up with
  // them over the same shell, app and listeners.
  IpcRouter other{host::permission_set(), [](commands::Call&) { return false; }};
  install_plugins(other, host::app_config(), native, app, listeners, with_entry);
  auto on_other = [&other](const std::string& cmd) {
    Answer a;
    // The payload is always empty, so the arguments seen by the enable hook can only come from the
    // registration.
    other.handle(IpcRequest{cmd, Json::object(), "main", "main", host::Origin::Local, "main#1"},
                 commands::Reply([&a](bool ok, Json v) {
                   a.answered = true;
                   a.ok = ok;
                   a.value = std::move(v);
                 }));
    return a;
  };
  EXPECT_EQ(on_other("plugin:autostart|is_enabled").value, Json(false));
  EXPECT_TRUE(on_other("plugin:autostart|enable").ok);
  // This is the "args" list from the autostart configuration, handed over whole.
  EXPECT_EQ(written, std::vector<std::string>{"--minimized"});
  EXPECT_EQ(on_other("plugin:autostart|is_enabled").value, Json(true));
  // The hook's own text is passed on with nothing put in front.
  EXPECT_EQ(on_other("plugin:autostart|disable").value, Json("reg delete failed: denied"));
}

TEST(PluginRegistration, APluginThatWasNotRegisteredHasNoCommands) {
  RecordingHost native;
  fakes::FakeApp app;
  EventListeners listeners;
  IpcRouter router{host::permission_set(), [](commands::Call&) { return false; }};
  // Dialog is the one plug-in registered. The permission set is the same as in the other tests, so
  // the registration is what makes the difference.
  install_plugins(router, host::app_config(), native, app, listeners, PluginSetup{{{"dialog", Json::object()}}, {}, {}});
  Answer a;
  // The arguments are complete and of the right types, so the refusal cannot be about them.
  router.handle(IpcRequest{"plugin:fs|write_text_file", Json{{"path", "/tmp/x"}, {"contents", ""}}, "main", "main",
                           host::Origin::Local, "main#1"},
                commands::Reply([&a](bool ok, Json v) {
                  a.ok = ok;
                  a.value = std::move(v);
                }));
  // An unregistered plug-in looks like one that does not exist. The path is not judged, or the
  // answer would be "forbidden path".
  EXPECT_EQ(a.value, Json("Command plugin:fs|write_text_file not found"));
}

}  // namespace
}  // namespace nimbolane::shell
