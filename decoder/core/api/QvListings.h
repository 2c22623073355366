// Tape and decoder-library listings: the folder walk behind sYarmicListTapes(Folder) and
// sYarmicListAPIDLLs(Folder), and the two small classes it uses.
//
// None of this needs a running tape; it may run on any thread, also from inside a tape callback.
// Everything it allocates is released before the listing returns. Filesystem errors never leave
// an export: a folder that cannot be read yields nothing, a field that cannot be read stays 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "YarmicAPI.h"

// A path and the status of the file it names, taken when it is built. Errors are swallowed and
// leave the status "not found".
class QvFilepath {
 public:
  QvFilepath() = default;
  explicit QvFilepath(const char* path);
  explicit QvFilepath(const std::filesystem::path& path);
  virtual ~QvFilepath();

  const std::filesystem::path& Path() const { return path_; }
  const std::filesystem::file_status& Status() const { return status_; }
  bool IsDirectory() const { return status_.type() == std::filesystem::file_type::directory; }
  // The last component of the path; empty when the path ends in '/'.
  std::string FileName() const;

 private:
  void TakeStatus();
  std::filesystem::path path_;
  std::filesystem::file_status status_{std::filesystem::file_type::not_found};
};

// Walks one folder (empty: the working directory), or its whole tree, and yields the entries
// whose file name matches a wildcard as a whole. The wildcard reads as the regular expression
// the listings have always used: every '.' is a literal dot, '*' any run of characters and '?'
// at most one character (so "*.*.qv?" also matches a name ending in ".qv"); matching is
// case-sensitive.
//
// A tree walk follows links to folders but enters every folder once (by its canonical path), so
// a folder reached twice through links, or a link loop, is walked once. `visited` may be shared
// between searches so that one listing never walks the same folder twice (on a merged /usr,
// /lib and /usr/lib are one folder). Unreadable folders are skipped.
class QvFileSearch {
 public:
  QvFileSearch(const char* folder, const char* wildcard, bool recursive, std::vector<std::string>* visited = nullptr);
  virtual ~QvFileSearch();

  // Advances to the next matching entry; false when the walk is over.
  bool Next();
  const QvFilepath& Current() const { return current_; }

  // The wildcard rule above, on one file name.
  static bool Matches(const char* name, const char* wildcard);

 private:
  bool EnterFolder(const std::filesystem::path& folder);

  std::string wildcard_;
  bool recursive_;
  std::vector<std::string> ownVisited_;
  std::vector<std::string>* visited_;
  std::vector<std::filesystem::directory_iterator> stack_;
  QvFilepath current_;
};

// Kept for the layout of the listing classes; never instantiated.
class QvFilePermissions {
 public:
  virtual ~QvFilePermissions();
};

// One folder of tapes: reports every "########.*.qv?" file (a valid date in its first eight
// characters) to the callback; `count` counts the reports. Returns false when the callback
// stopped the listing.
bool QvListTapesIn(const char* folder, YarmicCallbackTapeList callback, void* param, int32_t* count,
                   std::vector<std::string>* visited);
// One folder tree of decoder libraries ("libqv*.so" that load and answer a version).
bool QvListLibrariesIn(const char* folder, YarmicCallbackAPIList callback, void* param, int32_t* count,
                       std::vector<std::string>* visited);

// The default folders of sYarmicListTapes and sYarmicListAPIDLLs. Tests point them elsewhere;
// null puts the built-in folders back. The strings must outlive the listings that use them.
void QvSetListingFolders(const char* tapeData, const char* tapeArchive, const char* const libraries[3]);

// The export back ends (the exports catch everything).
int32_t QvListTapes(uint32_t controlFlags, YarmicCallbackTapeList callback, void* param);
int32_t QvListTapesFolder(const char* folder, YarmicCallbackTapeList callback, void* param);
int32_t QvListLibraries(YarmicCallbackAPIList callback, void* param);
int32_t QvListLibrariesFolder(const char* folder, YarmicCallbackAPIList callback, void* param);
