// The hardware exceptions of the Windows builds: the codes the library's vectored handler acts on
// (every other exception, among them C++ exceptions, debug output and thread naming, is never
// touched) and their texts. Portable: the Linux tests check the classification too.
#pragma once

#include <cstdint>

// Exception codes the handler acts on when the processor or the system raises them.
constexpr uint32_t kQvExcAccessViolation = 0xC0000005u;
constexpr uint32_t kQvExcInPageError = 0xC0000006u;
constexpr uint32_t kQvExcIllegalInstruction = 0xC000001Du;
constexpr uint32_t kQvExcArrayBounds = 0xC000008Cu;
constexpr uint32_t kQvExcFltDenormal = 0xC000008Du;
constexpr uint32_t kQvExcFltDivideByZero = 0xC000008Eu;
constexpr uint32_t kQvExcFltInexact = 0xC000008Fu;
constexpr uint32_t kQvExcFltInvalid = 0xC0000090u;
constexpr uint32_t kQvExcFltOverflow = 0xC0000091u;
constexpr uint32_t kQvExcFltStack = 0xC0000092u;
constexpr uint32_t kQvExcFltUnderflow = 0xC0000093u;
constexpr uint32_t kQvExcIntDivideByZero = 0xC0000094u;
constexpr uint32_t kQvExcIntOverflow = 0xC0000095u;
constexpr uint32_t kQvExcPrivInstruction = 0xC0000096u;
constexpr uint32_t kQvExcStackOverflow = 0xC00000FDu;
constexpr uint32_t kQvExcDatatypeMisalignment = 0x80000002u;
// Never touched: C++ exceptions of GCC and of MSVC, debug output, thread naming.
constexpr uint32_t kQvExcGccThrow = 0x20474343u;
constexpr uint32_t kQvExcMsvcThrow = 0xE06D7363u;
constexpr uint32_t kQvExcDebugPrint = 0x40010006u;
constexpr uint32_t kQvExcThreadName = 0x406D1388u;

// True for the hardware fault codes the handler acts on.
bool QvIsHardwareFault(uint32_t code);

// A short text for a hardware fault code ("Access violation", ...), null for other codes.
const char* QvHardwareFaultText(uint32_t code);
