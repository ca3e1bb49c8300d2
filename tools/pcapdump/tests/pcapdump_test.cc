// pcapdump driven as a program inside a network namespace of its own, with
// a veth pair whose far end sits in a second namespace: files and streams
// checked with tshark and capinfos; the own-stream rule checked on frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "pcap_own.h"
#include "toolrun.h"

namespace {

const std::string kPcapdump = std::string(GW_BIN_DIR) + "/pcapdump";

off_t Size(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

int Count(const std::string &pcap, const std::string &filter) {
  auto r = RunProg({"tshark", "-n", "-r", pcap, "-Y", filter, "-T", "fields", "-e", "frame.number"});
  return r.status == 0 ? (int)toolrun::Lines(r.out).size() : -1;
}

// pd0 (10.9.0.1) here, pd1 (10.9.0.2) in a peer namespace held by a sleeper
// for the suite (an hour: more than a slow machine takes, and gone by
// itself should the test die).
class Pcapdump : public ::testing::Test {
 protected:
  static inline std::unique_ptr<toolrun::Bg> peer;
  static inline std::string peer_ns;
  toolrun::TempDir tmp;

  static void SetUpTestSuite() {
    ASSERT_TRUE(toolrun::EnterOwnNetns());
    peer = std::make_unique<toolrun::Bg>(std::vector<std::string>{"unshare", "-n", "sleep", "3600"},
                                "/dev/null", "/dev/null");
    ASSERT_GT(peer->pid, 0);
    peer_ns = std::to_string(peer->pid);
    // unshare has made the namespace once its net link differs from ours.
    ASSERT_TRUE(toolrun::WaitFor([] {
      char a[64] = "", b[64] = "";
      return readlink(("/proc/" + peer_ns + "/ns/net").c_str(), a, sizeof a - 1) > 0 &&
             readlink("/proc/self/ns/net", b, sizeof b - 1) > 0 && strcmp(a, b) != 0;
    }));
    auto r = toolrun::Sh(
        "set -e; ip link add pd0 type veth peer name pd1; ip link set pd1 netns $PEER;"
        "ip addr add 10.9.0.1/24 dev pd0; ip link set pd0 up;"
        "nsenter -t $PEER -n sh -c 'ip link set lo up; ip addr add 10.9.0.2/24 dev pd1;"
        " ip link set pd1 up'",
        {"PEER=" + peer_ns});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(toolrun::WaitFor([] { return Peer({"ping", "-c", "1", "-W", "1", "10.9.0.1"}).status == 0; }));
  }
  static void TearDownTestSuite() { peer.reset(); }

  static RunResult Peer(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", "-t", peer_ns, "-n"});
    return RunProg(argv);
  }
  // pcapdump in the background under this test's device root (file paths
  // are device paths).
  std::unique_ptr<toolrun::Bg> Dump(std::vector<std::string> args) {
    args.insert(args.begin(), kPcapdump);
    return std::make_unique<toolrun::Bg>(args, tmp.path + "/out", tmp.path + "/err",
                                         std::vector<std::string>{"GW_ROOT=" + tmp.path});
  }
};

TEST_F(Pcapdump, FileOfThreePingsReadsBackInTshark) {
  // The file's absolute path lies under the device root.
  std::string pcap = tmp.path + "/ping.pcap";
  auto dump = Dump({"-i", "pd0", "-f", "/ping.pcap"});
  ASSERT_TRUE(toolrun::WaitFor([&] { return Size(pcap) >= 24; }, 10000));
  ASSERT_EQ(Peer({"ping", "-c", "3", "-i", "0.2", "-q", "10.9.0.1"}).status, 0);
  // Written as they come: all six once the file holds them.
  EXPECT_TRUE(toolrun::WaitFor([&] { return Count(pcap, "icmp") == 6; }, 10000));
  EXPECT_EQ(dump->Stop(SIGINT), 1);
  EXPECT_EQ(ReadFile(tmp.path + "/out"), "linktype: ARPHRD_ETHER\n");
  EXPECT_EQ(ReadFile(tmp.path + "/err"), "SIGINT received\n");
  // Big-endian header as the device writes it.
  EXPECT_EQ(ReadFile(pcap).substr(0, 24),
            std::string("\xa1\xb2\xc3\xd4\0\x02\0\x04\0\0\0\0\0\0\0\0\0\0\xff\xff\0\0\0\x01", 24));
  auto c = RunProg({"capinfos", "-E", "-l", pcap});
  EXPECT_NE(c.out.find("File encapsulation:  Ethernet"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("65535 bytes"), std::string::npos) << c.out;
  EXPECT_EQ(Count(pcap, "icmp"), 6);
  EXPECT_EQ(Count(pcap, "icmp.type == 8 && ip.src == 10.9.0.2"), 3);
}

TEST_F(Pcapdump, StreamToClientLeavesItsOwnSegmentsOut) {
  auto dump = Dump({"-i", "pd0", "-b", "10.9.0.1"});
  std::string stream = tmp.path + "/stream.pcap";
  // The client pings while it reads, reads on until the six ICMP frames
  // are in (or its scaled deadline passes), and leaves.
  auto r = Peer({"python3", "-c", R"(
import socket, struct, subprocess, sys, time
scale = float(sys.argv[2])
def icmp_frames(data):
    n, off = 0, 24
    while off + 16 <= len(data):
        incl = struct.unpack('>I', data[off + 8:off + 12])[0]
        frame = data[off + 16:off + 16 + incl]
        if len(frame) < incl: break
        if len(frame) > 23 and frame[12:14] == b'\x08\x00' and frame[23] == 1: n += 1
        off += 16 + incl
    return n
limit = time.time() + 10 * scale
while True:
    try:
        s = socket.create_connection(('10.9.0.1', 54321)); break
    except OSError:
        if time.time() > limit: raise
        time.sleep(0.05)
s.settimeout(0.2)
p = subprocess.Popen(['ping', '-c', '3', '-i', '0.2', '-q', '10.9.0.1'], stdout=subprocess.DEVNULL)
data, limit = b'', time.time() + 10 * scale
while time.time() < limit:
    try:
        d = s.recv(65536)
        if not d: break
        data += d
    except socket.timeout:
        pass
    if p.poll() is not None and icmp_frames(data) >= 6: break
open(sys.argv[1], 'wb').write(data)
)", stream, std::to_string(gw::TimeScale())});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(stream, "icmp"), 6);
  EXPECT_EQ(Count(stream, "tcp.port == 54321"), 0);
  // The client has gone: the next write fails and the capture ends.
  Peer({"ping", "-c", "1", "10.9.0.1"});
  Peer({"ping", "-c", "1", "10.9.0.1"});
  EXPECT_EQ(dump->Wait(), 1);
}

TEST_F(Pcapdump, StreamPortListensOnLoopbackByDefault) {
  auto dump = Dump({"-i", "pd0"});
  std::string listening;
  ASSERT_TRUE(toolrun::WaitFor(
      [&] {
        listening = RunProg({"ss", "-Hltn", "sport = :54321"}).out;
        return !listening.empty();
      },
      10000));
  EXPECT_NE(listening.find("127.0.0.1:54321"), std::string::npos) << listening;
  EXPECT_NE(Peer({"python3", "-c", "import socket; socket.create_connection(('10.9.0.1', 54321), 1)"})
                .status,
            0);
  EXPECT_EQ(dump->Stop(SIGINT), 1);
}

// A tun interface (raw IP, no link header) held open by a python reader
// that counts the packets routed into it.
const char kTunHolder[] = R"(
import fcntl, os, struct, sys
fd = os.open('/dev/net/tun', os.O_RDWR)
fcntl.ioctl(fd, 0x400454ca, struct.pack('16sH', b'pdtun0', 0x0001 | 0x1000))
n = 0
while True:
    os.read(fd, 65536)
    n += 1
    open(sys.argv[1], 'w').write(str(n))
)";

TEST_F(Pcapdump, AllInterfacesRecordsEthernetFramedTraffic) {
  std::string pcap = tmp.path + "/all.pcap", seen = tmp.path + "/tun.count";
  toolrun::Bg tun({"python3", "-c", kTunHolder, seen}, "/dev/null", tmp.path + "/tun.err");
  ASSERT_TRUE(toolrun::WaitFor([] { return RunProg({"ip", "link", "show", "pdtun0"}).status == 0; }, 30000))
      << ReadFile(tmp.path + "/tun.err");
  ASSERT_EQ(toolrun::Sh("set -e; ip addr add 10.77.0.1/24 dev pdtun0; ip link set pdtun0 up").status, 0);
  auto dump = Dump({"-f", "/all.pcap"});
  ASSERT_TRUE(toolrun::WaitFor([&] { return Size(pcap) >= 24; }, 10000));
  // Loopback frames carry an Ethernet header too: they read back as such.
  ASSERT_EQ(RunProg({"ping", "-c", "2", "-i", "0.2", "-q", "127.0.0.1"}).status, 0);
  ASSERT_EQ(RunProg({"ping", "-c", "3", "-i", "0.2", "-q", "10.9.0.2"}).status, 0);
  // Raw IP packets of the tun interface have no Ethernet header: left out.
  RunProg({"ping", "-c", "2", "-i", "0.2", "-W", "1", "-q", "10.77.0.2"});
  EXPECT_TRUE(toolrun::WaitFor([&] { return atoi(ReadFile(seen).c_str()) >= 2; }, 10000))
      << "no packets went out on the tun";
  // Written as they come: stopped once the pings to the peer are all in.
  EXPECT_TRUE(toolrun::WaitFor([&] { return Count(pcap, "eth.type == 0x0800 && icmp && ip.addr == 10.9.0.2") == 6; },
                               10000));
  EXPECT_EQ(dump->Stop(SIGINT), 1);
  EXPECT_EQ(Count(pcap, "frame"), Count(pcap, "eth.type == 0x0800 || eth.type == 0x0806 || eth.type == 0x86dd"));
  EXPECT_EQ(Count(pcap, "eth.type == 0x0800 && icmp && ip.addr == 10.9.0.2"), 6);
  int lo = Count(pcap, "ip.addr == 127.0.0.1");
  EXPECT_GE(lo, 4);
  EXPECT_EQ(Count(pcap, "eth.type == 0x0800 && icmp && ip.addr == 127.0.0.1"), lo);
}

TEST_F(Pcapdump, RefusedInterfacesAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-i", "lo", "-f", "/x"}, 1, "unsupported linktype 772\n"},
      {{"-i", "nosuch0", "-f", "/x"}, 1, "cannot open specified interface\n"},
      {{"-i", "pd0", "-f", "/no/dir/x"}, 1, "linktype: ARPHRD_ETHER\nCannot open specified file\n"},
  };
  const std::vector<std::string> root = {"GW_ROOT=" + tmp.path};
  for (const auto &c : cases) {
    std::vector<std::string> argv = {kPcapdump};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProg(argv, root);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.out, c.out);
  }
  auto r = RunProg({kPcapdump, "-h"}, root);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "usage: pcapdump [-f filename] [-i interface]\n\t-i: specify a specific interface to listen. "
            "if not specified capture all ethernet traffic.\n\t-f: specify a file to dump the traffic. if "
            "not specified, listen for a tcp connection from\n\t    port 54321 and dump the traffic to that "
            "connection\n\t-b: local address the tcp port 54321 listens on (default 127.0.0.1)\n");
}

