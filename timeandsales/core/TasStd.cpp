/*
 * Implements the standard-library side of the file, settings and dialog seams. StdFileOps answers
 * path questions through std::filesystem and, off Windows, POSIX stat and link calls. Its
 * createOutput opens the report inside a held folder descriptor and lets the caller's guard judge
 * the file's device and inode before anything is emptied. The result is wrapped in StdOutputFile,
 * whose overrides give WholeLineOutput its position, write, cut-back and close. FileSettingsStore
 * rereads and rewrites one whole file through a FileOps under a mutex, and MapDialog keeps control
 * states in a map where ids never added are ignored.
 */
#include "TasStd.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "TasOutput.h"
#include "TasSettings.h"

namespace tas {

namespace fs = std::filesystem;

namespace {

// The report's file over the C library's stream (unbuffered: WholeLineOutput gathers the bytes
// and cuts a failed write back to the last whole line).
class StdOutputFile : public WholeLineOutput {
 public:
  // Unbuffered so each fwrite reaches the descriptor at once: position() reads the descriptor's
  // offset with lseek, which would lag behind bytes still held in a stdio buffer.
  explicit StdOutputFile(std::FILE* f) : WholeLineOutput(IsTerminal(f)), f_(f) { std::setvbuf(f_, nullptr, _IONBF, 0); }
  ~StdOutputFile() override { closeOnDestruction(); }
  // Compares the open descriptor's device and inode with what the path names now. An empty answer
  // means no problem was found, which includes a closed file, a failed fstat, and Windows, where
  // nothing is checked. For example, if the report was renamed away and a new file made under its
  // name, the answer is "another file has its name now".
  std::string nameProblem(const std::string& path) override {
#ifndef _WIN32
    struct stat open {}, named {};
    if (f_ == nullptr || ::fstat(::fileno(f_), &open) != 0) return {};
    if (::stat(path.c_str(), &named) != 0) return std::string("it is gone (") + std::strerror(errno) + ")";
    if (open.st_dev != named.st_dev || open.st_ino != named.st_ino) return "another file has its name now";
#else
    (void)path;
#endif
    return {};
  }

 protected:
  bool isOpen() const override { return f_ != nullptr; }
  // -1 means no usable offset: fstat failed, the output is not a regular file (a pipe, terminal or
  // device), or the build is for Windows.
  int64_t position() override {
#ifndef _WIN32
    struct stat st {};
    const int fd = ::fileno(f_);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return int64_t(::lseek(fd, 0, SEEK_CUR));
#else
    return -1;
#endif
  }
  // errno is cleared first so that a short write which sets no errno leaves an empty reason rather
  // than a stale one.
  bool writeAll(const char* data, size_t size, Failure& why) override {
    errno = 0;
    if (std::fwrite(data, 1, size, f_) == size) return true;
    return failure(errno, why);
  }
  void cutBack(int64_t length) override {
#ifndef _WIN32
    // Only ever shorter: a file someone else cut meanwhile is not filled up again.
    struct stat st {};
    const int fd = ::fileno(f_);
    // The result of ftruncate is discarded: a cut that fails leaves the file as it was.
    if (::fstat(fd, &st) == 0 && st.st_size > length) (void)!::ftruncate(fd, off_t(length));
#else
    (void)length;
#endif
  }
  // f_ is nulled whatever fclose returns, because the C standard disassociates the stream even
  // when closing fails; isOpen then reports false.
  bool closeFile(Failure& why) override {
    errno = 0;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    return closed || failure(errno, why);
  }

 private:
  static bool IsTerminal(std::FILE* f) {
#ifndef _WIN32
    // A terminal shows each line as it comes.
    return ::isatty(::fileno(f)) != 0;
#else
    (void)f;
    return false;
#endif
  }
  // Always returns false so callers can end with `return failure(...)`. EPIPE marks the reader as
  // gone, and errno 0 leaves the reason empty.
  static bool failure(int e, Failure& why) {
    why.readerGone = e == EPIPE;
    why.reason = e != 0 ? std::strerror(e) : "";
    return false;
  }
  std::FILE* f_;
};

}  // namespace

// Lookup errors go into ec and read as "not a regular file"; an empty path is refused before any
// lookup.
bool StdFileOps::isFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(fs::path(path), ec);
}

bool StdFileOps::exists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // fs::status follows symbolic links, so a link to nothing reports not_found and counts as
  // absent.
  const fs::file_status st = fs::status(fs::path(path), ec);
  // A path that cannot be looked at (no permission on a folder of it) may hold something.
  return st.type() != fs::file_type::not_found;
}

bool StdFileOps::sameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  // Compares the device and inode numbers of both; false when either does not exist.
  const bool same = fs::equivalent(fs::path(a), fs::path(b), ec);
  return !ec && same;
}

