#pragma once
// Where the cores live beside the program: each under its short or its
// target-suffixed name, directly beside the executable or in its "binaries"
// subfolder.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/os.hpp"

namespace nimbolane::connection {

// In the order in which the kill switch lets them through.
inline constexpr std::array<std::string_view, 4> kCoreFileNames = {
    "xray.exe", "xray-x86_64-pc-windows-msvc.exe", "sing-box.exe", "sing-box-x86_64-pc-windows-msvc.exe"};

// The folder that holds the executable at `exe` (UTF-8); empty when it has none.
std::filesystem::path folder_of(std::string_view exe);

// `dir` joined with `name` when that file exists, else `dir`, "binaries" and
// `name` when that one exists, else nothing.
std::optional<std::filesystem::path> find_core_file(const std::filesystem::path& dir, std::string_view name);

// A path as handed to a child: UTF-8 text with every "\\?\" removed.
std::string child_path_text(const std::filesystem::path& p);

}  // namespace nimbolane::connection