// Frames built by hand: Ethernet with and without one VLAN tag, raw IP.
std::string Frame(bool vlan, int proto, int ihl, uint16_t sport, uint16_t dport, size_t cut = 0) {
  std::string f(12, '\x11');
  if (vlan) f += std::string("\x81\x00\x00\x05", 4);
  f += std::string("\x08\x00", 2);
  std::string ip(4 * ihl, '\0');
  ip[0] = (char)(0x40 | ihl);
  ip[9] = (char)proto;
  f += ip;
  f += (char)(sport >> 8);
  f += (char)(sport & 0xff);
  f += (char)(dport >> 8);
  f += (char)(dport & 0xff);
  f += std::string(16, '\0');
  if (cut) f.resize(f.size() - cut);
  return f;
}

TEST(PcapOwn, RecognisesOnlyItsOwnSegments) {
  struct Case {
    std::string pkt;
    int linktype, own;
  } cases[] = {
      {Frame(false, 6, 5, 54321, 80), 1, 1},
      {Frame(false, 6, 5, 1234, 54321), 1, 1},
      {Frame(true, 6, 5, 1234, 54321), 1, 1},
      {Frame(true, 6, 7, 54321, 1), 1, 1},
      {Frame(false, 17, 5, 54321, 54321), 1, 0},
      {Frame(false, 6, 5, 1234, 80), 1, 0},
      {Frame(false, 6, 5, 54321, 80, 1), 1, 0},  // TCP header cut short
      {Frame(false, 6, 5, 54321, 80).substr(14), 12, 1},
      {Frame(false, 6, 5, 80, 54320).substr(14), 12, 0},
      {std::string(33, '\0'), 1, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pcap_is_own_traffic(reinterpret_cast<const uint8_t *>(c.pkt.data()), c.pkt.size(),
                                  c.linktype, 54321),
              c.own)
        << c.pkt.size();
  struct sock_filter prog[PCAP_FILTER_MAX];
  EXPECT_EQ(pcap_build_filter(prog, 1, 54321), 20u);
  EXPECT_EQ(pcap_build_filter(prog, 12, 54321), 15u);
}

}  // namespace
