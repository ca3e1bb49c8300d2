// xferdiag driven as a program inside a network namespace of its own,
// against lighttpd (HTTP), pyftpdlib (FTP), a small PUT server and a server
// that never answers; the report is read from a fake cli on PATH that
// records its arguments, and the DSCP marking from a tshark capture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "toolrun.h"
#include "xferdiag_util.h"

namespace {

using toolrun::Bg;
using toolrun::Lines;
using toolrun::WaitFor;

// Runs the built binary as a child process and judges it from outside: by exit status, by printed
// text and by the cli calls it makes, which a script on PATH appends to a log. The fixture starts
// the servers once for the suite, and its SetUp points the environment at a log of the test's own
// before each test. A fixture test then calls Xfer, splits the log with Calls and compares lines
// by position, so the order of the report is part of what is tested. The last test needs no
// process and calls the helper functions directly.
const std::string kXferdiag = std::string(GW_BIN_DIR) + "/xferdiag";
// 10485760 bytes. The size of www/big, and also the lower bound for the interface counter after
// that file is fetched.
const size_t kBig = 10 * 1024 * 1024;

// Makes one complete connection to loopback and drops it, so true means that the server is already
// listening, not merely started. A refused connection gives false, which lets WaitFor try again.
bool PortOpen(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Run with python3 -c, so sys.argv[1] is the path given after the script. The body is stored
// before the 200 goes out, so a client that has seen the answer can read the file. Opening with
// 'wb' truncates, so an empty upload leaves an empty file instead of the previous body.
const char kPutServer[] = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_PUT(self):
        data = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        open(sys.argv[1], 'wb').write(data)
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.HTTPServer(('127.0.0.1', 8081), H).serve_forever()
)";

// Accepts connections and never answers.
const char kStalledServer[] = R"(
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 8082))
s.listen(5)
held = []
while True:
    held.append(s.accept()[0])
)";

// The servers and the directory are static and shared by the suite, while the log path and the
// environment are set again for each test. Tests that write into the directory therefore use names
// of their own or overwrite what was there.
class Xferdiag : public ::testing::Test {
 protected:
  static inline std::unique_ptr<toolrun::TempDir> dir;
  static inline std::vector<std::unique_ptr<Bg>> servers;

