// The option library's exports as platform-free functions: each platform's shell exports them
// under their public names (YarmicOptions.h) with its own Host, its fault guard and calling
// convention. None of them lets an exception out.
#pragma once

#include "OptHost.h"
#include "YarmicAPI.h"
#include "YarmicOptions.h"

namespace qvopt {

OptionMatrix* GetSymbolMatrix(Host& host, const YarmicSystem* sys);
int UpdateSymbolMatrix(const YarmicSystem* sys, const YarmicMessage* msg, OptionMatrix* m);
void DeleteSymbolMatrix(OptionMatrix* m);
int WriteSymbolMatrix(Host& host, const YarmicSystem* sys, const char* fileName, bool csv);
int WriteMatrixClosingQuote(Host& host, const YarmicSystem* sys, const char* fileName, YarmicOptDoneCallback done,
                            void* user, bool csv);
int WriteSymbolCodeReportExport(Host& host, const YarmicSystem* sys, const char* fileName);

// The library's version words (0x02000099 = 2.0.153, build date 20210609, build time 140000):
// writes min(n, 3) of them and returns that count.
int VersionWords(unsigned n, unsigned* words);

}  // namespace qvopt
