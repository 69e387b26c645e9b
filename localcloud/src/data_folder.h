#pragma once

#include <filesystem>
#include <string>

#include "unique_fd.h"

namespace localcloud {

// The data folder (signing secret, database, objects), checked at start and from then on
// reached only through the handle opened then: a folder put in its place later, by whoever may
// rename things on the way to it, leads nowhere.
class DataFolder {
 public:
  // Opens the folder, making it (and missing parents, mode 0700) when absent. Every folder on
  // the way must be this user's or root's and open to no other user's writes (sticky ones
  // aside), and every link this user's or root's; the folder itself must be this user's and not
  // shared. A folder of its user open to others is closed (0700) with everything in it (files
  // 0600); an entry of another user in it is refused. Throws with a message naming the problem.
  explicit DataFolder(const std::filesystem::path& path);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // A name of an entry that reaches it through the held handle (/proc/self/fd/N/name), for code
  // that opens files by name.
  std::string held_path(const std::string& entry) const;

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Reads the signing secret of the data folder, making a random one (mode 0600) at first start.
std::string load_or_create_secret(const DataFolder& folder);

// A folder inside `parent` (made when absent, mode 0700), opened without following a link.
UniqueFd open_inner_folder(int parent, const std::string& name);

}  // namespace localcloud
