// Dynamic libraries: loading another library to ask it something, and the library's own path.
#pragma once

#include <cstdint>

// Loads the library at path for a short look (its symbols bound to itself first where the system
// allows, never made visible to later loads): an opaque module, or null when it does not load.
void* QvModuleProbeLoad(const char* path);
// The address of the named symbol of the module, or null.
void* QvModuleSymbol(void* module, const char* name);
void QvModuleUnload(void* module);
// The resolved (absolute, links followed) form of path into out (size bytes): false when it
// cannot be resolved or does not fit.
bool QvRealPath(const char* path, char* out, uint32_t size);
// The path of the library this code is linked into, resolved when possible (else as the system
// loaded it), cut to size - 1 characters, into buffer: buffer, or null when it cannot be found.
const char* QvOwnLibraryPath(char* buffer, uint32_t size);
