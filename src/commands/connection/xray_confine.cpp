/*
 * Builds a new Xray configuration out of a provider's one by copying over what is listed in
 * tables, so that whatever no table names is left behind. Control enters at confine_xray_config,
 * which parses the text and applies kTop; each table entry pairs a member name with a function
 * that returns the value to keep or a discarded JSON value to leave it out. Those functions mostly
 * hand their value to object_of with a table of their own, or to array_of with a function for one
 * item, so the work descends level by level. Tables refer to functions defined above them, which
 * is why the leaves come first and kTop last. Log, API, statistics and policy ignore their input
 * and return fixed values.
 */
#include "commands/connection/xray_confine.hpp"

#include <array>

#include "commands/connection/config_json.hpp"
#include "commands/connection/config_rebuild.hpp"

namespace nimbolane::connection {
namespace {

using namespace rebuild;

// A list, or a list of lists (the raw transport's paths and headers).
Json list_of_lists(const Json& v) {
  // Anything but an array is left to list to keep or reject, so a single value passes through here
  // without being wrapped.
  if (!v.is_array()) return list(v);
  Json out = Json::array();
  for (const Json& item : v) {
    Json kept = list(item);
    // A rejected item is skipped and its neighbours stay. It must not be pushed: a discarded value
    // inside an array would not serialize as valid JSON.
    if (!kept.is_discarded()) out.push_back(std::move(kept));
  }
  // An empty array, or one whose items were all rejected, comes back as an empty array and not as
  // a drop.
  return out;
}

// Names chosen by the provider (header names, host names, attributes) with
// one value or a list of values each.
Json text_map(const Json& v) {
  // The names are free, so no member table can list them and the object is walked by hand. Only
  // the shape of the values is checked; a caller that cares about the names themselves, as hosts
  // does, has to test them itself.
  if (!v.is_object()) return drop();
  Json out = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    Json kept = list_of_lists(*it);
    if (!kept.is_discarded()) out[it.key()] = std::move(kept);
  }
  return out;
}

// "ext:file.dat:tag" (and a path-like geo tag) makes the core open a file by
// a name the configuration chooses, as administrator, and put what it met
// there into its error; only the geo files the program stages are read.
bool names_asset_file(const Json& v) {
  // The type test has to come first: get_ref throws when the value is not a string. Numbers, nulls
  // and discarded values therefore count as naming no file.
  auto check = [](const Json& s) { return s.is_string() && names_asset_reference(s.get_ref<const std::string&>()); };
  if (v.is_array()) {
    // One string that names a file is enough to condemn the whole array; an empty array names
    // none.
    for (const Json& item : v)
      if (check(item)) return true;
    return false;
  }
  return check(v);
}

// A list of conditions without those that name an asset file: for lists
// that only narrow what they leave out (sniffing's excluded domains).
Json list_without_assets(const Json& v) {
  // The check runs on what list returns, not on the input. That may be a single value or a
  // discarded one; the latter names no file and is returned as it is, still discarded.
  Json out = list(v);
  if (!out.is_array()) return names_asset_file(out) ? drop() : out;
  // Given ["ext:file.dat:tag", "example.com"], only "example.com" is moved over. If all items name
  // files the result is an empty array, which excludes nothing. Do not use this for conditions
  // that select traffic: a rule with a shortened list could mean something else, so rule drops
  // itself whole instead.
  Json kept = Json::array();
  for (Json& item : out)
    if (!names_asset_file(item)) kept.push_back(std::move(item));
  return kept;
}

// The DNS hosts: each name the provider chooses, with its addresses. The core
// reads a name as a domain condition ("geosite:…", "ext:…"), so an entry that
// names an asset file, by its name or by a value, is left out.
Json hosts(const Json& v) {
  if (!v.is_object()) return drop();
  Json out = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The name is tested before the value is looked at, and a hit costs this one entry while the
    // rest of the hosts stay.
    if (names_asset_reference(it.key())) continue;
    Json kept = list(*it);
    // One address that names a file removes the entry with all its addresses, unlike
    // list_without_assets, which takes out the single item.
    if (kept.is_discarded() || names_asset_file(kept)) continue;
    out[it.key()] = std::move(kept);
  }
  return out;
}

