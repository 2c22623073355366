/*
 * Splits a finished tape's bytes into chunk sizes and appends them to a file from a background
 * thread, so that a reader sees the file grow. start checks that the prefix and the chunks add up
 * to the bytes, writes the prefix at once and hands the rest to run on a thread. run reopens the
 * file for appending. The caller polls the atomics written_ and failed_ while the thread works,
 * and join, which the destructor also calls, waits for it.
 */
#include "TapeGrowing.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace tapetest {

std::vector<size_t> randomChunks(size_t total, uint32_t seed, size_t maxChunk) {
  if (maxChunk == 0) throw std::invalid_argument("randomChunks: chunks of 0 bytes");
  std::mt19937 gen(seed);
  std::uniform_int_distribution<size_t> pick(1, maxChunk);
  std::vector<size_t> out;
  for (size_t left = total; left > 0;) {
    // Each pick is at least 1, so the loop ends, and min shortens only the last chunk: total 10
    // with picks 4, 4, 5 gives 4, 4, 2. A total of 0 gives no chunks.
    size_t c = std::min(left, pick(gen));
    out.push_back(c);
    left -= c;
  }
  return out;
}

std::vector<size_t> chunkEnds(const std::vector<size_t>& chunks) {
  std::vector<size_t> ends;
  size_t at = 0;
  // Chunks {4, 4, 2} give ends {4, 8, 10}.
  for (size_t c : chunks) ends.push_back(at += c);
  return ends;
}

GrowingFile::GrowingFile(std::string path, std::vector<uint8_t> bytes, std::vector<size_t> chunks,
                         std::chrono::milliseconds pause)
    : path_(std::move(path)), bytes_(std::move(bytes)), chunks_(std::move(chunks)), pause_(pause) {}

GrowingFile::~GrowingFile() { join(); }

void GrowingFile::start(size_t prefix) {
  size_t sum = prefix;
  for (size_t c : chunks_) sum += c;
  // Checked before the file is opened, so a bad split throws without creating the file.
  if (sum != bytes_.size()) throw std::invalid_argument("GrowingFile: chunks do not add up to the file");
  if (thread_.joinable()) throw std::logic_error("GrowingFile: started twice");
  std::FILE* f = std::fopen(path_.c_str(), "wb");
  if (!f) throw std::runtime_error("GrowingFile: cannot create " + path_);
  bool ok = prefix == 0 || std::fwrite(bytes_.data(), 1, prefix, f) == prefix;
  // fclose runs even when fwrite failed, so the file is closed before the throw.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("GrowingFile: cannot write " + path_);
  written_ = prefix;
  thread_ = std::thread([this, prefix] { run(prefix); });
}

void GrowingFile::run(size_t prefix) {
  std::FILE* f = std::fopen(path_.c_str(), "ab");
  if (!f) {
    failed_ = true;
    return;
  }
  size_t at = prefix;
  for (size_t c : chunks_) {
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    // The flush after each chunk lets a reader see it. On a failure the loop stops and written_
    // keeps the last complete total.
    if (std::fwrite(bytes_.data() + at, 1, c, f) != c || std::fflush(f) != 0) {
      failed_ = true;
      break;
    }
    at += c;
    written_ = at;
  }
  std::fclose(f);
}

void GrowingFile::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace tapetest
