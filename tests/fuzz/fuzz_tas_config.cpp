// Fuzz target for the time-and-sales configuration file and the texts a run parses: the bytes
// are loaded as a configuration file over the defaults; whatever loads must be a sound block that
// saves and loads again unchanged, and that the dialog takes back without a problem; a refusal
// leaves the defaults alone. The texts then go through the symbol-list parser, the category
// table, the time reader, the configuration-name rule and a dialog fill and read, and whatever
// the dialog takes saves into a file that loads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TasRun.h"
#include "TasSettings.h"
#include "TasStd.h"
#include "TasSymbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tas::SettingsBlock s = tas::defaultSettings("/w/");
  const tas::SettingsBlock defaults = s;
  std::string why;
  if (tas::parseConfig(data, size, s, &why)) {
    // Only a sound block loads, and it loads again exactly as it is saved.
    if (size != 4 + sizeof(tas::SettingsBlock) || !tas::blockProblem(s).empty() || !tas::isValid(s)) std::abort();
    const std::vector<uint8_t> again = tas::serializeConfig(s);
    tas::SettingsBlock t = defaults;
    if (!tas::parseConfig(again.data(), again.size(), t) || std::memcmp(&s, &t, sizeof s) != 0) std::abort();
  } else if (why.empty() || std::memcmp(&s, &defaults, sizeof s) != 0) {
    std::abort();  // a refusal says why and leaves the current values alone
  }
  // Whatever loaded, the dialog takes it back without a problem (the two never disagree), and a
  // block the dialog reads saves into a file that loads.
  {
    tas::MapDialog dlg = tas::MapDialog::withSettingsControls();
    tas::fillDialog(dlg, s);
    tas::SettingsBlock r = s;
    std::vector<std::string> problems;
    if (!tas::readDialog(dlg, r, &problems) || !problems.empty()) std::abort();
    if (tas::isValid(r)) {
      const std::vector<uint8_t> bytes = tas::serializeConfig(r);
      tas::SettingsBlock u = defaults;
      if (!tas::parseConfig(bytes.data(), bytes.size(), u)) std::abort();
    }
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
  // Texts of the raw bytes typed into the dialog: whatever it takes saves into a file that loads.
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const int controls[] = {tas::ctl::kSymbols, tas::ctl::kTape, tas::ctl::kDelimiter, tas::ctl::kCategoryIds,
                          tas::ctl::kStart, tas::ctl::kStop, tas::ctl::kPriceWidth};
  dlg.setText(controls[size % (sizeof controls / sizeof controls[0])], raw.substr(0, 64));
  std::vector<std::string> problems;
  tas::SettingsBlock typed = s;
  if (tas::readDialog(dlg, typed, &problems) != problems.empty()) std::abort();
  if (problems.empty() && tas::isValid(typed)) {
    const std::vector<uint8_t> bytes = tas::serializeConfig(typed);
    tas::SettingsBlock u = defaults;
    if (!tas::parseConfig(bytes.data(), bytes.size(), u)) std::abort();
  }
  (void)tas::isPlainFileName(tas::fieldText(s.categoryIds));
  (void)tas::escapedText(raw.substr(0, 300));
  (void)tas::categoryIdsProblem(raw.substr(0, 2000));
  // The raw bytes as a symbols text too.
  lists.build(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
