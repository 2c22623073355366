// Block layer of the test-tape writer: the payload stream cut into 65,536-byte blocks, each
// closed by its check word, and the ways a tape file can end.
//
// A block is 65,532 payload bytes and a little-endian check word: the CRC-32 register (reflected
// polynomial 0xEDB88320, no inversion) started at the complement of the block number and run
// over the payload. Run over the whole block, check word included, the register then ends at 0.
// The last block of a finished tape is short: the payload bytes present and their check word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tapetest {

constexpr uint32_t kBlockSize = 65536;
constexpr uint32_t kBlockPayload = 65532;

// Where the file bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const uint8_t* p, size_t n) = 0;
  // Overwrites bytes already written.
  virtual void patch(uint64_t offset, const uint8_t* p, size_t n) = 0;
  // Cuts the file to size bytes.
  virtual void truncate(uint64_t size) = 0;
  virtual uint64_t size() const = 0;
  virtual void flush() {}
};

// The file image in memory (what tests mostly use).
class MemorySink : public ByteSink {
 public:
  void write(const uint8_t* p, size_t n) override { bytes_.insert(bytes_.end(), p, p + n); }
  void patch(uint64_t offset, const uint8_t* p, size_t n) override;
  void truncate(uint64_t size) override;
  uint64_t size() const override { return bytes_.size(); }
  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A file on disk, created (or emptied) when the sink is made.
class FileSink : public ByteSink {
 public:
  explicit FileSink(const std::string& path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(const uint8_t* p, size_t n) override;
  void patch(uint64_t offset, const uint8_t* p, size_t n) override;
  void truncate(uint64_t size) override;
  uint64_t size() const override { return size_; }
  void flush() override;

 private:
  std::string path_;
  std::FILE* f_ = nullptr;
  uint64_t size_ = 0;
};

enum class CloseMode : uint8_t {
  // The finished tape: the bytes of the unfinished block and their check word. When the payload
  // ends exactly on a block boundary this is the 4-byte closing block (only the check word).
  ShortBlock,
  // The payload must end exactly on a block boundary; writes the 4-byte closing block.
  AlignedPlusEmptyBlock,
  // A tape still being written: the bytes of the unfinished block without a check word. When
  // the payload ends on a block boundary nothing more is written.
  LeaveOpen,
  // The finished tape (as ShortBlock), then cut to a given file size.
  Truncate,
};

// The check word of a block: the register after its payload bytes, started at ~block.
uint32_t blockCheckWord(uint32_t block, const uint8_t* payload, size_t n);

// One block as it went to the file.
struct BlockRecord {
  uint32_t number = 0;
  uint64_t fileOffset = 0;
  uint32_t payloadBytes = 0;  // 65,532 for a whole block
  bool hasCheckWord = false;  // false: left open
  uint32_t checkWord = 0;     // as written (after any corruption)
  bool corrupted = false;
};

// What the file looks like after close: what the intent needs to know.
struct FileLayout {
  CloseMode mode = CloseMode::ShortBlock;
  uint64_t fileSize = 0;
  uint64_t payloadWritten = 0;  // payload stream bytes written before any cut
  // Payload stream bytes a decoder can read from the file as it is: every byte at a payload
  // position of a block that is present, never a check-word position.
  uint64_t payloadPresent = 0;
  // Blocks present whole (65,536 bytes).
  uint32_t wholeBlocks = 0;
  // The file ends with a short block closed by its check word (the closing 4-byte block
  // included).
  bool closedShort = false;
  bool closingBlockCorrupted = false;
  std::vector<uint32_t> corruptedWholeBlocks;
};

class BlockWriter {
 public:
  explicit BlockWriter(ByteSink& out) : out_(out) { pending_.reserve(kBlockPayload); }

  // Appends payload-stream bytes; every full block goes to the file with its check word.
  void write(const uint8_t* p, size_t n);
  void write(const std::vector<uint8_t>& v) { write(v.data(), v.size()); }

  uint64_t payloadWritten() const { return payloadWritten_; }
  uint32_t currentBlock() const { return uint32_t(payloadWritten_ / kBlockPayload); }
  uint32_t pendingBytes() const { return uint32_t(pending_.size()); }
  // The payload bytes of the unfinished block (not yet in the file).
  const std::vector<uint8_t>& pending() const { return pending_; }
  // Bytes to the next block boundary of the payload stream (65,532 right at a boundary).
  uint32_t bytesToBoundary() const { return kBlockPayload - pendingBytes(); }

  // Makes the check word of a block wrong (xor with mask, which must not be 0): at once when the
  // block has gone to the file (also after close), else when it does. Closing short blocks
  // count.
  void corruptCheckWord(uint32_t block, uint32_t mask = 1);

  // Ends the file. truncateAt is the file size for CloseMode::Truncate.
  void close(CloseMode mode, uint64_t truncateAt = 0);
  bool closed() const { return closed_; }
  const FileLayout& layout() const { return layout_; }
  const std::vector<BlockRecord>& blocks() const { return blocks_; }

  // Raw access: bytes straight to the file, outside the block structure.
  void writeRawFileBytes(const uint8_t* p, size_t n) { out_.write(p, n); }
  ByteSink& sink() { return out_; }

 private:
  void emit(bool withCheckWord);
  void computeLayout();

  ByteSink& out_;
  std::vector<uint8_t> pending_;
  uint64_t payloadWritten_ = 0;
  std::map<uint32_t, uint32_t> corruptions_;  // block -> mask, for blocks not yet written
  std::vector<BlockRecord> blocks_;
  bool closed_ = false;
  CloseMode mode_ = CloseMode::ShortBlock;
  FileLayout layout_;
};

}  // namespace tapetest
