#include <gtest/gtest.h>
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "probes/port_probe.h"
#include "probes/probe_socket_win.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The slot of this program's import table through which its code calls `function`
// of `dll`; null when it imports no such function by name.
void** import_slot(const char* dll, const char* function) {
  auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  return nullptr;
}

// Puts `replacement` in an import slot for the life of the object.
class ImportPatch {
 public:
  ImportPatch(void** slot, void* replacement) : slot_(slot), saved_(*slot) { write(replacement); }
  ~ImportPatch() { write(saved_); }
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  void* saved() const { return saved_; }

 private:
  void write(void* value) {
    DWORD protection = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &protection);
    *slot_ = value;
    VirtualProtect(slot_, sizeof *slot_, protection, &protection);
  }
  void** slot_;
  void* saved_;
};

// The requests the probe makes of its socket, passed on to Winsock.
struct Request {
  DWORD code;
  std::string input;
};
std::vector<Request> requests;
decltype(&WSAIoctl) winsock_ioctl = nullptr;

int WSAAPI recording_ioctl(SOCKET s, DWORD code, LPVOID input, DWORD input_size, LPVOID output,
                           DWORD output_size, LPDWORD returned, LPWSAOVERLAPPED overlapped,
                           LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  requests.push_back({code, std::string(static_cast<const char*>(input), input_size)});
  return winsock_ioctl(s, code, input, input_size, output, output_size, returned, overlapped,
                       completion);
}

// Windows takes the request from Windows 10 on; Wine refuses it, and there a refused
// connection answers at once anyway. Either way the request is made, before the
// connection, and the probe's answers come at once, long before its time limit.
TEST(ProbeSocketWinTest, AsksForNoSynRetransmissionsAndAnswersAtOnce) {
  void** slot = import_slot("ws2_32.dll", "WSAIoctl");
  ASSERT_NE(slot, nullptr);
  ProbeSocket probe;
  {
    ImportPatch patch(slot, reinterpret_cast<void*>(&recording_ioctl));
    winsock_ioctl = reinterpret_cast<decltype(&WSAIoctl)>(patch.saved());
    requests.clear();
    probe = open_probe_socket();
  }
  ASSERT_NE(probe.handle, INVALID_SOCKET);
  closesocket(probe.handle);
  ASSERT_TRUE(probe.no_syn_retransmissions.has_value());
  RecordProperty("no_syn_retransmissions", *probe.no_syn_retransmissions);
  // SIO_TCP_INITIAL_RTO with TCP_INITIAL_RTO_PARAMETERS { Rtt, MaxSynRetransmissions }:
  // TCP_INITIAL_RTO_UNSPECIFIED_RTT (0xffff), TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS (0xfe).
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, 0x98000011u);
  ASSERT_EQ(requests[0].input.size(), 4u);
  EXPECT_EQ(requests[0].input.substr(0, 3), "\xff\xff\xfe");

  Listener listener;
  const struct {
    int port;
    bool open;
  } cases[] = {{free_port(), false}, {listener.port(), true}};
  for (const auto& c : cases) {
    const auto start = Clock::now();
    EXPECT_EQ(is_port_open(c.port), c.open);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(150)) << c.port;
  }
}

// A listener on 127.0.0.1 with the shortest queue that never accepts, filled until a
// further connection is neither made nor refused: its SYN is dropped, as Linux's stack
// (Wine's) does with a full queue; a busy server that stopped accepting looks so. The
// filling connections are closed with the object.
class FullListener {
 public:
  FullListener() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    started_ = true;
    listener_ =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (listener_ == INVALID_SOCKET ||
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 32 && !full_ && !refuses_; ++i) {
      const SOCKET s =
          WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
      if (s == INVALID_SOCKET) return;
      fillers_.push_back(s);
      u_long non_blocking = 1;
      ioctlsocket(s, FIONBIO, &non_blocking);
      connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval limit{0, 300000};
      full_ = select(0, nullptr, &writable, &failed, &limit) == 0;
      refuses_ = FD_ISSET(s, &failed);
    }
  }
  ~FullListener() {
    for (const SOCKET s : fillers_) closesocket(s);
    closesocket(listener_);
    if (started_) WSACleanup();
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int port() const { return port_; }
  // Whether the last connection was left waiting, neither made nor refused.
  bool full() const { return full_; }
  // Whether the system refused a connection instead (Windows may, with a full queue).
  bool refuses() const { return refuses_; }
  // Closes the listener: a connection still waiting for it is refused at its next SYN.
  void close() {
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
  }

 private:
  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  std::vector<SOCKET> fillers_;
  int port_ = 0;
  bool full_ = false;
  bool refuses_ = false;
};

// A connection whose SYN goes unanswered would hold a waiting connect for the system's
// whole retry time, over a minute, and the window with it. The probe gives up at its
// own limit of 0.25 s.
TEST(PortProbeWinTest, AListenerWithAFullQueueAnswersWithinTheLimit) {
  FullListener listener;
  if (listener.refuses()) GTEST_SKIP() << "a full queue refuses connections here";
  ASSERT_TRUE(listener.full()) << "port " << listener.port();
  std::atomic<bool> answered = false;
  bool open = true;
  Clock::time_point answered_at;
  const auto start = Clock::now();
  std::thread probe([&] {
    open = is_port_open(listener.port());
    answered_at = Clock::now();
    answered = true;
  });
  const bool in_time =
      poll_until([&] { return answered.load(); }, start + std::chrono::milliseconds(500));
  // Lets a probe still waiting end, so that the thread can be joined.
  listener.close();
  probe.join();
  EXPECT_TRUE(in_time)
      << "answered after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(answered_at - start).count()
      << " ms, once the listener had closed";
  EXPECT_FALSE(open);
}

}  // namespace
