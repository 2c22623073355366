// Tape and library listings of the Windows DLLs, and the drive search of a resumed run. They
// search drive letters C to Z (not the fixed folders of libqv.so): each drive's tape folder
// "X:\YarmicData\" (and "X:\YarmicServer\MasterTapes\" of removable and network drives when the
// flags ask for it), and the whole folder tree of every fixed drive for decoder libraries.
//
// The library walk skips reparse points (junctions and links, which can lead back up the tree),
// goes at most kWalkDepth folders deep and skips every path that does not fit the record (a path
// is never cut). A library is loaded, and so runs its code, only when its export table, read
// from the file first, shows a decoder: sYarmicProcessTape and a version export.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "YarmicAPI.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvTapeCheck.h"
#include "decoder/platform/QvFile.h"
#include "decoder/runtime/QvStrings.h"
#include "decoder/windows/QvWinNames.h"
#include "decoder/windows/dll/QvWinDll.h"

#define QV_WIN_EXPORT extern "C"

namespace {

constexpr int kWalkDepth = 24;                     // folders below a drive's root
constexpr uint64_t kMaxLibraryBytes = 256u << 20;  // larger files are no decoder library
constexpr size_t kPathRoom = sizeof(YarmicAPIDLLFile::PathnameStrZ);

#if defined(_WIN64)
constexpr const char* kLibraryPattern = "YarmicAPI64*.dll";
#else
constexpr const char* kLibraryPattern = "YarmicAPI*.dll";
#endif

UINT DriveType(char letter) {
  const char root[4] = {letter, ':', '\\', '\0'};
  return GetDriveTypeA(root);
}

bool IsDots(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

uint64_t SizeOf(const WIN32_FIND_DATAA& fd) { return uint64_t(fd.nFileSizeHigh) << 32 | fd.nFileSizeLow; }

// Lists the tapes of one folder ("X:\...\"): visit(record) for each; false when visit stopped.
template <class Visit>
bool ListTapeFolder(const char* folder, Visit&& visit) {
  char pattern[64];
  const size_t fl = std::strlen(folder);
  if (fl + std::strlen(kQvWinTapeListPattern) >= sizeof pattern) return true;
  std::memcpy(pattern, folder, fl);
  std::memcpy(pattern + fl, kQvWinTapeListPattern, std::strlen(kQvWinTapeListPattern) + 1);
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return true;
  bool goOn = true;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    YarmicTapeFile rec;
    if (!QvWinFillTapeRecord(folder, fd.cFileName, fd.dwFileAttributes, SizeOf(fd), &rec)) continue;
    goOn = visit(rec);
  } while (goOn && FindNextFileA(h, &fd));
  FindClose(h);
  return goOn;
}

// ---------------------------------------------------------------------------------------------
// Library walk

using GetVersionFn = int(__cdecl*)(unsigned int, unsigned int*);
using APIVersionFn = unsigned int(QV_STDCALL*)();

// True when the file's export table (read without loading it) shows a decoder library.
bool ExportsDecoder(const char* path) {
  const QvFileHandle f = QvFileOpenRead(path);
  if (f == kQvNoFile) return false;
  uint64_t size = 0;
  bool regular = false;
  bool decoder = false;
  if (QvFileInfo(f, &size, &regular) && regular && size > 0 && size <= kMaxLibraryBytes) {
    if (const void* view = QvFileMapReadOnly(f, size)) {
      decoder = QvWinIsDecoderLibrary(static_cast<const uint8_t*>(view), size_t(size));
      QvFileUnmap(view, size);
    }
  }
  QvFileClose(f);
  return decoder;
}

// Loads the library for its version: QvGetVersion's three words, else sYarmicAPIVersion.
bool ProbeLibrary(const char* path, YarmicAPIDLLFile* rec) {
  if (!ExportsDecoder(path)) return false;
  HMODULE lib = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!lib) return false;
  bool answered = false;
  unsigned int words[8] = {};  // room for a library that writes more
  auto getVersion = reinterpret_cast<GetVersionFn>(reinterpret_cast<void*>(GetProcAddress(lib, "QvGetVersion")));
  if (getVersion && getVersion(3, words) == 3) {
    QvWinFillLibraryVersion(words, rec);
    answered = true;
  } else if (auto apiVersion =
                 reinterpret_cast<APIVersionFn>(reinterpret_cast<void*>(GetProcAddress(lib, "sYarmicAPIVersion")))) {
    const uint32_t v = apiVersion();
    rec->verMajor = uint8_t(v >> 24);
    rec->verMinor = uint8_t((v >> 16) & 255);
    rec->verBuild = uint16_t(v & 65535);
    answered = true;
  }
  FreeLibrary(lib);
  return answered;
}

enum class Walk { Listed, NotListed, Stopped };

struct LibraryWalk {
  YarmicCallbackAPIList callback;
  void* param;

