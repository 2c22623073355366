// Portable rules of the Windows run driver, drive search and cache client (see QvWinNames.h).
#include "decoder/windows/QvWinNames.h"

#include <cstring>

#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvStrings.h"

namespace {

bool ValidDate(int32_t y, int32_t m, int32_t d) {
  // Years outside 1883 to 2138 are refused before the day is checked against the month's length.
  if (y < 1883 || y > 2138 || m < 1 || m > 12 || d < 1) return false;
  return d <= DaysInMonth(y, m);
}

void FillDate(QvDate* date, int32_t y, int32_t m, int32_t d) {
  if (!DateTablesBuilt()) DateTablesInit();
  std::memset(date, 0, sizeof(*date));
  date->Year = uint16_t(y);
  date->Month = uint8_t(m);
  date->Day = uint8_t(d);
  // The day number is worked out first, then handed to NDaysToDate together with the record.
  date->NDays = NDaysFromYMD(y, m, d);
  NDaysToDate(date->NDays, date);
}

// The first non-digit, including the terminator, stops the scan, so a short string is never read
// past its end.
bool DigitsAt(const char* s, int n, int32_t* v) {
  int32_t r = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    r = r * 10 + (s[i] - '0');
  }
  *v = r;
  return true;
}

const char* FileNamePart(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    // The name starts after the last backslash, slash or colon: "C:tape" gives "tape", and a
    // trailing separator gives an empty name.
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  }
  return name;
}

inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

uint8_t QvWinCacheNumber(const char* name) {
  if (!name) return 0;
  // A path separator or a '.' anywhere makes the name a tape path ("4\tape" is the file tape in
  // the folder 4, never cache 4).
  if (std::strpbrk(name, "./\\")) return 0;
  uint32_t v = 0;
  // Only the leading digits count: "3x" gives 3, while "0" and "" give 0.
  for (const char* p = name; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + uint32_t(*p - '0');
    if (v > 8) return 0;  // no wrap-around: "259" is no cache number
  }
  return v >= 1 && v <= 8 ? uint8_t(v) : 0;
}

bool QvWinIsTapeName(const char* fileName) {
  // After the pattern match, the first eight characters must read as a valid yyyymmdd date.
  if (!fileName || !WildcardMatchNoCase(fileName, kQvWinTapeNamePattern)) return false;
  int32_t y = 0, m = 0, d = 0;
  return DigitsAt(fileName, 4, &y) && DigitsAt(fileName + 4, 2, &m) && DigitsAt(fileName + 6, 2, &d) &&
         ValidDate(y, m, d);
}

void QvWinTapePermSet(const char* fileName, char out[8]) {
  std::memset(out, 0, 8);
  const size_t n = std::strlen(fileName);
  // At most five letters are taken, starting at index 9 (after eight digits and one separator),
  // and upper-cased: "00000000.abcde" gives "ABCDE". At least three zero bytes stay at the end, so
  // out remains terminated.
  for (size_t i = 9, k = 0; i < n && k < 5; ++i, ++k) {
    char c = fileName[i];
    if (!IsLetter(c)) break;  // also every character below 0x40 ('@' included)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    out[k] = c;
  }
}

void QvWinTextPermSet(const char* text, char out[8]) {
  // The text sits behind a nine-character prefix so that it starts at index 9, where
  // QvWinTapePermSet reads; 9 + 5 + 1 bytes fit in 16.
  char name[16] = "00000000.";
  size_t n = 0;
  while (text && text[n] && n < 5) {
    name[9 + n] = text[n];
    ++n;
  }
  name[9 + n] = '\0';
  QvWinTapePermSet(name, out);
}

