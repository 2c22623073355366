// Portable pieces of the Windows exports (see QvWinExportLogic.h).
#include "decoder/windows/QvWinExportLogic.h"

#include <algorithm>
#include <cstring>

int QvWinVersionWords(unsigned int nWords, unsigned int* pWords) {
  if (nWords > 0 && !pWords) return 0;
  // nWords 5 writes 3 words and returns 3; nWords 2 writes the first two and returns 2.
  const unsigned int n = nWords < 3 ? nWords : 3;
  for (unsigned int i = 0; i < n; ++i) pWords[i] = kQvWinVersionWords[i];
  return int(n);
}

int QvWinCopyTapeName(const char* name, char* buffer, int nBufferBytes) {
  if (!buffer || nBufferBytes <= 0) return 0;
  const size_t room = size_t(nBufferBytes) - 1;
  if (!name) {
    buffer[0] = '\0';
    return 0;
  }
  // The second byte is read only when the first is zero.
  const unsigned char second = static_cast<unsigned char>(name[0] == '\0' ? name[1] : 0);
  const bool live = name[0] == '\0' && ((second >= '0' && second <= '9') || (second >= 'A' && second <= 'Z') ||
                                        (second >= 'a' && second <= 'z'));
  if (!live) {
    const size_t n = std::min(std::strlen(name), room);
    std::memcpy(buffer, name, n);
    buffer[n] = '\0';
    return int(n);
  }
  // With nBufferBytes 1 only a single zero byte fits, and 0 is returned.
  if (room == 0) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[0] = '\0';
  // nBufferBytes 5 with the path "C:\abc" gives the zero byte, "C:\" and a terminator, and returns
  // 4.
  const size_t n = std::min(std::strlen(name + 1), room - 1);
  std::memcpy(buffer + 1, name + 1, n);
  buffer[1 + n] = '\0';
  return int(1 + n);
}
