// What the Windows layer asks of the decoder core. The core provides these when it is built into
// the Windows DLLs; until then win32/QvWinCorePending.cpp stands in (no run can start).
#pragma once

#include <cstdint>

// Library attach, step 4: build the CRC-32 and CRC-16 tables and the cumulative day table.
void QvCoreBuildTables();
// Library attach, step 5: the function the core reports decode errors through (two values).
void QvCoreSetErrorHook(void (*hook)(uint32_t value1, uint32_t value2));
// The session's tape name as the session keeps it (a live run's name starts with a zero byte);
// null for none.
const char* QvCoreSessionTapeName(void* session);
// A defined string of the session (the core's lookup, which may raise a decoder error).
const char* QvCoreDefinedString(void* session, int ixTable, int ixString);
