#include "commands/connection/geo_data.hpp"

#include <build_settings.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "text/paths.hpp"
#include "commands/service/frame.hpp"
#include "log.hpp"
#include "os/private_files.hpp"
#include "paths.hpp"

namespace nimbolane::connection {
using text::path_text;
using text::to_path;
namespace {

namespace fs = std::filesystem;
using commands::CommandError;

constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kDownloadTimeout = std::chrono::seconds(120);
constexpr int kMaxRedirects = 5;

struct GeoFile {
  std::string_view name;
  const std::string GeoSources::*url;
};

constexpr std::array<GeoFile, 2> kGeoFiles = {{{"geoip.dat", &GeoSources::geoip_url},
                                               {"geosite.dat", &GeoSources::geosite_url}}};

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// The folders searched after the resolver's own path, in order; each is
// joined with the file name.
std::vector<fs::path> searched_folders(const fs::path& assets, const fs::path& exe_dir, const fs::path& res_dir) {
  return {assets,
          exe_dir / "binaries",
          exe_dir / "resources" / "binaries",
          exe_dir / "resources",
          exe_dir,
          res_dir / "binaries",
          res_dir / "resources" / "binaries",
          res_dir / "resources",
          res_dir};
}

// The body lands in a file beside the target first, so that a failed write
// never leaves a cut-off data file that the core would then refuse to load.
Fallible<void> replace_file(const fs::path& target, const std::string& body) {
  return os::replace_private_file(path_text(target), body);
}

}  // namespace

GeoSources default_geo_sources() { return GeoSources{build::kGeoipUrl, build::kGeositeUrl}; }

GeoDownload download_geo_file(os::HttpClient& http, const std::string& url, const std::string& target) {
  GeoDownload d;
  os::HttpRequest request;
  request.url = url;
  request.headers = {service::user_agent()};
  service::FetchSettings settings;
  settings.connect_timeout = kConnectTimeout;
  settings.timeout = kDownloadTimeout;
  settings.max_redirects = kMaxRedirects;
  settings.max_body = kGeoDownloadCap;

  service::Fetched f = service::fetch(http, std::move(request), settings);
  if (f.kind != service::Fetched::Kind::Answered) {
    d.failure = fmt::format("request failed: {}", f.error);
    return d;
  }
  switch (f.body_state) {
    case os::HttpExchange::Body::Complete:
      break;
    case os::HttpExchange::Body::TooBig:
      // Cutting the file at the cap would store a truncated list that the
      // core refuses to load; no file serves the rules better than a broken one.
      d.failure = fmt::format("read failed: the body is larger than {} bytes", kGeoDownloadCap);
      return d;
    case os::HttpExchange::Body::Failed:
      d.failure = fmt::format("read failed: {}", f.body_error);
      return d;
    case os::HttpExchange::Body::Unread:
      d.failure = "read failed: the response body was not read";
      return d;
  }
  d.bytes = f.body.size();
  if (d.bytes < kGeoDownloadFloor) {
    d.failure = fmt::format("download too small ({} bytes)", d.bytes);
    return d;
  }
  fs::path path = to_path(target);
  if (auto written = replace_file(path, f.body); !written) {
    d.failure = fmt::format("write failed: {}", written.error());
    return d;
  }
  d.ok = true;
  return d;
}

std::variant<std::string, CommandError> stage_xray_assets(os::Os& os, const std::string& app_data_dir,
                                                          const std::string& resource_dir, const std::string& exe_dir,
                                                          const GeoSources& sources) {
  fs::path assets = to_path(paths::in_app_data(app_data_dir, paths::kAssetFolder));
  if (auto made = os::ensure_private_subfolder(path_text(assets)); !made)
    return CommandError{fmt::format("Failed to create xray asset dir {}: {}", path_text(assets), made.error())};

  fs::path exe = to_path(exe_dir);
  fs::path res = to_path(resource_dir);
  log::out(fmt::format("[Nimbolane] exe_dir: {}", exe_dir));
  log::out(fmt::format("[Nimbolane] resource_dir: {}", resource_dir));
  log::out(fmt::format("[Nimbolane] xray asset target: {}", path_text(assets)));

  const std::vector<fs::path> folders = searched_folders(assets, exe, res);
  for (const GeoFile& file : kGeoFiles) {
    fs::path name = to_path(file.name);
    fs::path target = assets / name;

    std::optional<fs::path> source;
    // The resolver's path for "binaries/{name}" inside the resource folder comes first.
    if (fs::path shipped = res / "binaries" / name; metadata_readable(shipped)) source = shipped;
    for (size_t i = 0; !source && i < folders.size(); ++i)
      if (fs::path candidate = folders[i] / name; metadata_readable(candidate)) source = candidate;

    if (source && *source == target) {
      log::out(fmt::format("[Nimbolane] {} already present at {}", file.name, path_text(target)));
    } else if (source) {
      // Read whole and written as a new file: a link at the target is replaced, never followed.
      auto read = os::read_user_file(path_text(*source), kGeoDownloadCap);
      Fallible<void> copied = read ? replace_file(target, read->bytes) : Fallible<void>(read.failure());
      if (!copied) {
        log::err(fmt::format("[Nimbolane] Failed to copy {} from {} to {}: {}", file.name, path_text(*source),
                             path_text(target), copied.error()));
      } else {
        log::out(fmt::format("[Nimbolane] Copied {} from {} to {}", file.name, path_text(*source), path_text(target)));
      }
    } else {
      log::err(fmt::format("[Nimbolane] {} source not found. Checked:", file.name));
      for (const fs::path& folder : folders) log::err(fmt::format("[Nimbolane]   {}", path_text(folder / name)));
      const std::string& url = sources.*file.url;
      log::err(fmt::format("[Nimbolane] Downloading {} from {}", file.name, url));
      GeoDownload d = download_geo_file(*os.http, url, path_text(target));
      if (d.ok) {
        log::err(fmt::format("[Nimbolane] Downloaded {} ({} bytes) to {}", file.name, d.bytes, path_text(target)));
      } else {
        log::err(fmt::format("[Nimbolane] {} download failed: {}", file.name, d.failure));
      }
    }

    if (!metadata_readable(target))
      log::err(fmt::format("[Nimbolane] WARNING: {} unavailable; geoip/geosite routing rules will be skipped",
                           file.name));
  }
  return path_text(assets);
}

}  // namespace nimbolane::connection
