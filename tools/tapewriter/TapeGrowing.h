// A tape file that grows while a decoder reads it: the finished file's bytes appended from a
// thread in chunks, so that the chunks split frames, blocks and check words.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tapetest {

// Sizes of 1 .. maxChunk bytes that add up to total, from a seeded generator (the same seed
// gives the same split).
std::vector<size_t> randomChunks(size_t total, uint32_t seed, size_t maxChunk);

// Positions where a byte stream is cut into pieces (the running sums of the chunk sizes, the
// last one being the total).
std::vector<size_t> chunkEnds(const std::vector<size_t>& chunks);

class GrowingFile {
 public:
  // The file is created empty by start(); every chunk is appended and flushed, with `pause`
  // between chunks.
  GrowingFile(std::string path, std::vector<uint8_t> bytes, std::vector<size_t> chunks,
              std::chrono::milliseconds pause);
  ~GrowingFile();
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  // Writes the first `prefix` bytes at once (e.g. more than 512, so a reader starts at once),
  // then starts the thread that appends the rest in the chunks (which must add up to the rest).
  void start(size_t prefix = 0);
  void join();
  size_t written() const { return written_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  void run(size_t prefix);

  std::string path_;
  std::vector<uint8_t> bytes_;
  std::vector<size_t> chunks_;
  std::chrono::milliseconds pause_;
  std::thread thread_;
  std::atomic<size_t> written_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace tapetest
