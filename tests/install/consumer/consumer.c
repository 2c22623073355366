/* A C program built against an installed libqv (find_package or pkg-config): runs the tape named
 * on its command line and prints the number of messages of each kind and the run's result. */
#include <stdio.h>

#include "YarmicAPI.h"

static unsigned long counts[8];

static int QV_STDCALL Count(const YarmicSystem* sys, const YarmicMessage* msg) {
  (void)sys;
  if (msg->MessageType < 8) counts[msg->MessageType]++;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s TAPE\n", argv[0]);
    return 2;
  }
  const int result = sYarmicProcessTape(argv[1], NULL, 0, 0, Count);
  printf("api %u result %d", sYarmicAPIVersion(), result);
  for (int k = 0; k < 8; ++k) printf(" %lu", counts[k]);
  printf("\n");
  return result == 0 ? 0 : 1;
}