// The same device-and-inode pair that nameProblem and createOutput's guard compare. stat follows
// links, and Windows gives no identity.
bool StdFileOps::fileId(const std::string& path, FileId& out) {
#ifndef _WIN32
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  out = FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return true;
#else
  (void)path;
  (void)out;
  return false;
#endif
}

// Reads at most `limit` bytes; a longer file is cut there and still reported as read. Returns
// false for a path that is no regular file, a failed open, or a read error, and in that last case
// out keeps the bytes read before the error.
bool StdFileOps::readFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  if (!isFile(path)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  bool ok = true;
  while (out.size() < limit) {
    // Asks for the smaller of what is left under the limit and the buffer. Example: with limit
    // 100000, the first read asks 65536 and the second 34464, so out never passes the limit.
    const size_t want = limit - out.size() < sizeof buf ? limit - out.size() : sizeof buf;
    const size_t n = std::fread(buf, 1, want, f);
    out.append(buf, n);
    // A short read means end of file or an error; ferror tells the two apart.
    if (n < want) {
      ok = std::ferror(f) == 0;
      break;
    }
  }
  std::fclose(f);
  return ok;
}

// The data goes to path + ".tmp" first. fclose is checked because it flushes the stream's buffer,
// and path is replaced by rename only after every byte was written and closed. On any failure the
// temporary is removed and path is left as it was.
bool StdFileOps::writeFileReplace(const std::string& path, const void* data, size_t size) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0) ok = false;
  if (ok) ok = moveReplace(tmp, path);
  if (!ok) remove(tmp);
  return ok;
}

bool StdFileOps::moveReplace(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(fs::path(from), fs::path(to), ec);
  return !ec;
}

// Without the link step, another mover could take `to` between the check and the rename. link
// fails with EEXIST when `to` exists, so checking and claiming the name happen in one call.
bool StdFileOps::moveNoReplace(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
#ifndef _WIN32
  // A second name that cannot be made while anything is at `to`, then the first name goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    // If the first name cannot be removed, the second name is taken away again so the file keeps
    // only its original name.
    if (::unlink(from.c_str()) == 0) return true;
    ::unlink(to.c_str());
    return false;
  }
  // Other link errors, such as a file system without hard links, fall through to the
  // check-then-rename path below.
  if (errno == EEXIST) return false;
#endif
  // A file system without hard links: look, then move (nothing else writes these names).
  if (exists(to)) return false;
  return moveReplace(from, to);
}

// Gives only the last component of each entry, in the iterator's unsorted order. An error while
// opening or advancing ends the listing with the names gathered so far, so an unreadable folder
// gives an empty list.
std::vector<std::string> StdFileOps::folderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(folder), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

// fs::remove reports no error when nothing is at the path, so a missing file counts as removed.
bool StdFileOps::remove(const std::string& path) {
  std::error_code ec;
  fs::remove(fs::path(path), ec);
  return !ec;
}

bool StdFileOps::makeFolder(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path), ec);
  // Success is judged by what exists afterwards, so a folder that was already there, or was made
  // meanwhile by someone else, counts even if create_directories reported an error.
  return fs::is_directory(fs::path(path), ec);
}

// Returns the open output, or null with either why (a system error text) or refusal (a reason to
// leave the file alone) set, never both.
std::unique_ptr<OutputFile> StdFileOps::createOutput(const std::string& path, bool noFollow, const OutputGuard& guard,
                                                     std::string& why, std::string& refusal) {
  why.clear();
  refusal.clear();
  if (path.empty()) {
    why = "no output file is named";
    return nullptr;
  }
#ifndef _WIN32
  // The path is split at its last '/'. For example, "r.txt" gives folder "." and name "r.txt",
  // "/r.txt" gives "/" and "r.txt", and "logs/r.txt" gives "logs" and "r.txt". A path ending in
  // '/' gives an empty name.
  const size_t cut = path.find_last_of('/');
  const std::string folder = cut == std::string::npos ? std::string(".")
                             : cut == 0               ? std::string("/")
                                                      : path.substr(0, cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") {
    why = std::strerror(EISDIR);
    return nullptr;
  }
  // The name is looked up in the folder opened here, whatever its path names meanwhile.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  int fd = -1;
  bool created = false;
  int e = 0;
  // Up to three rounds cover a name that appears and vanishes between the exclusive create and the
  // plain open. Example: create fails with EEXIST, the open then fails with ENOENT because the
  // file was deleted, and the next round creates it. Any other error ends the loop.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    // A name not yet taken is created there, never through a link that stands at it.
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      created = true;
      break;
    }
    e = errno;
    if (e != EEXIST) break;
    // What stands there is opened as it is: it is emptied only once the guard has judged it.
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    e = errno;
    if (fd >= 0 || e != ENOENT) break;  // ENOENT: removed meanwhile, or a link to nothing
  }
  if (fd < 0) {
    struct stat l {};
    // AT_SYMLINK_NOFOLLOW examines the name itself, so a link is recognised whether or not its
    // target exists.
    const bool link = ::fstatat(dir, name.c_str(), &l, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(l.st_mode);
    if (e == ELOOP && noFollow && link)
      refusal = "the output file \"" + path +
                "\" is a symbolic link: a name of the kind the program keeps is never written through a link; it is "
                "left as it is";
    else if (e == ENOENT && link)
      refusal = "the output file \"" + path +
                "\" is a symbolic link to a file that does not exist: no file is created through a link";
    else
      why = std::strerror(e);
    ::close(dir);
    return nullptr;
  }
  struct stat st {};
  // fstat on the descriptor gives the identity of what was actually opened, even if the name has
  // been repointed since.
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    ::close(dir);
    return nullptr;
  }
  // The guard runs before any truncation, so an existing file it refuses keeps its content; a
  // non-empty answer is the refusal.
  if (guard) refusal = guard(FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)});
  if (!refusal.empty()) {
    // Nothing was written to it; a file made by this call is removed again (while the name is it).
    struct stat now {};
    // The file is unlinked only if this call created it and the name still leads to the same
    // inode, so a file someone else put there meanwhile stays.
    if (created && ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      ::unlinkat(dir, name.c_str(), 0);
    ::close(fd);
    ::close(dir);
    return nullptr;
  }
  ::close(dir);
  // The report starts anew (devices and pipes have nothing to empty).
  if (!created && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // From here the stream owns the descriptor; only when fdopen fails is fd closed by hand.
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    why = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
#else
  (void)noFollow;
  (void)guard;  // no file identity here (fileId): nothing to check the file against
  // On Windows, fopen with "wb" empties an existing file at once, and the guard is not consulted.
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    why = errno != 0 ? std::strerror(errno) : "it cannot be created";
    return nullptr;
  }
#endif
  return std::make_unique<StdOutputFile>(f);
}

