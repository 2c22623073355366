// Exported functions of the decoder library.
#include "YarmicAPI.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

QV_EXPORT unsigned int sYarmicAPIVersion(void) { return 0x0302000Bu; }
