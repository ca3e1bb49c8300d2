// cwmp-probe against real HTTP servers in this test's own network
// namespace: apache2 (mod_auth_digest) and lighttpd (mod_auth) challenge,
// the probe answers, curl replays the answer, and the probe's whole request
// goes to the server as it would leave the gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cwmp_lint.h"
#include "http_peers.h"
#include "toolrun.h"

using namespace toolrun;

namespace {

constexpr int kApachePort = 7547;
constexpr int kLighttpdPort = 7548;

struct Env {
  bool netns = false;
  TempDir dir;
  std::string root;  // device root of the probe
  Env() {
    netns = EnterOwnNetns();
    chmod(dir.path.c_str(), 0755);  // the servers' workers read and run files here
    root = dir.path + "/root";
    mkdir(root.c_str(), 0755);
  }
};

Env &E() {
  static Env env;
  return env;
}

std::string P(const std::string &name) { return E().dir.path + "/" + name; }

// Sends raw bytes and reads until the header block of the answer is in.
std::string Exchange(int port, const std::string &request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      write(fd, request.data(), request.size()) != ssize_t(request.size())) {
    if (fd >= 0) close(fd);
    return got;
  }
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(fd);
  return got;
}

RunResult Probe(const std::vector<std::string> &steps) {
  std::vector<std::string> argv = {Bin("cwmp-probe")};
  argv.insert(argv.end(), steps.begin(), steps.end());
  return RunProg(argv, {"GW_ROOT=" + E().root});
}

std::string Curl(int port, const std::vector<std::string> &extra) {
  std::vector<std::string> argv = {"curl", "-s", "-X", "POST", "--data-binary", ""};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/acs");
  return RunProg(argv).out;
}

void WriteCgi(const std::string &path) {
  WriteFile(path, "#!/bin/sh\nprintf 'Content-Type: text/xml\\r\\nContent-Length: 0\\r\\n\\r\\n'\n");
  chmod(path.c_str(), 0755);
}

