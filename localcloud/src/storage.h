#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "auth.h"
#include "db.h"
#include "http_util.h"
#include "unique_fd.h"

namespace localcloud {

// The largest object: a 25 MiB attachment sealed (12-byte IV, 16-byte tag).
inline constexpr std::size_t kMaxObjectBytes = 25u * 1024 * 1024 + 28;
inline constexpr const char* kBucket = "note-attachments";

// Objects of the one bucket, as files under the data folder (storage/<bucket>/<name>, reached
// through the folder's handle), each owned by the user whose id is the first folder of its name.
class Storage {
 public:
  Storage(Database& db, int data_folder);
  // `object_path` is everything after /storage/v1/object/, still percent-encoded.
  HttpResponse handle(const HttpRequest& request, const std::string& object_path,
                      const Principal& principal);

  // The object's name inside the bucket, decoded and checked: every segment non-empty, no "."
  // or "..", no backslash or control byte, at most 255 bytes (a file name). nullopt when it
  // could leave the bucket's folder or cannot be stored as a file.
  static std::optional<std::string> safe_name(const std::string& encoded);

 private:
  HttpResponse upload(const HttpRequest& request, const std::string& name, const Principal& who);
  HttpResponse download(const std::string& name, const Principal& who);

  Database& db_;
  UniqueFd bucket_;
};

}  // namespace localcloud
