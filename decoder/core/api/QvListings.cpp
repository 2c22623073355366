// Tape and decoder-library listings (see QvListings.h).
#include "decoder/core/api/QvListings.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "decoder/platform/QvFile.h"
#include "decoder/platform/QvModule.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvStrings.h"

namespace fs = std::filesystem;

namespace {

// The search pattern only picks candidates; FillTape then tests each name against kTapeNamePattern
// (without regard to case) before it reads a date from the name.
const char kTapeSearchPattern[] = "*.*.qv?";
const char kTapeNamePattern[] = "########.*.qv?";
const char kLibraryPattern[] = "libqv*.so";

// These are set by QvSetListingFolders, and null means the built-in folder. Only the pointers are
// stored, so each string has to stay alive for as long as listings use it.
const char* g_tapeData = nullptr;
const char* g_tapeArchive = nullptr;
const char* g_libraries[3] = {nullptr, nullptr, nullptr};

const char* TapeDataFolder() { return g_tapeData ? g_tapeData : "/home/YarmicData"; }
const char* TapeArchiveFolder() { return g_tapeArchive ? g_tapeArchive : "/home/YarmicArchive"; }
// i must be 0 to 2. Each slot falls back on its own built-in folder, so overriding one slot leaves
// the other two at their built-in folders.
const char* LibraryFolder(int i) {
  static const char* const kBuiltIn[3] = {"/home/YarmicAPI", "/lib", "/usr/lib"};
  return g_libraries[i] ? g_libraries[i] : kBuiltIn[i];
}

// This is the Gregorian rule: 2000 and 2024 are leap years, while 1900 and 2100 are not.
bool IsLeap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A calendar date the day table covers: 1883 to 2138, a real month and a day of that month.
bool ValidDate(int32_t y, int32_t m, int32_t d) {
  static const int8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1883 || y > 2138 || m < 1 || m > 12 || d < 1) return false;
  // Example: 2024, 2, 29 gets last = 28 + 1 = 29 and passes. 2023, 2, 29 gets last = 28 and fails.
  const int32_t last = kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
  return d <= last;
}

// As sYarmicDateFromYMD: the day number, then the other fields from it.
void FillDate(QvDate* date, int32_t y, int32_t m, int32_t d) {
  // Only values that ValidDate accepted reach this point, so the casts to 16 and 8 bits lose
  // nothing. NDaysToDate then fills the record from the day number.
  date->Year = static_cast<uint16_t>(y);
  date->Month = static_cast<uint8_t>(m);
  date->Day = static_cast<uint8_t>(d);
  date->NDays = NDaysFromYMD(y, m, d);
  NDaysToDate(date->NDays, date);
}

// The characters are not checked to be digits; each one counts as its distance from '0'. Example:
// for "20240229.AB.qv1", Digits(s, 4) is 2024, Digits(s + 4, 2) is 2 and Digits(s + 6, 2) is 29.
int32_t Digits(const char* s, int n) {
  int32_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Path fields shared by both records. PathnameStrZ is the canonical folder joined with the file
// name, so that PathnameLen (the canonical folder's length) splits it into folder and name; when
// the folder cannot be made canonical the path stays as the search gave it and PathnameLen is 0.
// False when the path does not fit the record (a cut path would name another file).
bool FillPathFields(const fs::path& p, char (&out)[260], int32_t* pathLen, int32_t* fileLen, uint64_t* size) {
  // The name comes from p itself and only the parent is made canonical, so a link keeps its own
  // file name rather than its target's name.
  const std::string name = p.filename().string();
  std::error_code ec;
  // A bare file name has no parent path; "." makes canonical resolve it against the working
  // directory.
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const fs::path folder = fs::canonical(parent, ec);
  std::string full;
  size_t folderLen = 0;
  if (!ec) {
    full = folder.string();
    folderLen = full.size();
    // Example: parent "/data/../home/x" turns canonical as "/home/x", so folderLen is 7 and full
    // becomes "/home/x/" + name. No '/' is added when the folder already ends in one, as the root
    // "/" does.
    if (full.empty() || full.back() != '/') full += '/';
    full += name;
  } else {
    // When canonical fails, the path stays as the search gave it and folderLen stays 0.
    full = p.string();
  }
  // The terminating NUL must fit as well, so the longest accepted path is 259 characters.
  if (full.size() >= sizeof(out)) return false;
  std::memcpy(out, full.c_str(), full.size() + 1);
  *pathLen = static_cast<int32_t>(folderLen);
  *fileLen = static_cast<int32_t>(name.size());
  // ec is reused here; a failed size query sets FileSize to 0 instead of rejecting the record.
  const uintmax_t n = fs::file_size(p, ec);
  *size = ec ? 0 : static_cast<uint64_t>(n);
  return true;
}

bool FillTape(const QvFilepath& entry, YarmicTapeFile* rec) {
  // A path whose status could not be read counts as not found, not as a directory, so it still
  // goes on to the name tests.
  if (entry.IsDirectory()) return false;
  const std::string name = entry.FileName();
  if (!WildcardMatchNoCase(name.c_str(), kTapeNamePattern)) return false;
  // Characters 0 to 3 give the year, 4 and 5 the month, and 6 and 7 the day.
  const int32_t y = Digits(name.c_str(), 4), m = Digits(name.c_str() + 4, 2), d = Digits(name.c_str() + 6, 2);
  if (!ValidDate(y, m, d)) return false;
  // The record is cleared only after the name passed, so fields that are never set, and unused
  // PermSet letters, read 0.
  std::memset(rec, 0, sizeof(*rec));
  // A path too long for PathnameStrZ drops the tape from the listing.
  if (!FillPathFields(entry.Path(), rec->PathnameStrZ, &rec->PathnameLen, &rec->FilenameLen, &rec->FileSize))
    return false;
  FillDate(&rec->TapeDate, y, m, d);
  // The permission set follows the date and its dot: letters and '@', at most five.
  for (size_t i = 9, k = 0; i < name.size() && k < 5; ++i, ++k) {
    char c = name[i];
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper && c != '@') break;
    if (lower) c = static_cast<char>(c - 'a' + 'A');
    rec->PermSet[k] = c;
  }
  return true;
}

