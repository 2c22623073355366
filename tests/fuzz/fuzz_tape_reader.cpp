// Arbitrary bytes as a tape file: block checks, the tape header and the frame stream, fed once
// block by block (as the file loop feeds whole blocks) and once in small pieces; then once more
// through a real decoder session, so that the frames reach the control channel (synchronisation
// with its table definitions, string and category definitions, control items), channel set-up
// frames and the code tables, with decoder errors raised and resumed by the run error handler.
// The session's memory comes from a run heap kept between inputs, as a run's does from its heap
// (FuzzRunHeap.h). Work is linear in the input; any crash, overrun, leak or hang is a finding.
//
// Decoder errors travel by SIGUSR1: run with -handle_usr1=0 so that libFuzzer leaves it alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzRunHeap.h"
#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/tape/QvFrameStream.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/posix/QvException.h"

namespace {

class FuzzSink final : public QvFrameSink {
 public:
  YarmicSystem system{};
  uint32_t channel = 255;
  uint32_t sums[256] = {};
  uint64_t events = 0;

  FuzzSink() {
    sys = &system;
    currentChannel = &channel;
  }
  void OnTapeHeader(const QvTapeInfo& info, bool ok) override {
    events += ok ? 1 : 2;
    if (std::strlen(info.Banner) > 255 || std::strlen(info.PermissionText) > 31) std::abort();
    if (ok) {
      uint8_t excluded[255] = {};
      uint8_t flags = 0;
      QvApplyChannelList(&info, 0xF, excluded, &flags);
      system.qvDate.DSTIndicator = uint8_t(info.TapeDate % 5);
    }
  }
  void OnTapeOpen() override { ++events; }
  void OnClock() override {
    ++events;
    const QvTime& t = system.qvTime;
    if (t.Millisecond > 999 || t.Second > 59 || t.Minute > 59) std::abort();
  }
  bool OnError(uint32_t code, uint32_t, const uint64_t*) override {
    events += code;
    return true;
  }
  uint32_t OnChannelFrame(uint32_t ch, const uint8_t* payload, uint32_t n, uint32_t bits) override {
    if (ch >= 255 || n == 0 || n > QV_CARRY_BUFFER || bits > 8 * n) std::abort();
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v += payload[i];  // every payload byte is readable
    sums[ch] += v;
    // Some frames fail inside, some are synchronisation frames.
    if ((v & 0x3F) == 0x3F) return QvERROR_FRAME_END;
    if (ch == 0 && (v & 0x3F) == 0x3E) return QV_FRAME_SYNC;
    return 0;
  }
  uint32_t* ValueSum(uint32_t ch) override { return ch % 3 == 0 ? nullptr : &sums[ch]; }
};

void FeedAsBlocks(const uint8_t* data, size_t size, size_t piece) {
  QvFrameStreamState fs;
  QvFrameStreamState_Init(&fs);
  FuzzSink sink;
  sink.controlFlags = (size & 1) ? QV_CF_EXCLUDE_CRC_CHECK : 0;
  uint32_t block = 0;
  for (size_t at = 0; at < size; at += QV_TAPE_BLOCK_SIZE, ++block) {
    const size_t n = size - at < QV_TAPE_BLOCK_SIZE ? size - at : QV_TAPE_BLOCK_SIZE;
    (void)QvBlockCheck(block, data + at, n);
    const size_t payload = n == QV_TAPE_BLOCK_SIZE ? QV_TAPE_BLOCK_PAYLOAD : (n >= 4 ? n - 4 : 0);
    // Each run in its own exact-size allocation, so a read past it is caught.
    for (size_t off = 0; off < payload; off += piece) {
      const size_t m = payload - off < piece ? payload - off : piece;
      std::vector<uint8_t> run(data + at + off, data + at + off + m);
      if (QvFrameStream_Feed(&fs, sink, run.data(), run.size()) != QV_FEED_OK) return;
    }
  }
}

// The frame stream's call-outs as a run's session host makes them.
class SessionSink final : public QvFrameSink {
 public:
  QvSOD* s;
  explicit SessionSink(QvSOD* session) : s(session) {
    sys = &s->system;
    controlFlags = s->controlFlags;
    currentChannel = &s->currentChannel;
  }
  void OnTapeHeader(const QvTapeInfo& info, bool ok) override {
    if (!ok) return;
    s->formatVersion = info.FormatVersion;
    s->tapeDate = info.TapeDate;
    s->permissionSetNumber = info.PermissionSetNumber;
    QvApplyChannelList(&info, s->controlFlags, s->excludedChannels, &s->flags);
    NDaysToDate(info.TapeDate, &s->system.qvDate);
  }
  void OnTapeOpen() override { QvStatusDispatch(s, QvCORESTATUS_TAPEOPEN, 0, 0, true); }
  void OnClock() override { (void)QvCallUserCallback(s, &s->statusMessage); }
  bool OnError(uint32_t code, uint32_t valueCount, const uint64_t* values) override {
    QvExceptionHandler::RaiseErrorV(QvExceptionHandler::GetThreadHandler(), int32_t(code), int32_t(valueCount), values);
    return true;
  }
  uint32_t OnChannelFrame(uint32_t ch, const uint8_t* payload, uint32_t n, uint32_t bits) override {
    if (ch >= 255 || n == 0 || n > QV_CARRY_BUFFER || bits > 8 * n) std::abort();
    return QvChannelFrame(s, ch, payload, n, bits);
  }
  uint32_t* ValueSum(uint32_t ch) override { return QvChannelValueSum(s, ch); }
};

uint64_t g_messages = 0;
int Count(const YarmicSystem*, const YarmicMessage* m) {
  if (!m || !m->coreHeader.pqvStringSymbol) std::abort();
  ++g_messages;
  return 0;
}

void FeedThroughSession(const uint8_t* data, size_t size, size_t piece, uint32_t flags) {
  QvSOD* s = static_cast<QvSOD*>(std::calloc(1, sizeof(QvSOD)));
  if (!s) return;
  QvSessionConstruct(s, fuzzheap::Heap(), "20240102.FUZZ.qv1", flags, 0);
  s->callback = &Count;
  SessionSink sink(s);
  QvFrameStreamState fs;
  QvFrameStreamState_Init(&fs);
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  const uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(s));
  bool going = true;
  for (size_t at = 0; going && at < size; at += QV_TAPE_BLOCK_SIZE) {
    const size_t n = size - at < QV_TAPE_BLOCK_SIZE ? size - at : QV_TAPE_BLOCK_SIZE;
    const size_t payload = n == QV_TAPE_BLOCK_SIZE ? QV_TAPE_BLOCK_PAYLOAD : (n >= 4 ? n - 4 : 0);
    for (size_t off = 0; going && off < payload; off += piece) {
      const size_t m = payload - off < piece ? payload - off : piece;
      // The caller's three spare bytes after the run, then the run's end is the allocation's end.
      const fuzzheap::ExactCopy run(data + at + off, m, 3);
      const uint8_t* p = run.data();
      QvFeedResult r = QV_FEED_OK;
      const int landed = QvRegion(
          h, &QvRunErrorHandler, 1, &value,
          [&]() -> int {
            r = QvFrameStream_Feed(&fs, sink, p, m);
            return 0;
          },
          [](const QvException_Signal&, int) -> int { return 1; });
      going = landed == 0 && r == QV_FEED_OK;
    }
  }
  // Everything the session holds is still consistent: the lookups walk it.
  for (int t = 0; t < 66; ++t) (void)QvLookupDefinedString(s, t, t * 3);
  for (uint32_t c = 0; c < 255; ++c) (void)QvChannelValueSum(s, c);
  QvSessionDestroy(s);
  std::free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * QV_TAPE_BLOCK_SIZE) return 0;
  FeedAsBlocks(data, size, QV_TAPE_BLOCK_SIZE);
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size && i < 64; ++i) h = (h ^ data[i]) * 16777619u;
  FeedAsBlocks(data, size, 1 + h % 97);
  // The same bytes with a sound header check word, so that mutations reach the frames.
  const uint32_t L = QvTapeHeaderLength(data, size);
  if (L >= QV_TAPE_HEADER_MIN && L <= QV_TAPE_HEADER_MAX && L <= size) {
    std::vector<uint8_t> fixed(data, data + size);
    const uint32_t word = Crc32Update(0xFFFFFFFFu, fixed.data(), L - 4);
    for (int i = 0; i < 4; ++i) fixed[L - 4 + i] = uint8_t(word >> (8 * i));
    FeedAsBlocks(fixed.data(), fixed.size(), 1 + (h >> 8) % 61);
    fuzzheap::RunOnHeap([&] {
      FeedThroughSession(fixed.data(), fixed.size(), (h & 1) ? QV_TAPE_BLOCK_SIZE : 1 + (h >> 16) % 89,
                         (h & 2) ? QV_CF_EXCLUDE_CRC_CHECK : 0);
    });
  } else {
    fuzzheap::RunOnHeap([&] { FeedThroughSession(data, size, QV_TAPE_BLOCK_SIZE, 0); });
  }
  return 0;
}
