// The natives of net.velto.YarmicClass. Each acts on the calling Java thread's own loader and
// bridge (YarmicJavaBridge.h); the library takes no lock and starts no thread.
#include <jni.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "YarmicJavaBridge.h"

// extern "C" keeps the symbol unmangled so the JVM finds it by its JNI name, and default
// visibility keeps it exported even when the library is built with hidden symbols.
#define YJ_EXPORT extern "C" __attribute__((visibility("default")))
// Pastes the JNI prefix onto a method name: YJ_NAME(LoadYarmic) gives
// Java_net_velto_YarmicClass_LoadYarmic. Overloaded natives add the JNI signature suffix, as in
// FilterSymbols___3Ljava_lang_String_2 for the String[] form.
#define YJ_NAME(m) Java_net_velto_YarmicClass_##m

using namespace yarmic_java;

namespace {

constexpr jint kNotLoaded = QvAPIERR_EXCEPTION;         // -3
constexpr jint kBadArgument = QvAPIERR_BAD_PARAMETERS;  // -2

// An exception already pending is kept, since JNI allows no further class lookups or throws while
// one is pending. If FindClass fails, its own error stays pending instead.
void Throw(JNIEnv* env, const char* cls, const char* msg) {
  if (env->ExceptionCheck()) return;
  jclass c = env->FindClass(cls);
  if (c != nullptr) env->ThrowNew(c, msg);
}

// Runs a native body; a C++ exception becomes a Java error and the native's default answer.
template <class R, class F>
R Native(JNIEnv* env, R fallback, F&& body) {
  // The env is stored in the thread's data before the body runs, so bridge code called from the
  // body works with this call's JNIEnv.
  try {
    TD().env = env;
    return body(TD());
  } catch (const std::bad_alloc&) {
    // The Java exception surfaces when the native returns; the fallback returned below is then
    // ignored by Java.
    Throw(env, "java/lang/OutOfMemoryError", "Yarmic: out of native memory");
  } catch (...) {
    Throw(env, "java/lang/Error", "Yarmic: native failure");
  }
  return fallback;
}

template <class F>
void NativeVoid(JNIEnv* env, F&& body) {
  // The int answer is discarded; it only lets the void bodies share Native's exception handling.
  Native<int>(env, 0, [&](ThreadData& td) {
    body(td);
    return 0;
  });
}

// The text of a Java string in modified UTF-8 (empty for null); `ok` false after a failure.
std::string Utf(JNIEnv* env, jstring s, bool* ok = nullptr) {
  // `ok` starts true, so a null string and an empty one both give "" with ok true; callers that
  // must refuse null check for it first.
  if (ok != nullptr) *ok = true;
  if (s == nullptr) return std::string();
  const char* p = env->GetStringUTFChars(s, nullptr);
  if (p == nullptr) {
    if (ok != nullptr) *ok = false;
    return std::string();
  }
  // The text is copied out before the release, because the JVM buffer is invalid afterwards.
  std::string out(p);
  env->ReleaseStringUTFChars(s, p);
  return out;
}

// The decoder texts a Java string can stand for: its UTF-8 bytes, and its Latin-1 bytes when
// all its characters fit one byte and differ from the UTF-8 form (decoder texts that are not
// UTF-8 reach Java as Latin-1).
std::vector<std::string> DecoderTexts(JNIEnv* env, jstring s) {
  // Example: "É" (U+00C9) gives the UTF-8 bytes C3 89 and the Latin-1 byte C9, and both are
  // returned. "ABC" has no character at or above 0x80, so only its UTF-8 form is returned.
  std::vector<std::string> out;
  bool ok;
  std::string utf = Utf(env, s, &ok);
  if (!ok) return out;
  out.push_back(utf);
  const jsize n = env->GetStringLength(s);
  const jchar* chars = env->GetStringChars(s, nullptr);
  // If the UTF-16 copy fails, only the UTF-8 form comes back.
  if (chars == nullptr) return out;
  std::string latin;
  bool fits = true, wide = false;
  for (jsize i = 0; i < n && fits; ++i) {
    // A character above 0xFF, or a NUL that would cut the C string short, rules out the Latin-1
    // form and stops the scan.
    if (chars[i] > 0xFF || chars[i] == 0) fits = false;
    if (chars[i] >= 0x80) wide = true;
    latin += char(chars[i] & 0xFF);
  }
  env->ReleaseStringChars(s, chars);
  if (fits && wide) out.push_back(latin);
  return out;
}

// The Java side for a native call on `obj`: the run's when `obj` runs the current tape on this
// thread, else resolved for this call (local references, released by the destructor).
class CallSide {
 public:
  // Inside a run on the same Java object, the run's resolved side is reused. Otherwise the side is
  // resolved with the requested callback and buffer bits. If that fails, get() stays null and each
  // caller returns its own failure value.
  CallSide(JNIEnv* env, ThreadData& td, jobject obj, uint32_t methods, uint32_t buffers) : env_(env) {
    if (td.bInRun && td.run.object != nullptr && env->IsSameObject(obj, td.run.object)) {
      side_ = &td.run;
    } else if (ResolveJavaSide(env, obj, methods, buffers, false, local_)) {
      side_ = &local_;
      owned_ = true;
    }
  }
  // Only a side resolved here is released; td.run belongs to the run.
  ~CallSide() {
    if (owned_) ReleaseJavaSide(env_, local_);
  }
  JavaSide* get() const { return side_; }
  // Copying is forbidden because two copies would release local_ twice.
  CallSide(const CallSide&) = delete;
  CallSide& operator=(const CallSide&) = delete;

