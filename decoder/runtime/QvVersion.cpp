/*
 * Turns version records into display text. ReleaseKindText and PlatformText map codes to fixed
 * names. VersionRecordText unpacks the version word, adds those names and, on request, the build
 * date and time. It writes only into the caller's buffer.
 */
#include "decoder/runtime/QvVersion.h"

#include <cstdio>

const char* ReleaseKindText(uint32_t kind) {
  switch (kind) {
    case QvRELEASE_RELEASE:
      return "Release";
    case QvRELEASE_ALPHA:
      return "ALPHA";
    case QvRELEASE_BETA:
      return "BETA";
    default:
      return "Unknown";
  }
}

const char* PlatformText(uint32_t platform) {
  switch (platform) {
    case QvPLATFORM_LINUX:
      return "Linux";
    case QvPLATFORM_WIN32:
      return "Windows (32-bit)";
    case QvPLATFORM_WIN64:
      return "Windows (64-bit)";
    case QvPLATFORM_MACOS:
      return "macOS";
    case QvPLATFORM_LINUXARM:
      return "LinuxARM";
    default:
      return "Unknown";
  }
}

char* VersionRecordText(const QvVersion* record, char* buffer, size_t bufferSize, bool withBuild) {
  if (buffer == nullptr || bufferSize == 0) return buffer;
  buffer[0] = '\0';
  if (record == nullptr) return buffer;

  // 20 bytes hold the longest form, "255.255.65535" plus its zero, because the unpackers return at
  // most 8, 8 and 16 bits.
  char version[20];
  std::snprintf(version, sizeof version, "%u.%u.%u", static_cast<unsigned>(QvVersionMajor(record->PackedVersion)),
                static_cast<unsigned>(QvVersionMinor(record->PackedVersion)),
                static_cast<unsigned>(QvVersionBuild(record->PackedVersion)));
  const char* platform = PlatformText(record->Platform);
  const char* kind = ReleaseKindText(record->ReleaseKind);
  // The short form needs no build stamp, so it is finished here.
  if (!withBuild) {
    std::snprintf(buffer, bufferSize, "%s (%s - %s)", version, platform, kind);
    return buffer;
  }

  // The stamps may come from a file: every field is printed as read, never trusted to be in range.
  const unsigned date = record->BuildDate;
  const unsigned time = record->BuildTime;
  char dateText[40];
  char timeText[40];
  // A yyyymmdd number is split by decimal division and printed month/day/year. The 40-byte buffers
  // hold the text even when a field is far out of range.
  std::snprintf(dateText, sizeof dateText, "%02u/%02u/%04u", date / 100 % 100, date % 100, date / 10000);
  // An hhmmss number splits the same way: 93005 gives 9, 930 % 100 = 30 and 5, printed "09:30:05".
  std::snprintf(timeText, sizeof timeText, "%02u:%02u:%02u", time / 10000, time / 100 % 100, time % 100);
  // snprintf cuts the text to bufferSize and still ends it with a zero.
  std::snprintf(buffer, bufferSize, "%s (%s - %s) - Built on %s at %s", version, platform, kind, dateText, timeText);
  return buffer;
}
