/* One bare run of a tool, the floor of the launcher's status check: a pipe for its
 * output, the tool started with posix_spawnp, its output read to the end, the tool
 * reaped. Repeats the run COUNT times, each after a pause of PERIOD_MS (the first
 * too, so that a tracer can attach), and prints each run's start and wall time in
 * microseconds. run_once is kept out of line for the bench's uprobes.
 * usage: bare_run COUNT PERIOD_MS TOOL [ARG...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

__attribute__((noinline)) int run_once(char** argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) return -1;
  char buffer[4096];
  while (read(fds[0], buffer, sizeof buffer) > 0) {
  }
  close(fds[0]);
  int status;
  return waitpid(pid, &status, 0) == pid ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bare_run COUNT PERIOD_MS TOOL [ARG...]\n");
    return 2;
  }
  const int count = atoi(argv[1]);
  const int period_ms = atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    usleep((useconds_t)period_ms * 1000);
    const double start = now_us();
    if (run_once(argv + 3) != 0) return 1;
    printf("%.1f %.1f\n", start, now_us() - start);
    fflush(stdout);
  }
  return 0;
}
