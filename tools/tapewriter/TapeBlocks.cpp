/*
 * Writes the block layer of a test tape to a memory or file sink and reports how the file ends up
 * laid out. BlockWriter gathers payload bytes in pending_ until a block is full, then emit writes
 * them with their check word and keeps a BlockRecord. close writes the last block according to
 * CloseMode and may cut the file, after which computeLayout derives the FileLayout from the
 * records and the sink's final size. A check word is corrupted either by patching a block already
 * emitted or by a mask held until emit reaches that block.
 */
#include "TapeBlocks.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "TapeBits.h"

namespace tapetest {

// Only overwrites: a range that reaches past the current end throws instead of growing the image.
void MemorySink::patch(uint64_t offset, const uint8_t* p, size_t n) {
  if (offset + n > bytes_.size()) throw std::out_of_range("MemorySink::patch past the end");
  std::memcpy(bytes_.data() + offset, p, n);
}

// Only shrinks; a size at or past the end leaves the image unchanged.
void MemorySink::truncate(uint64_t size) {
  if (size < bytes_.size()) bytes_.resize(size);
}

FileSink::FileSink(const std::string& path) : path_(path) {
  // Update mode creates or empties the file and lets patch seek back and overwrite.
  f_ = std::fopen(path.c_str(), "w+b");
  if (!f_) throw std::runtime_error("cannot create " + path);
}

FileSink::~FileSink() {
  if (f_) std::fclose(f_);
}

void FileSink::write(const uint8_t* p, size_t n) {
  // Seeks to the end first because a previous patch may have left the position mid-file. size_
  // tracks the length so size() never queries the file.
  if (std::fseek(f_, 0, SEEK_END) != 0 || std::fwrite(p, 1, n, f_) != n)
    throw std::runtime_error("cannot write " + path_);
  size_ += n;
}

void FileSink::patch(uint64_t offset, const uint8_t* p, size_t n) {
  // Checked against size_, so only bytes already written can be overwritten.
  if (offset + n > size_) throw std::out_of_range("FileSink::patch past the end");
  if (std::fseek(f_, long(offset), SEEK_SET) != 0 || std::fwrite(p, 1, n, f_) != n)
    throw std::runtime_error("cannot write " + path_);
}

void FileSink::truncate(uint64_t size) {
  if (size >= size_) return;
  // Buffered writes are flushed before the file is resized by path, otherwise they could land
  // after the cut.
  flush();
  std::filesystem::resize_file(path_, size);
  size_ = size;
}

void FileSink::flush() {
  if (std::fflush(f_) != 0) throw std::runtime_error("cannot flush " + path_);
}

// The register starts at the complement of the block number, so block 0 starts at 0xFFFFFFFF and
// equal payloads in different blocks get different words.
uint32_t blockCheckWord(uint32_t block, const uint8_t* payload, size_t n) { return crc32Update(~block, payload, n); }

void BlockWriter::write(const uint8_t* p, size_t n) {
  if (closed_) throw std::logic_error("BlockWriter: write after close");
  while (n > 0) {
    // Takes only what fits in the current block. A 70,000-byte write to an empty writer takes
    // 65,532, emits block 0 and leaves 4,468 pending.
    size_t take = std::min<size_t>(n, kBlockPayload - pending_.size());
    pending_.insert(pending_.end(), p, p + take);
    p += take;
    n -= take;
    payloadWritten_ += take;
    // A full block is emitted at once, so pending_ never holds a full block between calls; a
    // payload that ends on a boundary therefore leaves pending_ empty.
    if (pending_.size() == kBlockPayload) emit(true);
  }
}

void BlockWriter::emit(bool withCheckWord) {
  BlockRecord r;
  // Blocks are numbered by their order in blocks_. fileOffset is read before the write, so it is
  // where the payload starts.
  r.number = uint32_t(blocks_.size());
  r.fileOffset = out_.size();
  r.payloadBytes = uint32_t(pending_.size());
  r.hasCheckWord = withCheckWord;
  out_.write(pending_.data(), pending_.size());
  if (withCheckWord) {
    uint32_t word = blockCheckWord(r.number, pending_.data(), pending_.size());
    // A queued mask is applied once and then removed, which lets close detect masks for blocks
    // that were never emitted.
    auto it = corruptions_.find(r.number);
    if (it != corruptions_.end()) {
      word ^= it->second;
      r.corrupted = true;
      corruptions_.erase(it);
    }
    uint8_t le[4];
    putLe32(le, word);
    out_.write(le, 4);
    r.checkWord = word;
  }
  blocks_.push_back(r);
  pending_.clear();
}

void BlockWriter::corruptCheckWord(uint32_t block, uint32_t mask) {
  if (mask == 0) throw std::invalid_argument("corruptCheckWord: mask 0 changes nothing");
  // For a block already emitted, the record and file are updated in place; the word sits right
  // after the payload. After close the layout is recomputed so corruptedWholeBlocks and
  // closingBlockCorrupted follow the change.
  if (block < blocks_.size()) {
    BlockRecord& r = blocks_[block];
    if (!r.hasCheckWord) throw std::logic_error("corruptCheckWord: block has no check word");
    r.checkWord ^= mask;
    r.corrupted = true;
    uint8_t le[4];
    putLe32(le, r.checkWord);
    uint64_t at = r.fileOffset + r.payloadBytes;
    // A Truncate close may have cut the file inside this check word, leaving nothing to patch.
    if (at + 4 > out_.size()) throw std::logic_error("corruptCheckWord: check word cut off");
    out_.patch(at, le, 4);
    if (closed_) {
      out_.flush();
      computeLayout();
    }
    return;
  }
  if (closed_) throw std::logic_error("corruptCheckWord: no such block");
  // Masks for the same future block accumulate by xor; two equal masks cancel and the entry is
  // dropped.
  corruptions_[block] ^= mask;
  if (corruptions_[block] == 0) corruptions_.erase(block);
}

void BlockWriter::close(CloseMode mode, uint64_t truncateAt) {
  if (closed_) throw std::logic_error("BlockWriter: closed twice");
  switch (mode) {
    case CloseMode::ShortBlock:
    case CloseMode::Truncate:
      emit(true);  // the short block, or the 4-byte closing block at a boundary
      break;
    case CloseMode::AlignedPlusEmptyBlock:
      if (!pending_.empty()) throw std::logic_error("AlignedPlusEmptyBlock: payload does not end on a block boundary");
      emit(true);
      break;
    case CloseMode::LeaveOpen:
      // An empty pending_ writes nothing, so an open tape ending on a boundary has no trailing
      // record.
      if (!pending_.empty()) emit(false);
      break;
  }
  // The cut comes after the last block is written, so it can fall anywhere, in payload or in a
  // check word.
  if (mode == CloseMode::Truncate) {
    if (truncateAt > out_.size()) throw std::invalid_argument("Truncate: past the end of the file");
    out_.truncate(truncateAt);
  }
  out_.flush();
  closed_ = true;
  mode_ = mode;
  // Checked after every block is written. By then closed_ and mode_ are already set, and this
  // throw skips computeLayout.
  if (!corruptions_.empty()) throw std::logic_error("corruptCheckWord: block never written");
  computeLayout();
}

void BlockWriter::computeLayout() {
  FileLayout& L = layout_;
  L = FileLayout();
  L.mode = mode_;
  L.fileSize = out_.size();
  L.payloadWritten = payloadWritten_;
  for (const BlockRecord& r : blocks_) {
    // Records are in file order, so the walk stops at the first block not wholly present. A whole
    // block needs 65,532 payload bytes and a check word, all ending within the file.
    uint64_t end = r.fileOffset + r.payloadBytes + (r.hasCheckWord ? 4 : 0);
    if (r.fileOffset >= L.fileSize) break;
    bool whole = r.payloadBytes == kBlockPayload && r.hasCheckWord && end <= L.fileSize;
    if (whole) {
      ++L.wholeBlocks;
      L.payloadPresent += kBlockPayload;
      if (r.corrupted) L.corruptedWholeBlocks.push_back(r.number);
      continue;
    }
    // The last block present: short, open, or cut.
    uint64_t have = L.fileSize - r.fileOffset;
    // A short block whose check word ends within the file closes the tape; otherwise only the
    // surviving payload bytes count. For example, a cut 10 bytes into a 100-byte block adds 10,
    // and a cut inside its check word adds all 100 through the min.
    if (r.hasCheckWord && end <= L.fileSize) {
      L.closedShort = true;
      L.closingBlockCorrupted = r.corrupted;
      L.payloadPresent += r.payloadBytes;
    } else {
      L.payloadPresent += std::min<uint64_t>(have, r.payloadBytes);
    }
    break;
  }
}

}  // namespace tapetest
