// The names of a save's partial files, as the tests of the Linux library and of the Windows DLL
// look for them beside a state file name (decoder/core/state/QvSaveTarget.h).
#pragma once

#include <string>

namespace statetest {

// Whether a folder entry is a partial file of a state file name whose last part is `base`:
// "<base>.<pid>.part", "<base>.<pid>.<n>.part", or, shortened for a long name,
// "<cut>~<16 hex digits>.<pid>[.<n>].part" with <cut> a shorter start of <base>. By the form
// alone: any 16 hexadecimal digits are taken as a mark.
inline bool IsPartOf(const std::string& entry, const std::string& base) {
  if (entry.size() < 5 || entry.compare(entry.size() - 5, 5, ".part") != 0) return false;
  if (entry.size() > base.size() + 5 && entry.compare(0, base.size() + 1, base + ".") == 0) return true;
  const size_t mark = entry.rfind('~');
  return mark != std::string::npos && mark < base.size() && entry.compare(0, mark, base, 0, mark) == 0 &&
         entry.size() > mark + 17 && entry[mark + 17] == '.' &&
         entry.find_first_not_of("0123456789abcdef", mark + 1) == mark + 17;
}

// What is wrong with `part` as the shortened partial file name (its last part) of a state file
// name whose last part is `base`, for the ending `ending` (".<pid>.part") in a folder that takes
// names of `room` characters at most: "" when nothing is.
inline std::string ShortenedPartProblem(const std::string& part, const std::string& base, const std::string& ending,
                                        size_t room) {
  const size_t mark = part.rfind('~');
  if (mark == std::string::npos || !IsPartOf(part, base)) return "no shortened partial file name: " + part;
  if (part.compare(mark + 17, std::string::npos, ending) != 0) return "another ending: " + part;
  if (part.size() > room) return "longer than " + std::to_string(room) + " characters: " + part;
  return "";
}

}  // namespace statetest
