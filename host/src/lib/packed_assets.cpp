// Lookup and decompression of the packed front end.

#include "packed_assets.h"

#include <brotli/decode.h>

#include <bit>
#include <memory>

namespace tavrel {

std::uint64_t asset_hash(std::string_view key) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::vector<std::uint32_t> build_slots(std::span<const std::string_view> keys) {
  // At most half full, so a probe sequence stays short.
  const std::size_t count = std::bit_ceil(std::max<std::size_t>(2 * keys.size(), 2));
  std::vector<std::uint32_t> slots(count, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t slot = asset_hash(keys[i]) & (count - 1);
    while (slots[slot] != 0) slot = (slot + 1) & (count - 1);
    slots[slot] = static_cast<std::uint32_t>(i + 1);
  }
  return slots;
}

const PackedEntry* PackedAssets::find(std::string_view key) const {
  const auto& slots = table_.slots;
  if (slots.empty()) return nullptr;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t slot = asset_hash(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t index = slots[slot];
    if (index == 0) return nullptr;
    const PackedEntry& entry = table_.entries[index - 1];
    if (entry.key == key) return &entry;
  }
}

std::optional<std::string> PackedAssets::get(std::string_view key) const {
  const PackedEntry* entry = find(key);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->data, entry->size, entry->original_size);
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                             std::size_t original_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out(original_size, '\0');
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  std::size_t available_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  // Anything but one whole stream of exactly the recorded size is a broken entry: a truncated
  // or corrupt stream, a longer or shorter file, or bytes after the stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_out != 0 || available_in != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tavrel
