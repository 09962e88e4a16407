/*
 * Gets the two geo data files into the asset folder before a core start, then trims the
 * configuration of entries whose file is still absent. The two entry points share only what is on
 * disk: staging logs a failed copy or download and carries on, and trimming looks at the folder
 * again for itself. So staging has to run first, and the folder it answers is the one to hand to
 * the trimming. Both write through the same replace helper, for data files and configuration
 * alike. Trimming edits a parsed copy in memory and writes once, at the end.
 */
#include "commands/connection/geo_data.hpp"

#include <build_settings.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// These limits hold for one file. With both files absent the downloads run one after the other, so
// a start can wait up to 240 s for them.
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kDownloadTimeout = std::chrono::seconds(120);
constexpr int kMaxRedirects = 5;

// Ties a file name to the member of GeoSources that holds its address, so the staging loop can use
// whichever sources its caller passed.
struct GeoFile {
  std::string_view name;
  const std::string GeoSources::*url;
};

// The same names are spelled out in MissingGeo::needs_missing and leave_out_unavailable_geo; a
// change here has to be made there too.
constexpr std::array<GeoFile, 2> kGeoFiles = {{{"geoip.dat", &GeoSources::geoip_url},
                                               {"geosite.dat", &GeoSources::geosite_url}}};

// Tests existence only: a directory passes as well, and so does a file of any size. Links are
// followed, so one that leads nowhere counts as absent, as does a path whose status cannot be
// read.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// The folders searched after the resolver's own path, in order; each is
// joined with the file name.
std::vector<fs::path> searched_folders(const fs::path& assets, const fs::path& exe_dir, const fs::path& res_dir) {
  // The asset folder is in the list so that a file staged by an earlier start counts as a source.
  // The list is also what gets logged when nothing is found, which is why res_dir / "binaries" is
  // in it although the caller has already tried that path.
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

// Nothing is written until the body has passed every check, so a download that fails before the
// write leaves an existing target as it was.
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
  // An answer can arrive and its body still fail, so the body's state is checked apart from the
  // request's outcome.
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
  // Set before the size check, so a refused body still reports its length: 5000 bytes gives ok ==
  // false with bytes == 5000, while exactly 102400 passes. Success is told by ok alone.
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
  // The folder has to exist before the loop, since copies and downloads are both written into it.
  // Failing to create it is the one error this function returns.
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

    // The first match wins. If both res / "binaries" and the asset folder hold geoip.dat, the
    // shipped one is chosen and copied over the staged one at each start; if only the asset folder
    // has it, source equals target and nothing is written.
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
      // A failed read is carried on as the copy's failure, so one message covers both steps. A
      // failed copy is not followed by a download.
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

    // Looks at the target itself rather than at the outcome above: after a failed copy or
    // download, a file that is there all the same gives no warning.
    if (!metadata_readable(target))
      log::err(fmt::format("[Nimbolane] WARNING: {} unavailable; geoip/geosite routing rules will be skipped",
                           file.name));
  }
  return path_text(assets);
}

namespace {

using OrderedJson = nlohmann::ordered_json;

// Which entries of a rule's or a DNS server's lists need a missing file.
struct MissingGeo {
  // True means that the file is absent.
  bool geoip = false;
  bool geosite = false;

  // "geoip:ru" and its long form "ext:geoip.dat:ru" both read geoip.dat.
  bool needs_missing(const OrderedJson& entry) const {
    if (!entry.is_string()) return false;
    const std::string& e = entry.get_ref<const std::string&>();
    return (geoip && (e.starts_with("geoip:") || e.starts_with("ext:geoip.dat:"))) ||
           (geosite && (e.starts_with("geosite:") || e.starts_with("ext:geosite.dat:")));
  }
};

// Takes the entries that need a missing file out of `object[key]`; answers
// them, and whether the list was emptied by it.
std::pair<std::vector<std::string>, bool> strip_list(OrderedJson& object, const char* key, const MissingGeo& missing) {
  std::vector<std::string> removed;
  auto list = object.find(key);
  // A list that was empty from the start is not reported as emptied, so a rule written that way is
  // not dropped for it.
  if (list == object.end() || !list->is_array() || list->empty()) return {removed, false};
  OrderedJson kept = OrderedJson::array();
  for (auto& entry : *list) {
    if (missing.needs_missing(entry))
      removed.push_back(entry.get<std::string>());
    else
      kept.push_back(entry);
  }
  if (removed.empty()) return {removed, false};
  bool emptied = kept.empty();
  *list = std::move(kept);
  return {removed, emptied};
}

// The first tag that is a string is used, and the index is shown counting from 1: index 2 with
// only outboundTag "direct" gives "routing rule 3 (direct)".
std::string rule_name(const OrderedJson& rule, std::size_t index) {
  std::string name = fmt::format("routing rule {}", index + 1);
  for (const char* key : {"ruleTag", "outboundTag", "balancerTag"}) {
    auto v = rule.find(key);
    if (v != rule.end() && v->is_string()) return fmt::format("{} ({})", name, v->get<std::string>());
  }
  return name;
}

}  // namespace

