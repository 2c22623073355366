// Per-thread state of the Java library: the loader, the symbol filter, the Java side of the
// running object (callback methods and direct buffers) and the string caches of a run.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "YarmicAPI_Wrapper.h"
#include "bindings/common/robin_hood.h"

namespace yarmic_java {

// Callback methods of net.velto.YarmicClass, in the order the library looks them up.
enum Method : int {
  kCbStatus,
  kCbExgQuoteEquity,
  kCbExgQuoteOption,
  kCbMMQuoteEquity,
  kCbMMQuoteOption,
  kCbTradeEquity,
  kCbTradeOption,
  kCbCategoryEquity,
  kCbCategoryOption,
  kCbSymbolChangeEquity,
  kCbSymbolChangeOption,
  kCbSymbolSpinEquity,
  kCbSymbolSpinOption,
  kCbUserSymbolSpinEquity,
  kCbUserSymbolSpinOption,
  kCbTapeList,
  kCbAPIList,
  kMethodCount
};

// Direct ByteBuffer fields, in the order the library reads them.
enum Buffer : int {
  kBufSys,
  kBufExgQuote,
  kBufMMQuote,
  kBufTrade,
  kBufCategory,
  kBufSymbolChange,
  kBufSymbolChangeOptionHdr,
  kBufSymbolSpin,
  kBufCoreHeader,
  kBufOptionHdr,
  kBufSymbolUserData,
  kBufContractUserData,
  kBufUnderlyingUserData,
  kBufState,
  kBufDate,
  kBufTapeFileInfo,
  kBufAPIDLLFileInfo,
  kBufYarmic3Ext,
  kBufferCount
};

struct MethodSpec {
  const char* name;
  const char* sig;
};
struct BufferSpec {
  const char* name;
  int64_t minBytes;  // the most the library ever writes into it
};
extern const MethodSpec kMethods[kMethodCount];
extern const BufferSpec kBuffers[kBufferCount];

constexpr uint32_t Bit(int i) { return 1u << i; }
constexpr uint32_t kAllMethods = (1u << kMethodCount) - 1;
constexpr uint32_t kAllBuffers = (1u << kBufferCount) - 1;

// The resolved Java side of one object: method ids and buffer addresses. References are owned
// by whoever resolved them (global for a run, local for a single native call).
struct JavaSide {
  jobject object = nullptr;
  jmethodID methods[kMethodCount] = {};
  jobject bufferRefs[kBufferCount] = {};
  uint8_t* buffers[kBufferCount] = {};
  bool global = false;
};

// Resolves the methods and buffers named by the two masks. On failure a Java exception is
// pending (NoSuchMethodError, NoSuchFieldError or IllegalStateException) and the references
// taken so far are released. `global` keeps global references to the buffers (for a run).
bool ResolveJavaSide(JNIEnv* env, jobject obj, uint32_t methodMask, uint32_t bufferMask, bool global, JavaSide& side);
void ReleaseJavaSide(JNIEnv* env, JavaSide& side);

enum FilterMode : uint8_t { kFilterOff = 0, kFilterInclude = 1, kFilterExclude = 2, kFilterRange = 3 };

// Filter marks in UserData2 of a symbol's QvString while a filter is on. A symbol not judged
// yet (0) is judged when it is first seen.
enum : int32_t { kMarkUnjudged = 0, kMarkDeliver = 1, kMarkDrop = 2 };

// Listed exchange entered by the array and single-symbol filters: any listed exchange.
constexpr int64_t kAnyExchange = 256;
// The reverse lookup keeps one map per listed exchange 0 to 255; a state query for another
// number finds nothing.
constexpr unsigned kMaxListedExchange = 255;

// A Java string made from a decoder text, with the record it was made from, so that a hit can
// be checked against the record in hand (address and text).
struct CachedString {
  const void* addr = nullptr;
  jstring ref = nullptr;  // global reference
  std::string text;
  bool Matches(const void* a, const char* t) const { return ref != nullptr && addr == a && text == t; }
};

// The strings of one option root: the root symbol and the underlying, series chain and special
// settlement of the contract last seen (null when the contract lacks them).
struct OptionLookupResult {
  CachedString symbol;
  CachedString parts[3];
};

// Reverse lookup entry: the decoder QvString recorded for a key, and its text when recorded.
struct ReverseEntry {
  QvString* q = nullptr;
  std::string text;
};

// A category's cached name and field arrays, with what they were made from.
struct CategoryCache {
  CachedString name;
  jobjectArray names = nullptr;  // global
  jobjectArray infos = nullptr;  // global
  int count = 0;
  std::vector<const char*> texts;  // field name and info addresses the arrays were made from
};

struct ThreadData {
  int32_t bLoadedLibrary = 0;
  int32_t bBeforeSpin = 1;
  bool bInRun = false;
  int decoderCalls = 0;  // decoder calls on the stack that call back (runs, spins, listings)
  JNIEnv* env = nullptr;
  jclass StringClass = nullptr;   // global, for the run
  jstring jStringNull = nullptr;  // global "", for the run
  const YarmicSystem* m_pYarmicSys = nullptr;
  JavaSide run;             // the running object's side
  JavaSide* cur = nullptr;  // the side callbacks go to (the run's, or a spin's / listing's)
  jobjectArray jStringStausArray = nullptr;
  jobjectArray CategoryDataString = nullptr;
  jobjectArray MMStateString = nullptr;
  jobjectArray EmptyArray = nullptr;
  jstring jStringPermissionSet = nullptr;
  std::string permissionSetText;
  bool permissionSetMade = false;