 private:
  JNIEnv* env_;
  JavaSide local_;
  JavaSide* side_ = nullptr;
  bool owned_ = false;
};

// Marks a decoder call that calls back into Java: the library must stay loaded under it.
struct DecoderCall {
  // LoadYarmic and UnloadYarmic refuse while this count is above zero. The destructor lowers it
  // again even when the decoder call ends in an exception.
  explicit DecoderCall(ThreadData& t) : td(t) { ++td.decoderCalls; }
  ~DecoderCall() { --td.decoderCalls; }
  DecoderCall(const DecoderCall&) = delete;
  DecoderCall& operator=(const DecoderCall&) = delete;
  ThreadData& td;
};

jstring NewEmpty(JNIEnv* env) { return env->NewStringUTF(""); }

// Returns null when java/lang/String cannot be found. The class reference is deleted so repeated
// calls do not pile up local references.
jobjectArray NewEmptyArray(JNIEnv* env) {
  jclass s = env->FindClass("java/lang/String");
  if (s == nullptr) return nullptr;
  jobjectArray a = env->NewObjectArray(0, s, nullptr);
  env->DeleteLocalRef(s);
  return a;
}

// The UTF-8 form is tried first, then the Latin-1 form, and the first hit wins. A negative
// exchange wraps to a large unsigned value.
QvString* FindSymbol(JNIEnv* env, ThreadData& td, jstring jSymbol, jint exg) {
  if (jSymbol == nullptr) return nullptr;
  for (const std::string& key : DecoderTexts(env, jSymbol)) {
    QvString* q = td.GetjQvStringSymbol(key.c_str(), unsigned(exg));
    if (q != nullptr) return q;
  }
  return nullptr;
}

// Every text form of the symbol is mapped to kAnyExchange, and a repeated symbol overwrites its
// own entry. The function fails only when the string's text could not be read.
bool AddFilterSymbol(JNIEnv* env, robin_hood::unordered_flat_map<std::string, int64_t>& set, jstring s) {
  std::vector<std::string> keys = DecoderTexts(env, s);
  if (keys.empty()) return false;
  for (const std::string& k : keys) set[k] = kAnyExchange;
  return true;
}

// Every filter call first empties its set and switches filtering off: a refused call (false)
// leaves it off, whatever filter was on before.
jboolean FilterArray(JNIEnv* env, ThreadData& td, jobjectArray arr, bool include) {
  // The include and exclude sets are separate. Only the chosen one is cleared, and
  // symbolFilterEnable alone decides which set is used.
  auto& set = include ? td.symbolFilterLookup : td.symbolExcludeLookup;
  set.clear();
  td.symbolFilterEnable = kFilterOff;
  // No array, or an empty one, names no symbol: refused.
  if (arr == nullptr || env->GetArrayLength(arr) == 0) return JNI_FALSE;
  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass == nullptr) return JNI_FALSE;
  const jsize n = env->GetArrayLength(arr);
  for (jsize i = 0; i < n; ++i) {
    jobject el = env->GetObjectArrayElement(arr, i);
    // A pending exception, for example from an index outside the array, ends the call as refused.
    if (env->ExceptionCheck()) return JNI_FALSE;
    const bool isString = el != nullptr && env->IsInstanceOf(el, stringClass);
    const bool added = isString && AddFilterSymbol(env, set, static_cast<jstring>(el));
    if (el != nullptr) env->DeleteLocalRef(el);
    // A null or non-String element refuses the whole call at the first such element.
    if (!added) {
      env->DeleteLocalRef(stringClass);
      return JNI_FALSE;
    }
  }
  env->DeleteLocalRef(stringClass);
  // Filtering is switched on only after every element has been added.
  td.symbolFilterEnable = include ? kFilterInclude : kFilterExclude;
  return JNI_TRUE;
}

