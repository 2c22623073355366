// The per-thread bridge of the Java library: resolves the Java side of a run, turns decoder
// messages into direct-buffer bytes and cached Java strings, calls the Java callback methods and
// writes the client words back into the decoder's records.
#include "YarmicJavaBridge.h"

#include <cstdio>
#include <cstring>

namespace yarmic_java {

// Entry i is looked up only when bit Bit(i) of the method mask is set. Callback indexes
// side.methods with the kCb constants, so each entry's position and its argument list must agree
// with the call that passes those arguments. Every signature returns I, which CallJava reads
// through CallIntMethodV.
const MethodSpec kMethods[kMethodCount] = {
    {"cbStatus", "([Ljava/lang/String;)I"},
    {"cbExgQuoteEquity", "(Ljava/lang/String;)I"},
    {"cbExgQuoteOption",
     "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"},
    {"cbMMQuoteEquity", "(Ljava/lang/String;Ljava/lang/String;)I"},
    {"cbMMQuoteOption",
     "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
     "Ljava/lang/String;)I"},
    {"cbTradeEquity", "(Ljava/lang/String;)I"},
    {"cbTradeOption", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"},
    {"cbCategoryEquity",
     "(IILjava/lang/String;[Ljava/lang/String;[Ljava/lang/String;[Ljava/lang/String;"
     "Ljava/lang/String;)I"},
    {"cbCategoryOption",
     "(IILjava/lang/String;[Ljava/lang/String;[Ljava/lang/String;[Ljava/lang/String;"
     "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"},
    {"cbSymbolChangeEquity", "(Ljava/lang/String;Ljava/lang/String;)I"},
    {"cbSymbolChangeOption",
     "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
     "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"},
    {"cbSymbolSpinEquity", "(Ljava/lang/String;)I"},
    {"cbSymbolSpinOption",
     "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"},
    {"cbUserSymbolSpinEquity", "(Ljava/lang/String;)I"},
    {"cbUserSymbolSpinOption",
     "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"},
    {"cbTapeList", "(Ljava/lang/String;Ljava/lang/String;)I"},
    {"cbAPIList", "(Ljava/lang/String;)I"},
};

// Sizes: the most bytes the library writes into each buffer (m_State receives a whole
// market-maker answer straight from the decoder).
const BufferSpec kBuffers[kBufferCount] = {
    {"m_Sys", 100},
    {"m_ExgQuote", int64_t(sizeof(YarmicExgQuote))},
    {"m_MMQuote", 52},
    {"m_Trade", int64_t(sizeof(YarmicTrade))},
    {"m_Category", 256 * int64_t(sizeof(QvCategoryField))},
    {"m_SymbolChange", int64_t(sizeof(YarmicSymbolChange))},
    {"m_SymbolChangeOptionHdr", int64_t(sizeof(QvOptionHdr))},
    {"m_SymbolSpin", int64_t(sizeof(YarmicSymbolSpin))},
    {"m_coreHeader", int64_t(sizeof(YarmicHeader))},
    {"m_QvOptionHdr", int64_t(sizeof(QvOptionHdr))},
    {"m_SymbolUserData", 10},
    {"m_ContractUserData", 10},
    {"m_UnderlyingUserData", 10},
    {"m_State", int64_t(sizeof(YarmicStateMMQuotes))},
    {"m_Date", int64_t(sizeof(QvDate))},
    {"m_TapeFileInfo", int64_t(sizeof(YarmicTapeFile))},
    {"m_APIDLLFileInfo", 316},
    {"m_Yarmic3Ext", 24},
};

// These sizes pin the records that the buffer minimums above and the memcpy calls below rely on. A
// layout change stops the build here rather than letting Java read shifted bytes.
static_assert(sizeof(YarmicSystem) == 104, "public record layout");
static_assert(sizeof(YarmicExgQuote) == 88 && sizeof(YarmicTrade) == 88, "public record layout");
static_assert(sizeof(QvCategoryField) == 40 && sizeof(YarmicHeader) == 56, "public record layout");
static_assert(sizeof(QvOptionHdr) == 64 && sizeof(YarmicSymbolChange) == 32, "public record layout");
static_assert(sizeof(YarmicSymbolSpin) == 20 && sizeof(YarmicStateMMQuotes) == 16392, "public record layout");
static_assert(sizeof(YarmicTapeFile) == 304 && sizeof(YarmicStateTrade) == 48, "public record layout");

namespace {

// Local-reference capacity asked of PushLocalFrame for one option or category callback.
constexpr jint kFrameRefs = 32;
// Both the number of cached categories and the most fields copied per category message. It agrees
// with the 256 records of m_Category and with the length of CategoryDataString made in BeginRun.
constexpr int kCategoryMax = 256;
// Ten bytes from the start of a string record are copied into a user-data buffer, but only the
// first eight are copied back. Java's changes to the last two bytes never reach the record.
constexpr size_t kUserDataCopy = 10;
constexpr size_t kUserDataBack = 8;

// Members are destroyed in reverse declaration order, so td is destroyed before loader.
struct PerThread {
  YarmicClass loader;  // destroyed last: it closes the library
  ThreadData td;
};

// A function-local thread_local is built on a thread's first call. Each thread therefore has its
// own loader and its own caches, and no locking is needed between threads.
PerThread& PT() {
  thread_local PerThread pt;
  return pt;
}

// Pushes a local frame for one callback (when `push`) and pops it on every way out. Paths that
// make no local reference (equity messages and status messages: their strings are cached global
// references, and every temporary local is deleted at once) skip it.
class LocalFrame {
 public:
  // ok_ is true when no push was asked for, or when the push succeeded. After a failed push,
  // pushed_ stays false and the destructor pops nothing.
  LocalFrame(JNIEnv* e, jint refs, bool push = true)
      : env_(e), pushed_(push && e->PushLocalFrame(refs) == 0), ok_(!push || pushed_) {}
  ~LocalFrame() {
    // Popping with nullptr frees every local reference made since the push, including the strings
    // PrepareOption copies.
    if (pushed_) env_->PopLocalFrame(nullptr);
  }
  bool ok() const { return ok_; }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;

 private:
  JNIEnv* env_;
  bool pushed_;
  bool ok_;
};

// Calls an int callback method; a Java exception is printed and cleared and counts as 0.
int CallJava(JNIEnv* env, jobject obj, jmethodID mid, ...) {
  va_list ap;
  va_start(ap, mid);
  jint rc = env->CallIntMethodV(obj, mid, ap);
  va_end(ap);
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    rc = 0;
  }
  return rc;
}

// A null record yields ten zero bytes. This way Java never sees user data left in the buffer by an
// earlier message.
void CopyUserData(uint8_t* buf, const QvString* q) {
  if (q != nullptr) {
    std::memcpy(buf, q, kUserDataCopy);
  } else {
    std::memset(buf, 0, kUserDataCopy);
  }
}

// Runs after the Java call, so whatever Java wrote into the buffer's first eight bytes replaces
// the record's first eight bytes. A null record is left alone.
void WriteBackUserData(QvString* q, const uint8_t* buf) {
  if (q != nullptr) std::memcpy(q, buf, kUserDataBack);
}

// The reference is nulled even when env is null. In that case the global reference is not deleted.
void DeleteGlobal(JNIEnv* env, jobject& ref) {
  if (ref != nullptr && env != nullptr) env->DeleteGlobalRef(ref);
  ref = nullptr;
}

// c.ref is copied into a jobject because DeleteGlobal needs a jobject reference. All three fields
// are then reset, so the entry reads as never filled.
void ReleaseCached(JNIEnv* env, CachedString& c) {
  jobject r = c.ref;
  DeleteGlobal(env, r);
  c.ref = nullptr;
  c.addr = nullptr;
  c.text.clear();
}

}  // namespace

// Both accessors return the calling thread's own instances.
YarmicClass& Loader() { return PT().loader; }
ThreadData& TD() { return PT().td; }

// ---------------------------------------------------------------------------------------------
// Java side of an object

namespace {

// What the library checks of a direct buffer beyond its address and size: the records are written
// as native bytes, so a buffer that reads them in the other byte order would hand the program
// byte-swapped values, and a read-only one must not be written behind Java's back.
class BufferRules {
 public:
  // ByteBuffer.isReadOnly, ByteBuffer.order and the ByteOrder.nativeOrder() object are looked up
  // once per ResolveJavaSide. Any failed step returns early and leaves a member null, which
  // Problem then reports as "cannot be checked". native_ is a local reference kept until the
  // destructor.
  explicit BufferRules(JNIEnv* env) : env_(env) {
    jclass buffer = env->FindClass("java/nio/ByteBuffer");
    if (buffer == nullptr || env->ExceptionCheck()) return;
    isReadOnly_ = env->GetMethodID(buffer, "isReadOnly", "()Z");
    if (isReadOnly_ != nullptr && !env->ExceptionCheck())
      order_ = env->GetMethodID(buffer, "order", "()Ljava/nio/ByteOrder;");
    env->DeleteLocalRef(buffer);
    if (order_ == nullptr || env->ExceptionCheck()) return;
    jclass byteOrder = env->FindClass("java/nio/ByteOrder");
    if (byteOrder == nullptr || env->ExceptionCheck()) return;
    jmethodID nativeOrder = env->GetStaticMethodID(byteOrder, "nativeOrder", "()Ljava/nio/ByteOrder;");
    if (nativeOrder != nullptr && !env->ExceptionCheck()) {
      jobject order = env->CallStaticObjectMethod(byteOrder, nativeOrder);
      if (!env->ExceptionCheck()) native_ = order;
    }
    env->DeleteLocalRef(byteOrder);
  }
  ~BufferRules() {
    if (native_ != nullptr) env_->DeleteLocalRef(native_);
  }
  BufferRules(const BufferRules&) = delete;
  BufferRules& operator=(const BufferRules&) = delete;

