// The layout fingerprint of a saved session image, the part every build shares. A state file
// records the fingerprint of the build that wrote it, and a build loads only images whose
// fingerprint is its own.
#include <cstddef>

#include "YarmicAPI.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/state/QvSaveState.h"

uint64_t QvSessionFingerprint(std::initializer_list<size_t> records, std::initializer_list<size_t> trailing,
                              const char* stamp) {
  uint64_t h = kQvFingerprintBasis;
  QvFingerprintMix(h, static_cast<uint32_t>(QvAPI_PACKED_VERSION));
  QvFingerprintMix(h, sizeof(QvSOD));
  QvFingerprintMix(h, sizeof(YarmicSystem));
  QvFingerprintMix(h, sizeof(YarmicMessage));
  for (const size_t n : records) QvFingerprintMix(h, n);
  QvFingerprintMix(h, offsetof(QvSOD, system));
  QvFingerprintMix(h, offsetof(QvSOD, statusMessage));
  for (const size_t n : trailing) QvFingerprintMix(h, n);
  for (const char* p = stamp; *p; ++p) QvFingerprintMix(h, *p);
  return h;
}
