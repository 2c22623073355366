// Text dumps of the heap (configuration, range, free space, pools) and their printing.
#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/memory/QvNew.h"
#include "decoder/memory/QvNewInternal.h"
#include "decoder/runtime/QvNumText.h"

using namespace qvnew_detail;

namespace {

// Any nonzero flag byte reads "true".
const char* TrueFalse(uint8_t flag) { return flag ? "true" : "false"; }

// Names a commit-block kind for the block listing. A kind outside the six listed prints "Unknown"
// rather than failing.
const char* KindName(uint8_t kind) {
  switch (kind) {
    case QvBLOCK_FREE:
      return "Free";
    case QvBLOCK_COMMIT_ARRAY:
      return "Commit Block Array";
    case QvBLOCK_FIXED_ARRAY:
      return "Fixed Pool Array";
    case QvBLOCK_RANDOM_ARRAY:
      return "Random Pool Array";
    case QvBLOCK_FIXED_POOL:
      return "Fixed Pool Block";
    case QvBLOCK_RANDOM_POOL:
      return "Random Pool Block";
    default:
      return "Unknown";
  }
}

// Passing pointers through const void* makes the stream print the address. A uint8_t* would pick
// the character-string overload and print the bytes it points at.
const void* Addr(const void* p) { return p; }

// Hands each line of the text to the printer as text (never as a format). A line longer than
// 255 characters ends the printing.
void PrintLines(QvNewMessagePrinter printer, const std::string& text) {
  // A null printer drops the text without a word.
  if (printer == nullptr) return;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The length of the line without its newline, since the last piece may have none. Example:
    // "ab\ncd" gives "ab" from position 0, then "cd" from position 3. A trailing newline adds no
    // empty line, because the loop stops at the end of the text.
    size_t len = (nl == std::string::npos ? text.size() : nl) - pos;
    // This line and all after it are dropped, not cut short.
    if (len > 255) return;
    std::string line = text.substr(pos, len);
    // The line is the argument of a fixed "%s\n" format, so a '%' in dumped text is printed as it
    // is rather than read as a conversion.
    printer(QVNEW_UNIT_UTILS, __LINE__, "%s\n", line.c_str());
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
}

// ---- the dump parts, without the lock ----

void DumpConfigurationText(const QvNew* h, std::ostream& os) {
  // Writes every configuration field as one block that ends in a blank line. The granularity and
  // the two VM fields are in hex, the rest in decimal.
  const QvNewConfig& c = h->m_config;
  os << "QvNew Configuration:\n";
  os << "    TraceEnabled:           " << TrueFalse(c.TraceEnabled) << "\n";
  os << "    Top-Down Desired:       " << TrueFalse(c.TopDownDesired) << "\n";
  os << "    Multi-Threaded:         " << TrueFalse(c.MultiThreaded) << "\n";
  os << "    Malloc on Failure:      " << TrueFalse(c.MallocOnFailure) << "\n";
  os << "    Lock Virtual Memory:    " << TrueFalse(c.LockVirtualMemory) << "\n";
  os << "    NUMA Node:              ";
  // -1 means no node was chosen.
  if (c.NUMANode == -1)
    os << "Not Set";
  else
    os << c.NUMANode;
  os << "\n";
  // std::dec puts decimal back at once, so later numbers on the shared stream are not printed in
  // hex.
  os << "    Allocation Granularity: 0x" << std::hex << c.AllocationGranularity << std::dec << "\n";
  os << "    Number of Random Pools: " << c.NumberOfRandomPools << "\n";
  os << "    Number of Fixed Pools:  " << c.NumberOfFixedPools << "\n";
  os << "    Maximum Fixed Alloc:    " << c.MaximumFixedAlloc << "\n";
  os << "    Desired VM Blocks:      0x" << std::hex << c.DesiredVMBlocks << std::dec << "\n";
  os << "    Desired VM Address:     0x" << std::hex << c.DesiredVMAddress << std::dec << "\n";
  os << "\n";
}

// firstBlock and endBlock bound only the block listing. An endBlock of 0, or one past the last
// block, means up to the last block. A firstBlock at or beyond that end lists nothing.
void DumpMemoryText(const QvNew* h, std::ostream& os, bool listBlocks, uint32_t firstBlock, uint32_t endBlock) {
  const uint64_t g = h->m_config.AllocationGranularity;
  os << "QvNew Memory -\n";
  os << "    Start Address: " << Addr(h->m_rangeStart) << "\n";
  // Without a range the end address shows as null, whatever m_rangeEnd still holds.
  os << "    End Address:   " << Addr(h->m_rangeStart ? h->m_rangeEnd : nullptr) << "\n";
  os << "    Number Blocks: " << UInt32ToCommaText(h->m_numBlocks) << " at " << UInt64ToCommaText(g) << " bytes each\n";
  os << "    Total Bytes:   " << UInt64ToCommaText(h->m_rangeSize) << "\n";
  os << "    Free Blocks:   " << UInt32ToCommaText(h->m_freeBlocks) << "\n";
  // Free bytes are free granules times the granularity: 12 free blocks at 65,536 bytes give
  // 786,432.
  os << "    Free Bytes:    " << UInt64ToCommaText((uint64_t)h->m_freeBlocks * g) << "\n";
  // The summary is always written. The per-block list needs both the request and a commit array.
  if (!listBlocks || h->m_commit == nullptr) return;
  os << "Virtual memory blocks\n";
  uint32_t end = (endBlock == 0 || endBlock > h->m_numBlocks) ? h->m_numBlocks : endBlock;
  for (uint32_t b = firstBlock; b < end; ++b)
    os << "Block " << std::setw(6) << b << " - Address: " << Addr(h->m_rangeStart + (uint64_t)b * g) << " - "
       << KindName(h->m_commit[b].kind) << "\n";
}

// Finds each maximal run of free commit blocks in one pass. Example: kinds Free, Free, Fixed Pool
// Block, Free give a run of 2 at block 0 and a run of 1 at block 3, 3 in all.
void DumpFreeSpaceText(const QvNew* h, std::ostream& os, bool detail) {
  const uint64_t g = h->m_config.AllocationGranularity;
  uint64_t total = 0;
  bool first = true;
  if (h->m_commit != nullptr) {
    uint32_t b = 0;
    while (b < h->m_numBlocks) {
      if (h->m_commit[b].kind != QvBLOCK_FREE) {
        ++b;
        continue;
      }
      uint32_t runStart = b;
      while (b < h->m_numBlocks && h->m_commit[b].kind == QvBLOCK_FREE) ++b;
      uint32_t len = b - runStart;
      total += len;
      if (detail) {
        // The "Free space:" heading is written once, before the first run, and only with detail.
        // With no free block it never appears.
        if (first)
          os << "\n"
             << "Free space:\n";
        first = false;
        os << "   " << UInt32ToCommaText(len) << " blocks free at " << Addr(h->m_rangeStart + (uint64_t)runStart * g)
           << " - " << UInt64ToCommaText((uint64_t)len * g) << " bytes\n";
      }
    }
  }
  // The totals are written even without a commit array, as zeros.
  os << "\n";
  os << "    Total Free Blocks = " << UInt64ToCommaText(total) << "\n";
  os << "    Total Free Bytes = " << UInt64ToCommaText(total * g) << "\n";
}

void DumpRandomPoolText(const QvNew* h, std::ostream& os, uint32_t index, bool detail) {
  // The index is checked against the configured maximum, not the number allocated, so a slot with
  // no memory prints "not allocated".
  if (h->m_random == nullptr || index >= h->m_config.NumberOfRandomPools) {
    os << "Invalid random pool # " << index << "\n";
    return;
  }
  // The index is padded to two digits with zeros. The fill goes back to a space so the pool's own
  // text is not zero-padded.
  os << "Random Pool #" << std::setw(2) << std::setfill('0') << index << std::setfill(' ') << " ";
  if (detail)
    RandomPool::DumpDetail(&h->m_random[index], os);
  else
    RandomPool::DumpSummary(&h->m_random[index], os);
}

void DumpRandomPoolsText(const QvNew* h, std::ostream& os, bool detail) {
  uint64_t total = 0;
  // Signed, because each pool adds its free bytes less 8. A pool with fewer than 8 free bytes adds
  // a negative amount instead of wrapping.
  int64_t free = 0;
  if (h->m_random != nullptr)
    for (uint32_t i = 0; i < h->m_config.NumberOfRandomPools; ++i) {
      const RandomPool& p = h->m_random[i];
      // A slot whose start is null holds no memory and adds nothing.
      if (p.start == nullptr) continue;
      total += (uint64_t)(p.end - p.start);
      free += (int64_t)p.m_FreeBytes - 8;
    }
  os << "\n";
  os << "Random Pools - \n";
  os << "    Random Pools Allocated: " << UInt32ToCommaText(h->m_randomPoolsAllocated) << "\n";
  os << "      Maximum Random Pools: " << UInt32ToCommaText(h->m_config.NumberOfRandomPools) << "\n";
  os << "               Total Bytes: " << UInt64ToCommaText(total) << "\n";
  os << "          Total Free Bytes: " << Int64ToCommaText(free) << "\n";
  // With detail, each pool that has memory gets a one-line summary, never the block walk.
  if (detail && h->m_random != nullptr)
    for (uint32_t i = 0; i < h->m_config.NumberOfRandomPools; ++i)
      if (h->m_random[i].start != nullptr) DumpRandomPoolText(h, os, i, false);
}

// Detail prints the index unpadded, then the slot listing. The summary form pads the index to four
// digits.
void DumpFixedPoolText(const QvNew* h, std::ostream& os, uint32_t index, bool detail) {
  if (h->m_fixed == nullptr || index >= h->m_config.NumberOfFixedPools) {
    os << "Invalid fixed pool #" << index << "\n";
    return;
  }
  if (detail) {
    os << "Fixed Pool #" << index;
    FixedSizePool::DumpDetail(&h->m_fixed[index], os);
  } else {
    os << "Fixed Pool #" << std::setw(4) << std::setfill('0') << index << std::setfill(' ');
    FixedSizePool::DumpSummary(&h->m_fixed[index], os);
  }
}

void DumpFixedPoolsText(const QvNew* h, std::ostream& os, bool detail) {
  // Counts the slots that have memory, which may differ from the heap's m_fixedPoolsAllocated
  // counter.
  uint32_t withMemory = 0;
  uint64_t total = 0, free = 0;
  if (h->m_fixed != nullptr)
    for (uint32_t i = 0; i < h->m_config.NumberOfFixedPools; ++i) {
      const FixedSizePool& p = h->m_fixed[i];
      if (p.start == nullptr) continue;
      ++withMemory;
      total += p.memorySize;
      // Free bytes are the whole-slot span up to pEndOfMemory less the slots in use, so bump room
      // and listed free slots both count. Example: 1,000 slots of 32 bytes with 250 in use give
      // 24,000.
      free += (uint64_t)(p.pEndOfMemory - p.start) - (uint64_t)p.allocated * p.dwBlockSize;
    }
  os << "\n";
  os << "Fixed Pools - \n";
  os << "     Fixed Pools Allocated: " << UInt32ToCommaText(withMemory) << "\n";
  os << "       Maximum Fixed Pools: " << UInt32ToCommaText(h->m_config.NumberOfFixedPools) << "\n";
  os << "               Total Bytes: " << UInt64ToCommaText(total) << "\n";
  os << "          Total Free Bytes: " << UInt64ToCommaText(free) << "\n";
  if (detail && h->m_fixed != nullptr)
    for (uint32_t i = 0; i < h->m_config.NumberOfFixedPools; ++i)
      if (h->m_fixed[i].start != nullptr) DumpFixedPoolText(h, os, i, false);
}

void DumpFixedPoolsOfSizeText(const QvNew* h, std::ostream& os, uint64_t size, bool detail) {
  // Sizes run from 1 to MaximumFixedAlloc; 0 has no class.
  if (size == 0 || size > h->m_config.MaximumFixedAlloc || h->m_classLists == nullptr) {
    os << "Invalid fixed allocation size of " << size << "\n";
    return;
  }
  // A size's class is its count of 8-byte units, rounded up, less one. Example: 20 becomes 3
  // units, class 2, the same class as every size from 17 to 24.
  const uint32_t c = (uint32_t)((size + 7) / 8 - 1);
  if (h->m_classLists[c] == nullptr) {
    os << "No fixed pools for allocation size of " << size << "\n";
    return;
  }
  for (const FixedSizePool* p = h->m_classLists[c]; p != nullptr; p = p->next)
    DumpFixedPoolText(h, os, (uint32_t)(p - h->m_fixed), detail);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pool texts

void RandomPool::DumpSummary(const RandomPool* p, std::ostream& os) {
  if (p->start == nullptr) {
    os << "not allocated\n";
    return;
  }
  const uint64_t size = (uint64_t)(p->end - p->start);
  // As in the pools summary, 8 bytes of m_FreeBytes are not counted as free. Example: a
  // 1,048,576-byte pool with m_FreeBytes 524,296 shows Alloc 524,280, Free 524,288 and 50%.
  const int64_t free = (int64_t)p->m_FreeBytes - 8;
  os << "Addr: " << Addr(p->start) << " Bytes: " << UInt64ToCommaText(size)
     << " Alloc: " << UInt64ToCommaText(size - p->m_FreeBytes) << " Free: " << Int64ToCommaText(free) << " ("
     << (size ? free * 100 / (int64_t)size : 0) << "%)\n";
}

void RandomPool::DumpDetail(const RandomPool* p, std::ostream& os) {
  // The summary comes first, with its "not allocated" for an empty slot. The walk follows only for
  // a pool that has memory.
  DumpSummary(p, os);
  if (p->start == nullptr) return;
  os << "Detail:\n";
  uint64_t number = 0, allocated = 0, free = 0;
  const uint8_t* cur = p->start;
  while (cur < p->pNextMax) {
    // Each block starts with an 8-byte header. The size is the header with its low three bits
    // cleared, and bit 0 set marks the block free. Example: header 0x41 is a free 64-byte block,
    // and the next header lies 72 bytes on.
    uint64_t header = *(const uint64_t*)cur;
    uint64_t size = header & ~(uint64_t)7;
    // A header whose block would pass pNextMax ends the walk, so no read goes beyond the walked
    // part.
    if ((uint64_t)(p->pNextMax - cur) < size + 8) break;
    bool isFree = (header & 1) != 0;
    (isFree ? free : allocated) += 1;
    os << "    Block # " << ++number << " Addr: " << Addr(cur + 8) << "  Size: " << UInt64ToCommaText(size)
       << " bytes - " << (isFree ? "Free" : "Allocated") << "\n";
    cur += size + 8;
  }
  // The room above pNextMax is listed as one last free block when it is larger than one 8-byte
  // header. Its address is given past that header, like the others.
  if (p->end - p->pNextMax > 8) {
    ++free;
    os << "    Block # " << ++number << " Addr: " << Addr(p->pNextMax + 8)
       << "  Size: " << UInt64ToCommaText((uint64_t)(p->end - p->pNextMax) - 8) << " bytes - Free\n";
  }
  os << "\n";
  os << "Total Allocated Blocks = " << UInt64ToCommaText(allocated) << "\n";
  os << "Total Free Blocks = " << UInt64ToCommaText(free) << "\n";
}

void FixedSizePool::DumpSummary(const FixedSizePool* p, std::ostream& os) {
  if (p->start == nullptr) {
    os << " not allocated\n";
    return;
  }
  const uint64_t total = p->TotalSlots();
  os << " Alloc Size: " << UInt64ToCommaText(p->dwBlockSize) << " Addr: " << Addr(p->start)
     << " Blocks: " << UInt64ToCommaText(total) << " Allocated: " << UInt32ToCommaText(p->allocated)
     << " Free: " << UInt64ToCommaText(total - p->allocated) << "\n";
}

void FixedSizePool::DumpDetail(const FixedSizePool* p, std::ostream& os) {
  // The block size is checked too, because the walk below steps by it and divides by it.
  if (p->start == nullptr || p->dwBlockSize == 0) {
    os << " pool not allocated\n";
    return;
  }
  DumpSummary(p, os);
  os << "\n";
  os << "Detail:\n";
  // The free slots, from both lists (walks bounded by the number of slots below pNextMax).
  const uint64_t bs = p->dwBlockSize;
  // The slots below the bump pointer. Each list walk stops after at most one node more than this,
  // so a list that loops cannot run forever.
  const uint64_t below = (uint64_t)(p->pNextMax - p->start) / bs;
  std::vector<const uint8_t*> onList;
  for (const uint8_t* head : {p->pFreeList, p->pFreeList2}) {
    uint64_t n = 0;
    // A node outside [start, pNextMax) ends that list's walk instead of being followed.
    for (const uint8_t* node = head; node != nullptr && node >= p->start && node < p->pNextMax && n <= below;
         node = *(const uint8_t* const*)node, ++n)
      onList.push_back(node);
  }
  // Sorted once, so each slot's lookup is a binary search rather than a scan of both lists.
  std::sort(onList.begin(), onList.end());
  // Only slots below pNextMax are listed, not the bump area above it.
  for (const uint8_t* slot = p->start; slot + bs <= p->pNextMax; slot += bs)
    os << "    Ptr: " << Addr(slot) << " - "
       << (std::binary_search(onList.begin(), onList.end(), slot) ? "On Free List" : "Allocated") << "\n";
}

void RandomPool::Print(const RandomPool* p, QvNewMessagePrinter printer, bool detail) {
  // Renders into a string first so PrintLines can cut it into lines.
  std::ostringstream os;
  if (detail)
    DumpDetail(p, os);
  else
    DumpSummary(p, os);
  PrintLines(printer, os.str());
}

void FixedSizePool::Print(const FixedSizePool* p, QvNewMessagePrinter printer, bool detail) {
  std::ostringstream os;
  if (detail)
    DumpDetail(p, os);
  else
    DumpSummary(p, os);
  PrintLines(printer, os.str());
}

// ---------------------------------------------------------------------------------------------
// Whole-heap dumps (under the heap's lock)

void QvNew::DumpConfiguration(QvNew* h, std::ostream& os) {
  // Each whole-heap dump holds the heap's lock for the whole text, so all figures come from one
  // state.
  LockGuard lock(h);
  DumpConfigurationText(h, os);
}

void QvNew::DumpMemory(QvNew* h, std::ostream& os, bool listBlocks, uint32_t firstBlock, uint32_t endBlock) {
  LockGuard lock(h);
  DumpMemoryText(h, os, listBlocks, firstBlock, endBlock);
}

void QvNew::DumpFreeSpace(QvNew* h, std::ostream& os, bool detail) {
  LockGuard lock(h);
  DumpFreeSpaceText(h, os, detail);
}

void QvNew::DumpRandomPools(QvNew* h, std::ostream& os, bool detail) {
  LockGuard lock(h);
  DumpRandomPoolsText(h, os, detail);
}

void QvNew::DumpRandomPool(QvNew* h, std::ostream& os, uint32_t index, bool detail) {
  LockGuard lock(h);
  DumpRandomPoolText(h, os, index, detail);
}

void QvNew::DumpFixedPools(QvNew* h, std::ostream& os, bool detail) {
  LockGuard lock(h);
  DumpFixedPoolsText(h, os, detail);
}

void QvNew::DumpFixedPool(QvNew* h, std::ostream& os, uint32_t index, bool detail) {
  LockGuard lock(h);
  DumpFixedPoolText(h, os, index, detail);
}

void QvNew::DumpFixedPoolsOfSize(QvNew* h, std::ostream& os, uint64_t size, bool detail) {
  LockGuard lock(h);
  DumpFixedPoolsOfSizeText(h, os, size, detail);
}

// Writes the same parts as PrintAll, but never the per-block listing, even with detail.
void QvNew::Dump(QvNew* h, std::ostream& os, bool detail) {
  LockGuard lock(h);
  DumpConfigurationText(h, os);
  DumpMemoryText(h, os, false, 0, 0);
  DumpFreeSpaceText(h, os, detail);
  DumpRandomPoolsText(h, os, detail);
  DumpFixedPoolsText(h, os, detail);
}

// ---------------------------------------------------------------------------------------------
// Printing through the heap's message printer (only with TraceEnabled)

#define QVNEW_PRINT_DUMP(h, body)            \
  do {                                       \
    if (!(h)->m_config.TraceEnabled) return; \
    std::ostringstream os;                   \
    {                                        \
      LockGuard lock(h);                     \
      body;                                  \
    }                                        \
    PrintLines((h)->m_print, os.str());      \
  } while (0)

// Unlike Dump, this passes detail as the block-listing flag too. The macro returns at once without
// TraceEnabled. It builds the text under the lock and hands it to the printer only after the lock
// is released.
void QvNew::PrintAll(QvNew* h, bool detail) {
  QVNEW_PRINT_DUMP(h, {
    DumpConfigurationText(h, os);
    DumpMemoryText(h, os, detail, 0, 0);
    DumpFreeSpaceText(h, os, detail);
    DumpRandomPoolsText(h, os, detail);
    DumpFixedPoolsText(h, os, detail);
  });
}

void QvNew::PrintConfiguration(QvNew* h) { QVNEW_PRINT_DUMP(h, DumpConfigurationText(h, os)); }

void QvNew::PrintMemory(QvNew* h, bool listBlocks, uint32_t firstBlock, uint32_t endBlock) {
  QVNEW_PRINT_DUMP(h, DumpMemoryText(h, os, listBlocks, firstBlock, endBlock));
}

void QvNew::PrintFreeSpace(QvNew* h, bool detail) { QVNEW_PRINT_DUMP(h, DumpFreeSpaceText(h, os, detail)); }

void QvNew::PrintRandomPools(QvNew* h, bool detail) { QVNEW_PRINT_DUMP(h, DumpRandomPoolsText(h, os, detail)); }

void QvNew::PrintRandomPool(QvNew* h, uint32_t index, bool detail) {
  QVNEW_PRINT_DUMP(h, DumpRandomPoolText(h, os, index, detail));
}

void QvNew::PrintFixedPools(QvNew* h, bool detail) { QVNEW_PRINT_DUMP(h, DumpFixedPoolsText(h, os, detail)); }

void QvNew::PrintFixedPool(QvNew* h, uint32_t index, bool detail) {
  QVNEW_PRINT_DUMP(h, DumpFixedPoolText(h, os, index, detail));
}

void QvNew::PrintFixedPoolsOfSize(QvNew* h, uint64_t size, bool detail) {
  QVNEW_PRINT_DUMP(h, DumpFixedPoolsOfSizeText(h, os, size, detail));
}

// A null text prints nothing.
void QvNewPrintText(QvNewMessagePrinter printer, const char* text) {
  if (text != nullptr) PrintLines(printer, std::string(text));
}
