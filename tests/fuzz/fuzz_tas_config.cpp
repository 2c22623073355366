// Fuzz target for the time-and-sales configuration file and the texts a run parses: the bytes
// are loaded as a configuration file over the defaults; whatever loads must be a sound block
// (terminated texts, widths, decimals and times within bounds), and its texts then go through
// the symbol-list parser, the category table, the time reader, the configuration-name rule and a
// dialog fill and read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TasRun.h"
#include "TasSettings.h"
#include "TasStd.h"
#include "TasSymbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tas::SettingsBlock s = tas::defaultSettings("/w/");
  if (tas::parseConfig(data, size, s)) {
    if (s.symbols[sizeof s.symbols - 1] != '\0' || s.categoryIds[sizeof s.categoryIds - 1] != '\0') std::abort();
    if (s.priceWidth < 0 || s.priceWidth > 32 || s.sizeWidth < 0 || s.sizeWidth > 32) std::abort();
    if (s.startMs > tas::kDayMs || s.stopMs > tas::kDayMs || !tas::isValid(s)) std::abort();
  }
  tas::SymbolLists lists;
  lists.build(tas::fieldText(s.symbols));
  tas::CategoryTable table;
  table.build(tas::fieldText(s.categoryIds));
  uint32_t ms = 0;
  if (tas::parseTimeOfDay(tas::fieldText(s.tape), ms) && ms > tas::kDayMs) std::abort();
  (void)tas::readRunTime(tas::fieldText(s.output), tas::TimeRole::Start, ms);
  (void)tas::applyCommandLine(s, tas::splitCommandLine(tas::fieldText(s.viewer)));
  tas::MapDialog dlg = tas::MapDialog::withSettingsControls();
  tas::fillDialog(dlg, s);
  std::vector<std::string> problems;
  if (tas::readDialog(dlg, s, &problems) != problems.empty()) std::abort();
  (void)tas::isPlainFileName(tas::fieldText(s.categoryIds));
  // The raw bytes as a symbols text too.
  lists.build(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
