#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "probes/sock_diag.h"

namespace {

// A dump request for one family's TCP sockets in state LISTEN on one source port.
struct Request {
  nlmsghdr header;
  inet_diag_req_v2 request;
  nlattr filter_header;
  inet_diag_bc_op filter[4];
};
static_assert(offsetof(Request, request) == NLMSG_HDRLEN);
static_assert(offsetof(Request, filter_header) ==
              NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_req_v2)));
static_assert(offsetof(Request, filter) == offsetof(Request, filter_header) + NLA_HDRLEN);
static_assert(sizeof(Request) % 4 == 0);

Request dump_request(uint8_t family, unsigned sequence, int port) {
  Request r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.header.nlmsg_seq = sequence;
  r.request.sdiag_family = family;
  r.request.sdiag_protocol = IPPROTO_TCP;
  r.request.idiag_states = 1U << TCP_LISTEN;
  // The kernel passes over listeners of other ports by this field before running the
  // filter on the rest.
  r.request.id.idiag_sport = htons(static_cast<uint16_t>(port));
  r.filter_header.nla_len = NLA_HDRLEN + sizeof r.filter;
  r.filter_header.nla_type = INET_DIAG_REQ_BYTECODE;
  // port >= P and port <= P: S_EQ is newer than the interface. A test that fails jumps
  // past the end, which rejects the socket; the port itself rides in the "no" field of
  // the operation after each test.
  const auto wanted = static_cast<uint16_t>(port);
  const auto op = [](uint8_t code, uint8_t yes, uint16_t no) {
    return inet_diag_bc_op{code, yes, no};
  };
  constexpr uint8_t step = 2 * sizeof(inet_diag_bc_op);
  r.filter[0] = op(INET_DIAG_BC_S_GE, step, sizeof r.filter + 4);
  r.filter[1] = op(0, 0, wanted);
  r.filter[2] = op(INET_DIAG_BC_S_LE, step, step + 4);
  r.filter[3] = op(0, 0, wanted);
  return r;
}

// Closes the netlink socket however the query ends.
class Socket {
 public:
  Socket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Asks for one family's listeners on `port` and reads the whole answer.
bool dump(int fd, uint8_t family, unsigned sequence, int port, std::vector<unsigned long>& inodes) {
  const Request request = dump_request(family, sequence, port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return false;
  }
  // The kernel fills each datagram of a dump to at most 32 KiB less its overhead.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The kernel queues the first datagram while the request is sent and each next one
    // while the one before is read: one not there is not coming, and no wait can hang.
    ssize_t n;
    do {
      n = recvmsg(fd, &message, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || (message.msg_flags & MSG_TRUNC) != 0) return false;
    switch (read_dump_part(buffer, static_cast<size_t>(n), sequence, port, inodes)) {
      case DumpPart::more:
        continue;
      case DumpPart::done:
        return true;
      case DumpPart::failed:
        return false;
    }
  }
}

}  // namespace

DumpPart read_dump_part(const void* data, size_t size, unsigned sequence, int port,
                        std::vector<unsigned long>& inodes) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (size < NLMSG_HDRLEN) return DumpPart::failed;
  size_t at = 0;
  while (at < size) {
    if (size - at < NLMSG_HDRLEN) return DumpPart::failed;
    nlmsghdr header;
    std::memcpy(&header, bytes + at, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - at ||
        header.nlmsg_seq != sequence) {
      return DumpPart::failed;
    }
    const unsigned char* payload = bytes + at + NLMSG_HDRLEN;
    const size_t payload_size = header.nlmsg_len - NLMSG_HDRLEN;
    switch (header.nlmsg_type) {
      case NLMSG_DONE: {
        // The dump's error, or 0 once it is whole: a cut dump is no answer.
        int error = 0;
        if (payload_size >= sizeof error) std::memcpy(&error, payload, sizeof error);
        return error < 0 ? DumpPart::failed : DumpPart::done;
      }
      case NLMSG_NOOP:
        break;
      case SOCK_DIAG_BY_FAMILY: {
        inet_diag_msg socket;
        if (payload_size < sizeof socket) return DumpPart::failed;
        std::memcpy(&socket, payload, sizeof socket);
        // Inode 0: a socket no descriptor holds any more.
        if (socket.idiag_state == TCP_LISTEN && ntohs(socket.id.idiag_sport) == port &&
            socket.idiag_inode != 0) {
          inodes.push_back(socket.idiag_inode);
        }
        break;
      }
      default:  // NLMSG_ERROR, NLMSG_OVERRUN, or what no dump of ours holds
        return DumpPart::failed;
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return DumpPart::more;
}

std::optional<std::vector<unsigned long>> sock_diag_listening_inodes(int port) {
  const Socket diag;
  if (diag.fd() < 0) return std::nullopt;
  std::vector<unsigned long> inodes;
  if (!dump(diag.fd(), AF_INET, 1, port, inodes) || !dump(diag.fd(), AF_INET6, 2, port, inodes)) {
    return std::nullopt;
  }
  return inodes;
}