bool QvWinFillTapeRecord(const char* folder, const char* fileName, uint32_t attributes, uint64_t size,
                         YarmicTapeFile* record) {
  if (!QvWinIsTapeName(fileName)) return false;
  const size_t fl = std::strlen(folder), nl = std::strlen(fileName);
  // The joined path also needs room for its terminator, hence >= rather than >.
  if (fl + nl >= sizeof(record->PathnameStrZ)) return false;
  std::memset(record, 0, sizeof(*record));
  std::memcpy(record->PathnameStrZ, folder, fl);
  std::memcpy(record->PathnameStrZ + fl, fileName, nl + 1);
  // PathnameLen is the folder's length, the index in PathnameStrZ at which the file name starts.
  record->PathnameLen = int32_t(fl);
  record->FilenameLen = int32_t(nl);
  record->FileAttributes = attributes;
  record->FileSize = size;
  int32_t y = 0, m = 0, d = 0;
  DigitsAt(fileName, 4, &y);
  DigitsAt(fileName + 4, 2, &m);
  DigitsAt(fileName + 6, 2, &d);
  FillDate(&record->TapeDate, y, m, d);
  QvWinTapePermSet(fileName, record->PermSet);
  return true;
}

void QvWinTapeFolder(char drive, char out[32]) {
  std::strcpy(out, "C:\\YarmicData\\");
  out[0] = drive;
}

void QvWinMasterTapesFolder(char drive, char out[40]) {
  // "Server\MasterTapes\" written over the tape folder from its tenth character.
  QvWinTapeFolder(drive, out);
  // Keeps nine characters of the tape folder and adds 19, which is 29 bytes with the terminator
  // and fits in 40.
  std::strcpy(out + 9, "Server\\MasterTapes\\");
}

bool QvWinLiveTapeName(const char* path, uint32_t* nDays, char permSet[8]) {
  // Both outputs are cleared first, so a refused path leaves day 0 and an empty set.
  std::memset(permSet, 0, 8);
  *nDays = 0;
  if (!path) return false;
  const char* name = FileNamePart(path);
  int32_t y = 0, m = 0, d = 0;
  if (!DigitsAt(name, 4, &y) || !DigitsAt(name + 4, 2, &m) || !DigitsAt(name + 6, 2, &d) || !ValidDate(y, m, d)) {
    return false;
  }
  if (!DateTablesBuilt()) DateTablesInit();
  *nDays = NDaysFromYMD(y, m, d);
  // The character after the date is skipped, whatever it is. Up to seven characters from index 9
  // follow, stopping at '.', '_' or the end, so "yyyymmdd_ABC.tape" gives "ABC" and permSet stays
  // terminated.
  if (name[8] == '\0') return true;
  const char* p = name + 9;
  for (int k = 0; k < 7 && p[k] && p[k] != '.' && p[k] != '_'; ++k) permSet[k] = p[k];
  return true;
}

void QvWinFixBlockPosition(uint32_t dllVersion, uint32_t* block, uint32_t* offset) {
  // Up to this version the offset word holds the block in its high 16 bits and the offset in its
  // low 16: 0x00030010 becomes block 3, offset 16.
  if (dllVersion <= 0x02000163u) {
    const uint32_t packed = *offset;
    *offset = packed & 0xFFFFu;
    *block = packed >> 16;
  }
  // Up to this version an offset at or past 65,532 (the payload size) means the start of the next
  // block; older versions pass through both steps in turn.
  if (dllVersion <= 0x0201001Du && *offset >= 65532u) {
    *offset = 0;
    *block += 1;
  }
}

uint32_t QvWinLagClass(uint32_t c, uint32_t w, uint32_t ringLength, bool complete) {
  if (!complete) return QvCSRUNMODE_SRC_ACCESS_MB_CURRENT;
  if (ringLength == 0) return QvCSRUNMODE_SRC_ACCESS_MB_OLDEST;
  if (c == w) return QvCSRUNMODE_SRC_ACCESS_MB_CURRENT;
  if (uint64_t(c) + 1 == w) return QvCSRUNMODE_SRC_ACCESS_MB_SECOND;
  // With ringLength 16, w - c of 0 gives CURRENT, 1 SECOND, 2 to 8 UPPER, 9 to 15 LOWER and 16 or
  // more OLDEST; a w below c gives UPPER. The sums are taken in 64 bits so they cannot wrap.
  if (uint64_t(c) + ringLength / 2 < w) {
    return uint64_t(w) < uint64_t(c) + ringLength ? QvCSRUNMODE_SRC_ACCESS_MB_LOWER : QvCSRUNMODE_SRC_ACCESS_MB_OLDEST;
  }
  return QvCSRUNMODE_SRC_ACCESS_MB_UPPER;
}