// Tells a caller whether to drop an object whole, so it looks at the members as they were written,
// before any rebuilding. The names passed in must cover each member the core may read a file
// reference from; one that is forgotten here is copied like ordinary text.
bool any_names_asset_file(const Json& object, std::initializer_list<std::string_view> members) {
  for (std::string_view m : members) {
    auto it = object.find(std::string(m));
    // An absent member is no reason to reject.
    if (it != object.end() && names_asset_file(*it)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- transports

constexpr Member kHttpHeaderRequest[] = {
    {"version", text}, {"method", text}, {"path", list}, {"headers", text_map}};
// A table entry holds a function taking just the value, so each table gets a small named function
// like this one that binds it to object_of. That is what lets one table be the member of another.
Json http_header_request(const Json& v) { return object_of(v, kHttpHeaderRequest); }
constexpr Member kHttpHeaderResponse[] = {
    {"version", text}, {"status", text}, {"reason", text}, {"headers", text_map}};
Json http_header_response(const Json& v) { return object_of(v, kHttpHeaderResponse); }
constexpr Member kRawHeader[] = {
    {"type", text}, {"request", http_header_request}, {"response", http_header_response}};
Json raw_header(const Json& v) { return object_of(v, kRawHeader); }
// Serves both "rawSettings" and "tcpSettings", two names for the same transport, so a member added
// here is accepted under either.
constexpr Member kRaw[] = {{"header", raw_header}};
Json raw(const Json& v) { return object_of(v, kRaw); }

// The header names are the provider's own choice, hence text_map; the other members are single
// values.
constexpr Member kWs[] = {{"path", text},          {"host", text},
                          {"headers", text_map},   {"heartbeatPeriod", scalar},
                          {"maxEarlyData", scalar}, {"earlyDataHeaderName", text}};
Json ws(const Json& v) { return object_of(v, kWs); }

constexpr Member kHttpUpgrade[] = {{"path", text}, {"host", text}, {"headers", text_map}};
Json http_upgrade(const Json& v) { return object_of(v, kHttpUpgrade); }

constexpr Member kGrpc[] = {{"serviceName", text},           {"authority", text},
                            {"multiMode", scalar},           {"user_agent", text},
                            {"idle_timeout", scalar},        {"health_check_timeout", scalar},
                            {"permit_without_stream", scalar}, {"initial_windows_size", scalar}};
Json grpc(const Json& v) { return object_of(v, kGrpc); }

// Here "host" is a list, while kWs and kHttpUpgrade take it as one text. The shapes follow the
// transport, so entries should not be copied from one table to another unchecked.
constexpr Member kHttp2[] = {{"host", list},           {"path", text},
                             {"read_idle_timeout", scalar}, {"health_check_timeout", scalar},
                             {"method", text},         {"headers", text_map}};
Json http2(const Json& v) { return object_of(v, kHttp2); }

constexpr Member kKcpHeader[] = {{"type", text}, {"domain", text}};
Json kcp_header(const Json& v) { return object_of(v, kKcpHeader); }
// The header goes through a table of its own, as an unlisted member nested inside it would
// otherwise be copied along with it.
constexpr Member kKcp[] = {{"mtu", scalar},           {"tti", scalar},
                           {"uplinkCapacity", scalar}, {"downlinkCapacity", scalar},
                           {"congestion", scalar},     {"readBufferSize", scalar},
                           {"writeBufferSize", scalar}, {"header", kcp_header},
                           {"seed", text}};
Json kcp(const Json& v) { return object_of(v, kKcp); }

constexpr Member kQuicHeader[] = {{"type", text}};
Json quic_header(const Json& v) { return object_of(v, kQuicHeader); }
constexpr Member kQuic[] = {{"security", text}, {"key", text}, {"header", quic_header}};
Json quic(const Json& v) { return object_of(v, kQuic); }

// Reached through "sockopt" alone, which in turn is part of the stream members and so also applies
// to an XHTTP download side.
constexpr Member kHappyEyeballs[] = {
    {"tryDelayMs", scalar}, {"prioritizeIPv6", scalar}, {"interleave", scalar}, {"maxConcurrentTry", scalar}};
Json happy_eyeballs(const Json& v) { return object_of(v, kHappyEyeballs); }
// The dialling side only: no transparent-proxy or PROXY-protocol listening,
// no raw socket options.
constexpr Member kSockopt[] = {{"mark", scalar},
                               {"tcpMaxSeg", scalar},
                               {"tcpFastOpen", scalar},
                               {"domainStrategy", text},
                               {"dialerProxy", text},
                               {"tcpKeepAliveInterval", scalar},
                               {"tcpKeepAliveIdle", scalar},
                               {"tcpUserTimeout", scalar},
                               {"tcpCongestion", text},
                               {"interface", text},
                               {"v6only", scalar},
                               {"tcpWindowClamp", scalar},
                               {"tcpMptcp", scalar},
                               {"tcpNoDelay", scalar},
                               {"happyEyeballs", happy_eyeballs},
                               {"addressPortStrategy", text}};
Json sockopt(const Json& v) { return object_of(v, kSockopt); }

// Certificates given inline to verify the server with; never a certificate
// or key file, never a key.
constexpr Member kCertificate[] = {{"usage", text}, {"certificate", list}};
Json certificate(const Json& v) {
  // An entry such as {"usage": "verify", "certificateFile": "x"} is rebuilt to {"usage":
  // "verify"}, fails the test for "certificate" and is dropped, so the core never gets an entry
  // without content. The is_object test covers input that was no object to begin with.
  Json out = object_of(v, kCertificate);
  // One that named a file holds no certificate any more.
  return out.is_object() && out.contains("certificate") ? out : drop();
}
Json certificates(const Json& v) { return array_of(v, certificate); }

// The client's TLS settings. No "masterKeyLog" (a file the core writes the
// session keys into), no certificate files, nothing of a server's side.
constexpr Member kTls[] = {{"serverName", text},
                           {"verifyPeerCertByName", text},
                           {"allowInsecure", scalar},
                           {"alpn", list},
                           {"minVersion", text},
                           {"maxVersion", text},
                           {"cipherSuites", text},
                           {"certificates", certificates},
                           {"disableSystemRoot", scalar},
                           {"enableSessionResumption", scalar},
                           {"fingerprint", text},
                           {"pinnedPeerCertificateChainSha256", list},
                           {"pinnedPeerCertSha256", text},
                           {"curvePreferences", list},
                           {"echConfigList", text},
                           {"echForceQuery", text}};
Json tls(const Json& v) { return object_of(v, kTls); }

// REALITY as a client uses it; again no "masterKeyLog".
constexpr Member kReality[] = {{"serverName", text}, {"fingerprint", text}, {"shortId", text},
                               {"publicKey", text},  {"password", text},    {"spiderX", text},
                               {"mldsa65Verify", text}, {"show", scalar}};
Json reality(const Json& v) { return object_of(v, kReality); }

// The comparison is exact, so "TLS" in capitals is dropped like an unknown word. The empty string
// is let through beside the three names. What is dropped is this member alone; the stream settings
// around it remain.
Json security(const Json& v) {
  if (!v.is_string()) return drop();
  const auto& s = v.get_ref<const std::string&>();
  return s == "none" || s == "tls" || s == "reality" || s.empty() ? v : drop();
}

// The members every stream settings object may hold; the XHTTP download
// side takes the same ones (without a download side of its own) and the
// address it downloads from.
#define NIMBOLANE_STREAM_MEMBERS                                                                           \
  {"network", text}, {"security", security}, {"tlsSettings", tls}, {"realitySettings", reality},           \
      {"rawSettings", raw}, {"tcpSettings", raw}, {"wsSettings", ws}, {"grpcSettings", grpc},              \
      {"httpSettings", http2}, {"httpupgradeSettings", http_upgrade}, {"kcpSettings", kcp},                \
      {"quicSettings", quic}, {"sockopt", sockopt}

// Declared ahead of its body because the extra members below take its address, while its own table
// comes after them.
Json xhttp_download_side(const Json& v);

// Used by the full XHTTP settings and by those of the download side, so a change here reaches
// both.
constexpr Member kXmux[] = {{"maxConcurrency", scalar},  {"maxConnections", scalar},
                            {"cMaxReuseTimes", scalar},  {"hMaxRequestTimes", scalar},
                            {"hMaxReusableSecs", scalar}, {"hKeepAlivePeriod", scalar}};
Json xmux(const Json& v) { return object_of(v, kXmux); }

// A macro because the same members are accepted in two places, directly in the XHTTP settings and
// inside their "extra" object; expanding one list keeps the two from drifting apart.
#define NIMBOLANE_XHTTP_EXTRA_MEMBERS                                                                   \
  {"headers", text_map}, {"xPaddingBytes", scalar}, {"noGRPCHeader", scalar}, {"noSSEHeader", scalar}, \
      {"scMaxEachPostBytes", scalar}, {"scMinPostsIntervalMs", scalar}, {"scMaxBufferedPosts", scalar}, \
      {"scStreamUpServerSecs", scalar}, {"xmux", xmux}, {"downloadSettings", xhttp_download_side}

// Has no "extra" among its members, so one "extra" cannot hold another.
constexpr Member kXhttpExtra[] = {NIMBOLANE_XHTTP_EXTRA_MEMBERS};
Json xhttp_extra(const Json& v) { return object_of(v, kXhttpExtra); }
constexpr Member kXhttp[] = {{"host", text}, {"path", text}, {"mode", text}, {"extra", xhttp_extra},
                             NIMBOLANE_XHTTP_EXTRA_MEMBERS};
Json xhttp(const Json& v) { return object_of(v, kXhttp); }

// What the download side's XHTTP settings may hold: no further download side.
constexpr Member kXhttpOnce[] = {{"host", text},
                                 {"path", text},
                                 {"mode", text},
                                 {"headers", text_map},
                                 {"xPaddingBytes", scalar},
                                 {"noGRPCHeader", scalar},
                                 {"noSSEHeader", scalar},
                                 {"scMaxEachPostBytes", scalar},
                                 {"scMinPostsIntervalMs", scalar},
                                 {"scMaxBufferedPosts", scalar},
                                 {"xmux", xmux}};
// This is where the nesting ends. The deepest path runs from xhttp through "extra" and
// "downloadSettings" to these settings, which have neither of those two members. Adding either to
// kXhttpOnce would let the input decide how deep the recursion goes.
Json xhttp_once(const Json& v) { return object_of(v, kXhttpOnce); }
// Address and port are listed next to the stream members since the download may come from another
// server than the upload. The XHTTP settings, under both their names, go to xhttp_once and not to
// xhttp.
constexpr Member kXhttpDownload[] = {{"address", text},
                                     {"port", scalar},
                                     NIMBOLANE_STREAM_MEMBERS,
                                     {"xhttpSettings", xhttp_once},
                                     {"splithttpSettings", xhttp_once}};
Json xhttp_download_side(const Json& v) { return object_of(v, kXhttpDownload); }

// "splithttpSettings" is the older name of "xhttpSettings"; both are rebuilt by the same function.
// The macros are undefined after this table, so further tables that need them belong above.
constexpr Member kStream[] = {NIMBOLANE_STREAM_MEMBERS, {"xhttpSettings", xhttp}, {"splithttpSettings", xhttp}};
Json stream(const Json& v) { return object_of(v, kStream); }

#undef NIMBOLANE_STREAM_MEMBERS
#undef NIMBOLANE_XHTTP_EXTRA_MEMBERS

// ---------------------------------------------------------------- outbounds

constexpr Member kVmessUser[] = {
    {"id", text}, {"alterId", scalar}, {"security", text}, {"level", scalar}, {"email", text}, {"experiments", text}};
// Users are rebuilt one by one through array_of, each against kVmessUser, so a list of users
// cannot carry along members that a single user may not have.
Json vmess_user(const Json& v) { return object_of(v, kVmessUser); }
Json vmess_users(const Json& v) { return array_of(v, vmess_user); }
constexpr Member kVmessServer[] = {{"address", text}, {"port", scalar}, {"users", vmess_users}};
Json vmess_server(const Json& v) { return object_of(v, kVmessServer); }
Json vmess_servers(const Json& v) { return array_of(v, vmess_server); }
// Takes both ways of writing a server: nested, as "vnext" with "users", or flat, with address,
// port and id directly in the settings. Neither is converted into the other, and the other
// protocols with a server list accept the flat form in the same way.
constexpr Member kVmess[] = {{"vnext", vmess_servers}, {"address", text}, {"port", scalar}, {"id", text},
                             {"alterId", scalar},      {"security", text}, {"level", scalar}, {"email", text}};
Json vmess(const Json& v) { return object_of(v, kVmess); }

constexpr Member kVlessUser[] = {
    {"id", text}, {"flow", text}, {"encryption", text}, {"level", scalar}, {"email", text}};
Json vless_user(const Json& v) { return object_of(v, kVlessUser); }
Json vless_users(const Json& v) { return array_of(v, vless_user); }
constexpr Member kVlessServer[] = {{"address", text}, {"port", scalar}, {"users", vless_users}};
Json vless_server(const Json& v) { return object_of(v, kVlessServer); }
Json vless_servers(const Json& v) { return array_of(v, vless_server); }
// The nested and the flat form name the same user members, so a new one for VLESS has to be added
// here as well as to kVlessUser.
constexpr Member kVless[] = {{"vnext", vless_servers}, {"address", text},    {"port", scalar}, {"id", text},
                             {"flow", text},           {"encryption", text}, {"level", scalar}, {"email", text}};
Json vless(const Json& v) { return object_of(v, kVless); }

constexpr Member kTrojanServer[] = {
    {"address", text}, {"port", scalar}, {"password", text}, {"email", text}, {"level", scalar}, {"flow", text}};
Json trojan_server(const Json& v) { return object_of(v, kTrojanServer); }
Json trojan_servers(const Json& v) { return array_of(v, trojan_server); }
constexpr Member kTrojan[] = {{"servers", trojan_servers}, {"address", text}, {"port", scalar}, {"password", text},
                              {"email", text},             {"level", scalar}};
Json trojan(const Json& v) { return object_of(v, kTrojan); }

constexpr Member kShadowsocksServer[] = {{"address", text},    {"port", scalar},       {"method", text},
                                         {"password", text},   {"uot", scalar},        {"UoTVersion", scalar},
                                         {"level", scalar},    {"email", text}};
Json shadowsocks_server(const Json& v) { return object_of(v, kShadowsocksServer); }
Json shadowsocks_servers(const Json& v) { return array_of(v, shadowsocks_server); }
constexpr Member kShadowsocks[] = {{"servers", shadowsocks_servers}, {"address", text}, {"port", scalar},
                                   {"method", text},  {"password", text}, {"uot", scalar},
                                   {"UoTVersion", scalar}, {"level", scalar}, {"email", text}};
Json shadowsocks(const Json& v) { return object_of(v, kShadowsocks); }

// Shared between directions: these are the credentials for an upstream SOCKS or HTTP proxy, and
// also the accounts that the local SOCKS and HTTP inbounds ask for.
constexpr Member kAccount[] = {{"user", text}, {"pass", text}, {"level", scalar}};
Json account(const Json& v) { return object_of(v, kAccount); }
Json accounts(const Json& v) { return array_of(v, account); }
constexpr Member kProxyServer[] = {{"address", text}, {"port", scalar}, {"users", accounts}};
Json proxy_server(const Json& v) { return object_of(v, kProxyServer); }
Json proxy_servers(const Json& v) { return array_of(v, proxy_server); }
constexpr Member kSocksOut[] = {{"servers", proxy_servers}, {"address", text}, {"port", scalar},
                                {"user", text},             {"pass", text},    {"level", scalar}};
Json socks_out(const Json& v) { return object_of(v, kSocksOut); }
// Uses the same server list as kSocksOut and adds request headers, whose names are free.
constexpr Member kHttpOut[] = {{"servers", proxy_servers}, {"address", text}, {"port", scalar}, {"user", text},
                               {"pass", text},             {"level", scalar}, {"headers", text_map}};
Json http_out(const Json& v) { return object_of(v, kHttpOut); }

constexpr Member kFragment[] = {{"packets", text}, {"length", scalar}, {"interval", scalar}, {"maxSplit", scalar}};
Json fragment(const Json& v) { return object_of(v, kFragment); }
constexpr Member kNoise[] = {{"type", text}, {"packet", text}, {"delay", scalar}, {"applyTo", text}};
Json noise(const Json& v) { return object_of(v, kNoise); }
Json noises(const Json& v) { return array_of(v, noise); }
// Fragment and noise settings shape how direct connections are sent; each has its own table, and
// "noises" is a list with one object per item.
constexpr Member kFreedom[] = {{"domainStrategy", text}, {"redirect", text},  {"userLevel", scalar},
                               {"fragment", fragment},   {"noises", noises}, {"proxyProtocol", scalar}};
Json freedom(const Json& v) { return object_of(v, kFreedom); }

constexpr Member kBlackholeResponse[] = {{"type", text}};
Json blackhole_response(const Json& v) { return object_of(v, kBlackholeResponse); }
constexpr Member kBlackhole[] = {{"response", blackhole_response}};
Json blackhole(const Json& v) { return object_of(v, kBlackhole); }

constexpr Member kDnsOut[] = {{"network", text},     {"address", text},    {"port", scalar},
                              {"nonIPQuery", text},  {"blockTypes", list}, {"userLevel", scalar}};
Json dns_out(const Json& v) { return object_of(v, kDnsOut); }

// Ties a protocol's name to the function that rebuilds its "settings" member, whose layout depends
// on the protocol.
struct Protocol {
  std::string_view name;
  Rebuild settings;
};
// This list decides which outbounds survive at all. "wireguard", for one, is not here, so such an
// outbound is dropped. Supporting another protocol takes a settings table, its function and a line
// here.
constexpr Protocol kOutboundProtocols[] = {{"vmess", vmess},     {"vless", vless},   {"trojan", trojan},
                                           {"shadowsocks", shadowsocks}, {"socks", socks_out}, {"http", http_out},
                                           {"freedom", freedom}, {"blackhole", blackhole}, {"dns", dns_out}};

// Returns null when the protocol is missing, is not a string or is not in the given list. Callers
// must test for that before they put the result in a member table, where it would be called.
Rebuild settings_of(std::span<const Protocol> protocols, const Json& object) {
  auto p = object.find("protocol");
  if (p == object.end() || !p->is_string()) return nullptr;
  // Names are compared exactly, including case. The first match wins, so each name should appear
  // once in a list.
  for (const Protocol& known : protocols)
    if (*p == known.name) return known.settings;
  return nullptr;
}

// The tag names another outbound to send this one's connections through.
constexpr Member kProxySettings[] = {{"tag", text}, {"transportLayer", scalar}};
Json proxy_settings(const Json& v) { return object_of(v, kProxySettings); }
constexpr Member kMux[] = {
    {"enabled", scalar}, {"concurrency", scalar}, {"xudpConcurrency", scalar}, {"xudpProxyUDP443", text}};
Json mux(const Json& v) { return object_of(v, kMux); }

// An outbound of a protocol the program does not know is dropped whole.
Json outbound(const Json& v) {
  if (!v.is_object()) return drop();
  // The protocol is settled before anything is copied, because the table below needs its settings
  // function.
  Rebuild settings = settings_of(kOutboundProtocols, v);
  if (!settings) return drop();
  // Built on each call, unlike the constant tables, since the entry for "settings" varies: "vless"
  // puts vless there, "freedom" puts freedom. The array size has to match the number of entries; a
  // larger one would leave blank members with a null function at the end.
  const std::array<Member, 8> members = {{{"tag", text},
                                          {"protocol", text},
                                          {"sendThrough", text},
                                          {"settings", settings},
                                          {"streamSettings", stream},
                                          {"proxySettings", proxy_settings},
                                          {"mux", mux},
                                          {"targetStrategy", text}}};
  return object_of(v, members);
}

// A value of the wrong type turns into an empty list here and not into a drop, so the member stays
// an array in the result.
Json outbounds(const Json& v) { return v.is_array() ? array_of(v, outbound) : Json::array(); }

// ---------------------------------------------------------------- inbounds

constexpr Member kSocksIn[] = {
    {"auth", text}, {"accounts", accounts}, {"udp", scalar}, {"ip", text}, {"userLevel", scalar}};
Json socks_in(const Json& v) { return object_of(v, kSocksIn); }
constexpr Member kHttpIn[] = {
    {"accounts", accounts}, {"allowTransparent", scalar}, {"userLevel", scalar}, {"timeout", scalar}};
Json http_in(const Json& v) { return object_of(v, kHttpIn); }
constexpr Member kForwarderIn[] = {
    {"address", text}, {"port", scalar}, {"network", text}, {"userLevel", scalar}, {"timeout", scalar}};
Json forwarder_in(const Json& v) { return object_of(v, kForwarderIn); }
// Kept apart from the outbound list because the same name means different settings in each
// direction: "socks" leads to socks_in here and to socks_out there. An inbound of a protocol not
// listed is left out by confined_inbounds.
constexpr Protocol kInboundProtocols[] = {{"socks", socks_in}, {"http", http_in}, {"dokodemo-door", forwarder_in}};

// Leaving out an exclusion merely means more is sniffed, so "domainsExcluded" may lose single
// items where a routing rule would be dropped.
constexpr Member kSniffing[] = {{"enabled", scalar},
                                {"destOverride", list},
                                {"metadataOnly", scalar},
                                {"domainsExcluded", list_without_assets},
                                {"routeOnly", scalar}};
Json sniffing(const Json& v) { return object_of(v, kSniffing); }

bool is_loopback_literal(const Json& listen) {
  if (!listen.is_string()) return false;
  const auto& s = listen.get_ref<const std::string&>();
  return s == "127.0.0.1" || s == "::1";
}

// The local ports the user's programs reach the proxy through, each on
// loopback whatever was written: a missing address is every interface, a
// path a socket file anywhere.
Json confined_inbounds(const Json& inbounds) {
  Json out = Json::array();
  if (!inbounds.is_array()) return out;
  // Set once the statistics inbound has been accepted, so that a second one with its tag is
  // dropped.
  bool api_seen = false;
  for (const Json& inbound : inbounds) {
    if (!inbound.is_object()) continue;
    Rebuild settings = settings_of(kInboundProtocols, inbound);
    if (!settings) continue;
    // "listen" is copied as written at first and judged after the rebuild, together with the case
    // where it is missing.
    const std::array<Member, 6> members = {{{"tag", text},
                                            {"port", scalar},
                                            {"listen", scalar},
                                            {"protocol", text},
                                            {"settings", settings},
                                            {"sniffing", sniffing}}};
    Json in = object_of(inbound, members);
    // The contains test comes first because operator[] on an object that can be changed would add
    // a missing "tag" as null.
    if (in.contains("tag") && in["tag"] == std::string(kApiInboundTag)) {
      // One statistics inbound, a plain forwarder to the core itself.
      if (api_seen || in["protocol"] != "dokodemo-door") continue;
      // Set after the protocol test, so an inbound that has the tag but another protocol is
      // dropped without using up the place; a proper one later in the list is still accepted.
      api_seen = true;
      // forwarder_in keeps just the members of its table, so other settings are gone by now. They
      // may be absent altogether, and an object is put in place before the address is written into
      // it. The address is forced whatever was given; the port stays as configured.
      if (!in.contains("settings")) in["settings"] = Json::object();
      in["settings"]["address"] = "127.0.0.1";
    }
    if (!in.contains("listen") || !is_loopback_literal(in["listen"])) in["listen"] = "127.0.0.1";
    out.push_back(std::move(in));
  }
  return out;
}

// ---------------------------------------------------------------- routing

constexpr std::string_view kApiTag = "api";

// Because rule rebuilds with whole_object_of, a condition missing from this table costs the entire
// rule. When adding one that can name a geo or asset file, add it to the names that rule checks as
// well.
constexpr Member kRule[] = {{"type", text},        {"domain", list},      {"domains", list},    {"ip", list},
                            {"port", scalar},      {"sourcePort", scalar}, {"localPort", scalar}, {"network", text},
                            {"source", list},      {"sourceIP", list},    {"localIP", list},    {"user", list},
                            {"vlessRoute", scalar}, {"inboundTag", list}, {"protocol", list},   {"attrs", text_map},
                            {"process", list},     {"outboundTag", text}, {"balancerTag", text}, {"ruleTag", text}};

// A rule with a condition that is not on the list, or that names an asset
// file, is left out whole: without the condition it would apply to more.
// Only the statistics inbound reaches the API: a rule sending anything else
// there would hand the core's control interface to the user's traffic.
Json rule(const Json& v) {
  // Checked on the rule as written, so that a file reference anywhere in these conditions rejects
  // the rule before a list could be shortened.
  if (!v.is_object() || any_names_asset_file(v, {"domain", "domains", "ip", "source", "sourceIP", "localIP"})) return drop();
  Json out = whole_object_of(v, kRule);
  if (out.is_discarded()) return out;
  if (out.contains("outboundTag") && out["outboundTag"] == std::string(kApiTag)) {
    // Equality with a one-item array is strict: a list with a second inbound tag, or a rule with
    // no "inboundTag", is not ours.
    bool ours = out.contains("inboundTag") && out["inboundTag"] == Json::array({std::string(kApiInboundTag)});
    // Beyond the inbound and outbound tags, just "type" and "ruleTag" may be present. A rule that
    // also had "port" would stop the loop with ours false and be dropped.
    for (auto it = out.begin(); ours && it != out.end(); ++it)
      ours = it.key() == "type" || it.key() == "inboundTag" || it.key() == "outboundTag" || it.key() == "ruleTag";
    if (!ours) return drop();
  }
  // Rules whose "outboundTag" is anything but the API's skip the block above and come back as
  // rebuilt.
  return out;
}
Json rules(const Json& v) { return array_of(v, rule); }

constexpr Member kCost[] = {{"regexp", scalar}, {"match", text}, {"value", scalar}};
Json cost(const Json& v) { return object_of(v, kCost); }
Json costs(const Json& v) { return array_of(v, cost); }
// "costs" is a list of objects and gets its own table; "baselines" is a plain list of values.
constexpr Member kStrategySettings[] = {
    {"expected", scalar}, {"maxRTT", scalar}, {"tolerance", scalar}, {"baselines", list}, {"costs", costs}};
Json strategy_settings(const Json& v) { return object_of(v, kStrategySettings); }
constexpr Member kStrategy[] = {{"type", text}, {"settings", strategy_settings}};
Json strategy(const Json& v) { return object_of(v, kStrategy); }
constexpr Member kBalancer[] = {{"tag", text}, {"selector", list}, {"fallbackTag", text}, {"strategy", strategy}};
Json balancer(const Json& v) { return object_of(v, kBalancer); }
Json balancers(const Json& v) { return array_of(v, balancer); }

// Rules and balancers are rebuilt independently of each other and of the outbounds; tags are
// copied as text and not looked up.
constexpr Member kRouting[] = {
    {"domainStrategy", text}, {"domainMatcher", text}, {"rules", rules}, {"balancers", balancers}};
Json routing(const Json& v) { return object_of(v, kRouting); }

// ---------------------------------------------------------------- DNS and the observatories

constexpr Member kDnsServer[] = {{"address", text},        {"port", scalar},          {"domains", list},
                                 {"expectIPs", list},      {"expectedIPs", list},     {"unexpectedIPs", list},
                                 {"skipFallback", scalar}, {"clientIP", text},        {"queryStrategy", text},
                                 {"tag", text},            {"timeoutMs", scalar},     {"disableCache", scalar},
                                 {"finalQuery", scalar},   {"serveStale", scalar},    {"serveExpiredTTL", scalar}};
Json dns_server(const Json& v) {
  // A server may be given as a bare address instead of an object; it then has no conditions to
  // check and is kept unchanged.
  if (v.is_string()) return v;
  // The domain and address lists limit what a server is asked for and which answers count. Without
  // one of them it would be used more widely, so the server is dropped whole, as a routing rule
  // is.
  if (!v.is_object() || any_names_asset_file(v, {"domains", "expectIPs", "expectedIPs", "unexpectedIPs"}))
    return drop();
  return object_of(v, kDnsServer);
}
Json dns_servers(const Json& v) { return array_of(v, dns_server); }
// "hosts" and "servers" are the two members that can carry file references, and each has a
// function that filters them.
constexpr Member kDns[] = {{"hosts", hosts},
                           {"servers", dns_servers},
                           {"clientIp", text},
                           {"queryStrategy", text},
                           {"disableCache", scalar},
                           {"disableFallback", scalar},
                           {"disableFallbackIfMatch", scalar},
                           {"tag", text},
                           {"useSystemHosts", scalar},
                           {"serveStale", scalar},
                           {"serveExpiredTTL", scalar},
                           {"enableParallelQuery", scalar}};
Json dns(const Json& v) { return object_of(v, kDns); }

constexpr Member kFakeDnsPool[] = {{"ipPool", text}, {"poolSize", scalar}};
Json fake_dns_pool(const Json& v) { return object_of(v, kFakeDnsPool); }
// Accepts one pool or a list of pools. Whatever is not an array is treated as a single pool and
// rebuilt against the same table.
Json fake_dns(const Json& v) { return v.is_array() ? array_of(v, fake_dns_pool) : fake_dns_pool(v); }

// What the observatories fetch to measure the servers. The core fetches it
// from this machine, so a provider's address is kept only when it is a web
// address of a public host name; anything else (loopback, the local network,
// an address literal, another scheme) becomes the address the program's own
// builder uses.
constexpr std::string_view kConnectivityCheckUrl = "http://www.gstatic.com/generate_204";
// Never drops: a number, a loopback address or a malformed text is replaced by the fixed address,
// so the measurement still has something to fetch. The type test guards get_ref, which throws on
// other types.
Json probe_url(const Json& v) {
  if (v.is_string() && is_public_web_address(v.get_ref<const std::string&>())) return v;
  return Json(std::string(kConnectivityCheckUrl));
}
// The address the burst observatory checks the network with first: the
// builder sets none, so one that is not public is left out.
Json connectivity_url(const Json& v) {
  // The conditional covers both tests: the value has to be a string and a public web address to be
  // kept.
  return v.is_string() && is_public_web_address(v.get_ref<const std::string&>()) ? v : drop();
}

constexpr Member kObservatory[] = {
    {"subjectSelector", list}, {"probeUrl", probe_url}, {"probeInterval", scalar}, {"enableConcurrency", scalar}};
Json observatory(const Json& v) { return object_of(v, kObservatory); }
// The two addresses are treated differently on purpose of their roles: "destination" falls back to
// the fixed address, "connectivity" disappears when it is not public.
constexpr Member kPingConfig[] = {{"destination", probe_url}, {"connectivity", connectivity_url}, {"interval", scalar},
                                  {"sampling", scalar},        {"timeout", scalar},     {"httpMethod", text}};
Json ping_config(const Json& v) { return object_of(v, kPingConfig); }
constexpr Member kBurstObservatory[] = {{"subjectSelector", list}, {"pingConfig", ping_config}};
Json burst_observatory(const Json& v) { return object_of(v, kBurstObservatory); }

// ---------------------------------------------------------------- the parts that are ours

// The core's log is ours, whatever was written: its errors at the fixed
// level to standard output (the core log, whose tail a failed start and the
// analytics events quote), no access log, which names every destination the
// user visits, and no DNS log, which names every name looked up. "access"
// and "error" could otherwise also name files the core would create as
// administrator.
const Json& fixed_log() {
  // Built on the first call and shared afterwards. Callers get a const reference and copy it, so
  // the stored value stays the same for each configuration.
  static const Json log = {{"loglevel", "warning"}, {"access", "none"}};
  return log;
}
// Takes the provider's value to fit the table's function type and ignores it, as do the three
// functions below.
Json log_settings(const Json&) { return fixed_log(); }

// The tag is the one rule compares "outboundTag" with, so both must go on using kApiTag.
// Statistics is the single service offered; others would let a client of the API change the
// running core.
Json api(const Json&) {
  return Json{{"tag", std::string(kApiTag)}, {"services", Json::array({"StatsService"})}};
}
// An empty object is enough to switch the core's statistics on.
Json stats(const Json&) { return Json::object(); }
// Turns on the traffic counters per outbound, which the statistics service reports. Policy levels
// from the input, with their timeouts and per-user counters, are not carried over.
Json policy(const Json&) {
  return Json{{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
}

// "reverse", "metrics", "transport" and everything else of the top level are
// left out.
constexpr Member kTop[] = {{"log", log_settings},
                           {"api", api},
                           {"stats", stats},
                           {"policy", policy},
                           {"inbounds", confined_inbounds},
                           {"outbounds", outbounds},
                           {"routing", routing},
                           {"dns", dns},
                           {"fakedns", fake_dns},
                           {"observatory", observatory},
                           {"burstObservatory", burst_observatory}};

}  // namespace

// Text that cannot be parsed is returned as a failure before anything is rebuilt. On success the
// parsed input is only read: the result is a separate tree, so nothing reaches the core's
// configuration without passing through kTop or being set here.
Fallible<std::string> confine_xray_config(std::string_view config) {
  auto parsed = parse_core_config(config, "Xray");
  if (!parsed) return parsed.failure();
  Json out = object_of(*parsed, kTop);
  // Without a log member the core would write its access log to standard output.
  if (!out.contains("log")) out["log"] = fixed_log();
  // Serialized last, after the log member has been ensured; a change made to the tree must come
  // before this.
  return core_config_text(out);
}

}  // namespace nimbolane::connection
