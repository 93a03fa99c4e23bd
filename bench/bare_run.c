/* The floor of the launcher's status check on Linux, by hand: /proc/net/tcp and
 * /proc/net/tcp6 each read to the end and scanned for a line listening (state 0A) on
 * PORT. Repeats this COUNT times, each after a pause of PERIOD_MS (the first too, so
 * that a tracer can attach), and prints each run's start and wall time in
 * microseconds. run_once is kept out of line for the bench's uprobes.
 * usage: bare_run COUNT PERIOD_MS PORT */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

/* The number of lines of the table at `path` listening on `port`; 0 when it is missing. */
static int scan_table(const char* path, unsigned port) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t size = 0, capacity = 16384;
  char* text = malloc(capacity + 1);
  ssize_t n;
  while (text != NULL && (n = read(fd, text + size, capacity - size)) > 0) {
    size += (size_t)n;
    if (size == capacity) {
      capacity *= 2;
      char* bigger = realloc(text, capacity + 1);
      if (bigger == NULL) free(text);
      text = bigger;
    }
  }
  close(fd);
  if (text == NULL) return 0;
  text[size] = '\0';
  int found = 0;
  for (char* line = strchr(text, '\n'); line != NULL && line[1] != '\0';
       line = strchr(line + 1, '\n')) {
    unsigned local_port, state;
    if (sscanf(line + 1, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", &local_port, &state) == 2 &&
        local_port == port && state == 0x0A)
      ++found;
  }
  free(text);
  return found;
}

__attribute__((noinline)) int run_once(unsigned port) {
  return scan_table("/proc/net/tcp", port) + scan_table("/proc/net/tcp6", port);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bare_run COUNT PERIOD_MS PORT\n");
    return 2;
  }
  const int count = atoi(argv[1]);
  const int period_ms = atoi(argv[2]);
  const unsigned port = (unsigned)atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    usleep((useconds_t)period_ms * 1000);
    const double start = now_us();
    const int listeners = run_once(port);
    printf("%.1f %.1f %d\n", start, now_us() - start, listeners);
    fflush(stdout);
  }
  return 0;
}
