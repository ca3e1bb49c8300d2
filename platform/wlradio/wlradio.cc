// The emulated radio's state and its answers to the driver commands.
#include "wlradio.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "gw/hostsafe.h"
#include "gw/root.h"
#include "wl_seam.h"

namespace wlradio {

// Keeps the emulated radio's state in small files under the root's /var/wlradio and answers driver
// commands from them. The file "state" holds key=value lines, list files hold one entry per line,
// and .bin files hold raw answers. Nothing is cached in memory: each question reads the files
// again, so separate processes see one radio. Answer and AnswerPriv serve the queries, while
// LoadDriver and UnloadDriver create and remove the interfaces through Ip. Words in
// /var/run/wl_fail make chosen operations fail.
const char kDriverMac[] = "00:16:32:a0:00:01";
// The other end of the radio's veth pair; it is set up at load, since a veth has carrier only
// while both ends are up.
const char kAirIface[] = "wlair0";

namespace {

constexpr uint32_t kDefaultChipId = 0x14E4432C;

// Writes a word in native order, or nothing if it would not fit whole, so callers need no length
// check of their own. memcpy allows an unaligned offset.
void PutU32(void *buf, unsigned len, unsigned off, uint32_t v) {
  if (off + 4 <= len) memcpy(static_cast<char *>(buf) + off, &v, 4);
}
// Gives 0 when the word would reach past the end, which callers cannot tell from a stored 0.
uint32_t GetU32(const void *buf, unsigned len, unsigned off) {
  uint32_t v = 0;
  if (off + 4 <= len) memcpy(&v, static_cast<const char *>(buf) + off, 4);
  return v;
}

// A list of MAC lines as the driver's maclist: u32 count, then 6-byte
// addresses, as many as fit.
int MacList(const std::string &file, void *buf, unsigned len) {
  // The count the caller put in the first word is not read; len alone limits the list.
  memset(buf, 0, len);
  uint32_t n = 0;
  for (const auto &e : List(file)) {
    unsigned char mac[6];
    if (!ParseMac(e.first, mac)) continue;
    // Room is checked for the entry about to be added. With len 1540 the 256th address ends
    // exactly at 4 + 256 * 6 = 1540 and fits; a 257th stops the loop.
    if (4 + (n + 1) * 6 > len) break;
    memcpy(static_cast<char *>(buf) + 4 + n * 6, mac, 6);
    n++;
  }
  PutU32(buf, len, 0, n);
  return 0;
}

// Compares parsed bytes, so letter case and separators in the file do not matter. *rssi is left
// alone when nothing matches.
bool FindRssi(const std::string &file, const unsigned char mac[6], long *rssi) {
  for (const auto &e : List(file)) {
    unsigned char m[6];
    if (ParseMac(e.first, m) && memcmp(m, mac, 6) == 0) {
      *rssi = strtol(e.second.c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

// Sets errno and yields -1, so a caller can fail in one return statement.
int Fail(int e) {
  errno = e;
  return -1;
}

// The buffer brings the variable's name, a terminator and any argument, and takes the answer in
// the same place. Arguments must therefore be copied out before the memset.
int GetVar(const char *ifname, void *buf, unsigned len) {
  std::string name(static_cast<const char *>(buf), strnlen(static_cast<const char *>(buf), len));
  // A single variable can be made to fail by its name, without failing every WLC_GET_VAR request.
  if (Fails(name)) return Fail(EOPNOTSUPP);
  unsigned arg = static_cast<unsigned>(name.size()) + 1;
  if (name == "per_chan_info") {
    uint32_t chanspec = GetU32(buf, len, arg);
    long value = 0;
    // The last matching line wins, and a channel that is not listed answers 0.
    for (const auto &e : List("chan"))
      if (strtoul(e.first.c_str(), nullptr, 10) == (chanspec & 0xFF)) value = strtol(e.second.c_str(), nullptr, 0);
    memset(buf, 0, len);
    PutU32(buf, len, 0, static_cast<uint32_t>(value));
    return 0;
  }
  if (name == "counters") {
    memset(buf, 0, len);
    if (len >= 4) {
      // The length field has 16 bits, so a larger buffer is reported as 0xFFFF.
      uint16_t head[2] = {WL_CNT_VERSION, static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len)};
      memcpy(buf, head, 4);
    }
    PutU32(buf, len, WL_CNT_MICFAIL_OFFSET, static_cast<uint32_t>(GetNum("micfail", 0)));
    return 0;
  }
  if (name == "sta_info") {
    unsigned char mac[6];
    if (arg + 6 > len) return Fail(EINVAL);
    memcpy(mac, static_cast<char *>(buf) + arg, 6);
    long rssi;
    // The station must be in the list even if a file with its data exists.
    if (!FindRssi("stations", mac, &rssi)) return Fail(ENOENT);
    // MacText writes lower case, so the file must be named that way, for example
    // sta_00:aa:bb:cc:dd:01.bin.
    std::string raw = Read("sta_" + MacText(mac) + ".bin");
    memset(buf, 0, len);
    memcpy(buf, raw.data(), raw.size() < len ? raw.size() : len);
    return 0;
  }
  (void)ifname;
  return Fail(EINVAL);
}

}  // namespace

std::string File(const std::string &name) { return gw::path("/var/wlradio/" + name); }

// A missing file reads as an empty string, so callers treat missing and empty alike.
std::string Read(const std::string &name) {
  std::ifstream f(File(name), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writes a temporary file and renames it over the old one, so a reader sees either the old content
// or the new, not half of it. On failure the old file stays in place.
bool Write(const std::string &name, const std::string &data) {
  std::string dir = gw::path("/var/wlradio");
  mkdir(gw::path("/var").c_str(), 0755);
  mkdir(dir.c_str(), 0700);
  std::string tmp = File("." + name + ".new");
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp.c_str(), File(name).c_str()) == 0;
}

// Matching includes the '=', so asking for txpwr does not find txpwr1. If a key occurs twice, the
// last line counts.
std::string Get(const std::string &key, const std::string &dflt) {
  std::istringstream in(Read("state"));
  std::string line, value = dflt;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + "=") == 0) value = line.substr(key.size() + 1);
  return value;
}

// Base 0 accepts decimal and 0x values, and reads a leading 0 as octal. An empty value gives dflt,
// but text that is no number gives 0.
long GetNum(const std::string &key, long dflt) {
  std::string v = Get(key);
  if (v.empty()) return dflt;
  return strtol(v.c_str(), nullptr, 0);
}

// Rewrites the whole file without the key's old lines and appends the new one, so a key ends up
// with a single line.
bool Set(const std::string &key, const std::string &value) {
  std::istringstream in(Read("state"));
  std::string line, out;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + "=") != 0) out += line + "\n";
  out += key + "=" + value + "\n";
  return Write("state", out);
}

// Splits at the first space only, so the second part may contain spaces itself; it is empty when
// the line has none.
std::vector<std::pair<std::string, std::string>> List(const std::string &name) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(Read(name));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    if (sp == std::string::npos)
      out.emplace_back(line, "");
    else
      out.emplace_back(line.substr(0, sp), line.substr(sp + 1));
  }
  return out;
}