// Follows the same rules as FilterArray for a single symbol: the set is cleared and filtering is
// off unless the symbol is added.
jboolean FilterOne(JNIEnv* env, ThreadData& td, jstring s, bool include) {
  auto& set = include ? td.symbolFilterLookup : td.symbolExcludeLookup;
  set.clear();
  td.symbolFilterEnable = kFilterOff;
  if (s == nullptr || !AddFilterSymbol(env, set, s)) return JNI_FALSE;
  td.symbolFilterEnable = include ? kFilterInclude : kFilterExclude;
  return JNI_TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loading and running

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(LoadYarmic)(JNIEnv* env, jobject, jstring lib) {
  return Native<jint>(env, 0, [&](ThreadData& td) -> jint {
    // Inside a run or a decoder call the request is refused with 0, and bLoadedLibrary keeps its
    // value.
    if (td.bInRun || td.decoderCalls > 0) return 0;  // the running library stays
    // The flag is cleared before loading, so a failed load leaves this thread marked unloaded even
    // if a library was loaded before.
    td.bLoadedLibrary = 0;
    if (lib == nullptr) {
      Loader().UnloadYarmic();
      return 0;
    }
    bool ok;
    const std::string path = Utf(env, lib, &ok);
    if (!ok) return 0;
    // A nonzero answer means the load succeeded and is passed to Java as is.
    const unsigned v = Loader().LoadYarmic(path.c_str());
    if (v != 0) td.bLoadedLibrary = 1;
    return jint(v);
  });
}

YJ_EXPORT JNIEXPORT void JNICALL YJ_NAME(UnloadYarmic)(JNIEnv* env, jobject) {
  NativeVoid(env, [&](ThreadData& td) {
    // Unlike LoadYarmic, a null path is not needed here.
    if (td.bInRun || td.decoderCalls > 0) return;  // never unmap the library under its own call
    Loader().UnloadYarmic();
    td.bLoadedLibrary = 0;
  });
}

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(APIVersion)(JNIEnv* env, jobject) {
  return Native<jint>(env, kNotLoaded, [&](ThreadData& td) -> jint {
    // Every decoder call below is gated on this thread's flag rather than on the loader itself.
    if (!td.bLoadedLibrary) return kNotLoaded;
    return jint(Loader().APIVersion());
  });
}

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(ProcessTape)(JNIEnv* env, jobject obj, jstring file, jlong memoryAddr,
                                                      jint controlFlags, jint userData) {
  return Native<jint>(env, kBadArgument, [&](ThreadData& td) -> jint {
    if (!td.bLoadedLibrary) return kNotLoaded;
    // A ProcessTape from inside a run, such as from a callback, is refused.
    if (td.bInRun || file == nullptr) return kBadArgument;
    bool ok;
    const std::string name = Utf(env, file, &ok);
    if (!ok) return kBadArgument;
    // The guard is built before BeginRun, so EndRun runs when BeginRun fails, when the decoder
    // returns and when an exception leaves the body.
    struct RunGuard {
      ThreadData& td;
      ~RunGuard() { td.EndRun(); }
    } guard{td};
    if (!td.BeginRun(env, obj)) return kBadArgument;  // a Java exception is pending
    // The Java long carries a raw address; 0 gives a null pointer.
    const auto* mem = reinterpret_cast<const char*>(static_cast<intptr_t>(memoryAddr));
    // The count is raised only after BeginRun succeeds, so the library cannot be unloaded from a
    // callback during the decoder call.
    DecoderCall call(td);
    return Loader().ProcessTape(name.c_str(), mem, unsigned(controlFlags), userData, OnYarmicCallback);
  });
}

YJ_EXPORT JNIEXPORT void JNICALL YJ_NAME(SetSystemUserData)(JNIEnv* env, jobject, jint userData) {
  NativeVoid(env, [&](ThreadData& td) {
    // The write reaches the decoder's own YarmicSystem through a const_cast. Outside a run, or
    // with no system pointer, the call does nothing.
    if (td.bInRun && td.m_pYarmicSys != nullptr) const_cast<YarmicSystem*>(td.m_pYarmicSys)->UserData = userData;
  });
}

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(SaveState)(JNIEnv* env, jobject, jstring file, jint controlFlags) {
  return Native<jint>(env, kBadArgument, [&](ThreadData& td) -> jint {
    if (!td.bLoadedLibrary) return kNotLoaded;
    if (file == nullptr) return kBadArgument;
    bool ok;
    const std::string name = Utf(env, file, &ok);
    if (!ok) return kBadArgument;
    return Loader().SaveState(name.c_str(), unsigned(controlFlags));
  });
}

YJ_EXPORT JNIEXPORT jstring JNICALL YJ_NAME(GetDefinedString)(JNIEnv* env, jobject, jint ixTable, jint ixString) {
  return Native<jstring>(env, nullptr, [&](ThreadData& td) -> jstring {
    // When the library is not loaded, Java gets an empty string instead of null.
    if (!td.bLoadedLibrary) return NewEmpty(env);
    const char* text = Loader().GetDefinedString(ixTable, ixString);
    return td.GetDefinedString(ixTable, ixString, text);
  });
}

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(ExcludeOpraExch)(JNIEnv* env, jobject, jint opraId) {
  return Native<jint>(env, kNotLoaded, [&](ThreadData& td) -> jint {
    if (!td.bLoadedLibrary) return kNotLoaded;
    return Loader().ExcludeOpraExch(opraId);  // -2 without the optional export
  });
}

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(GetSymbolAtom32)(JNIEnv* env, jobject) {
  return Native<jint>(env, kNotLoaded, [&](ThreadData& td) -> jint {
    if (!td.bLoadedLibrary) return kNotLoaded;
    return Loader().GetSymbolAtom32();  // -2 without the optional export
  });
}

// ---------------------------------------------------------------------------------------------
// State queries

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(NativeGetExgQuotes)(JNIEnv* env, jobject obj, jint exg, jstring jSymbol) {
  // Answers 0 on success and 1 on any failure, not the API error codes.
  return Native<jint>(env, 1, [&](ThreadData& td) -> jint {
    if (!td.bLoadedLibrary) return 1;
    QvString* q = FindSymbol(env, td, jSymbol, exg);
    if (q == nullptr) return 1;
    CallSide cs(env, td, obj, 0, Bit(kBufState));
    if (cs.get() == nullptr) return 1;
    YarmicStateExgQuotes st;
    // The struct is zeroed so fields the decoder leaves unset reach Java as 0.
    std::memset(&st, 0, sizeof st);
    if (Loader().StateGetExgQuotes(&st, q) != 0) return 1;
    // Copies an 8-byte head plus 20 bytes per quote, with the count capped at 24. Three quotes
    // copy 68 bytes; the cap allows at most 488.
    if (st.StateQuoteCount > 24) st.StateQuoteCount = 24;
    std::memcpy(cs.get()->buffers[kBufState], &st, 8 + 20 * size_t(st.StateQuoteCount));
    return 0;
  });
}

YJ_EXPORT JNIEXPORT jobjectArray JNICALL YJ_NAME(NativeGetMMQuotes)(JNIEnv* env, jobject obj, jint reportingExg,
                                                                    jint exg, jstring jSymbol) {
  return Native<jobjectArray>(env, nullptr, [&](ThreadData& td) -> jobjectArray {
    // Market-maker quotes are served only during a run with the MMStateString array in place. Each
    // refusal gives an empty array; null is returned only when a Java side or a string cannot be
    // made.
    if (!td.bLoadedLibrary || !td.bInRun || td.MMStateString == nullptr) return NewEmptyArray(env);
    // The decoder takes a 16-bit reporting exchange: another number names none (never the one
    // its low bits would name).
    if (reportingExg < 0 || reportingExg > 0xFFFF) return NewEmptyArray(env);
    QvString* q = FindSymbol(env, td, jSymbol, exg);
    if (q == nullptr) return NewEmptyArray(env);
    CallSide cs(env, td, obj, 0, Bit(kBufState));
    if (cs.get() == nullptr) return nullptr;  // the exception says why
    // The decoder writes straight into the Java side's state buffer, with no local copy.
    auto* st = reinterpret_cast<YarmicStateMMQuotes*>(cs.get()->buffers[kBufState]);
    if (Loader().StateGetMMQuotes(uint16_t(reportingExg), st, q) != 0) return NewEmptyArray(env);
    // At most 512 names are stored. Array elements beyond StateQuoteCount are not touched by this
    // call.
    if (st->StateQuoteCount > 512) st->StateQuoteCount = 512;
    for (int i = 0; i < st->StateQuoteCount; ++i) {
      jstring s = td.GetjStringMM(st->StateMMQuotes[i].pqvStringMarketMaker);
      if (s == nullptr || env->ExceptionCheck()) return nullptr;
      env->SetObjectArrayElement(td.MMStateString, i, s);
    }
    // A new local reference is returned, so the thread keeps its own reference to the array.
    return static_cast<jobjectArray>(env->NewLocalRef(td.MMStateString));
  });
}

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(NativeGetLastTrade)(JNIEnv* env, jobject obj, jint exg, jstring jSymbol) {
  return Native<jint>(env, 1, [&](ThreadData& td) -> jint {
    if (!td.bLoadedLibrary) return 1;
    QvString* q = FindSymbol(env, td, jSymbol, exg);
    if (q == nullptr) return 1;
    CallSide cs(env, td, obj, 0, Bit(kBufState));
    if (cs.get() == nullptr) return 1;
    YarmicStateTrade st;
    std::memset(&st, 0, sizeof st);
    // Unlike the quote calls, the whole struct is copied whatever the decoder filled.
    if (Loader().StateGetLastTrade(&st, q) != 0) return 1;
    std::memcpy(cs.get()->buffers[kBufState], &st, sizeof st);
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// Texts, prices and dates

YJ_EXPORT JNIEXPORT jstring JNICALL YJ_NAME(GetTapeName)(JNIEnv* env, jobject) {
  return Native<jstring>(env, nullptr, [&](ThreadData& td) -> jstring {
    if (!td.bLoadedLibrary) return nullptr;
    std::vector<char> buf(4096, '\0');
    // A negative length means failure. The last byte is forced to NUL in case the decoder filled
    // the whole buffer.
    const int n = Loader().GetTapeName(buf.data(), int(buf.size()));
    if (n < 0) return nullptr;
    buf.back() = '\0';
    return td.NewJString(buf.data());
  });
}

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(PriceConvert)(JNIEnv* env, jobject, jint price, jint priceType,
                                                       jint priceTypeNew) {
  return Native<jint>(env, kNotLoaded, [&](ThreadData& td) -> jint {
    if (!td.bLoadedLibrary) return kNotLoaded;
    // Types wider than 8 bits wrap when narrowed: 257 becomes 1.
    return Loader().PriceConvert(price, uint8_t(priceType), uint8_t(priceTypeNew));
  });
}

YJ_EXPORT JNIEXPORT jstring JNICALL YJ_NAME(PriceFormat)(JNIEnv* env, jobject, jint price, jint priceType,
                                                         jint expandWidth, jboolean commas) {
  return Native<jstring>(env, nullptr, [&](ThreadData& td) -> jstring {
    // Widths above 255 are refused. The 512-byte buffer is zeroed and its last byte forced to NUL,
    // so the text passed to Java ends within the buffer.
    if (!td.bLoadedLibrary || expandWidth > 255) return nullptr;
    char buf[512];
    std::memset(buf, 0, sizeof buf);
    const int n = Loader().PriceFormat(buf, price, uint8_t(priceType), expandWidth, commas != 0);
    if (n < 1) return nullptr;
    buf[sizeof buf - 1] = '\0';
    return td.NewJString(buf);
  });
}

YJ_EXPORT JNIEXPORT void JNICALL YJ_NAME(NativeDateFromNDays)(JNIEnv* env, jobject obj, jint nDays) {
  // This runs without a loaded library too; the date buffer then gets the day count with every
  // other field 0. A negative count wraps to a large unsigned value.
  NativeVoid(env, [&](ThreadData& td) {
    CallSide cs(env, td, obj, 0, Bit(kBufDate));
    if (cs.get() == nullptr) return;
    QvDate d;
    std::memset(&d, 0, sizeof d);
    d.NDays = uint32_t(nDays);
    if (td.bLoadedLibrary) Loader().DateFromNDays(&d);
    std::memcpy(cs.get()->buffers[kBufDate], &d, sizeof d);
  });
}

YJ_EXPORT JNIEXPORT void JNICALL YJ_NAME(NativeDateFromYMD)(JNIEnv* env, jobject obj, jint year, jint month, jint day) {
  NativeVoid(env, [&](ThreadData& td) {
    CallSide cs(env, td, obj, 0, Bit(kBufDate));
    if (cs.get() == nullptr) return;
    QvDate d;
    std::memset(&d, 0, sizeof d);
    // The year is cut to 16 bits and the month and day to 8 bits, so 300 as a month becomes 44.
    d.Year = uint16_t(year);
    d.Month = uint8_t(month);
    d.Day = uint8_t(day);
    if (td.bLoadedLibrary) Loader().DateFromYMD(&d);
    std::memcpy(cs.get()->buffers[kBufDate], &d, sizeof d);
  });
}

// ---------------------------------------------------------------------------------------------
// Listings and spins

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(ListTapes)(JNIEnv* env, jobject obj, jint controlFlags) {
  return Native<jint>(env, kBadArgument, [&](ThreadData& td) -> jint {
    if (!td.bLoadedLibrary) return kNotLoaded;
    CallSide cs(env, td, obj, Bit(kCbTapeList), Bit(kBufTapeFileInfo));
    if (cs.get() == nullptr) return kBadArgument;
    // td.listing points at this call's Java side while the decoder lists, and the previous value
    // is put back afterwards, so a listing nested inside a callback restores the outer one.
    JavaSide* saved = td.listing;
    td.listing = cs.get();
    DecoderCall call(td);
    const int rc = Loader().ListTapes(unsigned(controlFlags), OnYarmicCallbackTapeList, nullptr);
    td.listing = saved;
    return rc;
  });
}

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(ListAPIDLLs)(JNIEnv* env, jobject obj, jint controlFlags) {
  return Native<jint>(env, kBadArgument, [&](ThreadData& td) -> jint {
    if (!td.bLoadedLibrary) return kNotLoaded;
    // Follows the same save-and-restore of td.listing as ListTapes.
    CallSide cs(env, td, obj, Bit(kCbAPIList), Bit(kBufAPIDLLFileInfo));
    if (cs.get() == nullptr) return kBadArgument;
    JavaSide* saved = td.listing;
    td.listing = cs.get();
    DecoderCall call(td);
    const int rc = Loader().ListAPIDLLs(unsigned(controlFlags), OnYarmicCallbackAPIList, nullptr);
    td.listing = saved;
    return rc;
  });
}

YJ_EXPORT JNIEXPORT jint JNICALL YJ_NAME(SpinSymbols)(JNIEnv* env, jobject obj, jint listedExg, jint controlFlags,
                                                      jint spinID, jint tempUserData) {
  return Native<jint>(env, kBadArgument, [&](ThreadData& td) -> jint {
    if (!td.bLoadedLibrary) return kNotLoaded;
    // The decoder takes a 16-bit listed exchange: another number names no exchange (never the one
    // its low bits would name).
    if (listedExg < 0 || listedExg > 0xFFFF) return QvAPIERR_NOLISTED_EXG;
    // Both spin callbacks and every buffer a spin fills must resolve, or the call is refused.
    CallSide cs(env, td, obj, Bit(kCbUserSymbolSpinEquity) | Bit(kCbUserSymbolSpinOption),
                Bit(kBufCoreHeader) | Bit(kBufSymbolSpin) | Bit(kBufSymbolUserData) | Bit(kBufOptionHdr) |
                    Bit(kBufContractUserData) | Bit(kBufUnderlyingUserData));
    if (cs.get() == nullptr) return kBadArgument;
    // td.spin is saved and restored around the decoder call, as td.listing is for the listings.
    JavaSide* saved = td.spin;
    td.spin = cs.get();
    DecoderCall call(td);
    const int rc = Loader().SpinSymbols(uint16_t(listedExg), unsigned(controlFlags), unsigned(spinID),
                                        OnYarmicCallbackSymbolSpin, tempUserData);
    td.spin = saved;
    return rc;
  });
}

YJ_EXPORT JNIEXPORT void JNICALL YJ_NAME(ProcessReturnValue)(JNIEnv* env, jobject, jint returnValue) {
  // A static helper that needs no loaded library.
  NativeVoid(env, [&](ThreadData&) { YarmicClass::ProcessReturnValue(returnValue); });
}

// ---------------------------------------------------------------------------------------------
// Filters

YJ_EXPORT JNIEXPORT jboolean JNICALL YJ_NAME(FilterSymbols___3Ljava_lang_String_2)(JNIEnv* env, jobject,
                                                                                   jobjectArray symbols) {
  // The String[] overload; the JNI suffix tells it apart from the single-String form below.
  return Native<jboolean>(env, JNI_FALSE, [&](ThreadData& td) { return FilterArray(env, td, symbols, true); });
}

YJ_EXPORT JNIEXPORT jboolean JNICALL YJ_NAME(FilterSymbols__Ljava_lang_String_2)(JNIEnv* env, jobject, jstring symbol) {
  return Native<jboolean>(env, JNI_FALSE, [&](ThreadData& td) { return FilterOne(env, td, symbol, true); });
}

YJ_EXPORT JNIEXPORT jboolean JNICALL YJ_NAME(ExcludeSymbols___3Ljava_lang_String_2)(JNIEnv* env, jobject,
                                                                                    jobjectArray symbols) {
  // Fills the exclude set, which FilterArray keeps apart from the include set.
  return Native<jboolean>(env, JNI_FALSE, [&](ThreadData& td) { return FilterArray(env, td, symbols, false); });
}

YJ_EXPORT JNIEXPORT jboolean JNICALL YJ_NAME(ExcludeSymbols__Ljava_lang_String_2)(JNIEnv* env, jobject,
                                                                                  jstring symbol) {
  return Native<jboolean>(env, JNI_FALSE, [&](ThreadData& td) { return FilterOne(env, td, symbol, false); });
}

YJ_EXPORT JNIEXPORT jboolean JNICALL YJ_NAME(FilterSymbolsRange)(JNIEnv* env, jobject, jstring start, jstring end) {
  return Native<jboolean>(env, JNI_FALSE, [&](ThreadData& td) -> jboolean {
    td.symbolFilterEnable = kFilterOff;  // a refused call leaves filtering off
    // Both ends are required. On refusal the previous StartSymbol and EndSymbol stay, but
    // filtering stays off.
    if (start == nullptr || end == nullptr) return JNI_FALSE;
    bool ok1, ok2;
    std::string s = Utf(env, start, &ok1);
    std::string e = Utf(env, end, &ok2);
    if (!ok1 || !ok2) return JNI_FALSE;
    // The range ends are kept in UTF-8 only; unlike the set filters, no Latin-1 form is added.
    td.StartSymbol = std::move(s);
    td.EndSymbol = std::move(e);
    td.symbolFilterEnable = kFilterRange;
    return JNI_TRUE;
  });
}
