/*
 * Parses the advfirewall commands and runs them against the stored firewall state. The entry point
 * picks a handler by the leading words, and the handler checks its arguments before it touches the
 * state. The work then happens in a callback passed to update_firewall, whose answer decides about
 * writing: set and add answer true, the show commands false, and delete true when a rule was
 * removed. Results are printed after that call has returned without an error, so "Ok." is not
 * printed for a change that could not be stored.
 */
#include "advfirewall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "firewall_state.hpp"

namespace netsh {
namespace {

using Json = nlohmann::json;

// The keys key_values accepts, in lower case because a key is lowered before it is looked up. One
// key outside this set makes the whole command a syntax error.
const std::set<std::string> kRuleKeys = {
    "name",     "dir",        "action",   "program",       "service",       "description", "enable",
    "profile",  "localip",    "remoteip", "localport",     "remoteport",    "protocol",    "interfacetype",
    "rmtcomputergrp", "rmtusrgrp", "edge", "security"};

// "key=value" pairs with the keys in lower case; nothing for a malformed or repeated key.
std::optional<std::map<std::string, std::string>> key_values(const Args& args, size_t from) {
  std::map<std::string, std::string> out;
  for (size_t i = from; i < args.size(); ++i) {
    // The first '=' splits, so a value may contain more of them: "name=a=b" gives the key "name"
    // and the value "a=b".
    size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    std::string key = ascii_lowered(args[i].substr(0, eq));
    // The lowered key is compared, so "Name=x" after "name=y" counts as a repeat.
    if (!kRuleKeys.count(key) || out.count(key)) return std::nullopt;
    out[key] = args[i].substr(eq + 1);
  }
  // With no arguments from `from` on, this is an empty map and not nullopt, so callers must still
  // check for the keys they need.
  return out;
}

// Prints the reason on standard output and returns the exit code, so that a handler can end with
// it directly.
int state_failure(const std::string& why) {
  print(fmt::format("An error occurred while reading the firewall state: {}\r\n\r\n", why));
  return 1;
}

int set_policy(const Args& args) {
  // set <profile> firewallpolicy <in>,<out>
  if (args.size() != 4 || !ascii_iequal(args[2], "firewallpolicy")) return syntax_error();
  std::string profile = ascii_lowered(args[1]);
  std::vector<std::string> profiles;
  if (profile == "allprofiles") {
    profiles.assign(std::begin(kProfiles), std::end(kProfiles));
  } else if (std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles)) {
    profiles.push_back(profile);
  } else {
    return syntax_error();
  }
  // The lowered form is what gets stored, and shown_policy relies on that spelling for its lookup.
  std::string policy = ascii_lowered(args[3]);
  size_t comma = policy.find(',');
  if (comma == std::string::npos) return syntax_error();
  // Anything after the first comma belongs to the second half: "blockinbound,allowoutbound,x"
  // leaves "allowoutbound,x", which the check on `out` refuses.
  std::string in = policy.substr(0, comma), out = policy.substr(comma + 1);
  if (in != "blockinbound" && in != "blockinboundalways" && in != "allowinbound") return syntax_error();
  if (out != "allowoutbound" && out != "blockoutbound") return syntax_error();
  auto failed = update_firewall([&](Json& state) {
    for (auto& p : profiles) state["policies"][p] = policy;
    return true;
  });
  if (failed) return state_failure(*failed);
  print("Ok.\r\n\r\n");
  return 0;
}

// "BlockInbound,AllowOutbound", the way the real tool shows a stored policy.
std::string shown_policy(const std::string& policy) {
  static const std::map<std::string, std::string> words = {{"blockinbound", "BlockInbound"},
                                                           {"blockinboundalways", "BlockInboundAlways"},
                                                           {"allowinbound", "AllowInbound"},
                                                           {"allowoutbound", "AllowOutbound"},
                                                           {"blockoutbound", "BlockOutbound"}};
  std::string out;
  size_t from = 0;
  // For "blockinbound,allowoutbound" (26 characters) the first pass takes 0 to 12 and moves to 13.
  // The second finds no comma, so min gives 26, and `from` becomes 27, which ends the loop.
  while (from <= policy.size()) {
    size_t comma = std::min(policy.find(',', from), policy.size());
    std::string word = policy.substr(from, comma - from);
    auto it = words.find(word);
    // A word missing from the table is shown as it is stored.
    out += (out.empty() ? "" : ",") + (it == words.end() ? word : it->second);
    from = comma + 1;
  }
  return out;
}

int show_policy(const Args& args) {
  // show <profile> firewallpolicy
  if (args.size() != 3 || !ascii_iequal(args[2], "firewallpolicy")) return syntax_error();
  // Also serves as the list of valid profile names. It must cover every entry of kProfiles, since
  // titles.at below throws for a name it does not have.
  static const std::map<std::string, const char*> titles = {
      {"domainprofile", "Domain"}, {"privateprofile", "Private"}, {"publicprofile", "Public"}};
  std::string profile = ascii_lowered(args[1]);
  std::vector<std::string> profiles;
  if (profile == "allprofiles") {
    profiles.assign(std::begin(kProfiles), std::end(kProfiles));
  } else if (titles.count(profile)) {
    profiles.push_back(profile);
  } else {
    return syntax_error();
  }
  std::string out;
  auto failed = update_firewall([&](Json& state) {
    for (auto& p : profiles)
      out += fmt::format("\r\n{} Profile Settings: \r\n{}\r\n{:<38}{}\r\n", titles.at(p), std::string(70, '-'),
                         "Firewall Policy", shown_policy(state["policies"].value(p, std::string(kDefaultPolicy))));
    // Asks for no write. A fresh state is still stored with its defaults, because update_firewall
    // adds that reason itself.
    return false;
  });
  if (failed) return state_failure(*failed);
  print(out + "Ok.\r\n\r\n");
  return 0;
}

int add_rule(const Args& args) {
  // firewall add rule key=value...
  auto kv = key_values(args, 3);
  if (!kv || !kv->count("name") || !kv->count("dir") || !kv->count("action")) return syntax_error();
  // Lowered for the checks only. The rule keeps the text as typed, so code that reads it back has
  // to compare without regard to case.
  std::string dir = ascii_lowered(kv->at("dir")), action = ascii_lowered(kv->at("action"));
  if (dir != "in" && dir != "out") return syntax_error();
  if (action != "allow" && action != "block" && action != "bypass") return syntax_error();
  Json rule = Json::object();
  for (auto& [k, v] : *kv) rule[k] = v;
  auto failed = update_firewall([&](Json& state) {
    // Appended without looking for an equal rule: adding the same name twice leaves two entries,
    // and deleting by that name alone removes both.
    state["rules"].push_back(rule);
    return true;
  });
  if (failed) return state_failure(*failed);
  print("Ok.\r\n\r\n");
  return 0;
}

int delete_rule(const Args& args) {
  // firewall delete rule name=... [filters]
  auto kv = key_values(args, 3);
  if (!kv || !kv->count("name")) return syntax_error();
  size_t deleted = 0;
  auto failed = update_firewall([&](Json& state) {
    Json kept = Json::array();
    for (auto& rule : state["rules"]) {
      // Every given key must be in the rule with an equal value. "name=web protocol=tcp" therefore
      // leaves a "web" rule that was added without a protocol.
      bool match = true;
      for (auto& [k, v] : *kv) {
        // Names, directions and the like compare without regard to case, as Windows does.
        if (!rule.contains(k) || !ascii_iequal(rule[k].get<std::string>(), v)) match = false;
      }
      if (match) {
        ++deleted;
      } else {
        kept.push_back(rule);
      }
    }
    state["rules"] = std::move(kept);
    // With nothing deleted the list is unchanged and needs no write. The count is also read after
    // the call, to choose the message and exit code.
    return deleted > 0;
  });
  if (failed) return state_failure(*failed);
  if (deleted == 0) {
    print("No rules match the specified criteria.\r\n\r\n");
    return 1;
  }
  print(fmt::format("\r\nDeleted {} rule(s).\r\nOk.\r\n\r\n", deleted));
  return 0;
}

// firewall show rule name=<name>|all: each matching rule as a block of
// "Label: value" lines under a dashed line, then "Ok."; none matching is
// "No rules match the specified criteria." and exit code 1.
int show_rule(const Args& args) {
  auto kv = key_values(args, 3);
  if (!kv || !kv->count("name")) return syntax_error();
  const std::string& name = kv->at("name");
  std::string out;
  size_t shown = 0;
  auto failed = update_firewall([&](Json& state) {
    for (auto& rule : state["rules"]) {
      // "all" selects each rule, so a rule that is itself named "all" cannot be listed alone.
      if (!ascii_iequal(name, "all") && !ascii_iequal(rule.value("name", std::string()), name)) continue;
      ++shown;
      auto line = [&](const char* label, const std::string& value) { out += fmt::format("{:<38}{}\r\n", label, value); };
      out += "\r\n";
      line("Rule Name:", rule.value("name", std::string()));
      out += std::string(70, '-') + "\r\n";
      // A rule stored without "enable" counts as enabled.
      line("Enabled:", ascii_iequal(rule.value("enable", std::string("yes")), "no") ? "No" : "Yes");
      line("Direction:", ascii_iequal(rule.value("dir", std::string()), "in") ? "In" : "Out");
      line("Profiles:", "Domain,Private,Public");
      line("Grouping:", "");
      line("LocalIP:", rule.value("localip", std::string("Any")));
      line("RemoteIP:", rule.value("remoteip", std::string("Any")));
      line("Protocol:", rule.value("protocol", std::string("Any")));
      line("Edge traversal:", "No");
      line("Action:", ascii_iequal(rule.value("action", std::string()), "allow") ? "Allow" : "Block");
    }
    return false;
  });
  if (failed) return state_failure(*failed);
  if (shown == 0) {
    print("No rules match the specified criteria.\r\n\r\n");
    return 1;
  }
  print(out + "Ok.\r\n\r\n");
  return 0;
}

}  // namespace

int advfirewall(const Args& args) {
  // One word is enough to choose these two handlers; each tests the exact argument count before it
  // reads further.
  if (args.size() >= 1 && ascii_iequal(args[0], "set")) return set_policy(args);
  if (args.size() >= 1 && ascii_iequal(args[0], "show")) return show_policy(args);
  // The size test keeps args[1] and args[2] in range. These three words are also why the rule
  // handlers parse their keys from index 3.
  if (args.size() >= 3 && ascii_iequal(args[0], "firewall") && ascii_iequal(args[2], "rule")) {
    if (ascii_iequal(args[1], "add")) return add_rule(args);
    if (ascii_iequal(args[1], "delete")) return delete_rule(args);
    if (ascii_iequal(args[1], "show")) return show_rule(args);
  }
  return syntax_error();
}

}  // namespace netsh
