// The Win32 side of the time-and-sales core's seams: files through the kernel's file calls, the
// settings store in the registry (local machine), the dialog's controls by window handle and the
// start of the text viewer.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "TasSeams.h"

namespace tas {

class Win32FileOps : public FileOps {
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

// String values under HKEY_LOCAL_MACHINE.
class RegistryStore : public SettingsStore {
 public:
  bool read(const std::string& key, const std::string& name, std::string& out, size_t limit) override;
  bool write(const std::string& key, const std::string& name, const std::string& value) override;
};

// The controls of one dialog window. Drop-down lists take their text by selecting the entry of
// that text.
class HwndDialog : public DialogIO {
 public:
  void attach(HWND dlg) { dlg_ = dlg; }
  HWND handle() const { return dlg_; }
  bool exists(int id) override;
  std::string text(int id) override;
  void setText(int id, const std::string& text) override;
  bool checked(int id) override;
  void setChecked(int id, bool on) override;
  void enable(int id, bool on) override;
  void show(int id, bool on) override;

 private:
  bool isComboBox(HWND w) const;
  HWND dlg_ = nullptr;
};

// Starts the viewer on the interactive desktop; the process and thread handles are closed at once.
class Win32Starter : public ProcessStarter {
 public:
  bool start(const std::string& commandLine) override;
};

}  // namespace tas
