// Standard-library implementations of the core's seams: files over std::filesystem, a settings
// store kept in a small text file (the stand-in for the registry where there is none), and the
// dialog's controls as a map (a front end without windows, and the tests).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TasSeams.h"

namespace tas {

class StdFileOps : public FileOps {
 public:
  bool isFile(const std::string& path) override;
  bool exists(const std::string& path) override;
  bool sameFile(const std::string& a, const std::string& b) override;
  bool fileId(const std::string& path, FileId& out) override;
  bool readFile(const std::string& path, std::string& out, size_t limit) override;
  bool writeFileReplace(const std::string& path, const void* data, size_t size) override;
  bool moveReplace(const std::string& from, const std::string& to) override;
  bool moveNoReplace(const std::string& from, const std::string& to) override;
  std::vector<std::string> folderNames(const std::string& folder) override;
  bool remove(const std::string& path) override;
  bool makeFolder(const std::string& path) override;
  std::unique_ptr<OutputFile> createOutput(const std::string& path, bool noFollow, const OutputGuard& guard,
                                           std::string& why, std::string& refusal) override;
};

// Values kept as lines "<key>\<name>=<value>" in one file, rewritten whole on every change. Lines
// that do not have that form, and values longer than 4,096 bytes, are ignored.
class FileSettingsStore : public SettingsStore {
 public:
  FileSettingsStore(FileOps& files, std::string path);
  bool read(const std::string& key, const std::string& name, std::string& out, size_t limit) override;
  bool write(const std::string& key, const std::string& name, const std::string& value) override;
  std::string file() const override { return path_; }

 private:
  std::map<std::string, std::string> load();
  FileOps& files_;
  std::string path_;
  std::mutex mutex_;
};

// Controls by id: text, check state, enabled and shown. Only controls that were added exist.
class MapDialog : public DialogIO {
 public:
  struct Control {
    std::string text;
    bool checked = false;
    bool enabled = true;
    bool visible = true;
  };
  MapDialog() = default;
  // The controls of the main dialog that hold settings.
  static MapDialog withSettingsControls();
  void add(int id) { controls_[id]; }

  bool exists(int id) override { return controls_.count(id) != 0; }
  std::string text(int id) override;
  void setText(int id, const std::string& text) override;
  bool checked(int id) override;
  void setChecked(int id, bool on) override;
  void enable(int id, bool on) override;
  void show(int id, bool on) override;
  const Control* find(int id) const;

 private:
  std::map<int, Control> controls_;
};

}  // namespace tas
