/*
 * Finds front-end files by request path in an open-addressed hash table, unpacks them and names
 * their content type. Slots are laid out by build_slots and read back by AssetTable::find, so both
 * must use the same hash, mask and one-step probing. A request runs from serve_asset through up to
 * four lookups, then brotli_decompress, then content_type_for on the unpacked bytes.
 * OwnedAssetTable builds the same structure at run time, compressing its input first, and the
 * table it hands out only borrows that storage.
 */
#include "host/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <stdexcept>

namespace nimbolane::host {

std::uint64_t asset_hash(std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char ch : path) {
    // A plain char may be signed; without the cast, a byte of 0x80 or more would sign-extend and
    // flip the upper bits of the hash too.
    auto c = static_cast<unsigned char>(ch);
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::vector<std::int32_t> build_slots(const std::vector<std::string>& paths) {
  // At most half full, so probe chains stay short.
  std::size_t n = 16;
  while (n < paths.size() * 2) n *= 2;
  // The size stays a power of two so that "& (n - 1)" can stand in for a modulo. Eight paths fit
  // in 16 slots, while nine need 18 and so get 32.
  std::vector<std::int32_t> slots(n, -1);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::size_t s = asset_hash(paths[i]) & (n - 1);
    // Equal paths start at the same slot and walk the same chain, so a duplicate is met here
    // before a free slot is reached.
    while (slots[s] != -1) {
      if (paths[static_cast<std::size_t>(slots[s])] == paths[i]) throw std::invalid_argument("duplicate asset path " + paths[i]);
      s = (s + 1) & (n - 1);
    }
    slots[s] = static_cast<std::int32_t>(i);
  }
  return slots;
}

// Expects a power-of-two slot count, as build_slots makes it. The result points into the table's
// own entries and lives no longer than they do.
const AssetEntry* AssetTable::find(std::string_view path) const {
  if (slot_count_ == 0) return nullptr;
  std::size_t s = asset_hash(path) & (slot_count_ - 1);
  for (std::size_t probes = 0; probes < slot_count_; ++probes) {
    std::int32_t idx = slots_[s];
    // A free slot ends the chain: had the path been inserted, it would have taken this slot at the
    // latest.
    if (idx < 0) return nullptr;
    const AssetEntry& e = entries_[idx];
    if (path == e.path) return &e;
    s = (s + 1) & (slot_count_ - 1);
  }
  return nullptr;
}

// The hint only sets the first buffer size, so a wrong one costs time or memory but not
// correctness. With no hint, 100 input bytes start with 464 bytes of room, then 928 if that fills
// up.
std::vector<std::uint8_t> brotli_decompress(const std::uint8_t* data, std::size_t size, std::size_t size_hint) {
  std::vector<std::uint8_t> out(size_hint > 0 ? size_hint : size * 4 + 64);
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) throw std::bad_alloc();
  std::size_t avail_in = size;
  const std::uint8_t* next_in = data;
  std::size_t total = 0;
  BrotliDecoderResult r;
  do {
    if (total == out.size()) out.resize(out.size() * 2);
    std::size_t avail_out = out.size() - total;
    // Worked out afresh on each pass, because the resize above may have moved the buffer.
    std::uint8_t* next_out = out.data() + total;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    total = out.size() - avail_out;
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A stream that stops early ends the loop asking for more input, so truncated data is refused
  // here as well.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("corrupt embedded asset");
  out.resize(total);
  return out;
}

std::vector<std::uint8_t> brotli_compress(const std::vector<std::uint8_t>& data, int quality) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  // The library answers 0 when its bound would overflow; the guess of input size plus 1024 then
  // stands in.
  std::vector<std::uint8_t> out(cap == 0 ? data.size() + 1024 : cap);
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(), data.data(), &n,
                             out.data()))
    throw std::runtime_error("brotli compression failed");
  // The call took n as the room available and set it to the bytes written.
  out.resize(n);
  return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with_bytes(const std::vector<std::uint8_t>& b, std::initializer_list<int> sig, std::size_t offset = 0) {
  if (b.size() < offset + sig.size()) return false;
  std::size_t i = offset;
  for (int c : sig)
    if (b[i++] != static_cast<std::uint8_t>(c)) return false;
  return true;
}

// Binary formats the front end may carry, recognised by their leading bytes.
const char* sniff(const std::vector<std::uint8_t>& b) {
  if (starts_with_bytes(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (starts_with_bytes(b, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts_with_bytes(b, {'G', 'I', 'F', '8'})) return "image/gif";
  // RIFF is a shared container: bytes 4 to 7 hold a length, so the format's own mark is looked for
  // at offset 8.
  if (starts_with_bytes(b, {'R', 'I', 'F', 'F'}) && starts_with_bytes(b, {'W', 'E', 'B', 'P'}, 8)) return "image/webp";
  if (starts_with_bytes(b, {0x00, 0x00, 0x01, 0x00})) return "image/x-icon";
  if (starts_with_bytes(b, {'w', 'O', 'F', '2'})) return "font/woff2";
  if (starts_with_bytes(b, {'w', 'O', 'F', 'F'})) return "font/woff";
  return nullptr;
}

}  // namespace

// Signatures outrank the remaining extensions, so PNG bytes under a ".txt" name answer image/png.
// Extensions are compared with case, and "/A.CSS" falls through to application/octet-stream.
std::string content_type_for(std::string_view path, const std::vector<std::uint8_t>& body) {
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (const char* t = sniff(body)) return t;
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".json") || ends_with(path, ".webmanifest")) return "application/json";
  if (ends_with(path, ".txt")) return "text/plain";
  return "application/octet-stream";
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
  std::string base(path);
  // "/" and "/dir/" name folders: their ".html" and "/index.html" forms drop the slash.
  std::string stem = base;
  while (!stem.empty() && stem.back() == '/') stem.pop_back();

  // Each lookup below stores its candidate in key, so the content type is later judged by the name
  // that matched, not the one requested. "/docs/" tries "/docs/", "/docs.html", "/docs/index.html"
  // and "/index.html" in turn.
  std::string key = base;
  const AssetEntry* e = table.find(key);
  if (e == nullptr) e = table.find(key = stem + ".html");
  if (e == nullptr) e = table.find(key = stem + "/index.html");
  if (e == nullptr) e = table.find(key = "/index.html");
  // Reached only when the table lacks "/index.html" too; otherwise an unknown path gets the index
  // page with status 200.
  if (e == nullptr) {
    std::string text = "asset not found: " + base;
    return AssetResponse{500, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end())};
  }
  auto body = brotli_decompress(e->data, e->size, e->original_size);
  auto type = content_type_for(key, body);
  return AssetResponse{200, std::move(type), std::move(body)};
}

OwnedAssetTable::OwnedAssetTable(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files, int quality) {
  for (auto& [path, bytes] : files) {
    paths_.push_back(path);
    blobs_.push_back(brotli_compress(bytes, quality));
    entries_.push_back(AssetEntry{nullptr, nullptr, 0, bytes.size()});
  }
  // Pointers are taken in a second pass, once the vectors have stopped growing: a push_back that
  // reallocates moves the strings, and a short string keeps its characters inside itself.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    entries_[i].path = paths_[i].c_str();
    entries_[i].data = blobs_[i].data();
    entries_[i].size = blobs_[i].size();
  }
  slots_ = build_slots(paths_);
  // The table holds bare pointers into these vectors, so they must not change from here on.
  table_ = AssetTable(entries_.data(), entries_.size(), slots_.data(), slots_.size());
}

}  // namespace nimbolane::host