using GetVersionFn = int (*)(unsigned int, unsigned int*);
using APIVersionFn = unsigned int (*)();

// Loads the library for its version only. The entry's own path is resolved in full (a relative
// link resolves against its own folder), never cut. False when it does not load or answers no
// version.
bool ProbeLibrary(const fs::path& p, YarmicAPIDLLFile* rec) {
  char real[kQvPathMax];
  if (!QvRealPath(p.c_str(), real, sizeof real)) return false;
  void* lib = QvModuleProbeLoad(real);
  if (!lib) return false;
  bool answered = false;
  auto getVersion = reinterpret_cast<GetVersionFn>(QvModuleSymbol(lib, "sYarmicGetVersion"));
  unsigned int words[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // room for a library that writes more
  // This library's sYarmicGetVersion returns the count it was asked for, so anything other than 3
  // counts as no answer and the code falls back on sYarmicAPIVersion.
  if (getVersion && getVersion(3, words) == 3) {
    // Example: version 0x0102000A gives major 1, minor 2 and build 10.
    const uint32_t v = words[0], date = words[1], time = words[2];
    rec->verMajor = static_cast<uint8_t>(v >> 24);
    rec->verMinor = static_cast<uint8_t>((v >> 16) & 255);
    rec->verBuild = static_cast<uint16_t>(v & 65535);
    // The date word is read as yyyymmdd. Example: 20240229 gives 2024, 2, 29. A date that
    // ValidDate rejects leaves BuildDate zeroed.
    const int32_t y = static_cast<int32_t>(date / 10000), m = static_cast<int32_t>(date / 100 % 100),
                  d = static_cast<int32_t>(date % 100);
    if (ValidDate(y, m, d)) FillDate(&rec->BuildDate, y, m, d);
    // The time word is read as hhmmss. Example: 134501 gives 13:45:01 and MsOfDay ((13 * 60 + 45)
    // * 60 + 1) * 1000 = 49501000. An impossible time leaves BuildTime zeroed.
    const uint32_t h = time / 10000, mi = time / 100 % 100, s = time % 100;
    if (h < 24 && mi < 60 && s < 60) {
      rec->BuildTime.Hour = static_cast<uint8_t>(h);
      rec->BuildTime.Minute = static_cast<uint8_t>(mi);
      rec->BuildTime.Second = static_cast<uint8_t>(s);
      rec->BuildTime.MsOfDay = ((h * 60 + mi) * 60 + s) * 1000;
    }
    answered = true;
  } else if (auto apiVersion = reinterpret_cast<APIVersionFn>(QvModuleSymbol(lib, "sYarmicAPIVersion"))) {
    const uint32_t v = apiVersion();
    rec->verMajor = static_cast<uint8_t>(v >> 24);
    rec->verMinor = static_cast<uint8_t>((v >> 16) & 255);
    rec->verBuild = static_cast<uint16_t>(v & 65535);
    answered = true;
  }
  // Every library that loaded is unloaded here, whether it answered or not.
  QvModuleUnload(lib);
  return answered;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// QvFilepath

QvFilepath::QvFilepath(const char* path) {
  try {
    // A null path, or an assignment that throws, leaves an empty path. Its status is still taken,
    // and any error there leaves the status not found.
    if (path) path_ = path;
  } catch (...) {
    path_.clear();
  }
  TakeStatus();
}

QvFilepath::QvFilepath(const fs::path& path) {
  try {
    path_ = path;
  } catch (...) {
    path_.clear();
  }
  TakeStatus();
}

QvFilepath::~QvFilepath() = default;

// Status errors are never thrown: they become not found, which makes IsDirectory false.
void QvFilepath::TakeStatus() {
  std::error_code ec;
  status_ = fs::status(path_, ec);
  if (ec) status_ = fs::file_status(fs::file_type::not_found);
}

std::string QvFilepath::FileName() const {
  try {
    return path_.filename().string();
  } catch (...) {
    return std::string();
  }
}

// ---------------------------------------------------------------------------------------------
// QvFileSearch

QvFileSearch::QvFileSearch(const char* folder, const char* wildcard, bool recursive, std::vector<std::string>* visited)
    : wildcard_(wildcard ? wildcard : ""), recursive_(recursive), visited_(visited ? visited : &ownVisited_) {
  // The first folder is entered here, so Next only ever works on stack_. Without a shared list,
  // visited_ points at ownVisited_.
  EnterFolder(fs::path(folder && *folder ? folder : "."));
}

QvFileSearch::~QvFileSearch() = default;

bool QvFileSearch::EnterFolder(const fs::path& folder) {
  std::error_code ec;
  const fs::path canon = fs::canonical(folder, ec);
  // When canonical fails, the lexically normal form stands in as the key, so "a/./b" and "a/b"
  // still match each other.
  const std::string key = ec ? folder.lexically_normal().string() : canon.string();
  // A folder already in the list is not opened again. This is what stops link loops and folders
  // shared between the searches of one listing.
  if (std::find(visited_->begin(), visited_->end(), key) != visited_->end()) return false;
  // The key is recorded before the folder is opened, so a folder that cannot be opened is not
  // tried a second time.
  visited_->push_back(key);
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return false;
  stack_.push_back(std::move(it));
  return true;
}

bool QvFileSearch::Next() {
  try {
    while (!stack_.empty()) {
      // The walk is depth-first. An exhausted folder is popped, and its parent resumes where it
      // left off.
      if (stack_.back() == fs::directory_iterator()) {
        stack_.pop_back();
        continue;
      }
      // The entry is copied and the iterator advanced before EnterFolder may push onto stack_, so
      // no reference into stack_ is held across a push that can reallocate it.
      const fs::directory_entry entry = *stack_.back();
      std::error_code ec;
      stack_.back().increment(ec);
      // An error while advancing ends this folder: it becomes the end iterator and is popped on
      // the next round.
      if (ec) stack_.back() = fs::directory_iterator();
      const std::string name = entry.path().filename().string();
      if (recursive_) {
        std::error_code dirEc;
        // The subfolder is pushed before this entry is tested, so its entries come right after
        // this one. Folders whose names match are also yielded, and callers filter them out.
        if (entry.is_directory(dirEc) && !dirEc) EnterFolder(entry.path());
      }
      if (Matches(name.c_str(), wildcard_.c_str())) {
        current_ = QvFilepath(entry.path());
        return true;
      }
    }
  } catch (...) {
    // Any exception ends the walk for good, because the stack is emptied.
    stack_.clear();
  }
  return false;
}

bool QvFileSearch::Matches(const char* name, const char* wildcard) {
  // Positions of the name reachable after each wildcard character (no recursion, O(n * m)).
  const size_t n = std::strlen(name);
  // cur[j] is 1 when the wildcard read so far can consume exactly the first j characters of the
  // name.
  std::vector<uint8_t> cur(n + 1, 0), next(n + 1, 0);
  cur[0] = 1;
  for (const char* p = wildcard; *p; ++p) {
    if (*p == '*') {
      uint8_t any = 0;
      // After '*', position j can be reached from any position at or before j.
      for (size_t j = 0; j <= n; ++j) next[j] = any = static_cast<uint8_t>(any | cur[j]);
    } else if (*p == '?') {
      // '?' either stays in place or takes one character. Example: for "a?" on "a", cur becomes
      // {0,1} after 'a', then next[1] = 1, so "a?" matches "a".
      for (size_t j = 0; j <= n; ++j) next[j] = static_cast<uint8_t>(cur[j] | (j > 0 ? cur[j - 1] : 0));
    } else {
      next[0] = 0;
      // A literal moves on by one character only where it matches exactly, with case counted.
      // Position 0 becomes unreachable.
      for (size_t j = 1; j <= n; ++j) next[j] = static_cast<uint8_t>(cur[j - 1] && name[j - 1] == *p);
    }
    cur.swap(next);
  }
  // The whole name must be consumed, so an empty wildcard matches only an empty name.
  return cur[n] != 0;
}

QvFilePermissions::~QvFilePermissions() = default;

// ---------------------------------------------------------------------------------------------
// Listings

bool QvListTapesIn(const char* folder, YarmicCallbackTapeList callback, void* param, int32_t* count,
                   std::vector<std::string>* visited) {
  // This search is not recursive: tapes are taken only from the folder itself.
  QvFileSearch search(folder, kTapeSearchPattern, false, visited);
  YarmicTapeFile rec;
  while (search.Next()) {
    if (!FillTape(search.Current(), &rec)) continue;
    // The count is raised before the callback, so the report that stops the listing is counted
    // too.
    ++*count;
    // Any non-zero callback result stops the listing. A null callback only counts.
    if (callback && callback(param, &rec) != 0) return false;
  }
  return true;
}

bool QvListLibrariesIn(const char* folder, YarmicCallbackAPIList callback, void* param, int32_t* count,
                       std::vector<std::string>* visited) {
  QvFileSearch search(folder, kLibraryPattern, true, visited);
  YarmicAPIDLLFile rec;
  while (search.Next()) {
    // The record is cleared on each round because ProbeLibrary writes only the fields it can read.
    std::memset(&rec, 0, sizeof(rec));
    const fs::path& p = search.Current().Path();
    // FillPathFields runs before the probe, so a path too long for the record is never loaded.
    if (!FillPathFields(p, rec.PathnameStrZ, &rec.PathnameLen, &rec.FilenameLen, &rec.FileSize)) continue;
    if (!ProbeLibrary(p, &rec)) continue;
    ++*count;
    if (callback && callback(param, &rec) != 0) return false;
  }
  return true;
}

void QvSetListingFolders(const char* tapeData, const char* tapeArchive, const char* const libraries[3]) {
  g_tapeData = tapeData;
  g_tapeArchive = tapeArchive;
  // A null libraries array puts all three folders back to their built-in ones.
  for (int i = 0; i < 3; ++i) g_libraries[i] = libraries ? libraries[i] : nullptr;
}

int32_t QvListTapes(uint32_t controlFlags, YarmicCallbackTapeList callback, void* param) {
  int32_t count = 0;
  try {
    std::vector<std::string> visited;
    // visited is shared, so an archive folder that turns out to be the data folder is not walked
    // twice. The archive is searched only when the callback did not stop the first listing and one
    // of the two flags is set.
    if (QvListTapesIn(TapeDataFolder(), callback, param, &count, &visited) &&
        (controlFlags & (QvLTF_SEARCH_NETWORK | QvLTF_SEARCH_REMOVEABLE)) != 0)
      QvListTapesIn(TapeArchiveFolder(), callback, param, &count, &visited);
  } catch (...) {
  }
  // After an exception, the count of reports made so far is returned.
  return count;
}

int32_t QvListTapesFolder(const char* folder, YarmicCallbackTapeList callback, void* param) {
  int32_t count = 0;
  try {
    std::vector<std::string> visited;
    // A null folder becomes "", and QvFileSearch reads that as the working directory.
    QvListTapesIn(folder ? folder : "", callback, param, &count, &visited);
  } catch (...) {
  }
  return count;
}

int32_t QvListLibraries(YarmicCallbackAPIList callback, void* param) {
  int32_t count = 0;
  try {
    std::vector<std::string> visited;
    // The three folders are walked in order, and the walk stops at the first folder where the
    // callback stopped the listing.
    for (int i = 0; i < 3; ++i)
      if (!QvListLibrariesIn(LibraryFolder(i), callback, param, &count, &visited)) break;
  } catch (...) {
  }
  return count;
}

int32_t QvListLibrariesFolder(const char* folder, YarmicCallbackAPIList callback, void* param) {
  int32_t count = 0;
  try {
    std::vector<std::string> visited;
    QvListLibrariesIn(folder ? folder : "", callback, param, &count, &visited);
  } catch (...) {
  }
  return count;
}