// Reads the file on each call, so a switch takes effect at once, also in a process already
// running.
bool Fails(const std::string &what) {
  std::ifstream f(gw::path("/var/run/wl_fail"));
  std::string w;
  while (f >> w)
    if (w == what) return true;
  return false;
}

bool IfaceExists(const std::string &ifname) { return if_nametoindex(ifname.c_str()) != 0; }

// Runs ip directly, without a shell, so arguments need no quoting. Gives ip's exit status, 127 if
// it could not be executed, and -1 if the namespace is refused, the fork fails or a signal ended
// it.
int Ip(const std::vector<std::string> &args) {
  if (!gw_netns_allowed()) return -1;
  std::vector<char *> argv;
  std::string prog = "/usr/sbin/ip";
  argv.push_back(prog.data());
  // execv wants writable char pointers, so argv points into this copy, which must not change
  // afterwards.
  std::vector<std::string> copy = args;
  for (auto &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(prog.c_str(), argv.data());
    // _exit keeps the child from flushing stdio buffers it inherited from the parent.
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Takes exactly 17 characters, two hex digits per byte with ':' or '-' between. Byte i starts at i
// * 3, so byte 2 is read from positions 6 and 7. On failure mac may already be partly filled.
bool ParseMac(const std::string &text, unsigned char mac[6]) {
  if (text.size() != 17) return false;
  for (int i = 0; i < 6; i++) {
    if (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return false;
    unsigned v = 0;
    for (int k = 0; k < 2; k++) {
      char c = text[i * 3 + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    mac[i] = static_cast<unsigned char>(v);
  }
  return true;
}

std::string MacText(const unsigned char mac[6]) {
  // Six pairs, five colons and the terminator: 12 + 5 + 1 = 18.
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return t;
}

// Returns 0 or 1 with a message on stderr, unlike UnloadDriver, which sets errno. All refusals
// come before the first link is made.
int LoadDriver(const std::string &ifname) {
  if (Fails("load")) {
    fprintf(stderr, "insmod: error inserting 'wl.ko': -1 Operation not permitted\n");
    return 1;
  }
  if (!gw_netns_allowed()) {
    fprintf(stderr, "insmod: the radio is emulated only in the device root's own network namespace\n");
    return 1;
  }
  if (IfaceExists(ifname)) {
    fprintf(stderr, "insmod: error inserting 'wl.ko': -1 File exists\n");
    return 1;
  }
  if (Ip({"link", "add", ifname, "address", kDriverMac, "type", "veth", "peer", "name", kAirIface}) != 0 ||
      Ip({"link", "set", kAirIface, "up"}) != 0) {
    fprintf(stderr, "insmod: cannot make %s\n", ifname.c_str());
    return 1;
  }
  // Recorded so that UnloadDriver and the command-line tools can find the interface under the name
  // chosen at load.
  Set("ifname", ifname);
  Set("up", "0");
  return 0;
}

int UnloadDriver() {
  if (!gw_netns_allowed()) return Fail(EPERM);
  std::string ifname = Get("ifname", "wl0");
  if (!IfaceExists(ifname)) return Fail(ENOENT);
  // The driver's interfaces go with it: the virtual BSS and the WDS links.
  struct if_nameindex *all = if_nameindex();
  if (all) {
    // The list is a snapshot ended by an entry with index 0, so links can be deleted while it is
    // walked.
    for (struct if_nameindex *i = all; i->if_index; i++) {
      std::string n = i->if_name;
      if (n.compare(0, ifname.size() + 1, ifname + ".") == 0 || n.compare(0, 4, "wds0") == 0)
        Ip({"link", "del", n});
    }
    if_freenameindex(all);
  }
  // The radio's own interface goes last, and its veth peer goes with it. Its presence is what
  // marks the driver as loaded.
  if (Ip({"link", "del", ifname}) != 0) return Fail(EBUSY);
  Set("up", "0");
  return 0;
}

// The first switch checks the preconditions of the known commands and settles all others; the
// second produces the answers, in the caller's buffer.
int Answer(const char *ifname, unsigned cmd, void *buf, unsigned len, int set) {
  switch (cmd) {
    case WLC_GET_CHANNEL:
    case WLC_SCAN:
    case WLC_SCAN_RESULTS:
    case WLC_GET_WDSLIST:
    case WLC_GET_RSSI:
    case WLC_GET_ASSOCLIST:
    case WLC_GET_SPECT_MANAGMENT:
    case WLC_GET_VAR:
      // The radio's own questions need its interface.
      if (!IfaceExists(ifname)) return Fail(ENODEV);
      if (!buf && len) return Fail(EFAULT);
      break;
    default:
      // Other commands (the WDS key tool's) are recorded and answered.
      if (!set && buf) memset(buf, 0, len);
      return 0;
  }
  switch (cmd) {
    case WLC_GET_CHANNEL: {
      uint32_t ch = static_cast<uint32_t>(GetNum("channel", 1));
      memset(buf, 0, len);
      PutU32(buf, len, 0, ch);
      // The channel fills the first two words; a 4-byte buffer gets only the first, as PutU32
      // drops what does not fit.
      PutU32(buf, len, 4, ch);
      return 0;
    }
    case WLC_SCAN:
      if (Fails("scan")) return Fail(EBUSY);
      Set("scans", std::to_string(GetNum("scans", 0) + 1));
      return 0;
    case WLC_SCAN_RESULTS: {
      if (Fails("fetch")) return Fail(EBUSY);
      std::string raw = Read("scan.bin");
      if (raw.empty()) {
        // No neighbours: buffer length, version 109, count 0.
        memset(buf, 0, len);
        PutU32(buf, len, 0, 12);
        PutU32(buf, len, 4, 109);
        return 0;
      }
      memset(buf, 0, len);
      // A longer file is cut at len; a shorter one leaves zeros behind it.
      memcpy(buf, raw.data(), raw.size() < len ? raw.size() : len);
      return 0;
    }
    case WLC_GET_WDSLIST:
      return MacList("wds", buf, len);
    case WLC_GET_ASSOCLIST:
      return MacList("stations", buf, len);
    case WLC_GET_RSSI: {
      long rssi = 0;
      // The length decides the question: 4 + 6 = 10 bytes can hold a peer's address, anything
      // shorter asks for the signal of the access point.
      if (len >= 10) {
        unsigned char mac[6];
        memcpy(mac, static_cast<char *>(buf) + 4, 6);
        if (!FindRssi("stations", mac, &rssi) && !FindRssi("wds", mac, &rssi)) return Fail(EINVAL);
      } else {
        std::string v = Get("ap_rssi");
        // No ap_rssi in the state stands for a radio that is not connected.
        if (v.empty()) return Fail(ENOTCONN);
        rssi = strtol(v.c_str(), nullptr, 10);
      }
      int32_t r = static_cast<int32_t>(rssi);
      if (len >= 4) memcpy(buf, &r, 4);
      return 0;
    }
    case WLC_GET_SPECT_MANAGMENT: {
      int32_t m = static_cast<int32_t>(GetNum("spect", 0));
      if (len < 4) return Fail(EINVAL);
      memcpy(buf, &m, 4);
      return 0;
    }
    default:
      return GetVar(ifname, buf, len);
  }
}

int AnswerPriv(const char *ifname, void *request) {
  PrivIoctlReq_s *r = static_cast<PrivIoctlReq_s *>(request);
  if (!r) return Fail(EFAULT);
  if (!IfaceExists(ifname)) return Fail(ENODEV);
  switch (r->cmd) {
    case WL_PRIV_CHIP_ID:
      // Going through 32 bits first keeps a value with the top bit set from being sign-extended
      // into a wider data field.
      r->data = static_cast<uintptr_t>(static_cast<uint32_t>(GetNum("chipid", kDefaultChipId)));
      r->status = 0;
      return 0;
    case WL_PRIV_UUID_MASK:
      if (!r->data) return Fail(EFAULT);
      // The explicit length keeps zero bytes inside the block; the caller must provide all 24.
      Write("uuid.bin", std::string(reinterpret_cast<const char *>(r->data), 24));
      r->status = 0;
      return 0;
    case WL_PRIV_CFG_NOTIFY: {
      if (!r->data) return Fail(EFAULT);
      unsigned char mac[6];
      std::string pending = Read("cfgupd");
      while (!pending.empty() && (pending.back() == '\n' || pending.back() == ' ')) pending.pop_back();
      r->status = 0;
      // ParseMac needs exactly 17 characters, which is why trailing newlines and spaces were
      // stripped. Text that does not parse stays in the file and reports status 0.
      if (ParseMac(pending, mac)) {
        // The notice is given once, as the driver's event is.
        memcpy(reinterpret_cast<void *>(r->data), mac, 6);
        r->status = 1;
        // With the file gone, the next request reads an empty string and leaves status at 0.
        unlink(File("cfgupd").c_str());
      }
      return 0;
    }
    default:
      return Fail(EINVAL);
  }
}

}  // namespace wlradio
