/* The loop the bare baselines share: COUNT runs of run_once(PORT), each after a pause of
 * PERIOD_MS (the first too, so that a tracer can attach, or FIRST_MS when given), each
 * printed as its start and wall time in microseconds and what it found. The program
 * defines run_once, kept out of line for the bench's uprobes. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int run_once(unsigned port);

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int bare_loop(int argc, char** argv, const char* name) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s COUNT PERIOD_MS PORT [FIRST_MS]\n", name);
    return 2;
  }
  const int count = atoi(argv[1]);
  const int period_ms = atoi(argv[2]);
  const unsigned port = (unsigned)atoi(argv[3]);
  const int first_ms = argc == 5 ? atoi(argv[4]) : period_ms;
  for (int i = 0; i < count; ++i) {
    usleep((useconds_t)(i == 0 ? first_ms : period_ms) * 1000);
    const double start = now_us();
    const int listeners = run_once(port);
    printf("%.1f %.1f %d\n", start, now_us() - start, listeners);
    fflush(stdout);
  }
  return 0;
}
