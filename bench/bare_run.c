/* The floor of the launcher's status check on Linux, by hand: /proc/net/tcp and
 * /proc/net/tcp6 each read to the end and scanned for a line listening (state 0A) on
 * PORT. Repeats this COUNT times, each after a pause of PERIOD_MS (the first too, so
 * that a tracer can attach), and prints each run's start and wall time in
 * microseconds. run_once is kept out of line for the bench's uprobes.
 * FIRST_MS, when given, is the first pause instead, to run apart from another program.
 * usage: bare_run COUNT PERIOD_MS PORT [FIRST_MS] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bare_loop.h"

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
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
  /* One pass over the text: each line's fields are read where they stand, so the cost
   * is the table's size (sscanf would measure the rest of the buffer at every line). */
  int found = 0;
  const char* end = text + size;
  const char* line = memchr(text, '\n', size); /* past the heading */
  while (line != NULL && ++line < end) {
    const char* next = memchr(line, '\n', (size_t)(end - line));
    const char* stop = next != NULL ? next : end;
    /* "  sl: local:port remote:port st ..." */
    const char* at = memchr(line, ':', (size_t)(stop - line));
    if (at != NULL) at = memchr(at + 1, ':', (size_t)(stop - at - 1));
    if (at != NULL) {
      unsigned local_port = 0;
      for (++at; at < stop && hex_value(*at) >= 0; ++at)
        local_port = local_port * 16 + hex_value(*at);
      at = memchr(at, ':', (size_t)(stop - at)); /* the remote port's colon */
      while (at != NULL && at < stop && *at != ' ') ++at;
      while (at != NULL && at < stop && *at == ' ') ++at;
      unsigned state = 0;
      for (; at != NULL && at < stop && hex_value(*at) >= 0; ++at)
        state = state * 16 + hex_value(*at);
      if (local_port == port && state == 0x0A) ++found;
    }
    line = next;
  }
  free(text);
  return found;
}

__attribute__((noinline)) int run_once(unsigned port) {
  return scan_table("/proc/net/tcp", port) + scan_table("/proc/net/tcp6", port);
}

int main(int argc, char** argv) { return bare_loop(argc, argv, "bare_run"); }
