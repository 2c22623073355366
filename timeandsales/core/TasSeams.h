// The time-and-sales core reaches everything outside itself through these small interfaces:
// files, the settings store (the registry on Windows), the dialog's controls and the start of the
// text viewer. The decoder itself is reached through the loader class (YarmicAPI_Wrapper.h).
//
// Standard-library implementations live in TasStd.h: files over std::filesystem, a file-backed
// settings store (the Linux stand-in for the registry) and a map of dialog controls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tas {

// What a file is, however it is named: the device and inode numbers (on Windows the volume serial
// number and the file index).
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
};

// An output file opened for writing (emptied once it was found to be no file the program keeps).
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Writes the bytes; returns how many were written (fewer means the write failed).
  virtual size_t write(const void* data, size_t size) = 0;
  // Flushes and closes; false when anything written could not be kept.
  virtual bool close() = 0;
  // The system's reason for the first failed write or close ("" when none failed).
  virtual std::string error() const = 0;
  // Whether the writes failed because the reader of a pipe has gone (`qv_tas ... | head`).
  virtual bool readerGone() const { return false; }
  // "" while `path` still names this open file (compared by identity), else what became of it:
  // its folder or the file was removed or renamed, or another file took its name.
  virtual std::string nameProblem(const std::string& path) = 0;
};

// Judges the file an output was opened on, by its identity: "" when it may be written, else the
// problem (it is a file the program reads or keeps).
using OutputGuard = std::function<std::string(const FileId&)>;

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Whether a regular file of that path exists.
  virtual bool isFile(const std::string& path) = 0;
  // Whether anything (a file, a folder, something that cannot be opened) is at that path.
  virtual bool exists(const std::string& path) = 0;
  // Whether both paths name one existing file, however they are spelt: the same device and inode
  // (on Windows the same volume serial number and file index).
  virtual bool sameFile(const std::string& a, const std::string& b) = 0;
  // The identity of the existing file or folder a path names (links followed); false when none.
  virtual bool fileId(const std::string& path, FileId& out) = 0;
  // Reads at most `limit` bytes of a regular file into `out`; false when it cannot be read.
  virtual bool readFile(const std::string& path, std::string& out, size_t limit) = 0;
  // Writes the bytes to "<path>.tmp" and moves that over `path` only when every byte was written;
  // false (and no change to `path`) otherwise.
  virtual bool writeFileReplace(const std::string& path, const void* data, size_t size) = 0;
  // Moves `from` over `to`, replacing it. False when the move failed (`to` is then unchanged).
  virtual bool moveReplace(const std::string& from, const std::string& to) = 0;
  // Moves `from` to `to` only when nothing is at `to`; false (both unchanged) otherwise.
  virtual bool moveNoReplace(const std::string& from, const std::string& to) = 0;
  // The names of the entries of a folder (no "." or ".."); empty when it cannot be read.
  virtual std::vector<std::string> folderNames(const std::string& folder) = 0;
  // Removes a file; false when it could not be removed (a missing file counts as removed).
  virtual bool remove(const std::string& path) = 0;
  // Creates the folder (and its parents) when missing.
  virtual bool makeFolder(const std::string& path) = 0;
  // Opens the output file for writing, shared for reading: creates it when no name is there (never
  // through a symbolic link), else opens what is there without emptying it, not through a final
  // symbolic link when `noFollow`. Then `guard` judges the file opened: a problem closes it
  // untouched (a file this call created is removed again) and is returned in `refusal`; otherwise
  // the file is emptied and returned. Null with the system's reason in `why` when it cannot be
  // opened or emptied.
  virtual std::unique_ptr<OutputFile> createOutput(const std::string& path, bool noFollow, const OutputGuard& guard,
                                                   std::string& why, std::string& refusal) = 0;
};

// The program's settings store: one string value under a key (HKLM on Windows).
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Reads value `name` of `key`, at most `limit` bytes; false when absent or unreadable.
  virtual bool read(const std::string& key, const std::string& name, std::string& out, size_t limit) = 0;
  // Stores it; false when it could not be stored.
  virtual bool write(const std::string& key, const std::string& name, const std::string& value) = 0;
  // The file the values are kept in; empty when they are not kept in a file (the registry).
  virtual std::string file() const { return {}; }
};

// The controls of the program's dialog, by control id.
class DialogIO {
 public:
  virtual ~DialogIO() = default;
  virtual bool exists(int id) = 0;
  virtual std::string text(int id) = 0;
  virtual void setText(int id, const std::string& text) = 0;
  virtual bool checked(int id) = 0;
  virtual void setChecked(int id, bool on) = 0;
  virtual void enable(int id, bool on) = 0;
  virtual void show(int id, bool on) = 0;
};

// Starts the text viewer: a command line such as `notepad.exe "C:\out.csv"`.
class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  virtual bool start(const std::string& commandLine) = 0;
};

}  // namespace tas
