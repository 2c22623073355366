// The tape header at the start of block 0's payload.
//
// Layout (all integers little-endian; L = (HeaderSizeCode + 1) * 256 bytes):
//   0   Banner, up to the first 0x1A (bytes 0..254 when there is none)
//   255 HeaderSizeCode (u8)        256 FormatVersion (u32)   260 HeaderWord1 (u32)
//   264 TapeDate (u32, day 1 = 1883-01-01)                   268 StartMsOfDay (u32)
//   272 TickMs (u8), 273..275 not read                       276 HeaderByte1, 277 HeaderByte2
//   278 ChannelIdK (u8)            279 LengthK (u8)          280 PermissionSetNumber (u32)
//   284 channel count (u16; 256 marks the extended form)     286 channel list
//   L-4 check word: the CRC-32 register started at 0xFFFFFFFF and run over all L bytes ends at 0
// A channel-list entry is a u16 id and a u8 kind, plus a u16 extra when the kind is not 0.
// Extended form: with a permission set other than 0 the count is the u16 at 290 and the entries
// start at 292; with permission set 0, 255 entries are read from 286.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tapetest {

struct ChannelEntry {
  uint16_t id = 0;
  uint8_t kind = 0;  // 0: the entry is 3 bytes; otherwise 5 (the extra word follows)
  uint16_t extra = 0;
};

struct HeaderSpec {
  std::string banner = "QV test tape";
  uint8_t sizeCode = 1;  // L = (sizeCode + 1) * 256
  uint32_t formatVersion = 0x20001;
  uint32_t word1 = 0;
  uint32_t tapeDate = 51501;         // 2024-01-02
  uint32_t startMsOfDay = 34200000;  // 09:30:00
  uint8_t tickMs = 25;
  uint8_t byte1 = 0, byte2 = 0;
  uint8_t channelIdK = 3, lengthK = 6;
  uint32_t permissionSet = 0;
  std::vector<ChannelEntry> channels;
  bool extendedList = false;  // count word 256 (see above)

  // Malformed headers. Patches overwrite header bytes after the fields are laid out and before
  // the check word is worked out (so the check word covers them); checkWordXor then spoils the
  // check word itself. unchecked lets any field value through (sizes that do not fit, k above 24,
  // a tick of 0, ids of 255 or more, a list that runs into the check word).
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> patches;
  uint32_t checkWordXor = 0;
  bool unchecked = false;

  uint32_t length() const { return (uint32_t(sizeCode) + 1) * 256; }
};

// Throws std::invalid_argument for a header a sound decoder must not accept (unless unchecked).
void validateHeader(const HeaderSpec& spec);
// The L header bytes, check word included.
std::vector<uint8_t> encodeHeader(const HeaderSpec& spec);
// Whether a decoder must refuse the header's layout even with a sound check word: a length
// outside 512 .. 65,532 bytes or a gamma parameter above 24.
bool headerLayoutRejected(const HeaderSpec& spec);

}  // namespace tapetest
