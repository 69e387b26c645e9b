#pragma once

// The front end packed into the executable: one brotli stream per file, found by its exact key
// ("/index.html") through an open-addressing table built when the pack was generated.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

struct PackedEntry {
  std::string_view key;
  const unsigned char* data;  // the compressed stream
  std::size_t size;
  std::size_t original_size;  // of the file, recorded by the packer
};

struct PackedTable {
  std::span<const PackedEntry> entries;
  // Power-of-two sized; each slot holds an entry's index + 1, or 0 when empty.
  std::span<const std::uint32_t> slots;
};

// The pack linked into this executable (generated at build time).
const PackedTable& packed_table();

// FNV-1a; the packer and the lookup must agree on it.
std::uint64_t asset_hash(std::string_view key);

// The slot array for these keys, in the layout PackedTable expects.
std::vector<std::uint32_t> build_slots(std::span<const std::string_view> keys);

class PackedAssets {
 public:
  explicit PackedAssets(const PackedTable& table) : table_(table) {}

  const PackedEntry* find(std::string_view key) const;
  // The file's bytes, decompressed into a fresh buffer of the file's size; nothing when the key
  // is absent or its stream does not decompress to that size.
  std::optional<std::string> get(std::string_view key) const;
  std::span<const PackedEntry> entries() const { return table_.entries; }

 private:
  PackedTable table_;
};

// Decompresses one brotli stream that must give exactly `original_size` bytes.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                             std::size_t original_size);

}  // namespace tavrel
