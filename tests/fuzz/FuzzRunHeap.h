// A run heap for fuzz targets that run decoder parts whose memory a run takes from its heap (a
// session of their own, code tables), and the allocation operators that serve them from it.
//
// In a run every allocation of the decoder comes from the thread's QvNew heap, whose fresh memory
// reads as zero: a symbol table sized for a listed exchange's capacity (megabytes) costs nothing
// until its slots are used. Served by the sanitizer's allocator instead, every such table is
// cleared byte by byte, faulted in and scanned for pointers, on every input: that, not the
// decoding, was most of each input's time. So these targets keep one heap for the whole process,
// install it as the thread's run heap (g_QvNew) for each input and give it back empty afterwards.
//
// Leaks stay caught. After each input the heap's own accounting must be back to zero blocks; if
// it is not, the input is reported as a leak and run once more on the system allocator only, so
// that the leak checker reports the lost blocks with the stacks that took them (a build without
// the leak checker aborts with the counts). Blocks of the sanitizer's allocator are checked by the
// fuzzer's own leak check after each input, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "decoder/memory/QvNew.h"

namespace fuzzheap {

// What the operators serve from a thread's run heap (g_QvNew with a range, outside a
// system-allocator scope): requests of kLargeRequest bytes or more, each between two poisoned
// guards (an overrun or an underrun of the block is reported as the sanitizer reports one of its
// own blocks). Smaller requests, those the heap cannot hold and every request on a thread without
// a run heap come from the sanitizer's allocator with all of its checks.
inline constexpr size_t kLargeRequest = 4096;  // from here on the decoder takes fresh memory as zero

// The heap kept between inputs: made on first use with a run's configuration (QvNewRunConfiguration)
// and never shut down.
QvNew* Heap();

// Installs Heap() as the calling thread's run heap (there must be none).
void Enter();
// Uninstalls it. Returns the number of blocks still taken from it (and their bytes in *bytes).
// When there are none, the heap's empty pools are released, which must leave it exactly as set-up
// did (else the process ends as a finding): the next input starts from the same heap.
uint64_t Leave(uint64_t* bytes);
// Reports a leak of `blocks` blocks of `bytes` bytes found by Leave, runs `again(context)` (the
// same input) once more without a run heap, so that the leak checker names the lost blocks and
// the stacks that took them, then ends the process as a finding.
[[noreturn]] void Leaked(uint64_t blocks, uint64_t bytes, void (*again)(void*), void* context);

// Runs one input's work on the kept heap (see above).
template <class F>
void RunOnHeap(F&& work) {
  Enter();
  work();
  uint64_t bytes = 0;
  if (const uint64_t left = Leave(&bytes); left != 0)
    Leaked(
        left, bytes, [](void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(); }, &work);
}

// An exact-size copy of n bytes, followed by `spare` zero bytes, from the system allocator (never
// the run heap, even for a large copy made while it is installed), so that a read past its end
// is caught.
class ExactCopy {
 public:
  ExactCopy(const uint8_t* from, size_t n, size_t spare = 0)
      : p_(static_cast<uint8_t*>(std::calloc(n + spare != 0 ? n + spare : 1, 1))) {
    if (p_ == nullptr) std::abort();
    if (n != 0) std::memcpy(p_, from, n);
  }
  ~ExactCopy() { std::free(p_); }
  ExactCopy(const ExactCopy&) = delete;
  ExactCopy& operator=(const ExactCopy&) = delete;
  uint8_t* data() const { return p_; }

 private:
  uint8_t* p_;
};

}  // namespace fuzzheap