class Peers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(E().netns) << "no network namespace of our own";
    RunResult r = RunProg({"htdigest", "-c", P("htdigest"), "acs", "cpe"}, {}, "s3cret\ns3cret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    WriteCgi(P("acs.cgi"));
    mkdir(P("www").c_str(), 0755);
    WriteCgi(P("www/acs"));
  }

  std::unique_ptr<Bg> StartApache() {
    const std::string d = E().dir.path;
    auto bg = httppeers::StartApache(d, kApachePort,
                                     "ScriptAlias /acs " + d + "/acs.cgi\n<Location /acs>\nAuthType Digest\n"
                                     "AuthName \"acs\"\nAuthDigestProvider file\nAuthUserFile " +
                                         d + "/htdigest\nRequire valid-user\n</Location>\n");
    EXPECT_TRUE(bg) << ReadFile(P("apache.log")) << ReadFile(P("apache.out"));
    return bg;
  }

  std::unique_ptr<Bg> StartLighttpd() {
    const std::string d = E().dir.path;
    auto bg = httppeers::StartLighttpd(
        d, d + "/www", kLighttpdPort,
        "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" + d +
            "/htdigest\"\n"
            "auth.require = ( \"/acs\" => ( \"method\" => \"digest\", \"realm\" => \"acs\", "
            "\"require\" => \"valid-user\", \"algorithm\" => \"MD5|MD5-sess\" ) )\n"
            "$HTTP[\"url\"] =~ \"^/acs\" { cgi.assign = ( \"\" => \"\" ) }\n");
    EXPECT_TRUE(bg) << ReadFile(P("lighttpd.out"));
    return bg;
  }

  // The server's challenge, as curl received it.
  static std::string Challenge(int port) {
    std::string c = Curl(port, {"-i"});
    WriteFile(P("challenge"), c);
    return c;
  }

  // The probe's Authorization line for the stored challenge.
  static std::string AuthLine(int port, const std::string &password = "s3cret") {
    RunResult r = Probe({"url", "http://127.0.0.1:" + std::to_string(port) + "/acs", "creds", "cpe", password,
                         "response", P("challenge"), "authline"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = Lines(r.out);
    return lines.empty() ? std::string() : lines.back();
  }

  static std::string Replay(int port, const std::string &line) {
    return Curl(port, {"-o", "/dev/null", "-w", "%{http_code}", "-H", line});
  }
};

TEST_F(Peers, ApacheDigest) {
  auto apache = StartApache();
  ASSERT_NE(Challenge(kApachePort).find("WWW-Authenticate: Digest"), std::string::npos);
  std::string line = AuthLine(kApachePort);
  EXPECT_NE(line.find(", qop=auth, algorithm=MD5, uri=\"/acs\""), std::string::npos) << line;
  EXPECT_NE(line.find(", nc=00000001, cnonce=\""), std::string::npos) << line;
  EXPECT_EQ(Replay(kApachePort, line), "200") << ReadFile(P("apache.log"));
  EXPECT_EQ(Replay(kApachePort, AuthLine(kApachePort, "wrong")), "401");

  // The whole request, as the session would send it.
  RunResult r = Probe({"url", "http://127.0.0.1:7547/acs", "creds", "cpe", "s3cret", "response", P("challenge"),
                       "request", P("request.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string req = ReadFile(P("request.bin"));
  EXPECT_NE(req.find("\r\nHost:127.0.0.1:7547\r\n"), std::string::npos);
  EXPECT_EQ(Exchange(kApachePort, req).rfind("HTTP/1.1 200 ", 0), 0u) << ReadFile(P("apache.log"));
  apache->Stop(SIGTERM);
}

TEST_F(Peers, LighttpdDigestPlainAndSession) {
  auto lighttpd = StartLighttpd();
  std::string challenge = Challenge(kLighttpdPort);
  ASSERT_NE(challenge.find("algorithm=MD5,"), std::string::npos) << challenge;
  std::string line = AuthLine(kLighttpdPort);
  EXPECT_NE(line.find("algorithm=MD5, "), std::string::npos) << line;
  EXPECT_EQ(Replay(kLighttpdPort, line), "200") << ReadFile(P("lighttpd.log"));

  // A server that names the session form gets it, as the server computes it.
  size_t at = challenge.find("algorithm=MD5,");
  WriteFile(P("challenge"), challenge.replace(at, 14, "algorithm=MD5-sess,"));
  line = AuthLine(kLighttpdPort);
  EXPECT_NE(line.find("algorithm=MD5-sess, "), std::string::npos) << line;
  EXPECT_EQ(Replay(kLighttpdPort, line), "200") << ReadFile(P("lighttpd.log"));

  // A challenge without qop is answered in the older form, without qop, nc
  // and cnonce (apache has dropped that form; lighttpd still takes it).
  challenge = Challenge(kLighttpdPort);
  at = challenge.find(", qop=\"auth\"");
  ASSERT_NE(at, std::string::npos) << challenge;
  WriteFile(P("challenge"), challenge.erase(at, 12));
  line = AuthLine(kLighttpdPort);
  for (const char *absent : {"qop", "nc=", "cnonce"}) EXPECT_EQ(line.find(absent), std::string::npos) << line;
  EXPECT_EQ(Replay(kLighttpdPort, line), "200") << ReadFile(P("lighttpd.log"));
  lighttpd->Stop(SIGTERM);
}

}  // namespace

namespace {

// The probe's own steps, as the later engine tests use them.
TEST(Probe, StepsShareOneEngineState) {
  const std::string body(500, 'b');
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nSet-Cookie: JSESSIONID=abc\r\n"
                            "Content-Length: 500\r\n\r\n" + body;
  WriteFile(P("part1"), whole.substr(0, whole.size() - 200));
  WriteFile(P("part2"), whole.substr(whole.size() - 200));
  RunResult r = Probe({"url", "http://127.0.0.1:7547/acs", "response", P("part1"), "response", P("part2"), "request",
                       P("empty.bin"), "strtime", "0001-01-01T00:00:00Z", "time", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  auto has = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("result 10")) << r.out;
  EXPECT_TRUE(has("result 0")) << r.out;
  EXPECT_TRUE(has("body [" + body + "]")) << r.out;
  EXPECT_TRUE(has("unknown")) << r.out;
  EXPECT_TRUE(has("1970-01-01T00:00:00")) << r.out;
  EXPECT_NE(ReadFile(P("empty.bin")).find("SOAPAction:\r\nCookie2: $Version=\"1\"\r\nCookie: JSESSIONID=abc\r\n\r\n"),
            std::string::npos);

  WriteFile(P("spv.xml"),
            "<?xml version=\"1.0\"?>\n<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n"
            "  <soap:Header>\n    <cwmp:ID soap:mustUnderstand=\"1\">1234"
            "</cwmp:ID>\n  </soap:Header>\n  <soap:Body>\n    <cwmp:SetParameterValues>\n"
            "      <ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[1]\">\n"
            "        <ParameterValueStruct><Name>A.SSID</Name><Value> </Value></ParameterValueStruct>\n"
            "      </ParameterList>\n      <ParameterKey/>\n    </cwmp:SetParameterValues>\n  </soap:Body>\n"
            "</soap:Envelope>\n");
  EXPECT_EQ(Lint(P("spv.xml")), "ok");
  r = Probe({"soap", P("spv.xml"), P("spv.out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("header 1 id [1234] hold 0\nhandler SetParameterValues lock=1\nName [A.SSID]\nValue [ ]\n"
                       "dispatch 0 envelopes 1\n"),
            std::string::npos)
      << r.out;
  std::string out = ReadFile(P("spv.out"));
  EXPECT_NE(out.find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1234</cwmp:ID>"), std::string::npos) << out;
  EXPECT_NE(out.find("<SetParameterValuesFault><ParameterName>A.SSID</ParameterName>"), std::string::npos) << out;
  EXPECT_EQ(Lint(P("spv.out")), "ok");
}

}  // namespace
