// Tape and library listings of the Windows DLLs. They search the drives' folders (not the fixed
// folders of libqv.so); until that search is here, no tape and no library is reported.
#include "YarmicAPI.h"

#define QV_WIN_EXPORT extern "C"

QV_WIN_EXPORT int QV_STDCALL sYarmicListTapes(unsigned int, YarmicCallbackTapeList, void*) { return 0; }

QV_WIN_EXPORT int QV_STDCALL sYarmicListAPIDLLs(unsigned int, YarmicCallbackAPIList, void*) { return 1; }
