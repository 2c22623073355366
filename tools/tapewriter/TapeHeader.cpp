/*
 * Checks and lays out tape header bytes from a HeaderSpec. validateHeader throws for fields out of
 * range unless the spec is unchecked. encodeHeader validates, writes the fixed fields at their
 * offsets and the channel list from listStart, overwrites bytes with the patches, cuts the result
 * to L bytes and only then writes the check word. headerLayoutRejected separately says whether a
 * decoder must refuse the layout.
 */
#include "TapeHeader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "TapeBits.h"

namespace tapetest {

namespace {

uint32_t listBytes(const HeaderSpec& s) {
  uint32_t n = 0;
  for (const ChannelEntry& e : s.channels) n += e.kind ? 5 : 3;
  // In the extended form with permission set 0, the bytes for the entries up to 255 that are not
  // given count as 3 each. For example, two plain entries need 6 + 3 * 253 = 765 bytes.
  if (s.extendedList && s.permissionSet == 0) n += 3 * uint32_t(255 - std::min<size_t>(255, s.channels.size()));
  return n;
}

uint32_t listStart(const HeaderSpec& s) { return s.extendedList && s.permissionSet != 0 ? 292 : 286; }

}  // namespace

bool headerLayoutRejected(const HeaderSpec& s) {
  uint32_t L = s.length();
  return L < 512 || L > 65532 || s.channelIdK > 24 || s.lengthK > 24;
}

void validateHeader(const HeaderSpec& s) {
  if (s.unchecked) return;
  auto bad = [](const char* why) { throw std::invalid_argument(std::string("header: ") + why); };
  if (s.sizeCode < 1 || s.sizeCode > 254) bad("size code must be 1..254 (512 to 65,280 bytes)");
  if (s.banner.size() > 255) bad("banner longer than 255 bytes");
  if (s.banner.find('\x1a') != std::string::npos) bad("banner holds 0x1A");
  if (s.channelIdK > 24 || s.lengthK > 24) bad("gamma parameter above 24");
  if (s.tickMs == 0) bad("tick of 0 ms");
  if (s.channels.size() > 255) bad("more than 255 channel entries");
  for (const ChannelEntry& e : s.channels)
    if (e.id > 254) bad("channel id above 254");
  // Stops at L - 4 so that the list never overlaps the check word.
  if (listStart(s) + listBytes(s) > s.length() - 4) bad("channel list runs into the check word");
}

std::vector<uint8_t> encodeHeader(const HeaderSpec& s) {
  validateHeader(s);
  const uint32_t L = s.length();
  // At least 292 bytes, so the fixed-field writes stay in range even when an unchecked size makes
  // L shorter.
  std::vector<uint8_t> h(std::max<uint32_t>(L, 292), 0);
  size_t nb = std::min<size_t>(s.banner.size(), 255);
  std::memcpy(h.data(), s.banner.data(), nb);
  // The 0x1A end mark is written only when the banner is shorter than 255 bytes; a 255-byte banner
  // fills bytes 0..254.
  if (nb < 255) h[nb] = 0x1A;
  h[255] = s.sizeCode;
  putLe32(&h[256], s.formatVersion);
  putLe32(&h[260], s.word1);
  putLe32(&h[264], s.tapeDate);
  putLe32(&h[268], s.startMsOfDay);
  h[272] = s.tickMs;
  h[276] = s.byte1;
  h[277] = s.byte2;
  h[278] = s.channelIdK;
  h[279] = s.lengthK;
  putLe32(&h[280], s.permissionSet);
  uint32_t pos;
  if (s.extendedList) {
    putLe16(&h[284], 256);
    if (s.permissionSet != 0) putLe16(&h[290], uint16_t(s.channels.size()));
  } else {
    putLe16(&h[284], uint16_t(s.channels.size()));
  }
  pos = listStart(s);
  for (const ChannelEntry& e : s.channels) {
    size_t need = e.kind ? 5 : 3;
    // Grows the buffer when an unchecked list runs past it; the resize to L later cuts it back.
    if (pos + need > h.size()) h.resize(pos + need, 0);
    putLe16(&h[pos], e.id);
    h[pos + 2] = e.kind;
    if (e.kind) putLe16(&h[pos + 3], e.extra);
    pos += uint32_t(need);
  }
  for (const auto& [off, bytes] : s.patches) {
    if (off + bytes.size() > h.size()) h.resize(off + bytes.size(), 0);
    std::memcpy(&h[off], bytes.data(), bytes.size());
  }
  // A header shorter than its fields (unchecked sizes) keeps only its L bytes.
  h.resize(L);
  // The CRC-32 register over the first L - 4 bytes, patches included, is XORed with checkWordXor
  // (0 keeps it sound) and stored little-endian at L - 4.
  if (L >= 4) {
    uint32_t word = crc32Register(0xFFFFFFFFu, h.data(), L - 4) ^ s.checkWordXor;
    putLe32(&h[L - 4], word);
  }
  return h;
}

}  // namespace tapetest
