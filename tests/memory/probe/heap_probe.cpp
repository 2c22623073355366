// Probe library of the allocation-operator tests. It is linked like the decoder library (the
// standard library inside it, the heap's operators replacing the global ones, only these probe
// functions exported), so everything it allocates follows the library's rules.
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder/memory/QvNew.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// Like the decoder library's load hook.
__attribute__((constructor)) static void ProbeLoad() { QvWarmStdCaches(); }

// A heap for the calling thread, as the run driver makes one.
PROBE_EXPORT int qvprobe_begin(uint32_t blocks) {
  if (g_QvNew != nullptr) return 0;
  QvNew* h = QvNew::Create();
  if (h == nullptr) return 0;
  h->m_config = QvNewRunConfiguration(blocks, 0);
  h->m_config.DesiredVMAddress = 0;
  g_QvNew = h;
  g_AllocQvNew = h;
  if (!QvNew::Init(h, blocks, 0, -1)) {
    QvNew::Destroy(h);
    g_QvNew = nullptr;
    g_AllocQvNew = nullptr;
    return 0;
  }
  return 1;
}

// Net allocations of the calling thread's heap (queued releases from other threads applied).
PROBE_EXPORT uint64_t qvprobe_net_count() {
  if (g_QvNew == nullptr) return 0;
  uint64_t count = 0;
  QvNew::GetAllocTotals(g_QvNew, &count);
  return count;
}

PROBE_EXPORT void qvprobe_end() {
  QvNew* h = g_QvNew;
  if (h == nullptr) return;
  QvNew::Destroy(h);
  g_QvNew = nullptr;
}

PROBE_EXPORT int qvprobe_has_heap() { return QvNewOperatorHeap() != nullptr; }

// True when p lies in a live heap range of this library.
PROBE_EXPORT int qvprobe_in_heap(const void* p) { return QvNewFindLiveHeap(p) != nullptr; }

PROBE_EXPORT void* qvprobe_new(size_t n) { return ::operator new(n); }
PROBE_EXPORT void qvprobe_delete(void* p) { ::operator delete(p); }
PROBE_EXPORT void* qvprobe_new_array_nothrow(size_t n) { return new (std::nothrow) char[n]; }
PROBE_EXPORT void qvprobe_delete_array(void* p) { delete[](char*) p; }

// 1 when the throwing operator new reports failure with std::bad_alloc.
PROBE_EXPORT int qvprobe_new_throws(size_t n) {
  try {
    void* p = ::operator new(n);
    ::operator delete(p);
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

// Standard containers and streams made here: bit 0 string, 1 vector, 2 map node, 3 string stream
// buffer, each set when the memory lies in a heap. *during gets the net count while they live.
PROBE_EXPORT int qvprobe_std_in_heap(uint64_t* during) {
  int bits = 0;
  {
    std::string s(100, 'x');
    std::vector<int> v;
    for (int i = 0; i < 1000; ++i) v.push_back(i);
    std::map<int, std::string> m;
    for (int i = 0; i < 50; ++i) m[i] = std::string(40, (char)('a' + i % 26));
    std::ostringstream os;
    os << 12345 << ' ' << 3.25 << ' ' << std::string(300, 'z');
    std::string text = os.str();
    bits |= qvprobe_in_heap(s.data()) << 0;
    bits |= qvprobe_in_heap(v.data()) << 1;
    bits |= qvprobe_in_heap(&*m.begin()) << 2;
    bits |= qvprobe_in_heap(text.data()) << 3;
    if (during != nullptr) *during = qvprobe_net_count();
  }
  return bits;
}

// Formats numbers through a string stream into out.
PROBE_EXPORT int qvprobe_format_numbers(char* out, size_t size) {
  std::ostringstream os;
  os << 12345 << ' ' << -7 << ' ' << 3.25 << ' ' << 1e10 << ' ' << true << ' ' << std::hex << 255;
  std::string text = os.str();
  if (text.size() + 1 > size) return 0;
  memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

// A string object made on this thread and released by whichever thread calls the second function.
PROBE_EXPORT void* qvprobe_string_new(size_t n) { return new std::string(n, 's'); }
PROBE_EXPORT const void* qvprobe_string_data(void* s) { return ((std::string*)s)->data(); }
PROBE_EXPORT void qvprobe_string_delete(void* s) { delete (std::string*)s; }

// A thread started from a heap thread under a system-allocator scope, as objects that outlive a
// run must be; returns 1 when it ran and joined, and its own allocations avoided every heap.
PROBE_EXPORT int qvprobe_thread_in_scope() {
  int ok = 0;
  {
    QvSystemAllocScope scope;
    std::thread t([&ok] {
      std::string s(500, 't');
      ok = (qvprobe_has_heap() == 0 && qvprobe_in_heap(s.data()) == 0) ? 1 : 0;
    });
    t.join();
  }
  return ok;
}

// One whole run on the calling thread: a heap, the standard library at work, the heap gone.
// Returns the net allocation count seen just before the heap shut down.
PROBE_EXPORT int64_t qvprobe_run_cycle(uint32_t blocks) {
  if (!qvprobe_begin(blocks)) return -1;
  {
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("symbol-" + std::to_string(i));
    std::map<std::string, int> index;
    for (size_t i = 0; i < names.size(); ++i) index[names[i]] = (int)i;
    std::ostringstream os;
    for (const auto& kv : index) os << kv.first << '=' << kv.second << ' ' << kv.second * 0.5 << '\n';
    std::string text = os.str();
    (void)text;
  }
  int64_t count = (int64_t)qvprobe_net_count();
  qvprobe_end();
  return count;
}
