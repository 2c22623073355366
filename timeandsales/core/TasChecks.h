// Checks made before a time-and-sales run touches any file, so that both front ends refuse the
// same things: the symbols field (a list file that cannot be read whole, a list that cannot be held
// whole) and the output file (never a file the program reads or keeps).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "TasSeams.h"
#include "TasSymbols.h"

namespace tas {

// The largest symbol list file a run reads.
constexpr size_t kMaxSymbolFileBytes = size_t(64) << 20;

struct SymbolSource {
  std::string text;  // what the lists are parsed from
  std::string file;  // the list file it came from; empty when the field itself is the list
};

// The symbols field is a list file when a regular file of that name exists, or when it holds a
// path separator ('/' or '\'): such a field must name a file that can be read whole (at most
// kMaxSymbolFileBytes) and holds no NUL byte; a leading UTF-8 byte-order mark is skipped. Any
// other field is the list itself. Returns "" and fills `out`, or the problem.
std::string readSymbolSource(FileOps& files, const std::string& field, SymbolSource& out);

// "" when the text yielded at least one entry (symbol, option root or contract), else the problem:
// a run without entries would write an empty report as if nothing had traded.
std::string emptyListProblem(const SymbolLists& lists, const SymbolSource& source);

// "" when every entry of the text went into its list, else which list could not hold them all.
std::string listCapacityProblem(const SymbolLists& lists, const SymbolSource& source);

// "" when the contracts that futures roots resolved into all went into the plain list, else the
// problem (the run is refused: no contract is dropped without a word).
std::string futuresCapacityProblem(const SymbolLists& lists);

// A file the output must not be, and what it is to the program ("the tape", ...).
struct KeptFile {
  std::string path;
  const char* what;
};
// "" when the output is none of `kept` (compared by file identity, not by spelling), else the
// problem. Empty paths in `kept` are skipped.
std::string outputProblem(FileOps& files, const std::string& output, const std::vector<KeptFile>& kept);

// What a file of that name is to the program when it lies in the working folder, or null: a
// configuration file (*.tas), a tape-state file (*.qvs), a set-aside file (*.bad, *.bad.N), a file
// being saved (*.temp, *.tmp) or the file that keeps the configuration name (registry.txt).
// Letter case is ignored.
const char* managedFileKind(const std::string& fileName);

// The name of the file that the last part of a Windows path opens: Windows drops trailing dots
// and blanks ("new.qvs.", "x.tas. ") and reads what follows a ':' as a stream of the file named
// before it ("x.tas::$DATA" is the file's own data, "x.tas:s" a stream added to it). A name of
// dots only is left as it is.
std::string windowsFileName(const std::string& part);
// An output path cut into its folder ("." when it has none; with its separator otherwise) and
// the name of the file it opens (on Windows as windowsFileName reads it).
struct OutputPath {
  std::string folder;
  std::string name;
};
OutputPath splitOutputPath(const std::string& output);

// "" unless the output is a file the program manages in `workFolder` (ending with its
// separator): by name, when the output's folder is the working folder (however spelt), or by
// file identity with such a file there (a second name, a link). Else the problem.
std::string managedOutputProblem(FileOps& files, const std::string& output, const std::string& workFolder);

// The checks above made on the file an output was opened on (its identity), before a byte is
// written: "" unless it is one of `kept` or a file the program manages in `workFolder` (also one
// the open itself created there, through a folder link switched after the checks on the path).
std::string openedOutputProblem(FileOps& files, const FileId& opened, const std::string& output,
                                const std::vector<KeptFile>& kept, const std::string& workFolder);

}  // namespace tas
