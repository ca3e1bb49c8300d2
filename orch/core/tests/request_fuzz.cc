// Feeds arbitrary datagrams through orch's request dispatcher in-process:
// raw bytes, a valid header before raw payload bytes, or items made from
// text lines ("<type> <instance:key>\t<value>").
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "event.h"
#include "gw/be.h"
#include "orch.h"
#include "request.h"
#include "timer.h"

namespace {

// Runs the managers inside the fuzzing process and plays their client over local datagram sockets.
// The first input triggers the setup; later inputs share the same sockets, managers and temporary
// directory. The first byte of an input picks how the rest is sent, then one message and up to
// eight queued events are handled. Replies, the message lock and its timers are cleared last, so
// that little carries over to the next input.
int g_client = -1;
sockaddr_un g_orch;
char g_root[] = "/tmp/orchfuzzXXXXXX";

void remove_root() { std::filesystem::remove_all(g_root); }

void setup() {
  char *tmpl = mkdtemp(g_root);
  if (!tmpl) std::abort();
  // Registered only after mkdtemp has filled in g_root in place, so the handler gets the real
  // directory and not the template.
  std::atexit(remove_root);
  setenv("GW_ROOT", tmpl, 1);
  mkdir((std::string(tmpl) + "/var").c_str(), 0755);
  mkdir((std::string(tmpl) + "/var/socks").c_str(), 0755);
  if (CommOpen(&giUIFileDesc, ORCH_ENDPOINT) != COMM_OK || CommOpen(&g_client, "fuzz") != COMM_OK) std::abort();
  std::memset(&g_orch, 0, sizeof g_orch);
  g_orch.sun_family = AF_UNIX;
  CommEndpointPath(g_orch.sun_path, sizeof g_orch.sun_path, ORCH_ENDPOINT);
  EMgrInitLib();
  OrchAddToList(CreateTimerOrch());
  OrchAddToList(CreateMessageOrch());
  OrchAddToList(CreateEventOrch());
  OrchAddToList(CreateCoreOrch());
  StartAllManagers();
}

// One thread both sends and reads, so a blocking send on a full queue would never return. A
// datagram that doesn't fit is dropped.
void send_raw(const std::vector<unsigned char> &bytes) {
  sendto(g_client, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&g_orch),
         sizeof g_orch);
}

// The line "1 eth-0:mac<tab>x" gives type 1, key "eth-0:mac" and value "x". Without a tab the
// whole rest is the key and the value is empty.
void send_items(const char *text, size_t size) {
  UIKeyList_s list = {nullptr, nullptr};
  std::string all(text, size);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() < 2) continue;
    int type = line[0] - '0';
    std::string rest = line.substr(2);
    size_t tab = rest.find('\t');
    std::string key = rest.substr(0, tab);
    std::string value = tab == std::string::npos ? "" : rest.substr(tab + 1);
    UIUtilsAddKey(&list, type, key.c_str(), value.c_str());
  }
  CommPacket_s p;
  std::memset(&p, 0, sizeof p);
  p.sequence = 7;
  std::strcpy(p.source, "fuzz");
  std::strcpy(p.destination, ORCH_ENDPOINT);
  // The packet only points to the list, so the keys are freed after sending.
  p.keys = &list;
  CommSendPacket(g_client, &p);
  UIUtilsFreeKeys(&list);
}

void drain() {
  unsigned char buf[COMM_MAX_DATAGRAM];
  while (recv(g_client, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size == 0 || size > COMM_MAX_DATAGRAM) return 0;
  const unsigned char *rest = data + 1;
  size_t n = size - 1;
  switch (data[0] % 3) {
    case 0:
      send_raw(std::vector<unsigned char>(rest, rest + n));
      break;
    case 1: {
      // Zero filling also ends the two names below, which are copied without their terminator.
      std::vector<unsigned char> pkt(COMM_HEADER_SIZE, 0);
      gw_put_be32(pkt.data(), 9);
      std::memcpy(pkt.data() + 4, "fuzz", 4);
      std::memcpy(pkt.data() + 36, ORCH_ENDPOINT, sizeof ORCH_ENDPOINT - 1);
      // The first payload byte sets this field too: 5 gives 2.
      gw_put_be32(pkt.data() + 68, n > 0 ? rest[0] % 3 : 0);
      pkt.insert(pkt.end(), rest, rest + n);
      send_raw(pkt);
      break;
    }
    default:
      send_items(reinterpret_cast<const char *>(rest), n);
      break;
  }
  ProcessMessage(giUIFileDesc);
  // The limit stops events that raise further events from holding up one input.
  for (int i = 0; i < 8 && EMgrProcessNextEvent(); i++) {
  }
  drain();
  // Each input starts without a lock or lock timer.
  MessageUnlock();
  // TimerDelete removes one match per call, and several timers may share an owner and id.
  while (TimerDelete("msgmgr-0", MSG_LOCK_TIMER_ID) == 0) {
  }
  return 0;
}
