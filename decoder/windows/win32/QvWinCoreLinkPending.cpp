// Stand-in for the decoder core's side of the Windows layer (QvWinCoreLink.h), until the core is
// built into the Windows DLLs: no tables to build, no error hook to set, no session text.
#include "decoder/windows/QvWinCoreLink.h"

void QvCoreBuildTables() {}
void QvCoreSetErrorHook(void (*)(uint32_t, uint32_t)) {}
const char* QvCoreSessionTapeName(void*) { return nullptr; }
const char* QvCoreDefinedString(void*, int, int) { return ""; }
