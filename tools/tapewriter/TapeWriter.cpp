#include "TapeWriter.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace tapetest {

Intent buildIntent(const std::vector<Recorded>& recorded, const FileLayout& layout) {
  Intent in;
  if (layout.fileSize <= 512) {  // the decoder waits for the file to grow before it starts
    in.end = RunEnd::WaitsForFile;
    return in;
  }
  in.events.push_back(statusEvent(kInitializing, 1, 0, Cause::RunStart));
  in.events.push_back(statusEvent(kRunning, 0, 0, Cause::RunStart));

  std::vector<uint32_t> bad = layout.corruptedWholeBlocks;
  std::sort(bad.begin(), bad.end());
  size_t bi = 0;
  // A whole block is checked before its payload is fed: its error comes before every event of
  // the frames that end in it.
  auto blockErrorsUpTo = [&](uint32_t block) {
    for (; bi < bad.size() && bad[bi] <= block; ++bi) {
      Expected e = statusEvent(kError, kErrBlockCheck, bad[bi], Cause::BlockCheck);
      e.block = bad[bi];
      in.events.push_back(e);
      Expected r = statusEvent(kRunning, 0, 0, Cause::BlockCheck);
      r.block = bad[bi];
      in.events.push_back(r);
    }
  };

  // The day ends inside the file's last block, short of a whole one: the bytes that follow the
  // day's last frame there (three or more; fewer are taken as the frame's own end) must close the
  // block with its check word, or the decoder reports the block before it completes.
  auto closingCheckFails = [&](const Expected& end) {
    const uint64_t blockStart = uint64_t(end.block) * kBlockSize;
    if (end.block != layout.wholeBlocks || layout.fileSize <= blockStart) return false;
    const uint64_t present = layout.fileSize - blockStart;
    const uint64_t frameEnd = end.streamEnd - uint64_t(end.block) * kBlockPayload;
    if (present >= kBlockSize || present < frameEnd + 3) return false;
    return !layout.closedShort || layout.closingBlockCorrupted;
  };

  for (const Recorded& r : recorded) {
    if (r.event.streamEnd > layout.payloadPresent) break;  // not in the file
    blockErrorsUpTo(r.event.block);
    if (r.hasEvent) in.events.push_back(r.event);
    if (r.endsRun) {
      in.end = r.how;
      if (r.how == RunEnd::Complete && closingCheckFails(r.event)) {
        Expected e = statusEvent(kError, kErrBlockCheck, r.event.block, Cause::BlockCheck);
        e.block = r.event.block;
        in.events.push_back(e);
        Expected g = statusEvent(kRunning, 0, 0, Cause::BlockCheck);
        g.block = r.event.block;
        in.events.push_back(g);
      }
      if (r.how == RunEnd::Complete) {
        Expected c = statusEvent(kComplete, 0, 0, Cause::End);
        c.block = r.event.block;
        c.streamEnd = r.event.streamEnd;
        in.events.push_back(c);
      }
      in.result = r.how == RunEnd::ErrorEnd ? -3 : 0;
      return in;
    }
  }
  blockErrorsUpTo(UINT32_MAX);  // every whole block is read before the end
  if (layout.closedShort && !layout.closingBlockCorrupted) {
    in.end = RunEnd::Complete;
    Expected c = statusEvent(kComplete, 0, 0, Cause::End);
    c.streamEnd = layout.payloadPresent;
    c.block = layout.wholeBlocks;
    in.events.push_back(c);
  } else if (layout.closedShort) {
    // The spoiled closing check word leaves the register off 0: its four bytes are fed as frames.
    in.end = RunEnd::Unspecified;
  } else {
    in.end = RunEnd::Waits;
  }
  return in;
}

TapeWriter::TapeWriter(ByteSink& out, const HeaderSpec& spec) : spec_(spec), blocks_(out), frames_(blocks_) {
  frames_.header(spec_);
  bool channel10 = false;
  for (const ChannelEntry& e : spec_.channels) channel10 = channel10 || e.id == 10;
  coder_.setHeader(frames_.params().formatVersion, spec_.permissionSet, channel10);
}

FrameInfo TapeWriter::noOps(uint32_t count) {
  ControlPayload p;
  for (uint32_t i = 0; i < count; ++i) p.noOp();
  return frames_.control(p);
}

FrameInfo TapeWriter::sync(const SyncSpec& spec) {
  ControlPayload p;
  syncItem(p, coder_, spec);
  return frames_.control(p);
}

FrameInfo TapeWriter::setUpChannel(uint32_t ch, const SetUpSpec& spec) {
  // Before the first synchronisation the decoder refuses the frame (no tables); it is written as
  // given.
  if (!coder_.synced()) return frames_.channelFrame(ch, setUpPayload(spec));
  return frames_.channelFrame(ch, setUpPayload(coder_, ch, spec));
}

Intent TapeWriter::intent() const {
  if (!blocks_.closed()) throw std::logic_error("intent: close the tape first");
  return buildIntent(frames_.recorded(), blocks_.layout());
}

std::string tapeFileName(uint32_t tapeDate, const std::string& tag, char digit) {
  int y;
  unsigned m, d;
  dateOfDay(tapeDate, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", y, m, d);
  return std::string(buf) + "." + tag + ".qv" + digit;
}

uint32_t tapeDateFromFileName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  // ########.*.qv?
  if (name.size() < 8 + 1 + 4) return 0;
  for (int i = 0; i < 8; ++i)
    if (name[i] < '0' || name[i] > '9') return 0;
  if (name[8] != '.') return 0;
  size_t n = name.size();
  if (name.compare(n - 4, 3, ".qv") != 0) return 0;
  if (n - 4 < 9) return 0;  // the '*' part sits between the two dots (it may be empty)
  int y = std::stoi(name.substr(0, 4));
  unsigned m = unsigned(std::stoi(name.substr(4, 2))), d = unsigned(std::stoi(name.substr(6, 2)));
  try {
    return dayNumber(y, m, d);
  } catch (const std::invalid_argument&) {
    return 0;
  }
}

}  // namespace tapetest
