// Version records: the 20-byte build stamp that every unit other processes must match carries,
// both in memory and in the first page of the shared-memory files the unit creates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/platform/QvTarget.h"

// Same bytes in memory and on the version page of a shared-memory file (little-endian words).
struct QvVersion {
  uint32_t ReleaseKind;    // QvRELEASE_*
  uint32_t Platform;       // QvPLATFORM_*
  uint32_t PackedVersion;  // major << 24 | minor << 16 | build
  uint32_t BuildDate;      // yyyymmdd as a decimal number
  uint32_t BuildTime;      // hhmmss as a decimal number
};
static_assert(sizeof(QvVersion) == 20, "the version record is 20 bytes");
static_assert(offsetof(QvVersion, PackedVersion) == 8, "packed version at offset 8");
static_assert(offsetof(QvVersion, BuildTime) == 16, "build time at offset 16");

enum : uint32_t {
  QvRELEASE_RELEASE = 0,
  QvRELEASE_ALPHA = 1,
  QvRELEASE_BETA = 2,
};

enum : uint32_t {
  QvPLATFORM_LINUX = 1,
  QvPLATFORM_WIN32 = 2,
  QvPLATFORM_WIN64 = 3,
  QvPLATFORM_MACOS = 4,
  QvPLATFORM_LINUXARM = 5,
};

#if QV_TARGET_MACOS
inline constexpr uint32_t QvPLATFORM_THIS_BUILD = QvPLATFORM_MACOS;
#else
inline constexpr uint32_t QvPLATFORM_THIS_BUILD = QvPLATFORM_LINUX;
#endif

constexpr uint32_t QvPackVersion(uint32_t major, uint32_t minor, uint32_t build) {
  return ((major & 0xFFu) << 24) | ((minor & 0xFFu) << 16) | (build & 0xFFFFu);
}
constexpr uint32_t QvVersionMajor(uint32_t packed) { return packed >> 24; }
constexpr uint32_t QvVersionMinor(uint32_t packed) { return (packed >> 16) & 0xFFu; }
constexpr uint32_t QvVersionBuild(uint32_t packed) { return packed & 0xFFFFu; }

// The records of the units this library carries. They are constants, fixed when the library loads.
// The decoder library itself (its packed word is the API version).
inline constexpr QvVersion g_QvLibraryVersion{QvRELEASE_RELEASE, QvPLATFORM_THIS_BUILD, QvPackVersion(3, 2, 11),
                                              20240429, 151000};
// The shared tape cache unit (stamped on the cache's ".MMF" object).
inline constexpr QvVersion g_QvTapeCacheVersion{QvRELEASE_BETA, QvPLATFORM_THIS_BUILD, QvPackVersion(1, 0, 1), 20230527,
                                                100000};
// The shared pool unit (stamped on the pool file).
inline constexpr QvVersion g_QvSharedPoolVersion{QvRELEASE_BETA, QvPLATFORM_THIS_BUILD, QvPackVersion(1, 0, 1),
                                                 20230526, 150400};
// The QvNew heap (stamped on heap images).
inline constexpr QvVersion g_QvHeapVersion{QvRELEASE_BETA, QvPLATFORM_THIS_BUILD, QvPackVersion(4, 1, 1), 20230417,
                                           125600};

// "Release", "ALPHA", "BETA", else "Unknown".
const char* ReleaseKindText(uint32_t kind);
// "Linux", "Windows (32-bit)", "Windows (64-bit)", "macOS", "LinuxARM", else "Unknown".
const char* PlatformText(uint32_t platform);

// Writes the record's text into buffer (at most bufferSize bytes, always zero-terminated when
// bufferSize > 0) and returns buffer.
//   short form: "3.2.11 (Linux - Release)"
//   withBuild:  "3.2.11 (Linux - Release) - Built on 04/29/2024 at 15:10:00"
// A null record gives the empty text.
char* VersionRecordText(const QvVersion* record, char* buffer, size_t bufferSize, bool withBuild);

// Versions compare by their packed words only (unsigned); kind, platform, date and time take no part.
constexpr int QvCompareVersions(const QvVersion& a, const QvVersion& b) {
  return a.PackedVersion < b.PackedVersion ? -1 : (a.PackedVersion > b.PackedVersion ? 1 : 0);
}
