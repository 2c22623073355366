// qv_java_c_resume <decoder library> <tape> <state file>: the C reference for the Java resume
// test. Runs the tape, asks for a one-pass state save at the first RUNNING status, then resumes
// from the state file. Prints "save <rc> run <rc> resume <rc> loaded <0|1>".
#include <cstdio>

#include "YarmicAPI_Wrapper.h"

namespace {
YarmicClass g_api;
const char* g_state = nullptr;
int g_save = -999;
bool g_loaded = false;

int QV_STDCALL OnMessage(const YarmicSystem* s, const YarmicMessage* m) {
  if (m->MessageType != QvMSG_STATUS || s->ClockUpdateInterval != QvCLOCK_NOCHANGE) return 0;
  if (s->Status == QvCORESTATUS_RUNNING && g_save == -999) g_save = g_api.SaveState(g_state, QvSAVESTATE_ONEPASS);
  if (s->Status == QvCORESTATUS_LOADED_STATE) g_loaded = true;
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qv_java_c_resume <decoder library> <tape> <state file>\n");
    return 2;
  }
  if (g_api.LoadYarmic(argv[1]) == 0) return 2;
  g_state = argv[3];
  const int run = g_api.ProcessTape(argv[2], nullptr, 0, 0, OnMessage);
  const int resume = g_api.ProcessTape(argv[3], nullptr, 0, 0, OnMessage);
  std::printf("save %d run %d resume %d loaded %d\n", g_save, run, resume, g_loaded ? 1 : 0);
  std::remove(argv[3]);
  return 0;
}
