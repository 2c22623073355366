// Library attach and detach of the Windows per-thread values (QvThreadLocal.cpp): the
// fiber-local slot of the threads' blocks.
#pragma once

// False when the system has no fiber-local slot left: the library does not load.
bool QvWinThreadLocalsAttach();
// Frees every thread's block with the slot.
void QvWinThreadLocalsDetach();
