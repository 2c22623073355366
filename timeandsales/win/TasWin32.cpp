/*
 * Connects the core's file, registry, dialog and process seams to Win32 calls. Files are told
 * apart by volume serial number plus file index (idOf, fileIdentity), so sameFile, fileId, the
 * output guard and nameProblem compare files however their paths are spelled. createOutput creates
 * or opens the report file, lets the guard judge its identity, empties it and hands the handle to
 * Win32Output, whose isOpen, position, writeAll, cutBack and closeFile overrides WholeLineOutput
 * drives. Settings are string values under HKEY_LOCAL_MACHINE, and HwndDialog reaches controls by
 * id on the window given to attach.
 */
#include "TasWin32.h"

#include <string>
#include <vector>

#include "TasOutput.h"

namespace tas {

namespace {

// The system's text for an error code, on one line.
std::string systemText(DWORD code) {
  char buf[512] = {};
  // FormatMessageA returns the count of characters written, or 0 on failure, so an unknown code
  // yields an empty string and the numbered fallback below.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                                 sizeof buf, nullptr);
  std::string t(buf, n);
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n' || t.back() == ' ' || t.back() == '.')) t.pop_back();
  if (t.empty()) t = "system error " + std::to_string(code);
  return t;
}

// The identity files are compared by: the volume serial number and the file index.
FileId idOf(const BY_HANDLE_FILE_INFORMATION& info) {
  // Example: nFileIndexHigh 1 and nFileIndexLow 2 give index 0x100000002.
  return FileId{info.dwVolumeSerialNumber, (ULONGLONG(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Declared ahead so Win32Output::nameProblem can use it; it is defined after the class.
bool fileIdentity(const std::string& path, FileId& out);

// The report's file over a Win32 handle: WholeLineOutput gathers the bytes and cuts a failed
// write back to the last whole line.
class Win32Output : public WholeLineOutput {
 public:
  explicit Win32Output(HANDLE h) : WholeLineOutput(false), h_(h) {}
  ~Win32Output() override { closeOnDestruction(); }
  // Returns empty both when the name still leads to the open file and when that cannot be checked:
  // a closed handle, a pipe or device, or failed information.
  std::string nameProblem(const std::string& path) override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (h_ == INVALID_HANDLE_VALUE || GetFileType(h_) != FILE_TYPE_DISK || !GetFileInformationByHandle(h_, &info))
      return {};
    FileId named;
    if (!fileIdentity(path, named)) return "it is gone (" + systemText(GetLastError()) + ")";
    if (!(named == idOf(info))) return "another file has its name now";
    return {};
  }

 protected:
  bool isOpen() const override { return h_ != INVALID_HANDLE_VALUE; }
  int64_t position() override {
    LARGE_INTEGER zero{}, here{};
    // A zero move from FILE_CURRENT reads the offset without changing it; pipes and devices report
    // -1.
    if (GetFileType(h_) != FILE_TYPE_DISK || !SetFilePointerEx(h_, zero, &here, FILE_CURRENT)) return -1;
    return here.QuadPart;
  }
  bool writeAll(const char* data, size_t size, Failure& why) override {
    size_t done = 0;
    while (done < size) {
      // WriteFile takes a DWORD count, so writes are cut to at most 1 GiB each: 3 GiB goes out as
      // three calls.
      const DWORD chunk = size - done > 0x40000000u ? 0x40000000u : DWORD(size - done);
      DWORD wrote = 0;
      if (!WriteFile(h_, data + done, chunk, &wrote, nullptr)) return failure(GetLastError(), why);
      // A successful write of zero bytes would loop forever; it is reported as a failure with code
      // 0, so the reason stays empty.
      if (wrote == 0) return failure(0, why);
      done += wrote;
    }
    return true;
  }
  void cutBack(int64_t length) override {
    // Only ever shorter: a file someone else cut meanwhile is not filled up again.
    LARGE_INTEGER size{}, to{};
    to.QuadPart = length;
    // When the file is already no longer than length the pointer is not moved either.
    if (GetFileSizeEx(h_, &size) && size.QuadPart > length && SetFilePointerEx(h_, to, nullptr, FILE_BEGIN))
      SetEndOfFile(h_);
  }
  bool closeFile(Failure& why) override {
    const bool closed = CloseHandle(h_) != 0;
    // The error code is taken at once, before any other call can replace it.
    const DWORD code = closed ? 0 : GetLastError();
    // The handle is dropped even when closing failed, so it is never closed twice.
    h_ = INVALID_HANDLE_VALUE;
    return closed || failure(code, why);
  }

 private:
  static bool failure(DWORD code, Failure& why) {
    // Broken pipe and no data mean the reading end of a pipe went away, which the caller sees as
    // readerGone.
    why.readerGone = code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA;
    why.reason = code != 0 ? systemText(code) : "";
    // Always false, so a failing write can end with return failure(...).
    return false;
  }
  HANDLE h_;
};

// Same 1 GiB chunking as Win32Output::writeAll, with success or failure only; writeFileReplace
// uses it.
bool writeAll(HANDLE h, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : DWORD(size);
    DWORD wrote = 0;
    if (!WriteFile(h, p, chunk, &wrote, nullptr) || wrote == 0) return false;
    p += wrote;
    size -= wrote;
  }
  return true;
}

// The identity of an existing file or folder.
bool fileIdentity(const std::string& path, FileId& out) {
  if (path.empty()) return false;
  // Reading attributes with every share mode does not block other users of the file, and
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder; links are followed, so the identity is
  // the target's.
  HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return false;
  out = idOf(info);
  return true;
}

}  // namespace

bool Win32FileOps::exists(const std::string& path) {
  if (path.empty()) return false;
  // Any attributes at all, file or folder, count as existing.
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD e = GetLastError();
  // Anything but "not found" may hide something that is there (no access to it).
  return e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND && e != ERROR_INVALID_NAME && e != ERROR_BAD_NETPATH &&
         e != ERROR_INVALID_DRIVE;
}

bool Win32FileOps::sameFile(const std::string& a, const std::string& b) {
  FileId ia, ib;
  return fileIdentity(a, ia) && fileIdentity(b, ib) && ia == ib;
}

bool Win32FileOps::fileId(const std::string& path, FileId& out) {
  return fileIdentity(path, out);
}

bool Win32FileOps::isFile(const std::string& path) {
  if (path.empty()) return false;
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool Win32FileOps::readFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  // On an open failure out stays empty; on a read failure later it keeps the bytes read so far and
  // false is returned.
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  // Stops quietly at limit and still returns true, so a longer file comes back cut.
  while (out.size() < limit) {
    // Reads the smaller of what remains and 64 KiB: a limit of 100000 reads 65536 and then 34464.
    const size_t want = limit - out.size() < buf.size() ? limit - out.size() : buf.size();
    DWORD got = 0;
    if (!ReadFile(h, buf.data(), DWORD(want), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  CloseHandle(h);
  return ok;
}

bool Win32FileOps::writeFileReplace(const std::string& path, const void* data, size_t size) {
  // The data goes to a ".tmp" beside the target and is then moved over it, so the target is never
  // seen half written.
  const std::string tmp = path + ".tmp";
  HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool wrote = writeAll(h, data, size);
  const bool closed = CloseHandle(h) != 0;
  // Any failed step deletes the temporary file and leaves the target as it was.
  if (!wrote || !closed || !MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileA(tmp.c_str());
    return false;
  }
  return true;
}

bool Win32FileOps::moveReplace(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool Win32FileOps::moveNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything is at `to`.
  return MoveFileExA(from.c_str(), to.c_str(), 0) != 0;
}

std::vector<std::string> Win32FileOps::folderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::string pattern = folder;
  // An empty folder gives the pattern "*", the current directory.
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA fd{};
  HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
  // No match and a bad folder both give an empty list; files and folders are not told apart, only
  // "." and ".." are dropped.
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string n = fd.cFileName;
    if (n != "." && n != "..") names.push_back(n);
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return names;
}

bool Win32FileOps::remove(const std::string& path) {
  if (DeleteFileA(path.c_str())) return true;
  const DWORD e = GetLastError();
  // A file already gone counts as removed.
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

bool Win32FileOps::makeFolder(const std::string& path) {
  // Every prefix that ends at a separator, then the whole path.
  for (size_t i = 0; i < path.size(); ++i) {
    // A leading separator and the one right after a drive colon are skipped, as they end at a
    // root: "C:\a\b" creates "C:\a", then the whole path.
    if ((path[i] == '\\' || path[i] == '/') && i > 0 && path[i - 1] != ':') {
      const std::string part = path.substr(0, i);
      CreateDirectoryA(part.c_str(), nullptr);
    }
  }
  // Creation errors are ignored; success is judged by whether a folder stands there now, so an
  // existing folder gives true.
  CreateDirectoryA(path.c_str(), nullptr);
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::unique_ptr<OutputFile> Win32FileOps::createOutput(const std::string& path, bool noFollow, const OutputGuard& guard,
                                                       std::string& why, std::string& refusal) {
  why.clear();
  refusal.clear();
  if (path.empty()) {
    why = "no output file is named";
    return nullptr;
  }
  // A name not yet taken is created (with the right to remove it again); what stands there is
  // opened as it is, not through a final link when `noFollow`, and emptied only once the guard
  // has judged it.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
  bool created = true;
  // The DELETE right lets a file made here be marked for deletion if it is refused;
  // FILE_FLAG_OPEN_REPARSE_POINT keeps this call from creating through a link.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD e = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h == INVALID_HANDLE_VALUE && (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS)) {
    created = false;
    // An existing file is opened without DELETE, so it is never removed below; its link is
    // followed only when noFollow is false.
    h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    flags | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    e = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  }
  if (h == INVALID_HANDLE_VALUE) {
    why = systemText(e);
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // Pipes and devices skip the link check, the guard and the emptying.
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  if (disk && !GetFileInformationByHandle(h, &info)) {
    why = systemText(GetLastError());
    CloseHandle(h);
    return nullptr;
  }
  if (disk && noFollow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    refusal = "the output file \"" + path +
              "\" is a link: a name of the kind the program keeps is never written through a link; it is left as it is";
  // The guard is asked only when no link refusal was made.
  if (disk && refusal.empty() && guard)
    refusal = guard(idOf(info));
  if (!refusal.empty()) {
    // Nothing was written to it; a file made by this call is removed again.
    if (created) {
      FILE_DISPOSITION_INFO gone{};
      gone.DeleteFile = TRUE;
      // The delete disposition takes effect when the handle closes just after.
      SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    }
    CloseHandle(h);
    return nullptr;
  }
  // The report starts anew.
  if (disk && !created && !SetEndOfFile(h)) {
    why = systemText(GetLastError());
    CloseHandle(h);
    return nullptr;
  }
  // The handle passes to Win32Output, which closes it.
  return std::make_unique<Win32Output>(h);
}

bool RegistryStore::read(const std::string& key, const std::string& name, std::string& out, size_t limit) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  // The extra zero byte ends the text even when the stored value has no terminator.
  std::vector<char> buf(limit + 1, '\0');
  DWORD type = 0, size = DWORD(limit);
  // A value larger than limit fails with ERROR_MORE_DATA, so read returns false.
  const LONG rc = RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  if (size > limit) size = DWORD(limit);
  out.assign(buf.data(), size);
  // Stored sizes count the terminator: "abc" is 4 bytes and is cut back to 3 here.
  const size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return true;
}

bool RegistryStore::write(const std::string& key, const std::string& name, const std::string& value) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const LONG rc =
      RegSetValueExA(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

bool HwndDialog::isComboBox(HWND w) const {
  char cls[32] = {};
  GetClassNameA(w, cls, sizeof cls);
  return lstrcmpiA(cls, "ComboBox") == 0;
}

bool HwndDialog::exists(int id) { return dlg_ != nullptr && GetDlgItem(dlg_, id) != nullptr; }

std::string HwndDialog::text(int id) {
  HWND w = GetDlgItem(dlg_, id);
  if (w == nullptr) return {};
  const int n = GetWindowTextLengthA(w);
  // One more than the length for the terminator; the string is then cut to the count actually
  // copied.
  std::string s(size_t(n > 0 ? n : 0) + 1, '\0');
  const int got = GetWindowTextA(w, s.data(), int(s.size()));
  s.resize(size_t(got > 0 ? got : 0));
  return s;
}

void HwndDialog::setText(int id, const std::string& text) {
  HWND w = GetDlgItem(dlg_, id);
  if (w == nullptr) return;
  if (isComboBox(w)) {
    const LRESULT i = SendMessageA(w, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(text.c_str()));
    // -1 starts the exact search at the list's top; a text not in the list selects the first
    // entry.
    SendMessageA(w, CB_SETCURSEL, i == CB_ERR ? 0 : WPARAM(i), 0);
    return;
  }
  SetWindowTextA(w, text.c_str());
}

bool HwndDialog::checked(int id) { return IsDlgButtonChecked(dlg_, id) == BST_CHECKED; }

void HwndDialog::setChecked(int id, bool on) { CheckDlgButton(dlg_, id, on ? BST_CHECKED : BST_UNCHECKED); }

void HwndDialog::enable(int id, bool on) {
  if (HWND w = GetDlgItem(dlg_, id)) EnableWindow(w, on);
}

void HwndDialog::show(int id, bool on) {
  if (HWND w = GetDlgItem(dlg_, id)) ShowWindow(w, on ? SW_SHOW : SW_HIDE);
}

bool Win32Starter::start(const std::string& commandLine) {
  // CreateProcessA may write to the command line, so it gets a writable copy.
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  // A writable array, as lpDesktop is a non-const pointer.
  char desktop[] = "WinSta0\\Default";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop;
  PROCESS_INFORMATION pi{};
  // No handles are inherited and the new process is not waited for.
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &si,
                      &pi))
    return false;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return true;
}

}  // namespace tas
