#include "commands/connection/xray_confine.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace nimbolane::connection {
namespace {

using Json = nlohmann::ordered_json;

// The members a provider's configuration keeps as written.
constexpr std::array<std::string_view, 6> kProviderMembers = {"outbounds", "routing",     "dns",
                                                               "fakedns",   "observatory", "burstObservatory"};
constexpr std::string_view kApiTag = "api";

bool is_loopback_literal(const Json& listen) {
  if (!listen.is_string()) return false;
  const auto& s = listen.get_ref<const std::string&>();
  return s == "127.0.0.1" || s == "::1";
}

// "access" and "error" name files the core would create as administrator; an
// empty value is its standard output (our core log) and "none" is silence.
Json confined_log(const Json& log) {
  Json out = Json::object();
  if (!log.is_object()) return out;
  for (auto it = log.begin(); it != log.end(); ++it) {
    const std::string& key = it.key();
    if (key == "access" || key == "error") {
      if (it->is_string() && (it->get_ref<const std::string&>().empty() || *it == "none")) out[key] = *it;
    } else if (key == "loglevel" || key == "dnsLog" || key == "maskAddress") {
      out[key] = *it;
    }
  }
  return out;
}

Json confined_inbounds(const Json& inbounds) {
  Json out = Json::array();
  if (!inbounds.is_array()) return out;
  bool api_seen = false;
  for (const Json& inbound : inbounds) {
    if (!inbound.is_object()) continue;
    Json in = inbound;
    if (in.contains("tag") && in["tag"] == std::string(kApiInboundTag)) {
      // One statistics inbound, a plain forwarder to the core itself.
      if (api_seen || in.value("protocol", "") != "dokodemo-door") continue;
      api_seen = true;
      if (!in["settings"].is_object()) in["settings"] = Json::object();
      in["settings"]["address"] = "127.0.0.1";
    }
    // A missing address is every interface; a path is a socket file anywhere.
    if (!is_loopback_literal(in["listen"])) in["listen"] = "127.0.0.1";
    out.push_back(std::move(in));
  }
  return out;
}

// Only the statistics inbound reaches the API; a rule sending anything else
// there would hand the core's control interface to the user's traffic.
void confine_routing(Json& routing) {
  if (!routing.is_object() || !routing.contains("rules") || !routing["rules"].is_array()) return;
  Json kept = Json::array();
  for (const Json& rule : routing["rules"]) {
    bool to_api = rule.is_object() && rule.contains("outboundTag") && rule["outboundTag"] == std::string(kApiTag);
    if (to_api) {
      Json only = Json::array({std::string(kApiInboundTag)});
      bool ours = rule.contains("inboundTag") && rule["inboundTag"] == only;
      for (auto it = rule.begin(); ours && it != rule.end(); ++it)
        ours = it.key() == "type" || it.key() == "inboundTag" || it.key() == "outboundTag" || it.key() == "ruleTag";
      if (!ours) continue;
    }
    kept.push_back(rule);
  }
  routing["rules"] = std::move(kept);
}

}  // namespace

Fallible<std::string> confine_xray_config(std::string_view config) {
  Json parsed;
  try {
    parsed = Json::parse(config, nullptr, true, true);
  } catch (const nlohmann::json::exception& e) {
    return failure(fmt::format("The Xray configuration is not valid JSON: {}", e.what()));
  }
  if (!parsed.is_object()) return failure("The Xray configuration is not a JSON object");

  Json out = Json::object();
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    const std::string& key = it.key();
    if (key == "log") {
      out[key] = confined_log(*it);
    } else if (key == "api") {
      out[key] = Json{{"tag", std::string(kApiTag)}, {"services", Json::array({"StatsService"})}};
    } else if (key == "stats") {
      out[key] = Json::object();
    } else if (key == "policy") {
      out[key] = Json{{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
    } else if (key == "inbounds") {
      out[key] = confined_inbounds(*it);
    } else if (std::find(kProviderMembers.begin(), kProviderMembers.end(), key) != kProviderMembers.end()) {
      out[key] = *it;
      if (key == "routing") confine_routing(out[key]);
    }
    // Anything else ("reverse", "metrics", "transport", …) is dropped.
  }
  return out.dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace nimbolane::connection