  // Order matters here: the namespace comes first so that the servers spawned later inherit it and
  // can take fixed ports, and the files come before the servers that read them.
  static void SetUpTestSuite() {
    ASSERT_TRUE(toolrun::EnterOwnNetns());
    dir = std::make_unique<toolrun::TempDir>();
    const std::string d = dir->path;
    ASSERT_EQ(RunProg({"mkdir", "-p", d + "/www", d + "/bin", d + "/root/proc/net"}).status, 0);
    // Puts the live interface table under the device root. /proc/net resolves per process, so a
    // reader that follows the link gets the counters of its own network namespace.
    ASSERT_EQ(symlink("/proc/net/dev", (d + "/root/proc/net/dev").c_str()), 0);
    // truncate sets the length without writing data, so the 10 MiB read back as zero bytes and
    // cost almost no disk space.
    ASSERT_EQ(RunProg({"truncate", "-s", std::to_string(kBig), d + "/www/big"}).status, 0);
    WriteFile(d + "/www/small", std::string(3000, 'x'));
    // A cli that records each call as its arguments joined by '|'.
    WriteFile(d + "/bin/cli",
              "#!/bin/sh\n{ printf '%s' \"$1\"; shift; for a; do printf '|%s' \"$a\"; done; echo; }"
              " >> \"$CLI_LOG\"\n");
    // The script is found through PATH, which needs the execute bit. It turns the call "cli set X
    // Completed" into the line "set|X|Completed", and a call without a value into "set|X" with no
    // trailing bar.
    chmod((d + "/bin/cli").c_str(), 0755);
    WriteFile(d + "/lighttpd.conf",
              "server.document-root = \"" + d + "/www\"\nserver.bind = \"127.0.0.1\"\n"
              "server.port = 8080\nserver.errorlog = \"" + d + "/lighttpd.log\"\n"
              "server.modules = (\"mod_redirect\")\n"
              "url.redirect = (\"^/tofile$\" => \"file://" + d + "/www/small\", "
              "\"^/moved$\" => \"http://127.0.0.1:8080/small\", "
              "\"^/loop$\" => \"http://127.0.0.1:8080/loop\")\n");
    // -D keeps lighttpd in the foreground, so the pid held by Bg is the server itself and stopping
    // it really ends the server.
    servers.push_back(std::make_unique<Bg>(
        std::vector<std::string>{"lighttpd", "-D", "-f", d + "/lighttpd.conf"}, d + "/l.out", d + "/l.err"));
    servers.push_back(std::make_unique<Bg>(
        std::vector<std::string>{"python3", "-c", kPutServer, d + "/put.body"}, "/dev/null", d + "/put.err"));
    // -w gives the anonymous user write access, which the FTP upload test needs to store up.bin in
    // the www directory.
    servers.push_back(std::make_unique<Bg>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "pyftpdlib", "-w", "-i", "127.0.0.1", "-p", "2121",
                                 "-d", d + "/www"},
        "/dev/null", d + "/ftp.err"));
    servers.push_back(std::make_unique<Bg>(std::vector<std::string>{"python3", "-c", kStalledServer},
                                           "/dev/null", d + "/stall.err"));
    // No test starts until each port accepts a connection; otherwise a slow server start would
    // look like a failed transfer.
    for (int port : {8080, 8081, 2121, 8082})
      ASSERT_TRUE(WaitFor([port] { return PortOpen(port); }, 30000)) << port << ReadFile(d + "/l.err");
  }
  // The servers go first: destroying a Bg kills the process and waits for it, so none of them
  // still has files open in the directory when it is removed.
  static void TearDownTestSuite() {
    servers.clear();
    dir.reset();
  }

  std::string log;
  // Sets the variables again for each test because RealCliReachesDevmgr changes GW_ROOT and PATH.
  // The directory with the recording cli leads PATH, so that script is found before another cli.
  void SetUp() override {
    // The test's name is part of the path, for example cli.FtpDownloadCompletes, so calls of
    // different tests never share a log.
    log = dir->path + "/cli." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setenv("CLI_LOG", log.c_str(), 1);
    setenv("GW_ROOT", (dir->path + "/root").c_str(), 1);
    setenv("PATH", (dir->path + "/bin:/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  }
  std::vector<std::string> Calls() { return Lines(ReadFile(log)); }
  // Takes the arguments by value because it puts the program's path in front as argv[0].
  RunResult Xfer(std::vector<std::string> args) {
    args.insert(args.begin(), kXferdiag);
    return RunProg(args);
  }
};

// "YYYY-MM-DDTHH:MM:SS.uuuuuu"
bool IsTime(const std::string &s) {
  // 26 characters are 19 for date and time, the dot at index 19 and six digits of microseconds.
  if (s.size() != 26 || s[10] != 'T' || s[19] != '.') return false;
  // The listed indices are the digit positions; 4, 7, 13 and 16, where the dashes and colons
  // stand, are left out.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22, 23, 24, 25})
    if (!isdigit((unsigned char)s[i])) return false;
  return true;
}

// Returns what follows the prefix, or the whole line in angle brackets when it does not match. The
// brackets make IsTime and comparisons fail and show the offending line in the message.
std::string After(const std::string &line, const std::string &prefix) {
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "<" + line + ">";
}

TEST_F(Xferdiag, HttpDownloadMarkedAndReported) {
  std::string pcap = dir->path + "/dscp.pcap";
  // The filter takes packets to port 8080 only, so the server's replies, which xferdiag does not
  // mark, stay out of the capture.
  Bg shark({"tshark", "-i", "lo", "-f", "tcp dst port 8080", "-w", pcap}, dir->path + "/ts.out",
           dir->path + "/ts.err");
  // tshark's start takes seconds of CPU: on a busy machine over 30 s.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir->path + "/ts.err").find("Capture started") != std::string::npos; },
                      120000));
  // -q is read as hexadecimal: 2e is 2 * 16 + 14 = 46, the value printed as DSCP below.
  auto r = Xfer({"-a", "http://127.0.0.1:8080/big", "-i", "lo", "-t", "HTTP", "-d", "-q", "2e"});
  // The capture has caught up once it holds the client's packets.
  WaitFor(
      [&] { return !RunProg({"tshark", "-n", "-r", pcap, "-c", "1", "-T", "fields", "-e", "ip.dsfield.dscp"}).out.empty(); },
      10000);
  // SIGINT instead of the default SIGKILL lets tshark close the capture file properly before it is
  // read again.
  shark.Stop(SIGINT);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Response code = [200]\n"), std::string::npos);
  EXPECT_NE(r.out.find("================\n|**Parameters**|\n================\nDiagnosticsStateResult=Completed\n"
                       "Interface=lo\nDownloadURL=http://127.0.0.1:8080/big\nDSCP=46\nEthernetPriority=\n"),
            std::string::npos)
      << r.out;
  auto c = Calls();
  // A download's nine calls are the opening of the transaction, the state, three times, two byte
  // counts, the closing, and transfer_complete.
  ASSERT_EQ(c.size(), 9u) << ReadFile(log);
  EXPECT_EQ(c[0], "command|cfgmgr-0:begin_transaction|tr143-0");
  EXPECT_EQ(c[1], "set|tr143-0:Download.DiagnosticsStateResult|Completed");
  std::string rom = After(c[2], "set|tr143-0:Download.ROMTime|"),
              bom = After(c[3], "set|tr143-0:Download.BOMTime|"),
              eom = After(c[4], "set|tr143-0:Download.EOMTime|");
  EXPECT_TRUE(IsTime(rom) && IsTime(bom) && IsTime(eom)) << rom << " " << bom << " " << eom;
  // The fixed-width format, largest unit first, makes string order the same as time order.
  EXPECT_LE(rom, bom);
  EXPECT_LE(bom, eom);
  // A separate curl run measures the payload, so the expected count does not come from the program
  // under test.
  auto curl = RunProg({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "http://127.0.0.1:8080/big"});
  EXPECT_EQ(c[5], "set|tr143-0:Download.TestBytesReceived|" + curl.out);
  // The interface counter covers the payload and the protocol around it.
  EXPECT_GE(std::stoul(After(c[6], "set|tr143-0:Download.TotalBytesReceived|")), kBig);
  EXPECT_EQ(c[7], "command|cfgmgr-0:end_transaction|tr143-0");
  EXPECT_EQ(c[8], "command|tr143-0:transfer_complete");
  // DSCP 46 is the TOS byte 0xb8 on every packet the client sent.
  auto ts = RunProg({"tshark", "-n", "-r", pcap, "-T", "fields", "-e", "ip.dsfield.dscp"});
  auto marks = Lines(ts.out);
  // Without this check an empty capture would pass, since the loop below would have nothing to
  // compare.
  ASSERT_FALSE(marks.empty()) << ts.err;
  for (const auto &m : marks) EXPECT_EQ(m, "46");
}

