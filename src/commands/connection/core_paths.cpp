/*
 * Looks for a core's file in a folder and then in its "binaries" subfolder, and prepares paths as
 * text for child processes.
 */
#include "commands/connection/core_paths.hpp"

#include <system_error>

#include "text/paths.hpp"

namespace nimbolane::connection {
using text::path_text;
using text::to_path;
using text::strip_extended_prefix;

std::filesystem::path folder_of(std::string_view exe) { return to_path(exe).parent_path(); }

std::optional<std::filesystem::path> find_core_file(const std::filesystem::path& dir, std::string_view name) {
  // With an error_code a failed look-up counts as a missing file instead of throwing.
  std::error_code ec;
  std::filesystem::path direct = dir / to_path(name);
  if (std::filesystem::exists(direct, ec)) return direct;
  std::filesystem::path nested = dir / "binaries" / to_path(name);
  if (std::filesystem::exists(nested, ec)) return nested;
  return std::nullopt;
}

std::string child_path_text(const std::filesystem::path& p) { return strip_extended_prefix(path_text(p)); }

}  // namespace nimbolane::connection
