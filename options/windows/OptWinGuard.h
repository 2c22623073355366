// The Windows shell's per-thread state and fault guards.
//
// Two TlsAlloc slots, made once per process through InitOnceExecuteOnce (the 32-bit DLL has no
// entry point of its own): the library's thread slot (OptHost.h) and the top of the thread's
// chain of guards. The library's vectored handler is registered at the same time.
//
// mingw has no __try. A guard is a frame on GuardRun's stack with a __builtin_setjmp landing
// point, linked to the thread's previous guard. The vectored handler takes an exception only
// when all of this holds, and passes every other one on untouched:
//   - it is a hardware fault (access violation, division by zero, stack overflow, ...);
//   - the faulting instruction lies inside this library's own image;
//   - the faulting thread's innermost guard is one of ours and intact (its cookie matches and it
//     lies on the thread's stack above the faulting stack pointer).
// It then resumes the thread at a landing function on stack below the guard's frame, which
// jumps to the guard: GuardRun returns "faulted". Faults in the decoder, the C runtime or the
// client are left to their own guards (the decoder's), and so are faults while no guard of ours
// is open. Every function the decoder calls back opens a guard, so the innermost guard of ours
// always lies below the decoder's frames and a landing never skips them.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace qvopt::win {

// Makes the slots and registers the vectored handler, once per process: false when the system
// refused a slot (the exports then answer their failure value). Later calls are cheap.
bool Ready();
// Undoes Ready when the library is unloaded (the vectored handler must never outlive the code).
void Shutdown();

// Runs body(arg) under a guard: true with body's result in *result, or false when a hardware
// fault inside this library's image ended it (*code, when given, receives the exception code).
// Without Ready the body runs unguarded.
bool GuardRun(int (*body)(void*), void* arg, int* result, DWORD* code = nullptr);

// Forgets the calling thread's guards. The exports call it on entry: a client never calls an
// export from inside one of the library's guards, so any guard still listed was left behind by
// a jump over its frame.
void DropGuards();

// The exception codes the guards take.
bool IsHardwareFault(DWORD code);

// This library's image: the module that holds this code (a DLL, or a test program that links the
// shell statically).
bool InOwnImage(const void* address);

}  // namespace qvopt::win
