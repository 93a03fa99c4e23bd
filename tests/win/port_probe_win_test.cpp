#include <gtest/gtest.h>
#include <winsock2.h>

#include <chrono>
#include <cstring>
#include <string>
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

}  // namespace