  // Reports one library; false when the callback stops the listing.
  bool Report(const char* folder, size_t folderLength, const WIN32_FIND_DATAA& fd) {
    YarmicAPIDLLFile rec;
    std::memset(&rec, 0, sizeof rec);
    const size_t nl = std::strlen(fd.cFileName);
    std::memcpy(rec.PathnameStrZ, folder, folderLength);
    std::memcpy(rec.PathnameStrZ + folderLength, fd.cFileName, nl + 1);
    rec.PathnameLen = int32_t(folderLength);
    rec.FilenameLen = int32_t(nl);
    rec.FileAttributes = fd.dwFileAttributes;
    rec.FileSize = SizeOf(fd);
    if (!ProbeLibrary(rec.PathnameStrZ, &rec)) return true;
    return !(callback && callback(param, &rec) > 0);
  }

  // Walks the folder ("X:\...\", its length fl) and the folders below it.
  Walk Folder(char* folder, size_t fl, int depth) {
    if (fl + 2 > kPathRoom) return Walk::NotListed;
    folder[fl] = '*';
    folder[fl + 1] = '\0';
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(folder, &fd);
    folder[fl] = '\0';
    if (h == INVALID_HANDLE_VALUE) return Walk::NotListed;
    Walk result = Walk::Listed;
    do {
      if (IsDots(fd.cFileName)) continue;
      const size_t nl = std::strlen(fd.cFileName);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (depth + 1 > kWalkDepth) continue;
        if (fl + nl + 1 >= kPathRoom) continue;  // the folder and its separator must fit
        std::memcpy(folder + fl, fd.cFileName, nl);
        folder[fl + nl] = '\\';
        folder[fl + nl + 1] = '\0';
        const Walk below = Folder(folder, fl + nl + 1, depth + 1);
        folder[fl] = '\0';
        if (below == Walk::Stopped) result = Walk::Stopped;
      } else if (fl + nl < kPathRoom && WildcardMatchNoCase(fd.cFileName, kLibraryPattern)) {
        if (!Report(folder, fl, fd)) result = Walk::Stopped;
      }
    } while (result != Walk::Stopped && FindNextFileA(h, &fd));
    FindClose(h);
    return result;
  }
};

}  // namespace

bool QvWinFindTape(const QvSOD* s, char* path, size_t size, QvTapeRefusal* refusal) {
  char wanted[8];
  QvWinTextPermSet(s->permissionText, wanted);
  const uint32_t nDays = s->system.qvDate.NDays;
  bool found = false;
  for (char d = 'C'; d <= 'Z' && !found; ++d) {
    if (DriveType(d) != DRIVE_FIXED) continue;
    char folder[32];
    QvWinTapeFolder(d, folder);
    ListTapeFolder(folder, [&](const YarmicTapeFile& rec) {
      // The name says which tapes to look at; the bytes say which one is the session's.
      if (rec.TapeDate.NDays != nDays || std::strcmp(rec.PermSet, wanted) != 0) return true;
      const size_t n = std::strlen(rec.PathnameStrZ);
      if (n >= size || !QvCheckSavedTape(s, rec.PathnameStrZ, refusal)) return true;
      std::memcpy(path, rec.PathnameStrZ, n + 1);
      found = true;
      return false;
    });
  }
  return found;
}

QV_WIN_EXPORT int QV_STDCALL sYarmicListTapes(unsigned int controlFlags, YarmicCallbackTapeList callback,
                                              void* pYourParam) {
  int count = 0;
  auto report = [&](YarmicTapeFile& rec) {
    ++count;
    return !(callback && callback(pYourParam, &rec) != 0);
  };
  auto secondPass = [controlFlags](UINT type) {
    return ((controlFlags & QvLTF_SEARCH_REMOVEABLE) && type == DRIVE_REMOVABLE) ||
           ((controlFlags & QvLTF_SEARCH_NETWORK) && type == DRIVE_REMOTE);
  };
  for (int pass = 1; pass <= 3; ++pass) {
    // The master-tapes folder only when the flags are negative; each tape is listed once.
    if (pass == 3 && int32_t(controlFlags) >= 0) break;
    for (char d = 'C'; d <= 'Z'; ++d) {
      const UINT type = DriveType(d);
      if (pass == 1 ? type != DRIVE_FIXED : !secondPass(type)) continue;
      char folder[40];
      if (pass == 3)
        QvWinMasterTapesFolder(d, folder);
      else
        QvWinTapeFolder(d, folder);
      if (!ListTapeFolder(folder, report)) return count;
    }
  }
  return count;
}

QV_WIN_EXPORT int QV_STDCALL sYarmicListAPIDLLs(unsigned int, YarmicCallbackAPIList callback, void* pYourParam) {
  LibraryWalk walk{callback, pYourParam};
  for (char d = 'C'; d <= 'Z'; ++d) {
    if (DriveType(d) != DRIVE_FIXED) continue;
    char folder[kPathRoom + 2] = {d, ':', '\\', '\0'};
    const Walk w = walk.Folder(folder, 3, 0);
    // A fixed drive whose root cannot be listed ends the listing, as a stop does.
    if (w != Walk::Listed) break;
  }
  return 1;
}
