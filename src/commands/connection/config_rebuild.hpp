#pragma once
// Rebuilding a core configuration from lists of what each object may hold:
// the pieces both cores' confinements are written in.
#include <span>
#include <string_view>

#include "commands/connection/config_json.hpp"

namespace nimbolane::connection::rebuild {

using Json = CoreJson;

// How one member's value is rebuilt; a discarded value drops the member.
using Rebuild = Json (*)(const Json&);

struct Member {
  std::string_view name;
  Rebuild rebuild;
};

inline Json drop() { return Json(Json::value_t::discarded); }

inline bool is_scalar(const Json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

// The object's members that `allowed` names, spelled exactly so, each
// rebuilt, in the object's own order. Anything else never reaches the core.
inline Json object_of(const Json& in, std::span<const Member> allowed) {
  if (!in.is_object()) return drop();
  Json out = Json::object();
  for (auto it = in.begin(); it != in.end(); ++it) {
    for (const Member& m : allowed) {
      if (it.key() != m.name) continue;
      Json v = m.rebuild(*it);
      if (!v.is_discarded()) out[it.key()] = std::move(v);
      break;
    }
  }
  return out;
}

// For objects whose every member narrows what they apply to (routing rules):
// leaving one out would widen the object, so one member that is not on the
// list drops the whole object.
inline Json whole_object_of(const Json& in, std::span<const Member> allowed) {
  if (!in.is_object()) return drop();
  for (auto it = in.begin(); it != in.end(); ++it) {
    bool known = false;
    for (const Member& m : allowed) known = known || it.key() == m.name;
    if (!known) return drop();
  }
  return object_of(in, allowed);
}

// The elements `each` keeps, rebuilt; what is no array is dropped.
inline Json array_of(const Json& in, Rebuild each) {
  if (!in.is_array()) return drop();
  Json out = Json::array();
  for (const Json& item : in) {
    Json v = each(item);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

inline Json scalar(const Json& v) { return is_scalar(v) ? v : drop(); }
inline Json text(const Json& v) { return v.is_string() ? v : drop(); }

// One value or a list of them (the cores take either in many places).
inline Json list(const Json& v) {
  if (is_scalar(v)) return v;
  if (!v.is_array()) return drop();
  Json out = Json::array();
  for (const Json& item : v)
    if (is_scalar(item)) out.push_back(item);
  return out;
}

}  // namespace nimbolane::connection::rebuild