  // The filter (outlives runs).
  FilterMode symbolFilterEnable = kFilterOff;
  robin_hood::unordered_flat_map<std::string, int64_t> symbolFilterLookup;
  robin_hood::unordered_flat_map<std::string, int64_t> symbolExcludeLookup;
  std::string StartSymbol, EndSymbol;

  // Caches of a run (emptied, references released, when it ends).
  OptionLookupResult** OptionLookupAtom[256] = {};  // per listed exchange, 65,536 by root atom
  robin_hood::unordered_flat_map<const QvString*, OptionLookupResult*> OptionLookup;
  CachedString* SymbolLookupAtom[256] = {};  // per listed exchange, 65,536 by atom
  robin_hood::unordered_flat_map<const QvString*, CachedString> SymbolLookup[256];
  robin_hood::unordered_flat_map<const QvString*, CachedString> SymbolLookupOld[256];
  robin_hood::unordered_flat_map<std::string, ReverseEntry> SymbolQvStringLookup[256];
  robin_hood::unordered_flat_map<int, CachedString> DefinedStringLookup[256];
  jstring* DateAndStrikeLookup = nullptr;  // 65,536 by the first two characters
  robin_hood::unordered_flat_map<const QvString*, CachedString> MMLookup;
  CategoryCache* CategoryLookup = nullptr;  // 256 by category atom

  // Sides of a SpinSymbols or a listing in progress (ListTapes / ListAPIDLLs).
  JavaSide* spin = nullptr;
  JavaSide* listing = nullptr;

  ThreadData();  // maps at an 80 % load factor
  ThreadData(const ThreadData&) = delete;
  ThreadData& operator=(const ThreadData&) = delete;
  // Thread exit: the JNI environment may be gone, so Java references are left alone; only the
  // native memory is freed.
  ~ThreadData();

  // Run set-up and tear-down (ProcessTape).
  bool BeginRun(JNIEnv* e, jobject obj);
  void EndRun();
  void ClearCaches();

  // The bridge.
  int Callback(const YarmicSystem* s, const YarmicMessage* m);
  int SetReverseLookup(const YarmicSystem* s, const YarmicMessage* m);
  int UserSpin(const YarmicSystem* s, const YarmicMessage* m);
  int32_t SetSymbolFilterUserData(const YarmicMessage* m);
  bool checkSymbol(const YarmicMessage* m);

  // Caches (results are global references owned by the caches, or jStringNull).
  jstring GetjStringSymbol(const QvString* q, unsigned listedExg);
  OptionLookupResult* GetjStringOption(const QvString* sym, const QvOptionHdr* hdr, unsigned listedExg);
  jstring GetjStringDateAndStrike(const QvString* q);
  jstring GetjStringMM(const QvString* q);
  jstring GetjStringSymbolOld(const QvString* q, unsigned listedExg);
  jstring GetDefinedString(int ixTable, int ixString, const char* text);  // a local reference
  QvString* GetjQvStringSymbol(const char* key, unsigned listedExg);
  void RecordReverse(const char* key, unsigned listedExg, QvString* q);
  void RecordOptionKey(const YarmicMessage* m);

  // Java strings (local references); null after a Java exception (left pending).
  jstring NewJString(const char* text);
  jstring NewJString(const char* text, size_t len);
  jobject LocalToGlobalRef(jobject local);
};

// The calling thread's loader and bridge (made on the thread's first native call).
YarmicClass& Loader();
ThreadData& TD();

// Filter rules shared by the message and spin paths.
int32_t FilterMark(const ThreadData& td, const char* symbol, uint16_t listedExg);
// The option key "<symbol><expiration day number><P|C><strike>"; empty when it cannot be made.
std::string OptionKey(const char* symbol, const QvOptionHdr* hdr);
// Whether bytes form valid modified UTF-8 (else they are read as Latin-1).
bool IsModifiedUtf8(const char* text, size_t len);

// Decoder callbacks.
int QV_STDCALL OnYarmicCallback(const YarmicSystem* s, const YarmicMessage* m);
int QV_STDCALL OnYarmicCallbackSetReverseLookup(const YarmicSystem* s, const YarmicMessage* m);
int QV_STDCALL OnYarmicCallbackSymbolSpin(const YarmicSystem* s, const YarmicMessage* m);
int QV_STDCALL OnYarmicCallbackTapeList(void* param, const YarmicTapeFile* f);
int QV_STDCALL OnYarmicCallbackAPIList(void* param, const YarmicAPIDLLFile* f);

}  // namespace yarmic_java
