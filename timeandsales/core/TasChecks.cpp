#include "TasChecks.h"

namespace tas {

namespace {

// 16384 -> "16,384".
std::string grouped(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string readSymbolSource(FileOps& files, const std::string& field, SymbolSource& out) {
  out = SymbolSource{};
  const bool named = field.find_first_of("/\\") != std::string::npos;
  if (files.isFile(field)) {
    std::string text;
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
  out.text = field;
  return {};
}

std::string emptyListProblem(const SymbolLists& lists, const SymbolSource& source) {
  if (lists.anyEntries()) return {};
  if (!source.file.empty()) return "the symbol list file \"" + source.file + "\" names no symbol";
  return "the symbol list \"" + source.text + "\" names no symbol";
}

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

}  // namespace tas
