#pragma once
// WinINet keeps the LAN connection's proxy options also as values of the
// current user's Internet Settings key: "ProxyEnable" (REG_DWORD, the
// PROXY_TYPE_PROXY bit), "ProxyServer", "ProxyOverride" and "AutoConfigURL"
// (REG_SZ, absent when empty). Automatic detection is kept only in the
// connection's own binary record. The development host's emulation and the
// tests' fake registry model the LAN through these values, as Windows shows
// it to the tools that read them.
#include <cstdint>
#include <string>

#include "os/registry.hpp"

namespace nimbolane::os {

inline constexpr const char* kLanProxyKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

inline Fallible<ConnectionProxy> read_lan_proxy_values(RegKey& reader, bool auto_detect) {
  ConnectionProxy proxy;
  auto text = [&reader](const char* name) -> Fallible<std::string> {
    auto v = reader.query_value(name);
    if (!v) {
      if (v.code() == kErrorFileNotFound) return std::string();
      return v.failure();
    }
    if (v->type != kRegSz && v->type != kRegExpandSz) return std::string();
    return reg_sz_text(v->data);
  };
  auto enable = reader.query_value("ProxyEnable");
  if (!enable && enable.code() != kErrorFileNotFound) return enable.failure();
  if (enable && enable->type == kRegDword && reg_dword_value(enable->data).value_or(0) != 0)
    proxy.flags |= kProxyTypeProxy;
  auto server = text("ProxyServer");
  if (!server) return server.failure();
  proxy.server = *server;
  auto bypass = text("ProxyOverride");
  if (!bypass) return bypass.failure();
  proxy.bypass = *bypass;
  auto pac = text("AutoConfigURL");
  if (!pac) return pac.failure();
  proxy.autoconfig_url = *pac;
  if (!proxy.autoconfig_url.empty()) proxy.flags |= kProxyTypeAutoProxyUrl;
  if (auto_detect) proxy.flags |= kProxyTypeAutoDetect;
  return proxy;
}

inline Fallible<void> write_lan_proxy_values(RegKey& writer, const ConnectionProxy& proxy) {
  auto text = [&writer](const char* name, const std::string& value) -> Fallible<void> {
    if (!value.empty()) return writer.set_value(name, kRegSz, reg_sz_bytes(value));
    auto removed = writer.delete_value(name);
    if (!removed && removed.code() != kErrorFileNotFound) return removed.failure();
    return {};
  };
  std::uint32_t enable = (proxy.flags & kProxyTypeProxy) != 0 ? 1 : 0;
  if (auto e = writer.set_value("ProxyEnable", kRegDword, reg_dword_bytes(enable)); !e) return e;
  if (auto e = text("ProxyServer", proxy.server); !e) return e;
  if (auto e = text("ProxyOverride", proxy.bypass); !e) return e;
  bool pac = (proxy.flags & kProxyTypeAutoProxyUrl) != 0;
  return text("AutoConfigURL", pac ? proxy.autoconfig_url : std::string());
}

}  // namespace nimbolane::os
