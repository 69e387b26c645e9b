#pragma once

// Compression of the packed front end: one brotli stream per file at the highest quality and
// window. The packer, the tests' in-memory packs and the benchmark's synthetic pack all use it,
// so each holds the streams a real build would.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrel {

inline std::string brotli_compress(std::string_view data) {
  std::string out(std::max<std::size_t>(BrotliEncoderMaxCompressedSize(data.size()), 16), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Every file's stream, in the files' order. The highest quality is slow, so the files are
// shared out over all cores.
inline std::vector<std::string> brotli_compress_all(const std::vector<std::string_view>& files) {
  std::vector<std::string> streams(files.size());
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::future<void>> jobs;
  for (std::size_t w = 0; w < workers; ++w) {
    jobs.push_back(std::async(std::launch::async, [&, w] {
      for (std::size_t i = w; i < files.size(); i += workers)
        streams[i] = brotli_compress(files[i]);
    }));
  }
  for (auto& job : jobs) job.get();
  return streams;
}

}  // namespace tavrel
