#pragma once

// Files the pages save. Only a window that allows it may save at all; its files go to the
// folder the desktop names for downloads, readable by the user alone, and the user is told
// where each one went.

#include <filesystem>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace tavrel::shell {

class ShellApp;

// The folder the desktop's user-folder settings name for downloads; "Downloads" in the home
// folder when they name none.
std::filesystem::path download_folder();

// A folder of this user's alone inside `folder` (which is created, for this user alone, when
// missing), where a file is written before anyone else can see it. Empty when it cannot be made.
std::filesystem::path make_staging_folder(const std::filesystem::path& folder);

// Moves the finished file `staged` into `folder` under the suggested name, made safe, or under
// "name (2).ext" and onwards when that is taken: an existing file is never replaced. The file is
// readable and writable by its owner alone. Answers where it went, or empty when it could not
// be moved.
std::filesystem::path deliver_download(const std::filesystem::path& staged,
                                       const std::filesystem::path& folder,
                                       const std::string& suggested);

// Every download of the context: refused unless its web view belongs to a window whose
// settings allow downloads; otherwise written into a staging folder, delivered as above and
// announced with a desktop notification naming the file's path, or, when it could not be
// saved, one that says so and names where it was meant to go.
void handle_downloads(WebKitWebContext* context, ShellApp& app);

}  // namespace tavrel::shell