// -----------------------------------------------------------------------------------------------
// Export tables

namespace {

inline bool Get16(const uint8_t* f, size_t size, size_t at, uint32_t* v) {
  // at > size is tested first so that size - at cannot wrap; the bytes are read little-endian.
  if (at > size || size - at < 2) return false;
  *v = uint32_t(f[at]) | uint32_t(f[at + 1]) << 8;
  return true;
}
inline bool Get32(const uint8_t* f, size_t size, size_t at, uint32_t* v) {
  if (at > size || size - at < 4) return false;
  *v = uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
  return true;
}

struct Section {
  uint32_t va, vsize, raw, rawSize;
};

// The file offset of an RVA: inside one section's raw data; false otherwise.
bool RvaToOffset(const Section* s, uint32_t n, uint32_t rva, size_t size, size_t* out) {
  for (uint32_t i = 0; i < n; ++i) {
    // Only the part of the section that the file backs counts: the smaller of its virtual and raw
    // sizes.
    const uint32_t span = s[i].vsize > s[i].rawSize ? s[i].rawSize : s[i].vsize;
    if (rva >= s[i].va && rva - s[i].va < span) {
      const uint64_t off = uint64_t(s[i].raw) + (rva - s[i].va);
      if (off >= size) return false;
      *out = size_t(off);
      return true;
    }
  }
  return false;
}

// Only an image built for this build's own machine, as PE32+ on 64-bit or PE32 on 32-bit, is
// accepted.
constexpr uint32_t kMachine = sizeof(void*) == 8 ? 0x8664u : 0x014Cu;
constexpr uint32_t kOptionalMagic = sizeof(void*) == 8 ? 0x20Bu : 0x10Bu;
// These limits bound the stack table and the work a damaged file can cause.
constexpr uint32_t kMaxSections = 96;
constexpr uint32_t kMaxNames = 65536;
constexpr size_t kMaxNameLength = 512;

}  // namespace

