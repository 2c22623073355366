// The run of a session resumed from a saved state, after its LOADED_STATE report.
#pragma once

struct QvSOD;

// Finds the tape (recorded path, the feed's cache, the archive folder) and runs the loop from the
// saved position. -4 when the tape is nowhere.
int QvRunResumedTape(QvSOD* s);

// Goes on with a live run that the live loop handed back (the feed's cache holds another tape;
// feedReason says so: "feed NAME holds another tape: REASON") from its tape's file: the file it
// recorded, else the archive folder's, from the run's position, when it holds the whole tape.
// Else -4 after one ERROR status that names both reasons.
int QvRunHandedBackLive(QvSOD* s, const char* feedReason);

// Archive folder of the tape search ("/home/YarmicArchive/"); tests point it elsewhere. Null
// restores the default.
void QvSetArchiveFolder(const char* folder);
