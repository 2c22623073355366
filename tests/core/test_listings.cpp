// Tape and decoder-library listings over temporary folders: tape-like names, copies of the
// library, probe libraries, links (relative, looping, a folder reached twice), unreadable folders
// and paths too long for the record. The default folders are pointed at temporary folders, so
// nothing depends on what is installed on the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "decoder/core/api/QvListings.h"
#include "YarmicAPI.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  explicit TempDir(const char* tag) {
    path_ = fs::temp_directory_path() / ("qv_listings_" + std::string(tag) + "_" + std::to_string(getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& p, size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << std::string(bytes, 'x');
}

std::map<std::string, YarmicTapeFile> ListTapes(const char* folder, int* result) {
  std::map<std::string, YarmicTapeFile> seen;
  *result = sYarmicListTapesFolder(
      folder,
      [](void* p, const YarmicTapeFile* t) {
        auto* m = static_cast<std::map<std::string, YarmicTapeFile>*>(p);
        (*m)[std::string(t->PathnameStrZ + t->PathnameLen + 1)] = *t;
        return 0;
      },
      &seen);
  return seen;
}

// ---------------------------------------------------------------------------------------------
// Tapes

struct TapeCase {
  const char* name;
  bool reported;
  uint16_t year;
  uint8_t month, day;
  const char* permSet;
};

TEST(ListTapes, NamesDatesAndPermissionSets) {
  TempDir dir("tapes");
  const TapeCase cases[] = {
      {"20240105.AB.qv1", true, 2024, 1, 5, "AB"},
      {"notes.a.qv1", false, 0, 0, 0, ""},          // the first pattern only
      {"20240105.AB.QV1", false, 0, 0, 0, ""},      // the first pattern is case-sensitive
      {"20240105.AB.qv", false, 0, 0, 0, ""},       // the second pattern needs a character after qv
      {"20240105.gq.qv1", true, 2024, 1, 5, "GQ"},  // lower-case sets are upper-cased
      {"20240229.a@b.qvz", true, 2024, 2, 29, "A@B"},
      {"20231231.ABCDEFG.qv2", true, 2023, 12, 31, "ABCDE"},  // at most five characters
      {"19991231.A1B.qv1", true, 1999, 12, 31, "A"},          // a digit ends the set
      {"20240105..qv1", true, 2024, 1, 5, ""},
      {"20249901.AB.qv1", false, 0, 0, 0, ""},     // month 99: no valid date, not listed
      {"20240100.AB.qv1", false, 0, 0, 0, ""},     // day 0
      {"20230229.AB.qv1", false, 0, 0, 0, ""},     // 29 February of a common year
      {"18001231.AB.qv1", false, 0, 0, 0, ""},     // before the day table
      {"20240105.A.qv1.qv2", false, 0, 0, 0, ""},  // '*' commits to the first ".qv"
      {"2024010.AB.qv1", false, 0, 0, 0, ""},      // seven digits
  };
  for (const auto& c : cases) WriteFile(dir.path() / c.name, 100);
  fs::create_directories(dir.path() / "20240106.CD.qv1");  // a folder named like a tape
  int result = 0;
  const auto seen = ListTapes(dir.str().c_str(), &result);
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto it = seen.find(c.name);
    ASSERT_EQ(it != seen.end(), c.reported);
    if (!c.reported) continue;
    ++expected;
    const YarmicTapeFile& t = it->second;
    EXPECT_EQ(t.TapeDate.Year, c.year);
    EXPECT_EQ(t.TapeDate.Month, c.month);
    EXPECT_EQ(t.TapeDate.Day, c.day);
    EXPECT_NE(t.TapeDate.NDays, 0u);
    EXPECT_STREQ(t.PermSet, c.permSet);
    EXPECT_EQ(t.FileSize, 100u);
    EXPECT_EQ(t.FileAttributes, 0u);
    // The folder length splits the path into the canonical folder and the file name.
    const std::string path(t.PathnameStrZ);
    EXPECT_EQ(std::string(path, 0, t.PathnameLen), fs::canonical(dir.path()).string());
    EXPECT_EQ(path[t.PathnameLen], '/');
    EXPECT_EQ(t.FilenameLen, static_cast<int32_t>(std::strlen(c.name)));
    EXPECT_EQ(path.size(), static_cast<size_t>(t.PathnameLen + 1 + t.FilenameLen));
  }
  EXPECT_EQ(result, expected);
  EXPECT_EQ(seen.size(), static_cast<size_t>(expected));
}