bool QvWinReadExports(const uint8_t* f, size_t size, bool (*visit)(void*, const char*, size_t), void* context) {
  uint32_t v = 0, peAt = 0;
  if (!f || !Get16(f, size, 0, &v) || v != 0x5A4Du) return false;                                   // "MZ"
  if (!Get32(f, size, 0x3C, &peAt) || !Get32(f, size, peAt, &v) || v != 0x00004550u) return false;  // "PE\0\0"
  const size_t coff = size_t(peAt) + 4;
  uint32_t machine = 0, sections = 0, optSize = 0, characteristics = 0;
  if (!Get16(f, size, coff, &machine) || machine != kMachine) return false;
  if (!Get16(f, size, coff + 2, &sections) || sections == 0 || sections > kMaxSections) return false;
  if (!Get16(f, size, coff + 16, &optSize) || !Get16(f, size, coff + 18, &characteristics)) return false;
  if (!(characteristics & 0x2000u)) return false;  // IMAGE_FILE_DLL
  const size_t opt = coff + 20;
  uint32_t magic = 0;
  if (!Get16(f, size, opt, &magic) || magic != kOptionalMagic) return false;
  // Data directories start 112 bytes into a PE32+ optional header and 96 bytes into a PE32 one,
  // with their count in the word just before; the optional header must hold the first entry, which
  // is the export entry.
  const size_t dirs = opt + (sizeof(void*) == 8 ? 112 : 96);
  uint32_t dirCount = 0, exportRva = 0, exportSize = 0;
  if (!Get32(f, size, dirs - 4, &dirCount) || dirCount < 1) return false;
  if (size_t(dirs - opt) + 8 > optSize) return false;
  if (!Get32(f, size, dirs, &exportRva) || !Get32(f, size, dirs + 4, &exportSize) || exportRva == 0) return false;
  Section s[kMaxSections];
  const size_t table = opt + optSize;
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t at = table + size_t(i) * 40;
    if (!Get32(f, size, at + 8, &s[i].vsize) || !Get32(f, size, at + 12, &s[i].va) ||
        !Get32(f, size, at + 16, &s[i].rawSize) || !Get32(f, size, at + 20, &s[i].raw)) {
      return false;
    }
  }
  size_t dir = 0;
  if (!RvaToOffset(s, sections, exportRva, size, &dir)) return false;
  uint32_t names = 0, namesRva = 0;
  // The export directory holds the name count at 24 and the RVA of the name-pointer table at 32.
  if (!Get32(f, size, dir + 24, &names) || !Get32(f, size, dir + 32, &namesRva)) return false;
  if (names > kMaxNames) return false;
  size_t namesAt = 0;
  if (names && !RvaToOffset(s, sections, namesRva, size, &namesAt)) return false;
  for (uint32_t i = 0; i < names; ++i) {
    uint32_t nameRva = 0;
    size_t nameAt = 0;
    if (!Get32(f, size, namesAt + size_t(i) * 4, &nameRva) || !RvaToOffset(s, sections, nameRva, size, &nameAt)) {
      return false;
    }
    size_t len = 0;
    while (nameAt + len < size && f[nameAt + len] != 0 && len < kMaxNameLength) ++len;
    if (nameAt + len >= size || f[nameAt + len] != 0) return false;  // unterminated or too long
    // A visitor that returns false ends the walk early, and the result is still true.
    if (!visit(context, reinterpret_cast<const char*>(f + nameAt), len)) break;
  }
  return true;
}

bool QvWinIsDecoderLibrary(const uint8_t* file, size_t size) {
  struct Seen {
    bool process = false, version = false;
  } seen;
  // Either version export counts, and the walk stops once both kinds have been seen.
  auto visit = [](void* c, const char* name, size_t len) {
    auto* s = static_cast<Seen*>(c);
    auto is = [&](const char* want) { return std::strlen(want) == len && std::memcmp(name, want, len) == 0; };
    if (is("sYarmicProcessTape")) s->process = true;
    if (is("sYarmicAPIVersion") || is("QvGetVersion")) s->version = true;
    return !(s->process && s->version);
  };
  return QvWinReadExports(file, size, visit, &seen) && seen.process && seen.version;
}

void QvWinFillLibraryVersion(const uint32_t words[3], YarmicAPIDLLFile* record) {
  // The first word holds the major version in its top byte, the minor in the next byte and the
  // build in its low 16 bits: 0x0205006F gives 2, 5 and 111.
  record->verMajor = uint8_t(words[0] >> 24);
  record->verMinor = uint8_t((words[0] >> 16) & 255);
  record->verBuild = uint16_t(words[0] & 65535);
  // words[1] is read as yyyymmdd and words[2] as hhmmss. Out-of-range values leave those fields as
  // they were, because the record is not cleared here.
  const int32_t y = int32_t(words[1] / 10000), m = int32_t(words[1] / 100 % 100), d = int32_t(words[1] % 100);
  if (ValidDate(y, m, d)) FillDate(&record->BuildDate, y, m, d);
  const uint32_t h = words[2] / 10000, mi = words[2] / 100 % 100, sec = words[2] % 100;
  if (h < 24 && mi < 60 && sec < 60) {
    record->BuildTime.Hour = uint8_t(h);
    record->BuildTime.Minute = uint8_t(mi);
    record->BuildTime.Second = uint8_t(sec);
    // 134502 is 13:45:02, which gives ((13 × 60 + 45) × 60 + 2) × 1000 = 49,502,000 ms.
    record->BuildTime.MsOfDay = ((h * 60 + mi) * 60 + sec) * 1000;
  }
}