// An HTTP error is a completed exchange: the program exits 0 and still sends the full report, but
// with state None.
TEST_F(Xferdiag, HttpNotFoundReportsNoneWithoutEndTime) {
  auto r = Xfer({"-d", "-a", "http://127.0.0.1:8080/missing", "-i", "lo", "-t", "HTTP"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Response code = [404]\n"), std::string::npos);
  EXPECT_NE(r.out.find("MethodResponse=OK\nDownload failed[ERR:None]\n"), std::string::npos) << r.out;
  auto c = Calls();
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[1], "set|tr143-0:Download.DiagnosticsStateResult|None");
  // No bar after EOMTime means that the value was left out of the call; an empty string passed as
  // an argument would have been logged with a trailing bar.
  EXPECT_EQ(c[4], "set|tr143-0:Download.EOMTime");
  EXPECT_EQ(c[8], "command|tr143-0:transfer_complete");

  // An upload the server refuses ends the same way.
  unlink(log.c_str());
  // The URL is served by lighttpd as a plain file. The exact refusal code is left open; it just
  // must not be 200.
  r = Xfer({"-u", "-l", "100", "-a", "http://127.0.0.1:8080/small", "-i", "lo", "-t", "HTTP"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Response code = [200]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Response code = ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Upload failed[ERR:None]\n"), std::string::npos) << r.out;
  c = Calls();
  // An upload makes eight calls against a download's nine: its single byte count is at index 5 and
  // transfer_complete at index 7.
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[1], "set|tr143-0:Upload.DiagnosticsStateResult|None");
  EXPECT_EQ(c[4], "set|tr143-0:Upload.EOMTime");
}

// The same report through the real cli to a stand-in devmgr that echoes
// every item back (cli prints the answer's items on xferdiag's output).
TEST_F(Xferdiag, RealCliReachesDevmgr) {
  const std::string root = dir->path + "/root2";
  ASSERT_EQ(RunProg({"mkdir", "-p", root + "/var/socks"}).status, 0);
  // Must come before devmgr is created, because Bg copies the environment at that moment and both
  // programs have to agree on the socket's path.
  setenv("GW_ROOT", root.c_str(), 1);
  // Leaves out the directory of the recording cli, so the cli from the build is the one that runs.
  setenv("PATH", (std::string(GW_BIN_DIR) + ":/usr/bin:/bin").c_str(), 1);
  Bg devmgr({std::string(GW_BIN_DIR) + "/echo_devmgr"}, dir->path + "/dm.out", dir->path + "/dm.err");
  ASSERT_TRUE(WaitFor([&] { return access((root + "/var/socks/comm_devmgr.sock").c_str(), F_OK) == 0; }, 10000));
  auto r = Xfer({"-d", "-a", "http://127.0.0.1:8080/missing", "-i", "lo", "-t", "HTTP"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Download failed[ERR:None]\n"
                       "cfgmgr-0:begin_transaction=tr143-0\n"
                       "tr143-0:Download.DiagnosticsStateResult=None\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find("tr143-0:Download.EOMTime=\ntr143-0:Download.TestBytesReceived="),
            std::string::npos);
  EXPECT_NE(r.out.find("cfgmgr-0:end_transaction=tr143-0\ntr143-0:transfer_complete=\n"),
            std::string::npos);
  // Stop returns 128 plus the signal number for a process killed by a signal, here 143, so 0 shows
  // that devmgr handled SIGTERM and exited by itself.
  EXPECT_EQ(devmgr.Stop(SIGTERM), 0) << ReadFile(dir->path + "/dm.err");
}

TEST_F(Xferdiag, RedirectsFollowedAndLoopsEndTheTest) {
  auto r = Xfer({"-d", "-a", "http://127.0.0.1:8080/moved", "-i", "lo", "-t", "HTTP"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto c = Calls();
  ASSERT_EQ(c.size(), 9u) << r.err;
  EXPECT_EQ(c[1], "set|tr143-0:Download.DiagnosticsStateResult|Completed");
  // 3000 is the size of www/small, so the body of the redirect answer is not counted.
  EXPECT_EQ(c[5], "set|tr143-0:Download.TestBytesReceived|3000");

  // The cli script appends, so the old log has to go for the indices below to start at the second
  // run's first call.
  unlink(log.c_str());
  auto start = std::chrono::steady_clock::now();
  r = Xfer({"-d", "-a", "http://127.0.0.1:8080/loop", "-i", "lo", "-t", "HTTP"});
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0);
  // The 10 s grow with the time scale but are capped at 50 s, so even a slow machine cannot let a
  // real 60-second time-out pass as success.
  EXPECT_LT(secs, std::min(gw::Scaled(10000), 50000) / 1000.0);  // well before the 60-second response time-out
  EXPECT_NE(r.err.find("curl_easy_perform() failed: "), std::string::npos);
  c = Calls();
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[1], "set|tr143-0:Download.DiagnosticsStateResult|None");
  EXPECT_EQ(c[4], "set|tr143-0:Download.EOMTime");
}

TEST_F(Xferdiag, FtpDownloadCompletes) {
  auto r = Xfer({"-d", "-t", "FTP", "-i", "lo", "-a", "ftp://127.0.0.1:2121/small"});
  ASSERT_EQ(r.status, 0) << r.err;
  // FTP has no HTTP status, so the response line must be missing although the transfer succeeds.
  EXPECT_EQ(r.out.find("Response code"), std::string::npos);
  auto c = Calls();
  ASSERT_EQ(c.size(), 9u) << r.err;
  EXPECT_EQ(c[1], "set|tr143-0:Download.DiagnosticsStateResult|Completed");
  EXPECT_EQ(c[5], "set|tr143-0:Download.TestBytesReceived|3000");
}

TEST_F(Xferdiag, HttpUploadSendsThePattern) {
  auto r = Xfer({"-u", "-l", "40000", "-a", "http://127.0.0.1:8081/up", "-i", "lo", "-t", "HTTP",
                 "-n", "bob", "-p", "s3cret-pass"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Response code = [200]\n"), std::string::npos);
  EXPECT_EQ(r.out.find("s3cret-pass"), std::string::npos);  // the password is never shown
  EXPECT_NE(r.out.find("Username=bob\n"), std::string::npos);
  std::string body = ReadFile(dir->path + "/put.body");
  ASSERT_EQ(body.size(), 40000u);
  // Each chunk of at most 16384 bytes is 'A' followed by zeros.
  size_t last = 0;
  // Each 'A' may lie at most 16384 bytes after the one before; with full chunks they are at 0,
  // 16384 and 32768. Anything else must be a zero byte.
  for (size_t i = 0; i < body.size(); i++) {
    if (body[i] == 'A') {
      EXPECT_LE(i - last, 16384u);
      last = i;
    } else {
      ASSERT_EQ(body[i], '\0') << i;
    }
  }
  // The loop alone would accept a body without a leading 'A' or with an overlong tail, so the
  // first byte and the last chunk are checked here.
  EXPECT_EQ(body[0], 'A');
  EXPECT_LE(body.size() - last, 16384u);
  auto c = Calls();
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[1], "set|tr143-0:Upload.DiagnosticsStateResult|Completed");
  EXPECT_TRUE(IsTime(After(c[4], "set|tr143-0:Upload.EOMTime|")));
  EXPECT_EQ(c[5], "set|tr143-0:Upload.TotalBytesSent|40000");
  EXPECT_EQ(c[7], "command|tr143-0:transfer_complete");

  // Nothing to send: the count stays empty and its call carries no value.
  unlink(log.c_str());
  r = Xfer({"-u", "-a", "http://127.0.0.1:8081/up", "-i", "lo", "-t", "HTTP"});
  // The file held 40000 bytes from the first upload, so finding it empty proves that the second
  // request reached the server.
  EXPECT_EQ(ReadFile(dir->path + "/put.body"), "");
  c = Calls();
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[5], "set|tr143-0:Upload.TotalBytesSent");
}

TEST_F(Xferdiag, FtpUploadCompletes) {
  auto r = Xfer({"-u", "-l", "20000", "-a", "ftp://127.0.0.1:2121/up.bin", "-i", "lo", "-t", "FTP"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Response code"), std::string::npos);
  std::string body = ReadFile(dir->path + "/www/up.bin");
  ASSERT_EQ(body.size(), 20000u);
  EXPECT_EQ(body[0], 'A');
  // 20000 bytes are one full chunk of 16384 and a rest of 3616, so the second chunk's 'A' is at
  // index 16384.
  EXPECT_EQ(body[16384], 'A');
  auto c = Calls();
  ASSERT_EQ(c.size(), 8u) << r.err;
  EXPECT_EQ(c[1], "set|tr143-0:Upload.DiagnosticsStateResult|Completed");
  EXPECT_EQ(c[5], "set|tr143-0:Upload.TotalBytesSent|20000");
}

TEST_F(Xferdiag, StalledServerTimesOut) {
  auto start = std::chrono::steady_clock::now();
  auto r = Xfer({"-d", "-a", "http://127.0.0.1:8082/", "-i", "lo", "-t", "HTTP", "-s", "1"});
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0);
  EXPECT_LT(secs, std::min(gw::Scaled(6000), 50000) / 1000.0);  // the 1 s asked, not the default 60
  EXPECT_NE(r.err.find("curl_easy_perform() failed: "), std::string::npos);
  EXPECT_NE(r.out.find("Download failed[ERR:None]\n"), std::string::npos);
  auto c = Calls();
  ASSERT_EQ(c.size(), 9u);
  // The server accepts but sends nothing, so there is no first byte to time and the call carries
  // no value.
  EXPECT_EQ(c[3], "set|tr143-0:Download.BOMTime");
}

TEST_F(Xferdiag, OnlyTheTestsOwnProtocolIsUsed) {
  const std::string victim = dir->path + "/victim";
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"-d", "-t", "HTTP", "-a", "file://" + dir->path + "/www/small"}},
      {{"-d", "-t", "HTTP", "-a", "http://127.0.0.1:8080/tofile"}},  // redirect to file://
      {{"-d", "-t", "HTTP", "-a", "ftp://127.0.0.1:2121/small"}},
      {{"-d", "-t", "FTP", "-a", "http://127.0.0.1:8080/small"}},
      {{"-u", "-t", "HTTP", "-l", "100", "-a", "file://" + victim}},
      {{"-u", "-t", "FTP", "-l", "100", "-a", "file://" + victim}},
  };
  // Each case is copied because the interface is appended to its arguments. Appending at the end
  // keeps the earlier indices: args[0] is the direction and, for downloads, args[4] is the URL.
  for (auto c : cases) {
    unlink(log.c_str());
    c.args.insert(c.args.end(), {"-i", "lo"});
    auto r = Xfer(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("curl_easy_perform() failed: "), std::string::npos) << c.args[4];
    auto calls = Calls();
    // Eight is the shorter report, the upload's, so this guards the indices used below for both
    // directions.
    ASSERT_GE(calls.size(), 8u);
    EXPECT_EQ(calls[1], "set|tr143-0:" + std::string(c.args[0] == "-d" ? "Download" : "Upload") +
                            ".DiagnosticsStateResult|None");
    if (c.args[0] == "-d") {
      // The small file exists and can be read, so a missing count shows that the protocol was
      // refused and not that the source was absent.
      EXPECT_EQ(calls[5], "set|tr143-0:Download.TestBytesReceived") << c.args[4];
    }
  }
  struct stat st;
  EXPECT_NE(stat(victim.c_str(), &st), 0);
}

TEST_F(Xferdiag, UsageErrorsSendNoReport) {
  const std::string u = "http://127.0.0.1:8080/small";
  // In order: both directions, a repeated direction, a protocol in lower case, no URL, no
  // interface, no direction, a URL of over 600 characters, and an unknown option.
  std::vector<std::vector<std::string>> cases = {
      {"-d", "-u", "-a", u, "-i", "lo", "-t", "HTTP"},
      {"-d", "-d", "-a", u, "-i", "lo", "-t", "HTTP"},
      {"-d", "-a", u, "-i", "lo", "-t", "ftp"},
      {"-d", "-i", "lo", "-t", "HTTP"},
      {"-d", "-a", u, "-t", "HTTP"},
      {"-a", u, "-i", "lo", "-t", "HTTP"},
      {"-d", "-a", u + "?" + std::string(600, 'x'), "-i", "lo", "-t", "HTTP"},
      {"-d", "-a", u, "-i", "lo", "-t", "HTTP", "-z"},
  };
  for (const auto &c : cases) {
    auto r = Xfer(c);
    // An exit status keeps eight bits, so -1 would also be seen as 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Usage: xferdiag -d -a url -i interface -t protocol -q tos -n username -p password\n"
                         "\td: download\n"),
              std::string::npos);
  }
  EXPECT_EQ(ReadFile(log), "");
}

