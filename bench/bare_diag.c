/* The floor of the launcher's status check on Linux through netlink, by hand: one
 * sock_diag dump of the TCP sockets listening on PORT for IPv4 and one for IPv6, filtered
 * in the kernel by state and port as the launcher asks (a netlink socket opened and
 * closed each time), their messages counted. Repeats this COUNT times, each after a
 * pause of PERIOD_MS (the first too, so that a tracer can attach), and prints each
 * run's start and wall time in microseconds and the listeners found (-1: the query
 * failed). run_once is kept out of line for the bench's uprobes.
 * FIRST_MS, when given, is the first pause instead, to run apart from another program.
 * usage: bare_diag COUNT PERIOD_MS PORT [FIRST_MS] */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bare_loop.h"

struct request {
  struct nlmsghdr header;
  struct inet_diag_req_v2 request;
  struct nlattr filter_header;
  struct inet_diag_bc_op filter[4];
};

/* The listeners of one family on `port`; -1 when the dump fails. */
static int dump(int fd, int family, unsigned sequence, unsigned port) {
  struct request r;
  memset(&r, 0, sizeof r);
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.header.nlmsg_seq = sequence;
  r.request.sdiag_family = (unsigned char)family;
  r.request.sdiag_protocol = IPPROTO_TCP;
  r.request.idiag_states = 1U << TCP_LISTEN;
  r.request.id.idiag_sport = htons((unsigned short)port);
  r.filter_header.nla_len = NLA_HDRLEN + sizeof r.filter;
  r.filter_header.nla_type = INET_DIAG_REQ_BYTECODE;
  r.filter[0] = (struct inet_diag_bc_op){INET_DIAG_BC_S_GE, 8, sizeof r.filter + 4};
  r.filter[1] = (struct inet_diag_bc_op){0, 0, (unsigned short)port};
  r.filter[2] = (struct inet_diag_bc_op){INET_DIAG_BC_S_LE, 8, 12};
  r.filter[3] = (struct inet_diag_bc_op){0, 0, (unsigned short)port};
  struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
  if (sendto(fd, &r, sizeof r, 0, (struct sockaddr*)&kernel, sizeof kernel) != sizeof r) return -1;
  static char buffer[32768] __attribute__((aligned(8)));
  int found = 0;
  for (;;) {
    struct iovec part = {buffer, sizeof buffer};
    struct msghdr message = {.msg_iov = &part, .msg_iovlen = 1};
    const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
    if (n <= 0 || (message.msg_flags & MSG_TRUNC) != 0) return -1;
    int left = (int)n;
    for (struct nlmsghdr* h = (struct nlmsghdr*)buffer; NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence || h->nlmsg_type == NLMSG_ERROR) return -1;
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) ++found;
    }
  }
}

__attribute__((noinline)) int run_once(unsigned port) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  const int v4 = dump(fd, AF_INET, 1, port);
  const int v6 = v4 < 0 ? -1 : dump(fd, AF_INET6, 2, port);
  close(fd);
  return v6 < 0 ? -1 : v4 + v6;
}

int main(int argc, char** argv) { return bare_loop(argc, argv, "bare_diag"); }
