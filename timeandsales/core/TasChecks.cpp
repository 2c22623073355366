/*
 * Checks made before a run and before the output is opened. They turn the symbol field into a list
 * text (read from a file or taken as typed). They word the refusals for empty or over-full lists.
 * They keep the output from being a file the program holds or manages, tested by name in the
 * working folder and by file identity, and tested again on the identity of the file actually
 * opened. Every function returns an empty string when all is well, and otherwise the message the
 * caller prints before refusing.
 */
#include "TasChecks.h"

#include <cctype>
#include <cstring>

namespace tas {

namespace {

// 16384 -> "16,384".
std::string grouped(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits from it to the end. In
    // "16384" the digit '3' has three, which gives "16,384".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

// Any existing file named by the field is read, with or without a separator. A field that holds
// '/' or '\' must be a readable file. Any other field is the list itself, e.g. "AAPL,MSFT".
std::string readSymbolSource(FileOps& files, const std::string& field, SymbolSource& out) {
  out = SymbolSource{};
  const bool named = field.find_first_of("/\\") != std::string::npos;
  if (files.isFile(field)) {
    std::string text;
    // One byte more than the limit is asked for, so that the size test below can tell an
    // over-large file from one that is exactly at the limit.
    if (!files.readFile(field, text, kMaxSymbolFileBytes + 1))
      return "the symbol list file \"" + field + "\" cannot be read";
    if (text.size() > kMaxSymbolFileBytes)
      return "the symbol list file \"" + field + "\" is larger than 64 MiB (" + grouped(kMaxSymbolFileBytes) +
             " bytes)";
    // A NUL byte would end the list there: the entries after it would be lost without a word.
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
      return "the symbol list file \"" + field + "\" holds a NUL byte (at byte " + grouped(nul) +
             "): it is no text list";
    // A UTF-8 byte-order mark (as some editors write it) is no part of the first entry.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    out.text = std::move(text);
    out.file = field;
    return {};
  }
  if (named) {
    return "the symbol list file \"" + field +
           "\" cannot be read: " + (files.exists(field) ? "it is not a regular file" : "it does not exist");
  }
  // Inline list: out.file stays empty, and the messages below use that to say "the symbol list"
  // instead of naming a file.
  out.text = field;
  return {};
}

std::string emptyListProblem(const SymbolLists& lists, const SymbolSource& source) {
  // Only an empty result is a problem here; any entry in any of the lists is enough.
  if (lists.anyEntries()) return {};
  if (!source.file.empty()) return "the symbol list file \"" + source.file + "\" names no symbol";
  return "the symbol list \"" + source.text + "\" names no symbol";
}

// Reports the first kind that lost entries. The total named is kept plus dropped: 16384 kept and
// 10 dropped gives "16,394 symbols".
std::string listCapacityProblem(const SymbolLists& lists, const SymbolSource& source) {
  const std::pair<const SymbolList*, const char*> kinds[] = {
      {&lists.plain, "symbols"}, {&lists.roots, "option roots"}, {&lists.contracts, "option contracts"}};
  for (const auto& [list, what] : kinds) {
    if (list->dropped() == 0) continue;
    const std::string from = source.file.empty() ? "the symbol list" : "the symbol list file \"" + source.file + "\"";
    return from + " names " + grouped(list->count() + list->dropped()) + " " + what + "; a run holds at most " +
           grouped(SymbolList::kMaxEntries);
  }
  return {};
}

std::string futuresCapacityProblem(const SymbolLists& lists) {
  // Here a drop in the plain list means that the contracts added for futures roots did not fit.
  if (lists.plain.dropped() == 0) return {};
  return "the symbol list cannot take the contract symbols of its futures roots: " + grouped(lists.plain.dropped()) +
         " more than a run holds (" + grouped(SymbolList::kMaxEntries) + " symbols); nothing was written";
}

std::string outputProblem(FileOps& files, const std::string& output, const std::vector<KeptFile>& kept) {
  for (const KeptFile& k : kept) {
    if (k.path.empty()) continue;
    if (files.sameFile(output, k.path))
      return "the output file \"" + output + "\" is " + k.what + " (\"" + k.path + "\"); it is left as it is";
  }
  return {};
}

namespace {

// Only the characters of s are lowered, so every tail passed in must be written in lower case.
bool endsWithNoCase(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
  return true;
}

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

}  // namespace

const char* managedFileKind(const std::string& name) {
  // Only the exact name matches, in any case; "myregistry.txt" is not managed.
  if (name.size() == std::strlen("registry.txt") && endsWithNoCase(name, "registry.txt"))
    return "the file that keeps the configuration name";
  if (endsWithNoCase(name, ".tas")) return "a configuration file";
  if (endsWithNoCase(name, ".qvs")) return "a tape-state file";
  if (endsWithNoCase(name, ".bad")) return "a set-aside file";
  // ".bad.N"
  size_t d = name.size();
  while (d > 0 && name[d - 1] >= '0' && name[d - 1] <= '9') --d;
  // Trailing digits are stripped first: "a.tas.bad.12" leaves "a.tas.bad.", which ends with
  // ".bad.". A name ending in ".bad." with no digits does not match this test.
  if (d < name.size() && endsWithNoCase(name.substr(0, d), ".bad.")) return "a set-aside file";
  if (endsWithNoCase(name, ".temp") || endsWithNoCase(name, ".tmp")) return "a file the program writes while saving";
  return nullptr;
}

// Gives the name Windows would use: trailing dots and blanks are dropped, and a ":stream" suffix
// is cut. So "x.tas. " and "x.tas:s" are both seen as "x.tas". Names made only of dots are left as
// they are.
std::string windowsFileName(const std::string& part) {
  if (part.find_first_not_of('.') == std::string::npos) return part;
  std::string name = part;
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  const size_t stream = name.find(':');
  if (stream != std::string::npos) name.resize(stream);
  return name;
}

// The folder keeps its trailing separator, e.g. "/tmp/a.csv" gives "/tmp/" and "a.csv". A bare
// name gives the folder ".".
OutputPath splitOutputPath(const std::string& output) {
  size_t cut = output.size();
  while (cut > 0 && !isSeparator(output[cut - 1])) --cut;
#ifdef _WIN32
  // "C:name": the drive's current folder.
  if (cut == 0 && output.size() >= 2 && output[1] == ':' && std::isalpha(static_cast<unsigned char>(output[0])))
    cut = 2;
  // With the drive prefix, "C:x.tas" gives the folder "C:" and the name "x.tas".
  return OutputPath{cut == 0 ? std::string(".") : output.substr(0, cut), windowsFileName(output.substr(cut))};
#else
  return OutputPath{cut == 0 ? std::string(".") : output.substr(0, cut), output.substr(cut)};
#endif
}

// First a managed name in the working folder is refused, even when that file does not exist yet.
// Then an existing output is compared by identity with every managed file there, which catches
// hard links and other paths to it. workFolder must end with a separator, since names are appended
// to it.
std::string managedOutputProblem(FileOps& files, const std::string& output, const std::string& workFolder) {
  if (output.empty() || workFolder.empty()) return {};
  const OutputPath at = splitOutputPath(output);
  const char* kind = managedFileKind(at.name);
  if (kind != nullptr && files.sameFile(at.folder, workFolder))
    return "the output file \"" + output + "\" is " + kind + " of the working folder \"" + workFolder +
           "\"; it is left as it is";
  if (!files.exists(output)) return {};
  for (const std::string& n : files.folderNames(workFolder)) {
    const char* k = managedFileKind(n);
    if (k != nullptr && files.sameFile(output, workFolder + n))
      return "the output file \"" + output + "\" is " + k + " of the working folder (\"" + workFolder + n +
             "\"); it is left as it is";
  }
  return {};
}

// Repeats the tests on the identity of the file already opened. A path swapped between the earlier
// checks and the open is caught before the file is emptied.
std::string openedOutputProblem(FileOps& files, const FileId& opened, const std::string& output,
                                const std::vector<KeptFile>& kept, const std::string& workFolder) {
  FileId id;
  for (const KeptFile& k : kept) {
    if (!k.path.empty() && files.fileId(k.path, id) && id == opened)
      return "the output file \"" + output + "\" is " + k.what + " (\"" + k.path + "\"); it is left as it is";
  }
  if (workFolder.empty()) return {};
  for (const std::string& n : files.folderNames(workFolder)) {
    const char* k = managedFileKind(n);
    if (k != nullptr && files.fileId(workFolder + n, id) && id == opened)
      return "the output file \"" + output + "\" is " + k + " of the working folder (\"" + workFolder + n +
             "\"); it is left as it is";
  }
  return {};
}

}  // namespace tas