TEST(ListTapes, DateFieldsAreThoseOfTheDayNumber) {
  TempDir dir("tapedate");
  WriteFile(dir.path() / "20240105.AB.qv1", 1);
  int result = 0;
  const auto seen = ListTapes(dir.str().c_str(), &result);
  ASSERT_EQ(result, 1);
  QvDate expected{};
  expected.Year = 2024;
  expected.Month = 1;
  expected.Day = 5;
  sYarmicDateFromYMD(&expected);
  const QvDate& d = seen.begin()->second.TapeDate;
  EXPECT_EQ(d.NDays, expected.NDays);
  EXPECT_EQ(d.DayOfWeek, 5);  // a Friday
  EXPECT_EQ(d.DayOfYear, 5);
}

TEST(ListTapes, RelativeFolderLinksAndLinkedFiles) {
  TempDir dir("tapelinks");
  WriteFile(dir.path() / "store" / "20240105.AB.qv1", 10);
  fs::create_directories(dir.path() / "data");
  fs::create_symlink("../store/20240105.AB.qv1", dir.path() / "data" / "20240108.XY.qv1");
  fs::create_symlink("store", dir.path() / "linked");
  int result = 0;
  // A relative link is read against its own folder.
  auto seen = ListTapes((dir.path() / "data").c_str(), &result);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(seen.count("20240108.XY.qv1"), 1u);
  EXPECT_EQ(seen.begin()->second.FileSize, 10u);
  // A folder reached through a link: the path names the canonical folder.
  seen = ListTapes((dir.path() / "linked").c_str(), &result);
  ASSERT_EQ(result, 1);
  const YarmicTapeFile& t = seen.begin()->second;
  EXPECT_EQ(std::string(t.PathnameStrZ), (fs::canonical(dir.path() / "store") / "20240105.AB.qv1").string());
}

TEST(ListTapes, EmptyFolderIsTheWorkingDirectory) {
  TempDir dir("tapecwd");
  WriteFile(dir.path() / "20240105.AB.qv1", 3);
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  int result = 0;
  const auto seen = ListTapes("", &result);
  int nullResult = sYarmicListTapesFolder(nullptr, nullptr, nullptr);
  fs::current_path(before);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(nullResult, 1);
  EXPECT_EQ(seen.count("20240105.AB.qv1"), 1u);
}

TEST(ListTapes, CallbackStopCountsTheStoppingTape) {
  TempDir dir("tapestop");
  for (const char* n : {"20240105.AB.qv1", "20240106.AB.qv1", "20240107.AB.qv1"}) WriteFile(dir.path() / n, 1);
  int calls = 0;
  const int result = sYarmicListTapesFolder(
      dir.str().c_str(), [](void* p, const YarmicTapeFile*) { return ++*static_cast<int*>(p) == 2 ? 7 : 0; }, &calls);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(calls, 2);
  // Without a callback every tape is counted.
  EXPECT_EQ(sYarmicListTapesFolder(dir.str().c_str(), nullptr, nullptr), 3);
}

TEST(ListTapes, MissingOrUnreadableFolderGivesNothing) {
  TempDir dir("tapebad");
  EXPECT_EQ(sYarmicListTapesFolder((dir.path() / "absent").c_str(), nullptr, nullptr), 0);
  WriteFile(dir.path() / "20240105.AB.qv1", 1);
  // A file given as the folder.
  EXPECT_EQ(sYarmicListTapesFolder((dir.path() / "20240105.AB.qv1").c_str(), nullptr, nullptr), 0);
  if (geteuid() != 0) {
    WriteFile(dir.path() / "closed" / "20240105.AB.qv1", 1);
    ASSERT_EQ(chmod((dir.path() / "closed").c_str(), 0), 0);
    EXPECT_EQ(sYarmicListTapesFolder((dir.path() / "closed").c_str(), nullptr, nullptr), 0);
    chmod((dir.path() / "closed").c_str(), 0755);
  }
}

