#pragma once

// A pack built in memory from (key, content) pairs, laid out as the packer lays it out.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "../tools/brotli_compress.h"
#include "lib/packed_assets.h"

namespace tavrel::testing {

class OwnedPack {
 public:
  struct File {
    std::string key;
    std::string content;
    bool raw = false;             // stored as given, not compressed (a broken stream)
    std::size_t size_change = 0;  // recorded size off by this much
  };

  explicit OwnedPack(const std::vector<File>& files) {
    std::vector<std::string_view> to_compress;
    for (const auto& file : files) {
      if (!file.raw) to_compress.push_back(file.content);
    }
    std::vector<std::string> streams = brotli_compress_all(to_compress);
    auto compressed = streams.begin();
    std::vector<std::size_t> sizes;
    for (const auto& file : files) {
      keys_.push_back(file.key);
      streams_.push_back(file.raw ? file.content : std::move(*compressed++));
      sizes.push_back(file.content.size() + file.size_change);
    }
    std::vector<std::string_view> views(keys_.begin(), keys_.end());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      entries_.push_back({keys_[i], reinterpret_cast<const unsigned char*>(streams_[i].data()),
                          streams_[i].size(), sizes[i]});
    }
    slots_ = build_slots(views);
  }

  PackedAssets assets() const { return PackedAssets(PackedTable{entries_, slots_}); }

 private:
  std::deque<std::string> keys_;  // stable addresses for the entries' views
  std::deque<std::string> streams_;
  std::vector<PackedEntry> entries_;
  std::vector<std::uint32_t> slots_;
};

}  // namespace tavrel::testing
