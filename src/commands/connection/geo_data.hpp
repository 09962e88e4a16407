#pragma once
// The Xray core reads the geoip and geosite categories of its routing rules
// from "geoip.dat" and "geosite.dat" in the folder named by
// XRAY_LOCATION_ASSET. Before every Xray start we make sure both files sit in
// one writable folder of our own, app_data_dir/binaries: copied from wherever
// the installation carries them, or downloaded when no copy is found. Missing
// files do not stop a start; they only cost the geo-based rules, which the
// start leaves out of the running configuration (the core would refuse the
// whole configuration for one category it cannot load).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <vector>

#include "commands/command.hpp"
#include "fallible.hpp"
#include "os/os.hpp"

namespace nimbolane::connection {

// Where each file is downloaded from when no copy exists; the build's
// settings unless a caller says otherwise.
struct GeoSources {
  std::string geoip_url;
  std::string geosite_url;
};
GeoSources default_geo_sources();

inline constexpr std::size_t kGeoDownloadCap = 62914560;   // 60 MiB read at most
inline constexpr std::size_t kGeoDownloadFloor = 102400;   // anything shorter is an error page, not data

// The result of one download: nothing on success, else the step's failure text.
struct GeoDownload {
  bool ok = false;
  std::size_t bytes = 0;
  std::string failure;
};

// GETs `url` with the program's User-Agent (15 s to connect, 120 s in all, at
// most 5 redirects) and writes the body to `target` when it is at least the
// floor.
GeoDownload download_geo_file(os::HttpClient& http, const std::string& url, const std::string& target);

// Makes sure both files are in the asset folder and answers that folder, or
// "Failed to create xray asset dir {}: {}" when it cannot be created.
// `resource_dir` is the shell's resource folder R and `exe_dir` the folder of
// the running executable E (the caller passes R when E is unknown).
std::variant<std::string, commands::CommandError> stage_xray_assets(os::Os& os, const std::string& app_data_dir,
                                                                    const std::string& resource_dir,
                                                                    const std::string& exe_dir,
                                                                    const GeoSources& sources = default_geo_sources());

// Rewrites the Xray configuration file `config` without what needs a data
// file that the asset folder `assets` lacks: geoip categories without
// "geoip.dat", geosite categories without "geosite.dat", in routing rules, in
// DNS servers' domain and expected-address lists and DNS host keys. An entry
// goes from its list; a rule or DNS server whose list is left empty goes as a
// whole, since an empty list would widen what it matches. Answers one line
// per change for the log, none when both files are there or nothing names
// them (the file is then not touched). A file that is not a JSON object is
// left for the core's own test to report; a failed rewrite is a failure.
Fallible<std::vector<std::string>> leave_out_unavailable_geo(const std::string& config, const std::string& assets);

}  // namespace nimbolane::connection
