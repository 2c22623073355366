// Tape file layout: block check words and the tape header.
#include "decoder/core/tape/QvTapeReader.h"

#include <cstring>

namespace {

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

void QvTapeInfo_Init(QvTapeInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->ChannelIdK = 7;
  info->LengthK = 5;
  info->PermissionText[0] = '@';
}

uint32_t QvTapeHeaderLength(const uint8_t* bytes, size_t count) {
  if (count < 256) return 0;
  return (uint32_t(bytes[255]) + 1) * 256;
}

void QvPermissionSetText(uint32_t number, char* out) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = char(64 + number % 27);
    number /= 27;
  } while (number != 0 && n < 15);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

uint32_t QvReadTapeHeader(const uint8_t* bytes, size_t count, QvTapeInfo* info, uint32_t* error) {
  *error = 0;
  const uint32_t L = QvTapeHeaderLength(bytes, count);
  if (L == 0) return 0;
  // Lengths the header cannot have are refused as soon as they are known: the check word would
  // lie outside the bytes that can be gathered, or the fields outside the checked bytes.
  const bool lengthOk = L >= QV_TAPE_HEADER_MIN && L <= QV_TAPE_HEADER_MAX;
  if (lengthOk && count < L) return 0;

  // The banner is taken before the check's verdict.
  size_t b = 0;
  while (b < 255 && bytes[b] != 0x1A) ++b;
  std::memcpy(info->Banner, bytes, b);
  info->Banner[b] = '\0';

  if (!lengthOk || Crc32Update(0xFFFFFFFFu, bytes, L) != 0) {
    *error = QvERROR_HEADER_CRC;
    return 0;
  }
  const uint8_t tick = bytes[272];
  const uint8_t idK = bytes[278];
  const uint8_t lenK = bytes[279];
  // A zero tick would never move the clock, and codes wider than 24 bits cannot describe a frame
  // of this format: such a header cannot be decoded.
  if (tick == 0 || idK > QV_TAPE_MAX_GAMMA_K || lenK > QV_TAPE_MAX_GAMMA_K) {
    *error = QvERROR_HEADER_CRC;
    return 0;
  }

  info->HeaderLength = L;
  info->FormatVersion = Le32(bytes + 256);
  info->HeaderWord1 = Le32(bytes + 260);
  info->TapeDate = Le32(bytes + 264);
  info->StartMsOfDay = Le32(bytes + 268);
  info->TickMs = tick;
  info->HeaderByte1 = bytes[276];
  info->HeaderByte2 = bytes[277];
  info->ChannelIdK = idK;
  info->LengthK = lenK;
  info->PermissionSetNumber = Le32(bytes + 280);
  info->HeaderCheck = Le32(bytes + L - 4);
  QvPermissionSetText(info->PermissionSetNumber, info->PermissionText);
  if (info->PermissionSetNumber >= 1486 && info->PermissionSetNumber <= 2186) info->PermissionRangeFlag = 1;

  // Channel list, bounded by the header's check word.
  const uint32_t end = L - 4;
  uint32_t at = 286;
  uint32_t entries = Le16(bytes + 284);
  if (entries == 256) {
    if (info->PermissionSetNumber != 0) {
      entries = Le16(bytes + 290);
      at = 292;
    }
  }
  if (entries > 255) entries = 255;
  uint16_t kept = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    if (at + 3 > end) break;
    const uint16_t id = Le16(bytes + at);
    const uint8_t kind = bytes[at + 2];
    const uint32_t size = kind == 0 ? 3 : 5;
    if (at + size > end) break;
    at += size;
    info->ChannelIds[kept] = id;
    info->ChannelKinds[kept] = kind;
    ++kept;
  }
  info->ChannelCount = kept;
  return L;
}

void QvApplyChannelList(const QvTapeInfo* info, uint32_t controlFlags, uint8_t* excluded, uint8_t* sessionFlags) {
  *sessionFlags = uint8_t(*sessionFlags & ~0x04u);
  const uint32_t fv = info->FormatVersion;
  for (uint32_t i = 0; i < info->ChannelCount; ++i) {
    const uint32_t id = info->ChannelIds[i];
    const uint8_t kind = info->ChannelKinds[i];
    if (id == 10) {
      *sessionFlags = uint8_t(*sessionFlags | 0x04u);
    } else if (fv >= 0x1000A && fv <= 0x20000) {
      if (id == 1) excluded[2] = 1;
      if (id == 2 && !excluded[2]) excluded[1] = 1;
    }
    if (id >= QV_CHANNELS) continue;  // outside the exclusion table
    if ((kind == 1 && (controlFlags & QV_CF_EXCLUDE_QUOTES)) || (kind == 2 && (controlFlags & QV_CF_EXCLUDE_QUOTES2)))
      excluded[id] = 1;
  }
  if ((controlFlags & QV_CF_FAVOR_NBBO) && excluded[2] && !excluded[1]) {
    excluded[1] = 1;
    excluded[2] = 0;
  }
  if ((controlFlags & QV_CF_EXCLUDE_OPRA) && fv <= 0x20000) {
    excluded[1] = 1;
    if (fv > 0x10009) {
      excluded[10] = 1;
      excluded[2] = 1;
    } else {
      excluded[7] = 1;
    }
  }
}

uint32_t QvBlockCheck(uint32_t blockNumber, const uint8_t* bytes, size_t count) {
  return Crc32Update(QvBlockRegisterStart(blockNumber), bytes, count);
}
