// Warms the standard library's lazily built process-wide caches.
//
// The first number written to or read from a stream builds the classic locale's numeric caches and
// installs them for the whole process. Built inside a run, they would come from that run's heap and
// dangle once the run ends, so the library builds them at load, on a thread without a heap, under a
// system-allocator scope.
#include <sstream>
#include <string>

#include "decoder/memory/QvNew.h"

void QvWarmStdCaches() {
  QvSystemAllocScope scope;
  {
    std::ostringstream os;
    os << 12345 << ' ' << -1 << ' ' << 1234567890123ll << ' ' << 42u << ' ' << 3.25 << ' ' << 1.5f << ' ' << true << ' '
       << (const void*)&os << ' ' << std::hex << 255 << std::dec << std::boolalpha << false;
    std::string text = os.str();
    std::istringstream is(text);
    long long a = 0;
    int b = 0;
    is >> a >> b;
  }
  {
    std::wostringstream ws;
    ws << 12345 << L' ' << 3.25 << L' ' << true;
  }
}
