#pragma once
// The embedded front end: a read-only table of Brotli-compressed files keyed by
// URL path, indexed at build time for constant-time lookup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbolane::host {

struct AssetEntry {
  const char* path;
  const std::uint8_t* data;  // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

// Open addressing over FNV-1a; the slot array holds entry indices or -1.
std::uint64_t asset_hash(std::string_view path);
std::vector<std::int32_t> build_slots(const std::vector<std::string>& paths);

class AssetTable {
 public:
  AssetTable(const AssetEntry* entries, std::size_t count, const std::int32_t* slots, std::size_t slot_count)
      : entries_(entries), count_(count), slots_(slots), slot_count_(slot_count) {}
  const AssetEntry* find(std::string_view path) const;
  std::size_t size() const { return count_; }
  const AssetEntry& at(std::size_t i) const { return entries_[i]; }

 private:
  const AssetEntry* entries_;
  std::size_t count_;
  const std::int32_t* slots_;
  std::size_t slot_count_;
};

// The table compiled into this executable.
const AssetTable& embedded_assets();

struct AssetResponse {
  int status;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// Answers a request path by the lookup order: the path, the path with ".html",
// the path with "/index.html", then the index page.
AssetResponse serve_asset(const AssetTable& table, std::string_view path);

// Content type from a ".svg" name, the content's signature, then the extension.
std::string content_type_for(std::string_view path, const std::vector<std::uint8_t>& body);

std::vector<std::uint8_t> brotli_decompress(const std::uint8_t* data, std::size_t size, std::size_t size_hint);
std::vector<std::uint8_t> brotli_compress(const std::vector<std::uint8_t>& data, int quality);

// Owns the storage of a table built at run time (the generator and tests use it).
class OwnedAssetTable {
 public:
  explicit OwnedAssetTable(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files, int quality = 5);
  const AssetTable& table() const { return table_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::vector<std::uint8_t>> blobs_;
  std::vector<AssetEntry> entries_;
  std::vector<std::int32_t> slots_;
  AssetTable table_{nullptr, 0, nullptr, 0};
};

}  // namespace nimbolane::host
