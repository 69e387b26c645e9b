#pragma once

#include <filesystem>
#include <string>

namespace localcloud {

// The direct SQLite figure the server benchmark compares with: the rows of `rows_file` (a JSON
// array of `notes` rows) upserted in batches of 50 and read back in keyset pages of 200, in a
// fresh database under `work_dir` with the server's own table and settings. Prints one JSON
// line with the milliseconds of each phase.
int run_sqlite_baseline(const std::filesystem::path& rows_file,
                        const std::filesystem::path& work_dir);

}  // namespace localcloud