TEST(ListTapes, PathsThatDoNotFitTheRecordAreSkipped) {
  TempDir dir("tapelong");
  // A folder whose canonical path plus '/' plus a 13-character name is exactly 259 characters.
  const std::string base = fs::canonical(dir.path()).string();
  const size_t folderLen = 259 - 1 - 13;
  ASSERT_LT(base.size() + 2, folderLen);
  std::string folder = base + "/" + std::string(folderLen - base.size() - 1, 'f');
  ASSERT_EQ(folder.size(), folderLen);
  WriteFile(fs::path(folder) / "20240105..qv1", 1);   // 259 characters: fits with its terminator
  WriteFile(fs::path(folder) / "20240105.A.qv1", 1);  // 260 characters: skipped, never cut
  std::vector<std::string> paths;
  const int result = sYarmicListTapesFolder(
      folder.c_str(),
      [](void* p, const YarmicTapeFile* t) {
        EXPECT_EQ(t->PathnameStrZ[259], '\0');
        static_cast<std::vector<std::string>*>(p)->push_back(t->PathnameStrZ);
        return 0;
      },
      &paths);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], folder + "/20240105..qv1");
}

// The fixed folders: data first, the archive only with flag bit 0 or 1; the folder variant never
// looks at them.
TEST(ListTapes, DefaultFoldersOnlyWithoutAFolder) {
  TempDir dir("tapedefault");
  const fs::path data = dir.path() / "data", archive = dir.path() / "archive", other = dir.path() / "other";
  WriteFile(data / "20240105.DA.qv1", 1);
  WriteFile(archive / "20230105.AR.qv1", 1);
  WriteFile(archive / "20230106.AR.qv1", 1);
  WriteFile(other / "20220105.OT.qv1", 1);
  const std::string d = data.string(), a = archive.string();
  QvSetListingFolders(d.c_str(), a.c_str(), nullptr);
  struct Row {
    unsigned flags;
    std::vector<std::string> permSets;  // in reporting order, folder by folder
  };
  const Row rows[] = {
      {0, {"DA"}},
      {QvLTF_SEARCH_NETWORK, {"DA", "AR", "AR"}},
      {QvLTF_SEARCH_REMOVEABLE, {"DA", "AR", "AR"}},
      {4, {"DA"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flags);
    std::vector<std::string> sets;
    const int n = sYarmicListTapes(
        row.flags,
        [](void* p, const YarmicTapeFile* t) {
          static_cast<std::vector<std::string>*>(p)->push_back(t->PermSet);
          return 0;
        },
        &sets);
    EXPECT_EQ(n, static_cast<int>(row.permSets.size()));
    EXPECT_EQ(sets, row.permSets);
  }
  // A stop in the data folder leaves the archive alone.
  EXPECT_EQ(sYarmicListTapes(
                2, [](void*, const YarmicTapeFile*) { return 1; }, nullptr),
            1);
  // The folder variant searches only its folder.
  std::vector<std::string> sets;
  EXPECT_EQ(sYarmicListTapesFolder(
                other.c_str(),
                [](void* p, const YarmicTapeFile* t) {
                  static_cast<std::vector<std::string>*>(p)->push_back(t->PermSet);
                  return 0;
                },
                &sets),
            1);
  EXPECT_EQ(sets, std::vector<std::string>{"OT"});
  // Data and archive that are one folder are searched once.
  const std::string linked = (dir.path() / "datalink").string();
  fs::create_directory_symlink(data, linked);
  QvSetListingFolders(d.c_str(), linked.c_str(), nullptr);
  EXPECT_EQ(sYarmicListTapes(1, nullptr, nullptr), 1);
  QvSetListingFolders(nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Libraries

std::map<std::string, YarmicAPIDLLFile> ListLibraries(const char* folder, int* result) {
  std::map<std::string, YarmicAPIDLLFile> seen;
  *result = sYarmicListAPIDLLsFolder(
      folder,
      [](void* p, const YarmicAPIDLLFile* f) {
        auto* m = static_cast<std::map<std::string, YarmicAPIDLLFile>*>(p);
        EXPECT_EQ(m->count(f->PathnameStrZ), 0u) << "reported twice: " << f->PathnameStrZ;
        (*m)[f->PathnameStrZ] = *f;
        return 0;
      },
      &seen);
  return seen;
}

struct LibraryTree {
  TempDir dir{"libs"};
  fs::path root;
  LibraryTree() {
    root = fs::canonical(dir.path());
    fs::copy_file(QV_LIBQV_PATH, root / "libqvA.so");
    fs::create_directories(root / "sub" / "deeper");
    fs::copy_file(QV_LIBQV_PATH, root / "sub" / "deeper" / "libqvS.so");
    fs::copy_file(QV_PROBE_APIVERSION, root / "libqvOld.so");
    fs::copy_file(QV_PROBE_GETVERSION2, root / "libqvTwo.so");
    WriteFile(root / "libqvbad.so", 64);                  // not a library
    fs::create_symlink("libqvA.so", root / "libqvL.so");  // relative link
    fs::copy_file(QV_LIBQV_PATH, root / "libqvA.so.3");   // pattern needs ".so" at the end
    fs::copy_file(QV_LIBQV_PATH, root / "libQVA.so");     // case-sensitive pattern
    // A folder reached twice through links, and a link loop.
    fs::create_directories(root / "real");
    fs::copy_file(QV_PROBE_APIVERSION, root / "real" / "libqvR.so");
    fs::create_directory_symlink("real", root / "l1");
    fs::create_directory_symlink("../real", root / "sub" / "l2");
    fs::create_directory_symlink("..", root / "sub" / "loop");
  }
};

TEST(ListLibraries, ProbesVersionsThroughTheTree) {
  LibraryTree t;
  // An unreadable folder is skipped without stopping the walk.
  const fs::path closed = t.root / "closed";
  fs::create_directories(closed);
  fs::copy_file(QV_PROBE_APIVERSION, closed / "libqvC.so");
  ASSERT_EQ(chmod(closed.c_str(), 0), 0);
  // Listed from elsewhere, so that a relative link target never resolves against the working
  // directory.
  int result = 0;
  const auto seen = ListLibraries(t.root.c_str(), &result);
  chmod(closed.c_str(), 0755);

  struct Row {
    fs::path path;
    uint8_t major, minor;
    uint16_t build;
    bool dated;
  };
  std::vector<Row> rows = {
      {t.root / "libqvA.so", 3, 2, 11, true},
      {t.root / "libqvL.so", 3, 2, 11, true},
      {t.root / "sub" / "deeper" / "libqvS.so", 3, 2, 11, true},
      {t.root / "libqvOld.so", 1, 4, 7, false},
      {t.root / "libqvTwo.so", 2, 9, 300, false},
  };
  // The folder reached twice is walked once, under whichever link came first.
  std::string realSeen;
  for (const auto& [path, rec] : seen)
    if (path.find("libqvR.so") != std::string::npos) realSeen = path;
  ASSERT_FALSE(realSeen.empty());
  EXPECT_EQ(realSeen, (t.root / "real" / "libqvR.so").string());
  rows.push_back({realSeen, 1, 4, 7, false});
  if (geteuid() == 0) rows.push_back({closed / "libqvC.so", 1, 4, 7, false});

  EXPECT_EQ(result, static_cast<int>(rows.size()));
  EXPECT_EQ(seen.size(), rows.size());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path.string());
    const auto it = seen.find(r.path.string());
    ASSERT_NE(it, seen.end());
    const YarmicAPIDLLFile& f = it->second;
    EXPECT_EQ(f.verMajor, r.major);
    EXPECT_EQ(f.verMinor, r.minor);
    EXPECT_EQ(f.verBuild, r.build);
    EXPECT_EQ(f.FileAttributes, 0u);
    EXPECT_EQ(f.FileSize, fs::file_size(r.path));
    EXPECT_EQ(std::string(f.PathnameStrZ, f.PathnameLen), r.path.parent_path().string());
    EXPECT_EQ(f.FilenameLen, static_cast<int32_t>(r.path.filename().string().size()));
    if (r.dated) {
      EXPECT_EQ(f.BuildDate.Year, 2024);
      EXPECT_EQ(f.BuildDate.Month, 4);
      EXPECT_EQ(f.BuildDate.Day, 29);
      EXPECT_NE(f.BuildDate.NDays, 0u);
      EXPECT_EQ(f.BuildTime.Hour, 15);
      EXPECT_EQ(f.BuildTime.Minute, 10);
      EXPECT_EQ(f.BuildTime.Second, 0);
      EXPECT_EQ(f.BuildTime.MsOfDay, 54600000u);
    } else {
      EXPECT_EQ(f.BuildDate.NDays, 0u);
      EXPECT_EQ(f.BuildDate.Year, 0);
      EXPECT_EQ(f.BuildTime.MsOfDay, 0u);
    }
  }
}

TEST(ListLibraries, StopAndDefaultFolders) {
  LibraryTree t;
  int calls = 0;
  EXPECT_EQ(sYarmicListAPIDLLsFolder(
                t.root.c_str(), [](void* p, const YarmicAPIDLLFile*) { return ++*static_cast<int*>(p) == 3 ? 1 : 0; },
                &calls),
            3);
  EXPECT_EQ(calls, 3);

  // Three default folders: a folder of its own, the tree, and a link to the tree (as /lib is to
  // /usr/lib on a merged system): every library once.
  const fs::path own = t.root.parent_path() / ("qv_listings_own_" + std::to_string(getpid()));
  fs::create_directories(own);
  fs::copy_file(QV_PROBE_APIVERSION, own / "libqvOwn.so");
  const fs::path link = t.root.parent_path() / ("qv_listings_link_" + std::to_string(getpid()));
  fs::create_directory_symlink(t.root, link);
  const std::string f0 = own.string(), f1 = link.string(), f2 = t.root.string();
  const char* folders[3] = {f0.c_str(), f1.c_str(), f2.c_str()};
  QvSetListingFolders(nullptr, nullptr, folders);
  int folderResult = 0;
  ListLibraries(t.root.c_str(), &folderResult);
  int result = 0;
  std::vector<std::string> names;
  result = sYarmicListAPIDLLs(
      0,
      [](void* p, const YarmicAPIDLLFile* f) {
        static_cast<std::vector<std::string>*>(p)->push_back(f->PathnameStrZ + f->PathnameLen + 1);
        return 0;
      },
      &names);
  EXPECT_EQ(result, folderResult + 1);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "libqvOwn.so");  // the folders in their order
  // A stop in the first folder ends the listing.
  EXPECT_EQ(sYarmicListAPIDLLs(
                0, [](void*, const YarmicAPIDLLFile*) { return 1; }, nullptr),
            1);
  QvSetListingFolders(nullptr, nullptr, nullptr);
  std::error_code ec;
  fs::remove(link, ec);
  fs::remove_all(own, ec);
}

