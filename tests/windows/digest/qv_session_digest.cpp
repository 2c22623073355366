// Runs one tape through a decoder library loaded by name (libqv.so on Linux, YarmicAPI64.dll on
// Windows) and prints a digest of every callback's content, so that two builds of the decoder can
// be held to the same messages:
//
//   qv_session_digest LIBRARY TAPE [--lines FILE]
//
// prints "messages N result R digest HHHHHHHHHHHHHHHH" (N callbacks, R the run's result). With
// --lines, FILE gets one line per callback: its number, message type, status, status text and its
// own digest.
//
// A callback's content is every field of the system record and the message, with each pointer
// replaced by what it points at (texts, interned strings, option data, category fields, the
// microsecond stamps). Left out are the fields that name the library itself: its version, its
// module handle and its run instance.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "YarmicAPI_Wrapper.h"

#include "qv_session_digest.h"

namespace {

using qvdigest::Digest;
using qvdigest::Message;
using qvdigest::System;

struct Run {
  Digest all;
  uint64_t messages = 0;
  FILE* lines = nullptr;
};
Run g_run;

int QV_STDCALL OnMessage(const YarmicSystem* s, const YarmicMessage* m) {
  Digest one;
  System(one, s);
  Message(one, m);
  g_run.all.Value(one.h);
  if (g_run.lines)
    std::fprintf(g_run.lines, "%" PRIu64 " type %u status %d,%d \"%s\" %016" PRIx64 "\n", g_run.messages,
                 m->MessageType, s->Status, s->StatusData, s->StatusDisplay ? s->StatusDisplay : "", one.h);
  ++g_run.messages;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--lines") == 0)) {
    std::fprintf(stderr, "usage: qv_session_digest LIBRARY TAPE [--lines FILE]\n");
    return 2;
  }
  YarmicClass api;
  if (api.LoadYarmic(argv[1]) == 0) {
    std::fprintf(stderr, "qv_session_digest: cannot load %s\n", argv[1]);
    return 2;
  }
  if (argc == 5 && !(g_run.lines = std::fopen(argv[4], "w"))) {
    std::fprintf(stderr, "qv_session_digest: cannot write %s\n", argv[4]);
    return 2;
  }
  const int result = api.ProcessTape(argv[2], nullptr, 0, 0, &OnMessage);
  if (g_run.lines) std::fclose(g_run.lines);
  std::printf("messages %" PRIu64 " result %d digest %016" PRIx64 "\n", g_run.messages, result, g_run.all.h);
  return 0;
}
