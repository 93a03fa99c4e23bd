/* Holds about COUNT TCP sockets on the loopback for the bench: one listener and
 * connections to it, each counted twice (its client and its accepted end), so that the
 * kernel's tables hold as many sockets as a busy machine's. Raises its descriptor limit
 * as far as it needs and may; holds at most 20 000 sockets and for at most SECONDS
 * (600 at most), and ends sooner once its standard input ends. Prints "ready N", N the
 * sockets it holds, once they are all made.
 * usage: hold_sockets COUNT SECONDS */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMostSockets = 20000, kMostSeconds = 600 };

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: hold_sockets COUNT SECONDS\n");
    return 2;
  }
  int count = atoi(argv[1]);
  int seconds = atoi(argv[2]);
  if (count > kMostSockets) count = kMostSockets;
  if (seconds <= 0 || seconds > kMostSeconds) seconds = kMostSeconds;
  alarm((unsigned)seconds); /* ends it whatever its parent does */

  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = (rlim_t)count + 64;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    if (limit.rlim_max < wanted) limit.rlim_max = wanted; /* root may raise it */
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
      if (limit.rlim_cur < wanted) count = (int)limit.rlim_cur - 64;
    }
  }

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, size) != 0 ||
      listen(listener, 128) != 0 || getsockname(listener, (struct sockaddr*)&address, &size) != 0) {
    perror("listener");
    return 1;
  }
  int held = 1;
  while (held + 2 <= count) {
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0 || connect(client, (struct sockaddr*)&address, sizeof address) != 0) {
      perror("connect");
      break;
    }
    const int accepted = accept(listener, NULL, NULL);
    if (accepted < 0) {
      perror("accept");
      close(client);
      break;
    }
    /* Reset at the end instead of closed: no TIME_WAIT left in the tables after it. */
    const struct linger reset = {.l_onoff = 1, .l_linger = 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    held += 2;
  }
  printf("ready %d\n", held);
  fflush(stdout);
  struct pollfd input = {.fd = 0, .events = POLLIN};
  char byte;
  while (poll(&input, 1, -1) >= 0 && read(0, &byte, 1) > 0) {
  }
  return 0;
}
