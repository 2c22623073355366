// Library attach and detach of the Windows implementation of the handler frames
// (QvException.cpp): the fiber-local slot of the threads' records and the vectored handler.
#pragma once

// False (nothing held) when the slot or the handler cannot be had: the library does not load.
bool QvWinExceptionsAttach();
// Removes the handler and frees every thread's record with the slot.
void QvWinExceptionsDetach();
