// The run of a session resumed from a saved state, after its LOADED_STATE report.
#pragma once

struct QvSOD;

// Finds the tape (recorded path, the feed's cache, the archive folder) and runs the loop from the
// saved position. -4 when the tape is nowhere.
int QvRunResumedTape(QvSOD* s);

// Archive folder of the tape search ("/home/YarmicArchive/"); tests point it elsewhere. Null
// restores the default.
void QvSetArchiveFolder(const char* folder);
