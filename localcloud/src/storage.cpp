/*
 * Stores uploaded objects as files under one bucket folder and records each object's name, owner,
 * content type, size and update time in the storage_objects table. Storage::handle checks the
 * method, bucket prefix, name and sign-in, then passes writes to upload and reads to download; an
 * ApiError thrown below becomes the same JSON error shape. upload takes either the raw body or the
 * file part of a multipart body, checks ownership by the name's first folder, existence by the
 * table row, and file/folder clashes on disk, then writes the file before recording its row.
 * download needs both a row owned by the caller and the file on disk.
 */
#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "api_error.h"
#include "base64.h"
#include "data_folder.h"
#include "query.h"
#include "timestamp.h"

namespace localcloud {

namespace {

// The body carries statusCode as a string: status 404 gives "404", beside the error and message
// fields.
HttpResponse storage_error(int status, const std::string& error, const std::string& message) {
  return json_response(
      status, {{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

// The folders of an object's name, each opened (and with `make`, made) without following a
// link, and the name's last segment; a null handle when a folder is missing.
std::pair<UniqueFd, std::string> folder_of(int bucket, const std::string& name, bool make) {
  // The walk starts from a duplicate, so resetting `at` never closes the bucket handle itself.
  UniqueFd at(::dup(bucket));
  std::size_t start = 0;
  // Each slash ends one folder segment: for "u1/a/b.png" the loop opens "u1", then "a", and
  // returns "b.png". A name with no slash returns the bucket copy and the whole name.
  for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', start)) {
    const std::string segment = name.substr(start, slash - start);
    start = slash + 1;
    if (make) {
      at = open_inner_folder(at.get(), segment);
      continue;
    }
    at.reset(::openat(at.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at) return {UniqueFd(), std::string()};
  }
  return {std::move(at), name.substr(start)};
}

// Written to a temporary file, synced, renamed over the object, and the folder synced: a reader
// sees the old object or the new one, and an answered upload survives a crash.
void write_durably(int bucket, const std::string& name, const std::string& bytes) {
  const auto [dir, file] = folder_of(bucket, name, true);
  // The temporary name begins with a dot and ends in ".part". O_EXCL makes a name collision fail
  // rather than write into another upload's file.
  const std::string temp = "." + hex(random_bytes(8)) + ".part";
  {
    UniqueFd f(::openat(dir.get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) throw std::runtime_error("cannot create " + temp);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes from `done` until every byte is
    // written.
    while (done < bytes.size()) {
      const ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        throw std::runtime_error("cannot write " + temp);
      }
      done += static_cast<std::size_t>(n);
    }
    // The bytes are synced before the rename, so the object's name never points at data that is
    // not yet on disk.
    if (::fsync(f.get()) != 0) {
      ::unlinkat(dir.get(), temp.c_str(), 0);
      throw std::runtime_error("cannot sync " + temp);
    }
  }
  // The temporary file's handle is closed at the end of the block above. The rename replaces an
  // existing object in one step.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), file.c_str()) != 0) {
    // errno is saved first, because unlinkat may change it.
    const int error = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw std::runtime_error("cannot rename " + temp + " to " + name + ": " + std::strerror(error));
  }
  ::fsync(dir.get());
}

// Objects are files, so a name can neither be the folder of other objects nor pass through one.
bool clashes(int bucket, const std::string& name) {
  UniqueFd at(::dup(bucket));
  std::size_t start = 0;
  for (;;) {
    const auto slash = name.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string segment = name.substr(start, last ? std::string::npos : slash - start);
    struct stat info {};
    // A missing segment means nothing stands in the way yet, so there is no clash.
    if (::fstatat(at.get(), segment.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // The last segment clashes only when it is a folder. An existing file is just the object being
    // replaced. For example, "u1/a" clashes when "u1/a/b.png" exists.
    if (last) return S_ISDIR(info.st_mode);
    // A middle segment that is not a folder blocks the path. For example, "u1/a.png/x" clashes
    // when "u1/a.png" is an object.
    if (!S_ISDIR(info.st_mode)) return true;
    at.reset(::openat(at.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at) return true;
    start = slash + 1;
  }
}

// The object's bytes; nullopt when it is missing.
std::optional<std::string> read_object(int bucket, const std::string& name) {
  // Without `make`, only existing folders are opened, so a read never creates one.
  const auto [dir, file] = folder_of(bucket, name, false);
  if (!dir) return std::nullopt;
  UniqueFd f(::openat(dir.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return std::nullopt;
  std::string bytes;
  struct stat info {};
  // The size from fstat only reserves space. The loop reads until read returns zero or less.
  if (::fstat(f.get(), &info) == 0 && info.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (ssize_t n; (n = ::read(f.get(), buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

// The file part of a multipart/form-data body (the part that carries a filename, else the
// last part that is not a known field), with its content type.
bool multipart_file(const std::string& content_type, const std::string& body, std::string& bytes,
                    std::string& part_type) {
  // The boundary is cut at ';' and stripped of quotes: `multipart/form-data; boundary="xyz"` gives
  // the delimiter "--xyz".
  const auto b = content_type.find("boundary=");
  if (b == std::string::npos) return false;
  std::string boundary = content_type.substr(b + 9);
  if (const auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  bool found = false;
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // "--" straight after a delimiter marks the closing delimiter, which ends the scan.
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") != 0) return false;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return false;
    const std::string head = body.substr(pos, head_end - pos);
    // A part's bytes run from after the blank line up to the CRLF before the next delimiter.
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) return false;
    std::string lower_head = head;
    // The lowercased copy is used only to find header names. The content-type value is cut from
    // the original head at the same offsets.
    for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool is_field = lower_head.find("name=\"cachecontrol\"") != std::string::npos ||
                          lower_head.find("name=\"metadata\"") != std::string::npos;
    if (!is_field) {
      bytes = body.substr(head_end + 4, next - head_end - 4);
      part_type = "application/octet-stream";
      const auto ct = lower_head.find("content-type:");
      if (ct != std::string::npos) {
        auto line_end = head.find("\r\n", ct);
        std::string v =
            head.substr(ct + 13, line_end == std::string::npos ? head.npos : line_end - ct - 13);
        v.erase(0, v.find_first_not_of(' '));
        if (!v.empty()) part_type = v;
      }
      found = true;
      // A part with a filename wins at once. Otherwise the scan goes on, and a later non-field
      // part overwrites `bytes` and `part_type`, so the last such part is kept.
      if (lower_head.find("filename=") != std::string::npos) return true;
    }
    // `next` points at the CRLF, so skipping two bytes lands on the next delimiter.
    pos = next + 2;
  }
  return found;
}
}  // namespace

// The "storage" folder is opened first, then the bucket folder inside it. The table is created
// only if it is missing, so rows persist across restarts.
Storage::Storage(Database& db, int data_folder)
    : db_(db),
      bucket_(open_inner_folder(open_inner_folder(data_folder, "storage").get(), kBucket)) {
  db_.exec(R"(CREATE TABLE IF NOT EXISTS storage_objects (
      name TEXT PRIMARY KEY, owner TEXT NOT NULL, content_type TEXT NOT NULL,
      size INTEGER NOT NULL, updated_at INTEGER NOT NULL))");
}

// The decoded name is checked segment by segment. The loop runs while start <= size, so a trailing
// slash yields a final empty segment and is refused. "u1/" and "u1//a" fail, while "u1/a.png"
// passes.
std::optional<std::string> Storage::safe_name(const std::string& encoded) {
  const std::string name = percent_decode(encoded, false);
  if (name.empty() || name.size() > 1024) return std::nullopt;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string segment = name.substr(start, end - start);
    if (segment.empty() || segment.size() > 255 || segment == "." || segment == "..")
      return std::nullopt;
    for (unsigned char c : segment)
      if (c < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    start = end + 1;
  }
  return name;
}

HttpResponse Storage::handle(const HttpRequest& request, const std::string& object_path,
                             const Principal& who) {
  try {
    const std::string& m = request.method;
    if (m != "GET" && m != "HEAD" && m != "POST" && m != "PUT")
      return storage_error(405, "Method not allowed",
                           "This storage operation is not supported here");
    std::string rest = object_path;
    // Downloads may name the bucket under "authenticated/".
    if (request.method == "GET" && rest.rfind("authenticated/", 0) == 0) rest = rest.substr(14);
    const std::string bucket_prefix = std::string(kBucket) + "/";
    if (rest.rfind(bucket_prefix, 0) != 0)
      return storage_error(404, "Bucket not found", "Bucket not found");
    const auto name = safe_name(rest.substr(bucket_prefix.size()));
    if (!name)
      return storage_error(400, "InvalidKey", "Invalid key: " + rest.substr(bucket_prefix.size()));
    // The checks run in a fixed order: 405, then 404 for the bucket, then 400 for the key, then
    // 403 for sign-in.
    if (!who.signed_in)
      return storage_error(403, "Unauthorized", "new row violates row-level security policy");
    if (m == "POST" || m == "PUT") return upload(request, *name, who);
    // For HEAD the session sends the headers and the length alone.
    return download(*name, who);
  } catch (const ApiError& e) {
    return storage_error(e.status, e.code, e.message);
  }
}

HttpResponse Storage::upload(const HttpRequest& request, const std::string& name,
                             const Principal& who) {
  // The first folder of the name is the owner; nobody writes under another user's id.
  if (name.rfind(who.user_id + "/", 0) != 0)
    return storage_error(403, "Unauthorized", "new row violates row-level security policy");
  std::string content_type = request.header("content-type");
  // `bytes` points at the request body unless a multipart file part in `part` replaces it.
  const std::string* bytes = &request.body;
  std::string part;
  if (content_type.rfind("multipart/form-data", 0) == 0) {
    std::string part_type;
    if (!multipart_file(content_type, request.body, part, part_type))
      return storage_error(400, "InvalidRequest", "The multipart body holds no file");
    bytes = &part;
    content_type = part_type;
  }
  if (content_type.empty()) content_type = "application/octet-stream";
  // The size cap applies to the file bytes after the multipart envelope is removed.
  if (bytes->size() > kMaxObjectBytes)
    return storage_error(413, "Payload too large", "The object exceeded the maximum allowed size");

  // Whether an object exists is judged by its table row, not by the file on disk.
  auto find = db_.prepare("SELECT 1 FROM storage_objects WHERE name = ?");
  find.bind(1, name);
  const bool exists = find.step();
  // POST creates an object, and replaces one only with x-upsert "true". PUT only replaces. So POST
  // on an existing name answers 409, and PUT on a missing name answers 404.
  const bool replace = request.method == "PUT" || request.header("x-upsert") == "true";
  if (exists && !replace) return storage_error(409, "Duplicate", "The resource already exists");
  if (!exists && request.method == "PUT")
    return storage_error(404, "not_found", "Object not found");

  // The clash check runs before writing, so an upload never turns a folder into a file.
  if (clashes(bucket_.get(), name))
    return storage_error(409, "Duplicate", "An object and a folder cannot share a name");
  write_durably(bucket_.get(), name, *bytes);
  // The row is written only after the file is in place. On conflict the owner column keeps its
  // first value.
  auto st = db_.prepare(
      "INSERT INTO storage_objects (name, owner, content_type, size, updated_at) VALUES (?, ?, ?, "
      "?, ?) "
      "ON CONFLICT(name) DO UPDATE SET content_type = excluded.content_type, size = excluded.size, "
      "updated_at = excluded.updated_at");
  st.bind_all(
      {name, who.user_id, content_type, static_cast<std::int64_t>(bytes->size()), now_micros()});
  st.step();
  return json_response(200, {{"Id", name}, {"Key", std::string(kBucket) + "/" + name}});
}

HttpResponse Storage::download(const std::string& name, const Principal& who) {
  auto st = db_.prepare("SELECT content_type FROM storage_objects WHERE name = ? AND owner = ?");
  st.bind_all({name, who.user_id});
  // Another user's object answers exactly like a missing one.
  if (name.rfind(who.user_id + "/", 0) != 0 || !st.step())
    return storage_error(404, "not_found", "Object not found");
  // A row whose file is gone also answers 404.
  auto bytes = read_object(bucket_.get(), name);
  if (!bytes) return storage_error(404, "not_found", "Object not found");
  HttpResponse r;
  // The content type is the one recorded at upload.
  r.content_type = st.text(0);
  r.body = std::move(*bytes);
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

}  // namespace localcloud
