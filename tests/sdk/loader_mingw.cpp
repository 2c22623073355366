// Compiled (not run) with the Windows cross compilers: the loader class's Windows variant, its
// table layout and every forwarder, for x64 and for x86 (stdcall exports and callbacks).
#include "sdk/YarmicAPI_Wrapper.h"

// The table is one word per slot on either target: 176 bytes on x64 and 88 on x86, where a pointer
// is 4 bytes.
static_assert(sizeof(YarmicClass) == 22 * sizeof(void*), "handle and 21 pointers");
static_assert(sizeof(HMODULE) == sizeof(void*), "the handle is one word");

// QV_STDCALL makes these callbacks match the callback parameter types of the forwarders on x86,
// where stdcall and the default convention differ.
static int QV_STDCALL OnMessage(const YarmicSystem*, const YarmicMessage*) { return 0; }
static int QV_STDCALL OnTape(void*, const YarmicTapeFile*) { return 0; }
static int QV_STDCALL OnLibrary(void*, const YarmicAPIDLLFile*) { return 0; }

int main() {
  YarmicClass api;
  // Zero from LoadYarmic is a failed load. The program is compiled but never run, so the rest only
  // has to type-check.
  if (api.LoadYarmic("libqv.dll") == 0) return 1;
  char buf[260];
  QvDate date{};
  YarmicStateTrade trade{};
  YarmicStateExgQuotes quotes{};
  // Static storage keeps this object out of main's stack frame.
  static YarmicStateMMQuotes mm{};
  // Summing every int-returning forwarder in one expression instantiates each call against these
  // argument types. PriceToDouble's double and APIVersion's unsigned result are cast to int to
  // join the sum.
  int sum = api.ProcessTape("t", nullptr, 0, 0, OnMessage) + api.ListTapes(0, OnTape, nullptr) +
            api.ListAPIDLLs(0, OnLibrary, nullptr) + api.SpinSymbols(0, 0, 0, OnMessage, 0) + api.SaveState("s", 0) +
            api.GetStateData(buf, 1, 1, 0, 0, nullptr) + api.StateGetExgQuotes(&quotes, nullptr) +
            api.StateGetMMQuotes(1, &mm, nullptr) + api.StateGetLastTrade(&trade, nullptr) +
            api.PriceConvert(1, 10, 9) + api.PriceFormat(buf, 1, 10, 0, false) + int(api.PriceToDouble(1, 10)) +
            api.GetTapeName(buf, 260) + api.SignalWaitEvent(nullptr, false) + api.GetSymbolAtom32() +
            api.ExcludeOpraExch(1) + int(api.APIVersion());
  api.DateFromNDays(&date);
  api.DateFromYMD(&date);
  (void)api.GetDefinedString(3, 1);
  (void)api.SetCallback(OnMessage);
  // ProcessReturnValue is static and needs no loaded instance.
  YarmicClass::ProcessReturnValue(sum);
  api.UnloadYarmic();
  return 0;
}