// Only a reference to files is held, so that FileOps must outlive the store.
FileSettingsStore::FileSettingsStore(FileOps& files, std::string path) : files_(files), path_(std::move(path)) {}

// A missing or unreadable file gives an empty map. At most 1 MiB is read, so a larger file is cut,
// possibly inside a line. The key runs to the first '=', so "a\\b=1=2" gives key "a\\b" and value
// "1=2". A '\r' before '\n' stays in the value, and a later line with the same key wins.
std::map<std::string, std::string> FileSettingsStore::load() {
  std::map<std::string, std::string> values;
  std::string text;
  if (!files_.readFile(path_, text, 1 << 20)) return values;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || line.size() - eq - 1 > 4096) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The file is reloaded on every call, so changes made to it from outside are seen. out is cut to
// `limit` bytes and left untouched when the key is missing.
bool FileSettingsStore::read(const std::string& key, const std::string& name, std::string& out, size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto values = load();
  const auto it = values.find(key + "\\" + name);
  if (it == values.end()) return false;
  out = it->second.substr(0, limit);
  return true;
}

bool FileSettingsStore::write(const std::string& key, const std::string& name, const std::string& value) {
  // A value holding a line break is refused before loading, since it would split into separate
  // lines when read back.
  if (value.find('\n') != std::string::npos || value.find('\r') != std::string::npos) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto values = load();
  values[key + "\\" + name] = value;
  std::string text;
  // The whole map is written out in key order, so lines that load() skipped do not survive a
  // write. The lock spans load and rewrite, so two writers in this process do not lose each
  // other's values.
  for (const auto& [k, v] : values) text += k + "=" + v + "\n";
  return files_.writeFileReplace(path_, text.data(), text.size());
}

// Each id from settingsControls() starts with the Control defaults: empty text, unchecked, enabled
// and visible.
MapDialog MapDialog::withSettingsControls() {
  MapDialog d;
  for (int id : settingsControls()) d.add(id);
  return d;
}

// An id never added reads as empty text here and as unchecked in checked(); all setters ignore
// such ids.
std::string MapDialog::text(int id) {
  const auto it = controls_.find(id);
  return it == controls_.end() ? std::string() : it->second.text;
}

void MapDialog::setText(int id, const std::string& text) {
  const auto it = controls_.find(id);
  if (it != controls_.end()) it->second.text = text;
}

bool MapDialog::checked(int id) {
  const auto it = controls_.find(id);
  return it != controls_.end() && it->second.checked;
}

void MapDialog::setChecked(int id, bool on) {
  const auto it = controls_.find(id);
  if (it != controls_.end()) it->second.checked = on;
}

void MapDialog::enable(int id, bool on) {
  const auto it = controls_.find(id);
  if (it != controls_.end()) it->second.enabled = on;
}

void MapDialog::show(int id, bool on) {
  const auto it = controls_.find(id);
  if (it != controls_.end()) it->second.visible = on;
}

// Map nodes do not move when other controls are added, so a returned pointer outlives later add()
// calls.
const MapDialog::Control* MapDialog::find(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : &it->second;
}

}  // namespace tas