  // Null when the buffer may carry records; else what is wrong with it (a Java exception may be
  // pending then).
  const char* Problem(jobject buf) const {
    // A missing lookup from the constructor, or an exception left pending by an earlier step,
    // makes every buffer fail. No buffer is accepted unchecked.
    if (isReadOnly_ == nullptr || order_ == nullptr || native_ == nullptr || env_->ExceptionCheck())
      return "cannot be checked";
    const jboolean readOnly = env_->CallBooleanMethod(buf, isReadOnly_);
    if (env_->ExceptionCheck()) return "cannot be checked";
    if (readOnly != JNI_FALSE) return "is read-only";
    jobject order = env_->CallObjectMethod(buf, order_);
    if (env_->ExceptionCheck()) return "cannot be checked";
    // Java has exactly two ByteOrder instances, so an identity comparison with nativeOrder() is
    // enough. For example, a buffer on a little-endian host still in its default big-endian order
    // fails here.
    const bool same = env_->IsSameObject(order, native_) != JNI_FALSE;
    if (order != nullptr) env_->DeleteLocalRef(order);
    return same ? nullptr : "is not in native byte order";
  }

 private:
  JNIEnv* env_;
  jmethodID isReadOnly_ = nullptr;
  jmethodID order_ = nullptr;
  jobject native_ = nullptr;
};

}  // namespace

// Fills side with the method IDs and buffer addresses whose mask bits are set. Each buffer field
// must be non-null, direct, at least its kBuffers minimum in capacity, writable and in native
// order. With global, the buffers and the object get global references that outlive this native
// call. Otherwise side keeps local references, valid only inside it. On failure a Java exception
// is left pending, everything made so far is released, and side ends up empty.
bool ResolveJavaSide(JNIEnv* env, jobject obj, uint32_t methodMask, uint32_t bufferMask, bool global, JavaSide& side) {
  side = JavaSide{};
  side.global = global;
  if (obj == nullptr) {
    jclass npe = env->FindClass("java/lang/NullPointerException");
    if (npe != nullptr) env->ThrowNew(npe, "no object");
    return false;
  }
  jclass cls = env->GetObjectClass(obj);
  if (cls == nullptr) return false;
  // The message names the member and the reason. An exception already pending, such as the
  // NoSuchMethodError or NoSuchFieldError from a failed ID lookup, is kept instead of being
  // replaced.
  auto fail = [&](const char* what, const char* name) {
    if (!env->ExceptionCheck()) {
      char msg[160];
      std::snprintf(msg, sizeof msg, "net.velto.YarmicClass.%s %s", name, what);
      jclass ise = env->FindClass("java/lang/IllegalStateException");
      if (ise != nullptr) env->ThrowNew(ise, msg);
    }
    env->DeleteLocalRef(cls);
    ReleaseJavaSide(env, side);
    return false;
  };
  for (int i = 0; i < kMethodCount; ++i) {
    if ((methodMask & Bit(i)) == 0) continue;
    side.methods[i] = env->GetMethodID(cls, kMethods[i].name, kMethods[i].sig);
    if (side.methods[i] == nullptr) return fail("is missing", kMethods[i].name);
  }
  const BufferRules rules(env);
  for (int i = 0; i < kBufferCount; ++i) {
    if ((bufferMask & Bit(i)) == 0) continue;
    jfieldID fid = env->GetFieldID(cls, kBuffers[i].name, "Ljava/nio/ByteBuffer;");
    if (fid == nullptr) return fail("is missing", kBuffers[i].name);
    jobject buf = env->GetObjectField(obj, fid);
    if (buf == nullptr) return fail("is null", kBuffers[i].name);
    // Returns null for a heap buffer, which the library cannot write into.
    void* addr = env->GetDirectBufferAddress(buf);
    const jlong cap = env->GetDirectBufferCapacity(buf);
    if (addr == nullptr) {
      env->DeleteLocalRef(buf);
      return fail("is not a direct buffer", kBuffers[i].name);
    }
    // For example, m_Category needs 256 × 40 = 10240 bytes and m_State needs 16392, which is a
    // whole market-maker state record.
    if (cap < kBuffers[i].minBytes) {
      env->DeleteLocalRef(buf);
      return fail("is smaller than its record", kBuffers[i].name);
    }
    if (const char* problem = rules.Problem(buf)) {
      env->DeleteLocalRef(buf);
      return fail(problem, kBuffers[i].name);
    }
    // The global reference replaces the local one. A local side keeps the local reference itself,
    // and ReleaseJavaSide later deletes it with DeleteLocalRef.
    if (global) {
      side.bufferRefs[i] = env->NewGlobalRef(buf);
      env->DeleteLocalRef(buf);
      if (side.bufferRefs[i] == nullptr) return fail("cannot be referenced", kBuffers[i].name);
    } else {
      side.bufferRefs[i] = buf;
    }
    // The address stays valid while the buffer object lives, and the reference stored just above
    // keeps it alive.
    side.buffers[i] = static_cast<uint8_t*>(addr);
  }
  env->DeleteLocalRef(cls);
  if (global) {
    side.object = env->NewGlobalRef(obj);
    if (side.object == nullptr) {
      ReleaseJavaSide(env, side);
      return false;
    }
  } else {
    side.object = obj;
  }
  return true;
}

// Buffer references are deleted with the kind recorded in side.global. The object is deleted only
// when global, because a local side holds the caller's own obj rather than a reference made here.
// The global flag survives the reset, so a side resolved again keeps the same kind.
void ReleaseJavaSide(JNIEnv* env, JavaSide& side) {
  for (int i = 0; i < kBufferCount; ++i) {
    if (side.bufferRefs[i] != nullptr) {
      if (side.global) {
        env->DeleteGlobalRef(side.bufferRefs[i]);
      } else {
        env->DeleteLocalRef(side.bufferRefs[i]);
      }
    }
  }
  if (side.global && side.object != nullptr) env->DeleteGlobalRef(side.object);
  const bool g = side.global;
  side = JavaSide{};
  side.global = g;
}

// ---------------------------------------------------------------------------------------------
// Text

bool IsModifiedUtf8(const char* text, size_t len) {
  // Accepts one- to three-byte sequences only. Overlong forms are rejected: C0 and C1 leads, and
  // E0 followed by a byte below A0. Four-byte leads and NUL bytes are rejected too. A Latin-1 "é",
  // the lone byte E9, reads as a three-byte lead with too few bytes after it, so such text fails.
  // The UTF-8 pair C3 A9 passes.
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < len) {
    const unsigned c = b[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
    } else if ((c & 0xE0) == 0xC0) {
      if (c < 0xC2 || i + 1 >= len || (b[i + 1] & 0xC0) != 0x80) return false;
      i += 2;
    } else if ((c & 0xF0) == 0xE0) {
      if (i + 2 >= len || (b[i + 1] & 0xC0) != 0x80 || (b[i + 2] & 0xC0) != 0x80) return false;
      if (c == 0xE0 && b[i + 1] < 0xA0) return false;
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// A null text becomes the empty Java string, not a null reference.
jstring ThreadData::NewJString(const char* text) {
  if (text == nullptr) text = "";
  return NewJString(text, std::strlen(text));
}

jstring ThreadData::NewJString(const char* text, size_t len) {
  // Because of this check, several NewJString calls can run in a row with one exception check
  // after them.
  if (env->ExceptionCheck()) return nullptr;  // no JNI call over a pending failure
  // When the byte at len is already the terminator, the text is used in place. Otherwise a
  // terminated copy of exactly len bytes is made, so NewStringUTF stops at len.
  if (IsModifiedUtf8(text, len)) {
    if (text[len] == '\0') return env->NewStringUTF(text);
    const std::string copy(text, len);
    return env->NewStringUTF(copy.c_str());
  }
  // Not modified UTF-8: the bytes are Latin-1.
  std::vector<jchar> chars(len);
  // Each byte becomes the character of the same value. For example, byte E9 becomes U+00E9.
  for (size_t i = 0; i < len; ++i) chars[i] = static_cast<unsigned char>(text[i]);
  return env->NewString(chars.data(), jsize(len));
}

// The local reference is always deleted. Null comes back when the input is null or the global
// reference cannot be made.
jobject ThreadData::LocalToGlobalRef(jobject local) {
  if (local == nullptr) return nullptr;
  jobject g = env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  return g;
}

// ---------------------------------------------------------------------------------------------
// Filter

int32_t FilterMark(const ThreadData& td, const char* symbol, uint16_t listedExg) {
  // Include delivers a symbol whose map value is kAnyExchange or equals its listed exchange;
  // exclude drops exactly those. Range delivers symbols from StartSymbol through EndSymbol, both
  // inclusive, and an empty EndSymbol means no upper bound. Any other mode delivers everything.
  // Because an absent symbol reads as 0, an absent symbol listed on exchange 0 counts as in the
  // set.
  bool deliver = true;
  switch (td.symbolFilterEnable) {
    case kFilterInclude:
    case kFilterExclude: {
      const auto& set = td.symbolFilterEnable == kFilterInclude ? td.symbolFilterLookup : td.symbolExcludeLookup;
      auto it = set.find(std::string(symbol));
      const int64_t v = it == set.end() ? 0 : it->second;  // absent counts as entered with 0
      const bool inSet = v == kAnyExchange || v == int64_t(listedExg);
      deliver = td.symbolFilterEnable == kFilterInclude ? inSet : !inSet;
      break;
    }
    // Example: with StartSymbol "IBM" and EndSymbol "MSFT", "M" and "IBMX" are delivered, but
    // "MSFTA" is dropped because "MSFT" sorts before it.
    case kFilterRange:
      // Byte order; a proper prefix comes before the longer text.
      deliver = std::strcmp(symbol, td.StartSymbol.c_str()) >= 0 &&
                (td.EndSymbol.empty() || std::strcmp(symbol, td.EndSymbol.c_str()) <= 0);
      break;
    default:
      break;
  }
  return deliver ? kMarkDeliver : kMarkDrop;
}

// The mark is stored in the symbol record's UserData2, where checkSymbol finds it on later
// messages. A message without a symbol record is delivered and nothing is stored.
int32_t ThreadData::SetSymbolFilterUserData(const YarmicMessage* m) {
  QvString* q = m->coreHeader.pqvStringSymbol;
  if (q == nullptr) return kMarkDeliver;
  q->UserData2 = FilterMark(*this, q->String, m->coreHeader.ListedExg);
  return q->UserData2;
}

// Once the spin is over, the mark stored in the record is trusted unless it is still unjudged.
// Before the spin, every message recomputes it.
bool ThreadData::checkSymbol(const YarmicMessage* m) {
  if (symbolFilterEnable == kFilterOff) return true;
  const QvString* q = m->coreHeader.pqvStringSymbol;
  if (q == nullptr) return true;
  int32_t mark = q->UserData2;
  if (bBeforeSpin || mark == kMarkUnjudged) mark = SetSymbolFilterUserData(m);
  return mark == kMarkDeliver;
}

// Builds the symbol, the expiration day count, 'P' for PutCall 1 or 'C' for any other value, and
// the strike as std::to_string renders it. For example, "XYZ" with NDays 100 and PutCall 1 gives
// "XYZ100P" followed by the strike.
std::string OptionKey(const char* symbol, const QvOptionHdr* hdr) {
  if (symbol == nullptr || hdr == nullptr) return std::string();
  std::string key(symbol);
  key += std::to_string(hdr->qvExpirationDate.NDays);
  key += hdr->PutCall == 1 ? 'P' : 'C';
  key += std::to_string(hdr->strikePrice);
  return key;
}

// ---------------------------------------------------------------------------------------------
// Reverse lookup

void ThreadData::RecordReverse(const char* key, unsigned listedExg, QvString* q) {
  // One map per listed exchange 0 to 255: a higher one is not recorded (never under another).
  if (key == nullptr || q == nullptr || listedExg > kMaxListedExchange) return;
  // operator[] inserts the key or overwrites an earlier entry. The copied text is what
  // GetjQvStringSymbol compares against, to detect a record that now holds another string.
  ReverseEntry& e = SymbolQvStringLookup[listedExg][std::string(key)];
  e.q = q;
  e.text = q->String;
}

// Files the contract's date-and-strike record under its option key in map 10. Messages without a
// header, a symbol or a date-and-strike record are skipped.
void ThreadData::RecordOptionKey(const YarmicMessage* m) {
  const QvOptionHdr* hdr = m->coreHeader.pqvOptionHdr;
  const QvString* sym = m->coreHeader.pqvStringSymbol;
  if (hdr == nullptr || sym == nullptr || hdr->pqvsDateAndStrike == nullptr) return;
  RecordReverse(OptionKey(sym->String, hdr).c_str(), 10, hdr->pqvsDateAndStrike);
}

// Finds the record filed by RecordReverse under this key and exchange. Null comes back when
// nothing is filed, or when the record's text has changed since it was filed.
QvString* ThreadData::GetjQvStringSymbol(const char* key, unsigned listedExg) {
  if (key == nullptr || listedExg > kMaxListedExchange) return nullptr;
  auto& map = SymbolQvStringLookup[listedExg];
  auto it = map.find(std::string(key));
  if (it == map.end()) return nullptr;
  // The record must still carry the text it had when it was recorded.
  if (it->second.q == nullptr || it->second.text != it->second.q->String) return nullptr;
  return it->second.q;
}

// ---------------------------------------------------------------------------------------------
// String caches

namespace {

// Makes `c` hold a global string of `text` made from the record at `addr`; false after a Java
// exception (left pending).
bool Remake(ThreadData& td, CachedString& c, const void* addr, const char* text) {
  // The old string is released first, so after a failure the entry is empty rather than stale.
  // addr and text are what Matches checks on the next lookup.
  ReleaseCached(td.env, c);
  jstring local = td.NewJString(text);
  if (local == nullptr) return false;
  c.ref = static_cast<jstring>(td.LocalToGlobalRef(local));
  if (c.ref == nullptr) return false;
  c.addr = addr;
  c.text = text;
  return true;
}

}  // namespace

// Records with an atom use a 65536-entry table per exchange, made on first use. Records with
// QvATOM_MAX_16BIT are keyed by pointer in a map. The exchange is masked to eight bits, so 300 and
// 44 share a cache, and RecordReverse files under 44. The cached global reference itself is
// returned: callers must not delete it, and a later remake of the same entry deletes it. Null
// comes back only after a Java failure.
jstring ThreadData::GetjStringSymbol(const QvString* q, unsigned listedExg) {
  if (q == nullptr) return jStringNull;
  const unsigned x = listedExg & 0xFF;
  CachedString* c;
  if (q->Atom != QvATOM_MAX_16BIT) {
    CachedString*& table = SymbolLookupAtom[x];
    if (table == nullptr) table = new CachedString[65536];
    c = &table[q->Atom];
  } else {
    c = &SymbolLookup[x][q];
  }
  if (c->Matches(q, q->String)) return c->ref;
  if (!Remake(*this, *c, q, q->String)) return nullptr;
  const jstring result = c->ref;
  RecordReverse(q->String, x, const_cast<QvString*>(q));
  return result;
}

// Keeps one result per symbol record. It holds the symbol string plus the underlying, series-chain
// and special-settle strings of its header. A part that the header lacks, or every part when hdr
// is null, is released, so no string from an earlier contract is passed on. The atom table is
// zero-initialised, so its slots start empty.
OptionLookupResult* ThreadData::GetjStringOption(const QvString* sym, const QvOptionHdr* hdr, unsigned listedExg) {
  if (sym == nullptr) return nullptr;
  OptionLookupResult** slot;
  if (sym->Atom != QvATOM_MAX_16BIT) {
    OptionLookupResult**& table = OptionLookupAtom[listedExg & 0xFF];
    if (table == nullptr) table = new OptionLookupResult*[65536]();
    slot = &table[sym->Atom];
  } else {
    slot = &OptionLookup[sym];
  }
  if (*slot == nullptr) *slot = new OptionLookupResult;
  OptionLookupResult* r = *slot;
  if (!r->symbol.Matches(sym, sym->String) && !Remake(*this, r->symbol, sym, sym->String)) return nullptr;
  const QvString* parts[3] = {hdr ? hdr->pqvsUnderlying : nullptr, hdr ? hdr->pqvsSeriesChain : nullptr,
                              hdr ? hdr->pqvsSpecialSettle : nullptr};
  for (int i = 0; i < 3; ++i) {
    if (parts[i] == nullptr) {
      ReleaseCached(env, r->parts[i]);
    } else if (!r->parts[i].Matches(parts[i], parts[i]->String) &&
               !Remake(*this, r->parts[i], parts[i], parts[i]->String)) {
      return nullptr;
    }
  }
  return r;
}

// Only the first two bytes form the string and the key. Bytes 41 42 give index 0x4241 and a
// two-character string. A one-byte text 41 gives index 0x0041 and length 1. The key is the content
// itself, so a filled slot is reused without a Matches check until ClearCaches.
jstring ThreadData::GetjStringDateAndStrike(const QvString* q) {
  if (q == nullptr || q->String[0] == '\0') return jStringNull;
  const auto c0 = static_cast<unsigned char>(q->String[0]);
  const auto c1 = static_cast<unsigned char>(q->String[1]);
  const unsigned index = c0 | (unsigned(c1) << 8);
  if (DateAndStrikeLookup == nullptr) DateAndStrikeLookup = new jstring[65536]();
  jstring& slot = DateAndStrikeLookup[index];
  if (slot != nullptr) return slot;
  jstring local = NewJString(q->String, c1 != 0 ? 2 : 1);
  if (local == nullptr) return nullptr;
  slot = static_cast<jstring>(LocalToGlobalRef(local));
  return slot;
}

// Keyed by record pointer. The string is remade when the record's text differs from the cached
// one.
jstring ThreadData::GetjStringMM(const QvString* q) {
  if (q == nullptr) return jStringNull;
  CachedString& c = MMLookup[q];
  if (c.Matches(q, q->String)) return c.ref;
  return Remake(*this, c, q, q->String) ? c.ref : nullptr;
}

// An exchange above 255 gives the empty string here, where GetjStringSymbol masks the exchange
// instead.
jstring ThreadData::GetjStringSymbolOld(const QvString* q, unsigned listedExg) {
  if (q == nullptr || listedExg > 255) return jStringNull;
  CachedString& c = SymbolLookupOld[listedExg][q];
  if (c.Matches(q, q->String)) return c.ref;
  return Remake(*this, c, q, q->String) ? c.ref : nullptr;
}

// Outside a run, or for a table index outside 0 to 255, a fresh local string is made each call.
// Inside a run, the string is cached per table and string index, keyed on the text pointer, and a
// new local reference is returned so the caller may delete it.
jstring ThreadData::GetDefinedString(int ixTable, int ixString, const char* text) {
  if (text == nullptr) return NewJString("");
  if (!bInRun || ixTable < 0 || ixTable > 255) return NewJString(text);
  CachedString& c = DefinedStringLookup[ixTable][ixString];
  if (!c.Matches(text, text) && !Remake(*this, c, text, text)) return nullptr;
  return static_cast<jstring>(env->NewLocalRef(c.ref));
}

// Deletes every global reference the caches hold and frees their tables, so env must still be
// valid. CategoryLookup is left null, and BeginRun allocates it again. The reverse maps hold no
// Java references and are simply emptied.
void ThreadData::ClearCaches() {
  JNIEnv* e = env;
  for (auto*& table : OptionLookupAtom) {
    if (table == nullptr) continue;
    for (int i = 0; i < 65536; ++i) {
      if (table[i] == nullptr) continue;
      ReleaseCached(e, table[i]->symbol);
      for (auto& p : table[i]->parts) ReleaseCached(e, p);
      delete table[i];
    }
    delete[] table;
    table = nullptr;
  }
  for (auto& kv : OptionLookup) {
    ReleaseCached(e, kv.second->symbol);
    for (auto& p : kv.second->parts) ReleaseCached(e, p);
    delete kv.second;
  }
  OptionLookup.clear();
  for (auto*& table : SymbolLookupAtom) {
    if (table == nullptr) continue;
    for (int i = 0; i < 65536; ++i) ReleaseCached(e, table[i]);
    delete[] table;
    table = nullptr;
  }
  auto clearMap = [e](auto& map) {
    for (auto it = map.begin(); it != map.end(); ++it) ReleaseCached(e, it.value());
    map.clear();
  };
  for (auto& m : SymbolLookup) clearMap(m);
  for (auto& m : SymbolLookupOld) clearMap(m);
  for (auto& m : DefinedStringLookup) clearMap(m);
  clearMap(MMLookup);
  for (auto& m : SymbolQvStringLookup) m.clear();
  if (DateAndStrikeLookup != nullptr) {
    for (int i = 0; i < 65536; ++i) {
      jobject r = DateAndStrikeLookup[i];
      DeleteGlobal(e, r);
    }
    delete[] DateAndStrikeLookup;
    DateAndStrikeLookup = nullptr;
  }
  if (CategoryLookup != nullptr) {
    for (int i = 0; i < kCategoryMax; ++i) {
      CategoryCache& c = CategoryLookup[i];
      ReleaseCached(e, c.name);
      jobject n = c.names, f = c.infos;
      DeleteGlobal(e, n);
      DeleteGlobal(e, f);
    }
    delete[] CategoryLookup;
    CategoryLookup = nullptr;
  }
}

ThreadData::ThreadData() {
  constexpr float kLoad = 0.8f;
  symbolFilterLookup.max_load_factor(kLoad);
  symbolExcludeLookup.max_load_factor(kLoad);
  OptionLookup.max_load_factor(kLoad);
  MMLookup.max_load_factor(kLoad);
  for (int i = 0; i < 256; ++i) {
    SymbolLookup[i].max_load_factor(kLoad);
    SymbolLookupOld[i].max_load_factor(kLoad);
    SymbolQvStringLookup[i].max_load_factor(kLoad);
    DefinedStringLookup[i].max_load_factor(kLoad);
  }
}

// Global references are released only through ClearCaches and EndRun. Whatever those have not
// released is not deleted here.
ThreadData::~ThreadData() {
  // No JNI here: the thread's environment may be gone. Free the native memory only.
  for (auto*& table : OptionLookupAtom) {
    if (table == nullptr) continue;
    for (int i = 0; i < 65536; ++i) delete table[i];
    delete[] table;
  }
  for (auto& kv : OptionLookup) delete kv.second;
  for (auto*& table : SymbolLookupAtom) delete[] table;
  delete[] DateAndStrikeLookup;
  delete[] CategoryLookup;
}

// ---------------------------------------------------------------------------------------------
// Run set-up and tear-down

bool ThreadData::BeginRun(JNIEnv* e, jobject obj) {
  // Flags and env are set before anything that can fail. The run's methods and buffers get global
  // references because they are used by later callbacks. cur is set last, so Callback does nothing
  // until every step has succeeded. After an early false return, EndRun releases whatever global
  // references were already stored.
  env = e;
  bInRun = true;
  bBeforeSpin = 1;
  permissionSetMade = false;
  permissionSetText.clear();
  if (!ResolveJavaSide(e, obj, kAllMethods, kAllBuffers, true, run)) return false;
  jclass s = e->FindClass("java/lang/String");
  if (s == nullptr) return false;
  StringClass = static_cast<jclass>(LocalToGlobalRef(s));
  if (StringClass == nullptr) return false;
  jstring empty = e->NewStringUTF("");
  if (empty == nullptr) return false;
  jStringNull = static_cast<jstring>(LocalToGlobalRef(empty));
  if (jStringNull == nullptr) return false;
  // Elements start as jStringNull, so Java sees empty strings rather than nulls in unfilled slots.
  auto makeArray = [&](jsize n) -> jobjectArray {
    jobjectArray a = e->NewObjectArray(n, StringClass, jStringNull);
    if (a == nullptr) return nullptr;
    return static_cast<jobjectArray>(LocalToGlobalRef(a));
  };
  // Lengths are: the status array 1, category data 256 (kCategoryMax), market-maker state 512, and
  // the empty array 0.
  if (!(jStringStausArray = makeArray(1)) || !(CategoryDataString = makeArray(kCategoryMax)) ||
      !(MMStateString = makeArray(512)) || !(EmptyArray = makeArray(0)))
    return false;
  CategoryLookup = new CategoryCache[kCategoryMax];
  cur = &run;
  return true;
}

// Caches are cleared while env is still set. The Java side is released only when an environment
// exists. Nulling cur makes later callbacks return CONTINUE without touching Java.
void ThreadData::EndRun() {
  JNIEnv* e = env;
  ClearCaches();
  jobject refs[] = {jStringStausArray,    CategoryDataString, MMStateString, EmptyArray,
                    jStringPermissionSet, jStringNull,        StringClass};
  for (jobject& r : refs) DeleteGlobal(e, r);
  jStringStausArray = CategoryDataString = MMStateString = EmptyArray = nullptr;
  jStringPermissionSet = jStringNull = nullptr;
  StringClass = nullptr;
  permissionSetMade = false;
  permissionSetText.clear();
  if (e != nullptr) ReleaseJavaSide(e, run);
  cur = nullptr;
  m_pYarmicSys = nullptr;
  bInRun = false;
}

// ---------------------------------------------------------------------------------------------
// The bridge

namespace {

struct OptionStrings {
  jstring sym = nullptr, ds = nullptr, und = nullptr, ser = nullptr, set = nullptr;
};

// Strings and buffers of an option message: local copies of the cached strings (so that a later
// lookup in the same call cannot release them), the option header and the two user-data records.
bool PrepareOption(ThreadData& td, const YarmicMessage* m, uint8_t* const* B, OptionStrings& o) {
  // Requires a non-null option header, because hdr is dereferenced below. o.ds is the cached
  // global itself, not a local copy, since a date-and-strike slot, once filled, is not replaced
  // before ClearCaches.
  JNIEnv* e = td.env;
  const QvOptionHdr* hdr = m->coreHeader.pqvOptionHdr;
  OptionLookupResult* r = td.GetjStringOption(m->coreHeader.pqvStringSymbol, hdr, m->coreHeader.ListedExg);
  if (r == nullptr || e->ExceptionCheck()) return false;
  o.sym = static_cast<jstring>(e->NewLocalRef(r->symbol.ref));
  o.und = r->parts[0].ref ? static_cast<jstring>(e->NewLocalRef(r->parts[0].ref)) : nullptr;
  o.ser = r->parts[1].ref ? static_cast<jstring>(e->NewLocalRef(r->parts[1].ref)) : nullptr;
  o.set = r->parts[2].ref ? static_cast<jstring>(e->NewLocalRef(r->parts[2].ref)) : nullptr;
  o.ds = td.GetjStringDateAndStrike(hdr->pqvsDateAndStrike);
  if (e->ExceptionCheck()) return false;
  std::memcpy(B[kBufOptionHdr], hdr, sizeof(QvOptionHdr));
  CopyUserData(B[kBufContractUserData], hdr->pqvsDateAndStrike);
  CopyUserData(B[kBufUnderlyingUserData], hdr->pqvsUnderlying);
  return true;
}

// Runs after the Java call, carrying Java's changes to the contract and underlying user-data
// buffers back into their records.
void WriteBackOption(const YarmicMessage* m, uint8_t* const* B) {
  const QvOptionHdr* hdr = m->coreHeader.pqvOptionHdr;
  WriteBackUserData(hdr->pqvsDateAndStrike, B[kBufContractUserData]);
  WriteBackUserData(hdr->pqvsUnderlying, B[kBufUnderlyingUserData]);
}

// Copies the raw header and the symbol's user data. Callers write the symbol user data back once
// Java returns.
void CopyHeader(const YarmicMessage* m, uint8_t* const* B) {
  std::memcpy(B[kBufCoreHeader], &m->coreHeader, sizeof(YarmicHeader));
  CopyUserData(B[kBufSymbolUserData], m->coreHeader.pqvStringSymbol);
}

// Copies up to 256 fields into m_Category and finds the category's name and its name and info
// arrays. These are cached per category atom below 256 and built per call otherwise. Data texts of
// set fields go into the shared CategoryDataString, Java is called, and those slots are reset.
// Example counts: NFields 300 gives n = 256, and null pqvFields gives n = 0.
int Category(ThreadData& td, const YarmicMessage* m, uint8_t* const* B, const JavaSide& side) {
  JNIEnv* e = td.env;
  const YarmicCategory& c = m->coreData.Category;
  const int n = c.pqvFields == nullptr ? 0 : (c.NFields < kCategoryMax ? c.NFields : kCategoryMax);
  if (n > 0) std::memcpy(B[kBufCategory], c.pqvFields, size_t(n) * sizeof(QvCategoryField));
  const QvString* nameQ = c.pqvStringCategory;
  const int index = nameQ != nullptr ? nameQ->Atom : 0;

  auto makeArray = [&](bool info) -> jobjectArray {
    jobjectArray a = e->NewObjectArray(n, td.StringClass, td.jStringNull);
    if (a == nullptr) return nullptr;
    for (int i = 0; i < n; ++i) {
      const char* t = info ? c.pqvFields[i].FieldInfo : c.pqvFields[i].FieldName;
      if (t == nullptr) continue;
      jstring s = td.NewJString(t);
      if (s == nullptr) return nullptr;
      e->SetObjectArrayElement(a, i, s);
      e->DeleteLocalRef(s);
    }
    return a;
  };

  jstring name;
  jobjectArray names, infos;
  if (nameQ != nullptr && index < kCategoryMax) {
    CategoryCache& cc = td.CategoryLookup[index];
    // A cached entry is reused only when the count, the name record and text, and every field's
    // name and info all equal what was stored.
    bool same = cc.names != nullptr && cc.count == n && cc.name.Matches(nameQ, nameQ->String);
    for (int i = 0; same && i < n; ++i)
      same = cc.texts[size_t(2 * i)] == c.pqvFields[i].FieldName &&
             cc.texts[size_t(2 * i + 1)] == c.pqvFields[i].FieldInfo;
    if (!same) {
      // First message of the category in this run, or a redefined category.
      if (!cc.name.Matches(nameQ, nameQ->String) && !Remake(td, cc.name, nameQ, nameQ->String))
        return QvCALLBACKRETURN_STOP;
      // Both old arrays are dropped before the new ones are built, so a failure below leaves the
      // entry without arrays and the next message rebuilds them.
      jobject oldNames = cc.names, oldInfos = cc.infos;
      DeleteGlobal(e, oldNames);
      DeleteGlobal(e, oldInfos);
      cc.names = cc.infos = nullptr;
      jobjectArray a = makeArray(false);
      if (a == nullptr) return QvCALLBACKRETURN_STOP;
      cc.names = static_cast<jobjectArray>(td.LocalToGlobalRef(a));
      a = makeArray(true);
      if (a == nullptr) return QvCALLBACKRETURN_STOP;
      cc.infos = static_cast<jobjectArray>(td.LocalToGlobalRef(a));
      if (cc.names == nullptr || cc.infos == nullptr) return QvCALLBACKRETURN_STOP;
      cc.count = n;
      cc.texts.resize(size_t(2 * n));
      for (int i = 0; i < n; ++i) {
        cc.texts[size_t(2 * i)] = c.pqvFields[i].FieldName;
        cc.texts[size_t(2 * i + 1)] = c.pqvFields[i].FieldInfo;
      }
    }
    name = cc.name.ref;
    names = cc.names;
    infos = cc.infos;
  } else {
    // No name, or a category number beyond the cached range: made for this call only.
    name = nameQ != nullptr ? td.NewJString(nameQ->String) : td.jStringNull;
    names = makeArray(false);
    infos = makeArray(true);
    if (name == nullptr || names == nullptr || infos == nullptr) return QvCALLBACKRETURN_STOP;
  }

  // Data texts of the set fields.
  bool setText[kCategoryMax] = {};
  // Only set fields of the two string types get a text. Every other slot keeps jStringNull.
  for (int i = 0; i < n; ++i) {
    const QvCategoryField& f = c.pqvFields[i];
    if (!f.Set) continue;
    const char* t = nullptr;
    if (f.FieldType == QvCFT_QvSTRING && f.data.pqvString != nullptr) t = f.data.pqvString->String;
    if (f.FieldType == QvCFT_STRINGZ) t = f.data.StringZ;
    if (t == nullptr) continue;
    jstring s = td.NewJString(t);
    if (s == nullptr) return QvCALLBACKRETURN_STOP;
    e->SetObjectArrayElement(td.CategoryDataString, i, s);
    e->DeleteLocalRef(s);
    setText[i] = true;
  }

  int rc;
  if (m->coreHeader.pqvOptionHdr != nullptr) {
    OptionStrings o;
    if (!PrepareOption(td, m, B, o)) return QvCALLBACKRETURN_STOP;
    rc = CallJava(e, side.object, side.methods[kCbCategoryOption], jint(index), jint(n), name, names, infos,
                  td.CategoryDataString, o.sym, o.ds, o.und, o.ser, o.set);
    WriteBackOption(m, B);
  } else {
    jstring sym = td.GetjStringSymbol(m->coreHeader.pqvStringSymbol, m->coreHeader.ListedExg);
    if (sym == nullptr || e->ExceptionCheck()) return QvCALLBACKRETURN_STOP;
    rc = CallJava(e, side.object, side.methods[kCbCategoryEquity], jint(index), jint(n), name, names, infos,
                  td.CategoryDataString, sym);
  }
  // The data array is shared by every category message, so its texts are reset to keep the next
  // message from seeing this one's values.
  for (int i = 0; i < n; ++i) {
    if (setText[i]) e->SetObjectArrayElement(td.CategoryDataString, i, td.jStringNull);
  }
  return rc;
}

}  // namespace

// Dispatches one decoder message to the run's Java side. The 24-byte extension record is copied or
// zeroed on every message. A local frame is pushed only for option and category messages, whose
// paths make local references. Status messages return straight after Java. Filtered messages
// return CONTINUE without calling Java. Every other delivered message writes the symbol's user
// data back after the call.
int ThreadData::Callback(const YarmicSystem* s, const YarmicMessage* m) {
  JNIEnv* e = env;
  if (e == nullptr || cur == nullptr || m == nullptr) return QvCALLBACKRETURN_CONTINUE;
  // Also stops when a string or reference failure from an earlier message is still pending.
  if (e->ExceptionCheck()) return QvCALLBACKRETURN_STOP;  // a failure of ours is pending
  const JavaSide& side = *cur;
  uint8_t* const* B = side.buffers;
  m_pYarmicSys = s;
  if (m->pYarmic3Ext != nullptr) {
    std::memcpy(B[kBufYarmic3Ext], m->pYarmic3Ext, 24);
  } else {
    std::memset(B[kBufYarmic3Ext], 0, 24);
  }
  const bool option = m->coreHeader.pqvOptionHdr != nullptr;
  LocalFrame frame(e, kFrameRefs, option || m->MessageType == QvMSG_CATEGORY);
  if (!frame.ok()) return QvCALLBACKRETURN_STOP;

  QvString* q = m->coreHeader.pqvStringSymbol;
  const unsigned exg = m->coreHeader.ListedExg;
  int rc = 0;
  switch (m->MessageType) {
    case QvMSG_STATUS: {
      // Only the first 100 bytes of the system record are copied, the size of m_Sys.
      if (s == nullptr) return QvCALLBACKRETURN_CONTINUE;
      std::memcpy(B[kBufSys], s, 100);
      if (s->Status == QvCORESTATUS_LOADED_STATE) {
        // Spins every symbol, non-options then options, through OnYarmicCallbackSetReverseLookup,
        // which records the reverse lookups and filter marks.
        Loader().SpinSymbols(QvSPIN_ALL_EXGS, QvSPIN_NON_OPTIONS, 0, OnYarmicCallbackSetReverseLookup, 0);
        Loader().SpinSymbols(QvSPIN_ALL_EXGS, QvSPIN_OPTIONS, 0, OnYarmicCallbackSetReverseLookup, 0);
        bBeforeSpin = 0;
      } else if (s->Status == QvCORESTATUS_SYMBOLSPIN && s->StatusData == QvCSSYMBOLSPIN_COMPLETE) {
        bBeforeSpin = 0;
      }
      // The permission set: remade whenever the tape's text changes (the first status of a
      // file run comes before the tape header is read).
      const char* perm = s->PermissionSet != nullptr ? s->PermissionSet : "";
      // Reads at most 64 bytes, so the text need not be terminated within them.
      const size_t permLen = strnlen(perm, 64);
      // The string is remade only on the first status of the run or when the text changes.
      // Otherwise the array already holds the current string.
      if (!permissionSetMade || permissionSetText.compare(0, std::string::npos, perm, permLen) != 0) {
        jobject old = jStringPermissionSet;
        DeleteGlobal(e, old);
        jStringPermissionSet = nullptr;
        jstring local = NewJString(perm, permLen);
        if (local == nullptr) return QvCALLBACKRETURN_STOP;
        jStringPermissionSet = static_cast<jstring>(LocalToGlobalRef(local));
        if (jStringPermissionSet == nullptr) return QvCALLBACKRETURN_STOP;
        permissionSetText.assign(perm, permLen);
        permissionSetMade = true;
        e->SetObjectArrayElement(jStringStausArray, 0, jStringPermissionSet);
      }
      return CallJava(e, side.object, side.methods[kCbStatus], jStringStausArray);
    }
    case QvMSG_EXGQUOTE:
    case QvMSG_MMQUOTE:
    case QvMSG_TRADE: {
      if (!checkSymbol(m)) return QvCALLBACKRETURN_CONTINUE;
      CopyHeader(m, B);
      const int type = int(m->MessageType);
      // Copies the kBuffers minimum of the record: 88 bytes for quotes and trades, and 52 for
      // market-maker quotes.
      const int buf = type == QvMSG_EXGQUOTE ? kBufExgQuote : type == QvMSG_MMQUOTE ? kBufMMQuote : kBufTrade;
      std::memcpy(B[buf], &m->coreData, size_t(kBuffers[buf].minBytes));
      jstring mm = nullptr;
      if (type == QvMSG_MMQUOTE) {
        mm = GetjStringMM(m->coreData.MMQuote.pqvStringMarketMaker);
        if (mm == nullptr || e->ExceptionCheck()) return QvCALLBACKRETURN_STOP;
      }
      if (option) {
        OptionStrings o;
        if (!PrepareOption(*this, m, B, o)) return QvCALLBACKRETURN_STOP;
        if (type == QvMSG_MMQUOTE) {
          rc = CallJava(e, side.object, side.methods[kCbMMQuoteOption], mm, o.sym, o.ds, o.und, o.ser, o.set);
        } else {
          rc = CallJava(e, side.object, side.methods[type == QvMSG_EXGQUOTE ? kCbExgQuoteOption : kCbTradeOption],
                        o.sym, o.ds, o.und, o.ser, o.set);
        }
        WriteBackOption(m, B);
      } else {
        jstring sym = GetjStringSymbol(q, exg);
        if (sym == nullptr || e->ExceptionCheck()) return QvCALLBACKRETURN_STOP;
        if (type == QvMSG_MMQUOTE) {
          rc = CallJava(e, side.object, side.methods[kCbMMQuoteEquity], mm, sym);
        } else {
          rc = CallJava(e, side.object, side.methods[type == QvMSG_EXGQUOTE ? kCbExgQuoteEquity : kCbTradeEquity], sym);
        }
      }
      break;
    }
    case QvMSG_CATEGORY:
      if (!checkSymbol(m)) return QvCALLBACKRETURN_CONTINUE;
      CopyHeader(m, B);
      rc = Category(*this, m, B, side);
      if (e->ExceptionCheck()) return QvCALLBACKRETURN_STOP;
      break;
    case QvMSG_SYMBOLCHANGE: {
      // Symbol changes and spins recompute the mark on every message instead of trusting the one
      // stored in the record.
      if (symbolFilterEnable != kFilterOff && SetSymbolFilterUserData(m) != kMarkDeliver)
        return QvCALLBACKRETURN_CONTINUE;
      CopyHeader(m, B);
      const YarmicSymbolChange& x = m->coreData.SymbolChange;
      std::memcpy(B[kBufSymbolChange], &x, sizeof x);
      jstring old = nullptr;
      if (x.pqvsSymbolOld != nullptr) {
        old = GetjStringSymbolOld(x.pqvsSymbolOld, x.ListedExgOld);
        if (old == nullptr || e->ExceptionCheck()) return QvCALLBACKRETURN_STOP;
      }
      if (!option) {
        jstring sym = GetjStringSymbol(q, exg);
        if (sym == nullptr || e->ExceptionCheck()) return QvCALLBACKRETURN_STOP;
        rc = CallJava(e, side.object, side.methods[kCbSymbolChangeEquity], old, sym);
        break;
      }
      // Files the option key before the strings are looked up, so it is filed even when a lookup
      // fails.
      RecordOptionKey(m);
      OptionStrings o;
      if (!PrepareOption(*this, m, B, o)) return QvCALLBACKRETURN_STOP;
      // The old contract's strings are made for this call only, so the lookup of the current
      // contract (which may share its cache slot) keeps its strings.
      jstring ods = nullptr, oun = nullptr, ose = nullptr, oss = nullptr;
      const QvOptionHdr* oh = x.pqvOptionHdrOld;
      // The old header's strings are made only when the old symbol is present too.
      if (x.pqvsSymbolOld != nullptr && oh != nullptr) {
        std::memcpy(B[kBufSymbolChangeOptionHdr], oh, sizeof(QvOptionHdr));
        ods = GetjStringDateAndStrike(oh->pqvsDateAndStrike);
        if (oh->pqvsUnderlying != nullptr) oun = NewJString(oh->pqvsUnderlying->String);
        if (oh->pqvsSeriesChain != nullptr) ose = NewJString(oh->pqvsSeriesChain->String);
        if (oh->pqvsSpecialSettle != nullptr) oss = NewJString(oh->pqvsSpecialSettle->String);
        if (e->ExceptionCheck()) return QvCALLBACKRETURN_STOP;
      }
      rc = CallJava(e, side.object, side.methods[kCbSymbolChangeOption], old, o.sym, o.ds, o.und, o.ser, o.set, ods,
                    oun, ose, oss);
      WriteBackOption(m, B);
      break;
    }
    case QvMSG_SYMBOLSPIN: {
      if (symbolFilterEnable != kFilterOff && SetSymbolFilterUserData(m) != kMarkDeliver)
        return QvCALLBACKRETURN_CONTINUE;
      CopyHeader(m, B);
      std::memcpy(B[kBufSymbolSpin], &m->coreData.SymbolSpin, sizeof(YarmicSymbolSpin));
      if (option) {
        RecordOptionKey(m);
        OptionStrings o;
        if (!PrepareOption(*this, m, B, o)) return QvCALLBACKRETURN_STOP;
        rc = CallJava(e, side.object, side.methods[kCbSymbolSpinOption], o.sym, o.ds, o.und, o.ser, o.set);
        WriteBackOption(m, B);
      } else {
        jstring sym = GetjStringSymbol(q, exg);
        if (sym == nullptr || e->ExceptionCheck()) return QvCALLBACKRETURN_STOP;
        rc = CallJava(e, side.object, side.methods[kCbSymbolSpinEquity], sym);
      }
      break;
    }
    default:
      return QvCALLBACKRETURN_CONTINUE;
  }
  // Runs only for messages that reached a break. Filtered and failed paths returned earlier and
  // write nothing back.
  WriteBackUserData(q, B[kBufSymbolUserData]);
  return rc;
}

// Called once per symbol by the spin at loaded state. It stores the filter mark when filtering is
// on, then files the option key or the equity symbol. The return value is always 0.
int ThreadData::SetReverseLookup(const YarmicSystem*, const YarmicMessage* m) {
  if (m == nullptr || m->coreHeader.pqvStringSymbol == nullptr) return 0;
  if (symbolFilterEnable != kFilterOff) SetSymbolFilterUserData(m);
  if (m->coreHeader.pqvOptionHdr != nullptr) {
    RecordOptionKey(m);
  } else {
    QvString* q = m->coreHeader.pqvStringSymbol;
    RecordReverse(q->String, m->coreHeader.ListedExg, q);
  }
  return 0;
}

// Delivers a symbol spin to the spin's Java side. Its strings are fresh local references freed by
// the frame, and it does not use the run's caches. Filtering uses the same marks as run messages.
int ThreadData::UserSpin(const YarmicSystem*, const YarmicMessage* m) {
  JNIEnv* e = env;
  if (e == nullptr || spin == nullptr || m == nullptr) return QvCALLBACKRETURN_CONTINUE;
  if (e->ExceptionCheck()) return QvCALLBACKRETURN_STOP;
  QvString* q = m->coreHeader.pqvStringSymbol;
  if (q == nullptr) return QvCALLBACKRETURN_CONTINUE;
  if (!checkSymbol(m)) return QvCALLBACKRETURN_CONTINUE;
  const JavaSide& side = *spin;
  uint8_t* const* B = side.buffers;
  LocalFrame frame(e, kFrameRefs);
  if (!frame.ok()) return QvCALLBACKRETURN_STOP;
  CopyHeader(m, B);
  std::memcpy(B[kBufSymbolSpin], &m->coreData.SymbolSpin, sizeof(YarmicSymbolSpin));
  int rc;
  const QvOptionHdr* hdr = m->coreHeader.pqvOptionHdr;
  if (hdr != nullptr) {
    auto text = [&](const QvString* p) { return p != nullptr ? NewJString(p->String) : nullptr; };
    jstring sym = NewJString(q->String);
    jstring und = text(hdr->pqvsUnderlying);
    jstring ser = text(hdr->pqvsSeriesChain);
    jstring set = text(hdr->pqvsSpecialSettle);
    jstring ds = nullptr;
    if (hdr->pqvsDateAndStrike != nullptr) {
      const char* t = hdr->pqvsDateAndStrike->String;
      // Gives a length of 0, 1 or 2, the same text GetjStringDateAndStrike would make.
      ds = NewJString(t, t[0] == '\0' ? 0 : (t[1] == '\0' ? 1 : 2));
    } else {
      ds = NewJString("");
    }
    // One check covers all the strings above, because NewJString makes no call once an exception
    // is pending.
    if (e->ExceptionCheck()) return QvCALLBACKRETURN_STOP;
    RecordOptionKey(m);
    std::memcpy(B[kBufOptionHdr], hdr, sizeof(QvOptionHdr));
    CopyUserData(B[kBufContractUserData], hdr->pqvsDateAndStrike);
    CopyUserData(B[kBufUnderlyingUserData], hdr->pqvsUnderlying);
    rc = CallJava(e, side.object, side.methods[kCbUserSymbolSpinOption], sym, ds, und, ser, set);
    WriteBackOption(m, B);
  } else {
    RecordReverse(q->String, m->coreHeader.ListedExg, q);
    jstring sym = NewJString(q->String);
    if (sym == nullptr) return QvCALLBACKRETURN_STOP;
    rc = CallJava(e, side.object, side.methods[kCbUserSymbolSpinEquity], sym);
  }
  WriteBackUserData(q, B[kBufSymbolUserData]);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Decoder callbacks: nothing thrown in C++ may reach the decoder.

namespace {

// Raises java.lang.Error unless an exception is already pending. Without an environment, it only
// returns STOP.
int Fail(JNIEnv* env, const char* what) {
  if (env != nullptr && !env->ExceptionCheck()) {
    jclass err = env->FindClass("java/lang/Error");
    if (err != nullptr) env->ThrowNew(err, what);
  }
  return QvCALLBACKRETURN_STOP;
}

// Catches every C++ exception so none unwinds into the decoder. If TD() itself throws, td stays
// null and no Java error is raised.
template <class F>
int Guard(F&& f) {
  ThreadData* td = nullptr;
  try {
    td = &TD();
    return f(*td);
  } catch (const std::bad_alloc&) {
    return Fail(td ? td->env : nullptr, "Yarmic: out of native memory in a callback");
  } catch (...) {
    return Fail(td ? td->env : nullptr, "Yarmic: native failure in a callback");
  }
}

// Copies a listing record into its buffer, then calls Java with the path and the optional
// permission text. Both texts are bounded by their field sizes with strnlen, so they need no
// terminator within those fields. The function returns 1 without calling Java when there is no
// listing side, no record, a pending exception or no frame.
int Listing(ThreadData& td, int method, int buffer, const void* record, size_t bytes, const char* path, size_t pathMax,
            const char* perm, size_t permMax) {
  JNIEnv* e = td.env;
  const JavaSide* side = td.listing;
  if (e == nullptr || side == nullptr || record == nullptr) return 1;
  if (e->ExceptionCheck()) return 1;
  LocalFrame frame(e, 8);
  if (!frame.ok()) return 1;
  std::memcpy(side->buffers[buffer], record, bytes);
  jstring jpath = td.NewJString(path, strnlen(path, pathMax));
  jstring jperm = perm != nullptr ? td.NewJString(perm, strnlen(perm, permMax)) : nullptr;
  if (e->ExceptionCheck()) return 1;
  if (perm != nullptr) return CallJava(e, side->object, side->methods[method], jpath, jperm);
  return CallJava(e, side->object, side->methods[method], jpath);
}

}  // namespace

// Each decoder entry point routes through Guard to the calling thread's ThreadData.
int QV_STDCALL OnYarmicCallback(const YarmicSystem* s, const YarmicMessage* m) {
  return Guard([&](ThreadData& td) { return td.Callback(s, m); });
}

int QV_STDCALL OnYarmicCallbackSetReverseLookup(const YarmicSystem* s, const YarmicMessage* m) {
  return Guard([&](ThreadData& td) { return td.SetReverseLookup(s, m); });
}

int QV_STDCALL OnYarmicCallbackSymbolSpin(const YarmicSystem* s, const YarmicMessage* m) {
  return Guard([&](ThreadData& td) { return td.UserSpin(s, m); });
}

int QV_STDCALL OnYarmicCallbackTapeList(void*, const YarmicTapeFile* f) {
  return Guard([&](ThreadData& td) {
    // A null record returns 0 without calling Java.
    if (f == nullptr) return 0;
    return Listing(td, kCbTapeList, kBufTapeFileInfo, f, sizeof(YarmicTapeFile), f->PathnameStrZ,
                   sizeof f->PathnameStrZ, f->PermSet, sizeof f->PermSet);
  });
}

int QV_STDCALL OnYarmicCallbackAPIList(void*, const YarmicAPIDLLFile* f) {
  return Guard([&](ThreadData& td) {
    if (f == nullptr) return 0;
    // The 316 bytes copied equal the m_APIDLLFileInfo minimum. No permission text is passed, so
    // cbAPIList receives the path alone.
    return Listing(td, kCbAPIList, kBufAPIDLLFileInfo, f, 316, f->PathnameStrZ, sizeof f->PathnameStrZ, nullptr, 0);
  });
}

}  // namespace yarmic_java