// An upload length that is not a decimal number up to 4294967295 is
// refused before any transfer (no report): it never becomes 0 or a
// saturated endless length. Nothing listens on the URL, so a taken length
// would end at once with a report.
TEST_F(Xferdiag, UploadLengthMustBeANumberInRange) {
  // 4294967296 is one above the largest 32-bit value. The forms "-5", " 7" and "+7" are ones
  // strtoul would accept, so the program has to reject them itself.
  for (const char *bad : {"99999999999999999999999", "4294967296", "-5", "abc", "", "12x", " 7", "+7"}) {
    auto r = Xfer({"-u", "-l", bad, "-a", "http://127.0.0.1:1/up", "-i", "lo", "-t", "HTTP"});
    EXPECT_EQ(r.status, 255) << bad;
    EXPECT_EQ(r.err, std::string("xferdiag: invalid test file length: ") + bad + "\n") << bad;
  }
  EXPECT_EQ(ReadFile(log), "");
  // The largest length is taken: the transfer is tried and reported.
  auto r = Xfer({"-u", "-l", "4294967295", "-a", "http://127.0.0.1:1/up", "-i", "lo", "-t", "HTTP"});
  EXPECT_EQ(r.err.find("invalid test file length"), std::string::npos) << r.err;
  EXPECT_NE(ReadFile(log), "");
}

