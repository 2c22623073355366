/* qv_signal_host: a host program of the decoder library for the tests of what the library does
 * with the host's signals. It sets its signal dispositions as its mode says, loads libqv.so with
 * dlopen (as a real host does), runs a feed live on a thread and blocks in read() on its standard
 * input on its main thread.
 *
 *   qv_signal_host <libqv.so> <feed or tape> <mode>
 *
 * Modes:
 *   term-default      nothing set: SIGTERM has its default action
 *   term-handler      a SIGTERM handler with SA_RESTART, installed before the library is loaded;
 *                     it stops the run
 *   term-keep         a SIGTERM handler with SA_RESTART that keeps the program running (the run
 *                     goes on)
 *   term-keep-once    the same, installed with SA_RESETHAND: the first SIGTERM runs it, and the
 *                     next one takes the default action
 *   term-exit         a SIGTERM handler that exits the program (exit 0) while the run goes on
 *   term-ignore       SIGTERM ignored before the library is loaded
 *   term-ignore-late  SIGTERM ignored once the run is attached (after the library installed its
 *                     action)
 *   usr1-handler      a SIGUSR1 handler with SA_RESTART, installed before the library is loaded
 *   usr1-ignore       SIGUSR1 ignored before the library is loaded
 *   count             runs the tape to its end on the main thread (no read)
 *
 * stdout, one line each: "dispositions term <kind> <restart> usr1 <kind> <restart>" (kind
 * default, ignore, host or other; restart 1 when SA_RESTART is set) and "ready" once the run is
 * attached; "handler <signal>" from the handler; "read <n>" or "read -1 <errno>" when read()
 * returns (when the bytes read begin with "exit", the program then exits at once, exit 0, its
 * run still going); "result <r> messages <n> clocks <c>" when the run has ended (market messages
 * and clock updates delivered). */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "YarmicAPI.h"

static YarmicProcessTape g_process;
static const char* g_name;
static volatile sig_atomic_t g_stop;
static int g_termKeeps;  /* the SIGTERM handler keeps the run going */
static int g_termExits;  /* the SIGTERM handler exits the program */
static volatile int g_attached;
static unsigned long g_messages;
static unsigned long g_clocks;
static int g_result;

static void Say(const char* text) {
  size_t n = strlen(text);
  while (n > 0) {
    const ssize_t w = write(1, text, n);
    if (w <= 0) return;
    text += w;
    n -= (size_t)w;
  }
}

static void OnSignal(int s) {
  char text[] = "handler 00\n";
  text[8] = (char)('0' + s / 10);
  text[9] = (char)('0' + s % 10);
  Say(text);
  if (s == SIGTERM && g_termExits) exit(0);
  if (s == SIGTERM && !g_termKeeps) g_stop = 1;
}

static void SetFlags(int s, void (*handler)(int), int flags) {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_handler = handler;
  a.sa_flags = flags;
  sigemptyset(&a.sa_mask);
  sigaction(s, &a, NULL);
}

static void Set(int s, void (*handler)(int)) { SetFlags(s, handler, handler == OnSignal ? SA_RESTART : 0); }

static const char* Kind(const struct sigaction* a) {
  if (a->sa_flags & SA_SIGINFO) return "other";
  if (a->sa_handler == SIG_DFL) return "default";
  if (a->sa_handler == SIG_IGN) return "ignore";
  if (a->sa_handler == OnSignal) return "host";
  return "other";
}

static int QV_STDCALL Callback(const YarmicSystem* sys, const YarmicMessage* msg) {
  if (msg->MessageType != QvMSG_STATUS) __atomic_fetch_add(&g_messages, 1, __ATOMIC_RELAXED);
  if (msg->MessageType == QvMSG_STATUS && sys->ClockUpdateInterval != 0) __atomic_fetch_add(&g_clocks, 1, __ATOMIC_RELAXED);
  if (msg->MessageType != QvMSG_STATUS || sys->ClockUpdateInterval != 0) __atomic_store_n(&g_attached, 1, __ATOMIC_RELEASE);
  return g_stop ? 1 : 0;
}

static void* RunMain(void* unused) {
  (void)unused;
  g_result = g_process(g_name, NULL, 0, 0, Callback);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: qv_signal_host LIBQV FEED-OR-TAPE MODE\n");
    return 2;
  }
  const char* mode = argv[3];
  g_name = argv[2];
  if (strcmp(mode, "term-handler") == 0) Set(SIGTERM, OnSignal);
  if (strncmp(mode, "term-keep", 9) == 0 || strcmp(mode, "term-exit") == 0) {
    g_termKeeps = strncmp(mode, "term-keep", 9) == 0;
    g_termExits = !g_termKeeps;
    SetFlags(SIGTERM, OnSignal, SA_RESTART | (strcmp(mode, "term-keep-once") == 0 ? SA_RESETHAND : 0));
  }
  if (strcmp(mode, "term-ignore") == 0) Set(SIGTERM, SIG_IGN);
  if (strcmp(mode, "usr1-handler") == 0) Set(SIGUSR1, OnSignal);
  if (strcmp(mode, "usr1-ignore") == 0) Set(SIGUSR1, SIG_IGN);

  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  g_process = (YarmicProcessTape)dlsym(lib, "sYarmicProcessTape");
  if (!g_process) return 2;
  char line[160];
  if (strcmp(mode, "count") == 0) {
    RunMain(NULL);
    snprintf(line, sizeof line, "result %d messages %lu clocks %lu\n", g_result, g_messages, g_clocks);
    Say(line);
    return 0;
  }

  pthread_t run;
  if (pthread_create(&run, NULL, RunMain, NULL) != 0) return 2;
  for (int i = 0; i < 20000 && !__atomic_load_n(&g_attached, __ATOMIC_ACQUIRE); ++i) {
    const struct timespec ms = {0, 1000000};
    nanosleep(&ms, NULL);
  }
  if (!__atomic_load_n(&g_attached, __ATOMIC_ACQUIRE)) {
    Say("not attached\n");
    return 1;
  }
  if (strcmp(mode, "term-ignore-late") == 0) Set(SIGTERM, SIG_IGN);
  struct sigaction term, usr1;
  sigaction(SIGTERM, NULL, &term);
  sigaction(SIGUSR1, NULL, &usr1);
  snprintf(line, sizeof line, "dispositions term %s %d usr1 %s %d\n", Kind(&term), (term.sa_flags & SA_RESTART) ? 1 : 0,
           Kind(&usr1), (usr1.sa_flags & SA_RESTART) ? 1 : 0);
  Say(line);
  Say("ready\n");

  char buffer[64];
  const ssize_t n = read(0, buffer, sizeof buffer);
  if (n < 0)
    snprintf(line, sizeof line, "read -1 %s\n", errno == EINTR ? "EINTR" : strerror(errno));
  else
    snprintf(line, sizeof line, "read %zd\n", n);
  Say(line);
  if (n >= 4 && strncmp(buffer, "exit", 4) == 0) exit(0);

  pthread_join(run, NULL);
  snprintf(line, sizeof line, "result %d messages %lu clocks %lu\n", g_result, __atomic_load_n(&g_messages, __ATOMIC_RELAXED),
           __atomic_load_n(&g_clocks, __ATOMIC_RELAXED));
  Say(line);
  return 0;
}