Fallible<std::vector<std::string>> leave_out_unavailable_geo(const std::string& config, const std::string& assets) {
  std::vector<std::string> lines;
  fs::path dir = to_path(assets);
  MissingGeo missing{!metadata_readable(dir / "geoip.dat"), !metadata_readable(dir / "geosite.dat")};
  if (!missing.geoip && !missing.geosite) return lines;
  const std::string missing_files = missing.geoip && missing.geosite ? "geoip.dat and geosite.dat"
                                    : missing.geoip                 ? "geoip.dat"
                                                                    : "geosite.dat";

  fs::path path = to_path(config);
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Closed before the rewrite below, because on Windows an open handle can keep a file from being
  // replaced.
  in.close();
  // With exceptions off, a text that does not parse gives a discarded value, which the object
  // check below turns away.
  OrderedJson root = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return lines;

  auto left_out = [&](const std::string& what, const std::vector<std::string>& entries) {
    lines.push_back(fmt::format("[Nimbolane] {} unavailable: left out of the running configuration: {} ({})",
                                missing_files, what, fmt::join(entries, ", ")));
  };

  if (auto routing = root.find("routing"); routing != root.end() && routing->is_object()) {
    if (auto rules = routing->find("rules"); rules != routing->end() && rules->is_array()) {
      OrderedJson kept = OrderedJson::array();
      for (std::size_t i = 0; i < rules->size(); ++i) {
        // A copy, because strip_list edits what it is given. The original array stays whole until
        // the loop ends, so the numbers in the log are positions in the file as it was read.
        OrderedJson rule = (*rules)[i];
        if (!rule.is_object()) {
          kept.push_back(std::move(rule));
          continue;
        }
        auto [domains, no_domains] = strip_list(rule, "domain", missing);
        auto [ips, no_ips] = strip_list(rule, "ip", missing);
        auto [sources, no_sources] = strip_list(rule, "source", missing);
        std::vector<std::string> removed = domains;
        removed.insert(removed.end(), ips.begin(), ips.end());
        removed.insert(removed.end(), sources.begin(), sources.end());
        if (removed.empty()) {
          kept.push_back(std::move(rule));
        } else if (no_domains || no_ips || no_sources) {
          left_out(rule_name((*rules)[i], i), removed);
        } else {
          left_out(fmt::format("part of {}", rule_name((*rules)[i], i)), removed);
          kept.push_back(std::move(rule));
        }
      }
      *rules = std::move(kept);
    }
  }

  if (auto dns = root.find("dns"); dns != root.end() && dns->is_object()) {
    if (auto servers = dns->find("servers"); servers != dns->end() && servers->is_array()) {
      OrderedJson kept = OrderedJson::array();
      for (std::size_t i = 0; i < servers->size(); ++i) {
        OrderedJson server = (*servers)[i];
        if (!server.is_object()) {
          kept.push_back(std::move(server));
          continue;
        }
        const std::string name = fmt::format("DNS server {}", i + 1);
        auto [domains, no_domains] = strip_list(server, "domains", missing);
        // An emptied list of expected answers only stops filtering them.
        std::vector<std::string> expected;
        // Either spelling of the key may be present. An emptied list is erased and the server
        // stays, unlike one whose domains are emptied.
        for (const char* key : {"expectIPs", "expectedIPs"}) {
          auto [ips, no_ips] = strip_list(server, key, missing);
          if (no_ips) server.erase(key);
          expected.insert(expected.end(), ips.begin(), ips.end());
        }
        if (!expected.empty()) left_out(fmt::format("the expected answers of {}", name), expected);
        // The line about expected answers is already logged here, so a dropped server can account
        // for two lines.
        if (no_domains) {
          left_out(name, domains);
          continue;
        }
        if (!domains.empty()) left_out(fmt::format("part of {}", name), domains);
        kept.push_back(std::move(server));
      }
      *servers = std::move(kept);
    }
    if (auto hosts = dns->find("hosts"); hosts != dns->end() && hosts->is_object()) {
      std::vector<std::string> removed;
      // The end is asked for on each pass and the iterator is taken from erase, since erasing from
      // an ordered_json object invalidates the iterators held before.
      for (auto it = hosts->begin(); it != hosts->end();) {
        if (missing.needs_missing(OrderedJson(it.key()))) {
          removed.push_back(it.key());
          it = hosts->erase(it);
        } else {
          ++it;
        }
      }
      if (!removed.empty()) left_out("DNS hosts", removed);
    }
  }

  // The lines double as the mark of a change: each removal above adds one, and without any the
  // file is not written. A new kind of removal must add its line too, or its edit is lost.
  if (lines.empty()) return lines;
  // The ordered type keeps the keys in the order they were read, though the text is indented anew.
  // If the write fails, the collected lines are dropped and the caller gets only the failure.
  if (auto written = replace_file(path, root.dump(2)); !written)
    return failure(fmt::format("Failed to leave out the routing rules that need {}: {}", missing_files, written.error()));
  return lines;
}

}  // namespace nimbolane::connection