TEST(XferdiagUtil, Tables) {
  // Cutting the text at index 19 drops the date and time, so the check does not depend on the time
  // zone; 125 microseconds must be padded to six digits.
  timeval tv{1000000000, 125};
  char s[64];
  time_str_of(&tv, s, sizeof s);
  EXPECT_EQ(std::string(s).substr(19), ".000125");
  EXPECT_STREQ(diagnostics_to_string(11), "Error_NoTransferComplete");
  // 11 is the last entry of the name table, so 12 is the first number past its end.
  EXPECT_STREQ(diagnostics_to_string(12), "DIAG_STATE_NONE");
  EXPECT_STREQ(transport_to_string(2), "Unkown");
  EXPECT_EQ(string_to_transport("FTP"), XFER_FTP);
  EXPECT_EQ(string_to_transport("Ftp"), XFER_NONE);
  // Pairs of a libcurl error code and the expected state: 7, a failed connect, gives 3
  // (Error_InitConnectionFailed), 67, a denied login, gives 6 (Error_LoginFailed), and 28, a
  // time-out, gives 0 (None).
  const int map[][2] = {{2, 3}, {3, 3}, {5, 3}, {6, 3}, {7, 3}, {45, 3}, {11, 8}, {13, 8},
                        {14, 8}, {67, 6}, {28, 0}, {42, 0}, {1, 0}, {22, 0}};
  for (const auto &m : map) EXPECT_EQ(curl_error_to_diag(m[0]), m[1]) << m[0];
  unsigned long f[16];
  EXPECT_EQ(netdev_line(" \teth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", "eth0", f), 1);
  // In /proc/net/dev the first field after the name counts received bytes and the ninth, index 8,
  // counts sent bytes.
  EXPECT_EQ(f[0], 1u);
  EXPECT_EQ(f[8], 9u);
  // Three counters instead of sixteen make the line unusable, and below eth01 must not match eth0
  // although it begins with it.
  EXPECT_EQ(netdev_line("eth0: 1 2 3\n", "eth0", f), 0);
  EXPECT_EQ(netdev_line("eth01: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", "eth0", f), 0);
}

}  // namespace