TEST(ListLibraries, FileSearchWildcardRule) {
  struct Row {
    const char* name;
    const char* wildcard;
    bool match;
  };
  const Row rows[] = {
      {"libqv.so", "libqv*.so", true},
      {"libqvX.so", "libqv*.so", true},
      {"libqvXso", "libqv*.so", false},  // '.' is a dot, not any character
      {"libqvX.so.3", "libqv*.so", false},
      {"20240105.AB.qv", "*.*.qv?", true},  // '?' is at most one character
      {"20240105.AB.qv12", "*.*.qv?", false},
      {"a.b.qv1", "*.*.qv?", true},
      {"a.qv1", "*.*.qv?", false},
  };
  for (const auto& r : rows) EXPECT_EQ(QvFileSearch::Matches(r.name, r.wildcard), r.match) << r.name;
  // A long name runs no deep recursion.
  const std::string longName = std::string(5000, 'a') + ".so";
  EXPECT_FALSE(QvFileSearch::Matches(longName.c_str(), "libqv*.so"));
  EXPECT_TRUE(QvFileSearch::Matches(("libqv" + longName).c_str(), "libqv*.so"));
}

TEST(ListLibraries, FilepathSwallowsErrors) {
  QvFilepath missing("/nonexistent/qv/path/x");
  EXPECT_EQ(missing.Status().type(), fs::file_type::not_found);
  EXPECT_EQ(QvFilepath("/tmp/").FileName(), "");
  EXPECT_EQ(QvFilepath("/tmp/abc").FileName(), "abc");
  QvFilepath null(static_cast<const char*>(nullptr));
  EXPECT_EQ(null.Status().type(), fs::file_type::not_found);
}

}  // namespace
