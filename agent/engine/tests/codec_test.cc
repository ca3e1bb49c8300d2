// The CWMP codec over the engine library: credentials, HTTP requests and
// responses, SOAP envelopes and dispatch, time texts and log redaction.
// Outside references: md5sum, base64, date and xmllint with the CWMP schema.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "auth.h"
#include "comm.h"
#include "conn_req_server.h"
#include "cwmp_lint.h"
#include "gw/testroot.h"
#include "http.h"
#include "logger.h"
#include "qbuf.h"
#include "redact.h"
#include "settings.h"
#include "soap.h"
#include "testroot.h"
#include "TRF_param.h"
#include "dev_func.h"
#include "init.h"

namespace {

// A fixed client nonce for the line builder's own checks.
#define TEST_CNONCE "6b3e0f9a2c7d41e58f0a9b1c3d5e7f20"

// The cnonce of a request's Authorization line.
std::string CnonceOf(const std::string &req) {
  size_t at = req.find("cnonce=\"");
  if (at == std::string::npos) return std::string();
  at += 8;
  return req.substr(at, req.find('"', at) - at);
}

// One device root for the whole program (the engine's log file stays open
// for the life of the process): /var/tr069/cpe.log and scratch files.
gw::TestRoot &Root() {
  static gw::TestRoot root("codec", {"/var/tr069"});
  return root;
}

class Codec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Root().ok());
    std::snprintf(log_file_path, sizeof log_file_path, "%s", "/var/tr069/cpe.log");
    std::snprintf(log_file_bak, sizeof log_file_bak, "%s", "/var/tr069/cpe.log.bak");
    ASSERT_EQ(init_logger(), 0);
    log_out_mode = 1;
    def_level = 4;
    log_size = 1 << 20;
    log_mark_ = LogFile().size();
    reset_http_session();
    auth_status = 0;
    std::memset(&digest_auth, 0, sizeof digest_auth);
    set_cookie = 0;
    cookie_version = 0;
    set_url_redirected(0);
    retry_interval = 0;
    have_soap_head = 0;
    header_id_val[0] = '\0';
    ASSERT_EQ(Url("http://127.0.0.1:7547/acs"), 0);
    std::snprintf(dev_gettr069conf_func, sizeof dev_gettr069conf_func, "%s", "stub_gettr69conf");
    std::remove(Settings().c_str());
  }
  void TearDown() override {
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
    mxmlDelete(xmltop);
    xmltop = nullptr;
    def_level = 0;
  }

  static int Url(const char *url) {
    return dev_get_acs_ip_path(url, g_acs_name, acs_ip, http_port, acs_path, &conn_mode_flag, 1, &no_port_flag);
  }

  // The ACS settings the test device layer answers.
  static std::string Settings() { return Root().path() + "/var/tr069serverinfo.conf"; }
  static void Creds(const std::string &user, const std::string &password) {
    WriteFile(Settings(), "http://127.0.0.1:7547/acs\n" + user + "\n" + password + "\n1\n300\n\n\n1050\n");
  }

  static std::string LogFile() { return ReadFile(Root().path() + "/var/tr069/cpe.log"); }
  // What this test logged.
  std::string Log() const { return LogFile().substr(log_mark_); }
  static std::string Tmp(const std::string &name) { return Root().path() + "/" + name; }

  size_t log_mark_ = 0;
};

// parse_http_header over a copy in a transfer-sized buffer.
struct Parsed {
  int result;
  std::string text;  // the buffer after the parse
};
Parsed Parse(const std::string &response) {
  std::vector<char> buf(QBUF_SIZE);
  std::memcpy(buf.data(), response.data(), response.size());
  buf[response.size()] = '\0';
  int r = parse_http_header(buf.data());
  return {r, std::string(buf.data())};
}

std::string Body(const std::string &message) {
  size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : message.substr(at + 4);
}

// The request for doc (NULL: the empty POST).
std::string Request(mxml_node_t *doc) {
  std::vector<char> buf(QBUF_SIZE);
  int n = save_to_sendbuf(doc, buf.data());
  return n < 0 ? std::string("<failed>") : std::string(buf.data(), size_t(n));
}

std::string Hex(const std::string &s) {
  static const char k[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += {k[c >> 4], k[c & 15]};
  return h;
}

// ---- MD5, Base64, Basic and Digest -------------------------------------

TEST(Md5, SuiteEqualsMd5sumAndPiecesEqualWhole) {
  const char *suite[] = {"",
                         "a",
                         "abc",
                         "message digest",
                         "abcdefghijklmnopqrstuvwxyz",
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                         "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
  for (const char *s : suite) {
    char hex[33];
    md5_hex(s, unsigned(std::strlen(s)), hex);
    RunResult r = RunProg({"md5sum"}, {}, s);
    EXPECT_EQ(r.out.substr(0, 32), hex) << s;
  }
  // Pieces across the 64-byte blocks give the digest of the whole.
  std::string big(1000, '\0');
  std::mt19937 rng(7);
  for (char &c : big) c = char(rng());
  char whole[33];
  md5_hex(big.data(), unsigned(big.size()), whole);
  EXPECT_EQ(RunProg({"md5sum"}, {}, big).out.substr(0, 32), whole);
  for (size_t cut : {1u, 55u, 56u, 63u, 64u, 65u, 500u}) {
    MD5_CTX ctx;
    unsigned char d[16];
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(big.data()), unsigned(cut));
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(big.data()) + cut, unsigned(big.size() - cut));
    MD5Final(d, &ctx);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(d), 16)), whole) << cut;
  }
}

TEST(Base64, EncodersEqualBase64ToolAndDecoderReadsItsWrappedOutput) {
  std::mt19937 rng(29);
  std::vector<size_t> sizes = {0, 1, 2, 3, 4, 5, 6, 57, 58, 998, 999, 1000};
  for (int i = 0; i < 20; i++) sizes.push_back(rng() % 1001);
  for (size_t n : sizes) {
    std::string in(n, '\0');
    for (char &c : in) c = char(rng());
    std::vector<char> a(4 * (n + 2) / 3 + 1, 'x'), b(a.size(), 'x');
    int len = Base64Enc(a.data(), reinterpret_cast<const unsigned char *>(in.data()), int(n));
    Base64Encode(b.data(), reinterpret_cast<const unsigned char *>(in.data()), int(n));
    std::string want = RunProg({"base64", "-w0"}, {}, in).out;
    EXPECT_EQ(std::string(a.data()), want) << n;
    EXPECT_EQ(std::string(b.data()), want) << n;
    EXPECT_EQ(len, int(4 * ((n + 2) / 3))) << n;

    std::string wrapped = RunProg({"base64"}, {}, in).out;  // 76 columns
    std::vector<char> text(wrapped.begin(), wrapped.end());
    text.push_back('\0');
    int got = Base64Decode(text.data());
    ASSERT_EQ(got, int(n));
    EXPECT_EQ(std::string(text.data(), n), in);
    EXPECT_EQ(text[n], '\0');
  }
}

TEST(Base64, DecoderEdges) {
  struct {
    const char *text;
    int len;
    const char *bytes;
  } cases[] = {
      {"eHg=", 2, "xx"}, {"eA==", 1, "x"}, {"xx==", 1, "\xc7"}, {"eHh4", 3, "xxx"}, {"eHh", 0, ""},
      {"eH\nh4", 3, "xxx"}, {"e H h 4", 3, "xxx"}, {"====", 0, ""}, {"==", 0, ""}, {"", 0, ""},
  };
  for (const auto &c : cases) {
    std::vector<char> t(c.text, c.text + std::strlen(c.text) + 1);
    EXPECT_EQ(Base64Decode(t.data()), c.len) << c.text;
    EXPECT_EQ(std::string(t.data(), size_t(c.len)), std::string(c.bytes, size_t(c.len))) << c.text;
  }
}

TEST(Digest, RfcExampleAndSessionForm) {
  HASHHEX ha1, response;
  DigestCalcHA1("md5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                "0a4f113b", ha1);
  DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                     "/dir/index.html", "", response);
  EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");

  // MD5-sess, in any case: H(H(user:realm:password):nonce:cnonce).
  char plain[33], session[33];
  md5_hex("u:r:p", 5, plain);
  std::string a1 = std::string(plain) + ":n:c";
  md5_hex(a1.data(), unsigned(a1.size()), session);
  for (const char *alg : {"MD5-sess", "md5-sess", "MD5-SESS"}) {
    DigestCalcHA1(alg, "u", "r", "p", "n", "c", ha1);
    EXPECT_STREQ(ha1, session) << alg;
  }
  DigestCalcHA1("MD5", "u", "r", "p", "n", "c", ha1);
  EXPECT_STREQ(ha1, plain);

  // Without qop: H(HA1:nonce:HA2).
  char ha2[33], want[33];
  md5_hex("POST:/acs", 9, ha2);
  std::string kd = std::string(plain) + ":n:" + ha2;
  md5_hex(kd.data(), unsigned(kd.size()), want);
  DigestCalcResponse(plain, "n", "00000001", "c", "", "POST", "/acs", "", response);
  EXPECT_STREQ(response, want);
}

TEST(Digest, HeaderLineCarriesWhatTheChallengeOffered) {
  digest_au d{};
  std::strcpy(d.username, "cpe");
  std::strcpy(d.password, "pw");
  std::strcpy(d.realm, "r\"1");
  std::strcpy(d.nonce, "abc");
  std::strcpy(d.cnonce, TEST_CNONCE);
  std::strcpy(d.nc, "00000001");
  std::strcpy(d.method, "POST");
  std::strcpy(d.uri, "/acs");
  char line[AUTH_LINE_MAX];
  ASSERT_EQ(get_digest_auth_info(&d, line, sizeof line), 0);
  std::string s = line;
  EXPECT_EQ(s.rfind("Authorization: Digest username=\"cpe\", realm=\"r\\\"1\", uri=\"/acs\", nonce=\"abc\", "
                    "response=\"",
                    0),
            0u)
      << s;
  for (const char *absent : {"qop", "nc=", "cnonce", "algorithm", "opaque"}) EXPECT_EQ(s.find(absent), s.npos) << s;

  std::strcpy(d.qop, "auth");
  std::strcpy(d.algorithm, "MD5");
  std::strcpy(d.opaque, "xyz");
  ASSERT_EQ(get_digest_auth_info(&d, line, sizeof line), 0);
  s = line;
  EXPECT_NE(s.find(", qop=auth, algorithm=MD5, "), s.npos) << s;
  EXPECT_NE(s.find(", nc=00000001, cnonce=\"" TEST_CNONCE "\", response=\""), s.npos) << s;
  EXPECT_NE(s.find("\", opaque=\"xyz\""), s.npos) << s;
  EXPECT_EQ(get_digest_auth_info(&d, line, 40), -1);
}

TEST(Basic, LineAndLimit) {
  def_level = 0;  // no logger in this test
  char line[AUTH_LINE_MAX];
  ASSERT_EQ(get_basic_auth_info(line, sizeof line, "Aladdin", "open sesame"), 0);
  EXPECT_STREQ(line, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // Two credentials of TR-098's 256 characters fit, one more does not.
  std::string user(256, 'u'), pass(256, 'p');
  EXPECT_EQ(get_basic_auth_info(line, sizeof line, user.c_str(), pass.c_str()), 0);
  pass += 'p';
  EXPECT_EQ(get_basic_auth_info(line, sizeof line, user.c_str(), pass.c_str()), -1);
}

// ---- the ACS URL ---------------------------------------------------------

TEST_F(Codec, UrlParts) {
  struct {
    const char *url;
    int rc;
    const char *host, *port, *path;
    int scheme, no_port;
  } cases[] = {
      {"http://127.0.0.1:81/cwmp", 0, "127.0.0.1", "81", "/cwmp", 0, 0},
      {"http://127.0.0.1", 0, "127.0.0.1", "80", "/", 0, 1},
      {"127.0.0.1/acs", 0, "127.0.0.1", "443", "/acs", -1, 1},
      {"https://127.0.0.1/acs", 0, "127.0.0.1", "443", "/acs", 1, 1},
      {" http://localhost:7547/a/b", 0, "localhost", "7547", "/a/b", 0, 0},
      {"", -1, "", "", "", 0, 0},
      {"http://no-such-host.invalid/acs", -1, "", "", "", 0, 0},
      // A fragment is never sent; what the request line or a look-up could
      // misread is refused.
      {"http://127.0.0.1:81/cwmp#frag", 0, "127.0.0.1", "81", "/cwmp", 0, 0},
      {"http://127.0.0.1#d", 0, "127.0.0.1", "80", "/", 0, 1},
      {"http://", -1, "", "", "", 0, 0},
      {"http://u:p@127.0.0.1:81/acs", -1, "", "", "", 0, 0},
      {"http://127.0.0.1:/acs", -1, "", "", "", 0, 0},
      {"http://127.0.0.1:0/acs", -1, "", "", "", 0, 0},
      {"http://127.0.0.1:65536/acs", -1, "", "", "", 0, 0},
      {"http://127.0.0.1:8x/acs", -1, "", "", "", 0, 0},
      {"http://127.0.0.1/a b", -1, "", "", "", 0, 0},
      {"http://127.0.0.1/a\rb", -1, "", "", "", 0, 0},
      {"http://127.0.0.1/a\x80", -1, "", "", "", 0, 0},
  };
  for (const auto &c : cases) {
    int rc = Url(c.url);
    ASSERT_EQ(rc, c.rc) << c.url;
    if (rc != 0) continue;
    EXPECT_STREQ(g_acs_name, c.host) << c.url;
    EXPECT_STREQ(acs_ip, "127.0.0.1") << c.url;
    EXPECT_STREQ(http_port, c.port) << c.url;
    EXPECT_STREQ(acs_path, c.path) << c.url;
    EXPECT_EQ(conn_mode_flag, c.scheme) << c.url;
    EXPECT_EQ(no_port_flag, c.no_port) << c.url;
  }
  std::string long_url = "http://127.0.0.1/" + std::string(111, 'a');  // 128 characters
  EXPECT_EQ(Url(long_url.c_str()), -1);
  EXPECT_EQ(Url(("http://127.0.0.1/" + std::string(99, 'a')).c_str()), -1);  // path of 100
}

// ---- responses -------------------------------------------------------------

TEST_F(Codec, ResponseResults) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string xml = "Content-Type: text/xml; charset=utf-8\r\n";
  struct {
    std::string text;
    int result;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 3},
      {ok + xml + "Content-Length: 0\r\n\r\n", 3},
      {ok + "Content-Length: 0\r\n" + "Content-Type: text/html\r\n\r\n", 3},
      {ok + "Content-Type: text/html\r\nContent-Length: 4\r\n\r\n<a/>", 6},
      {ok + "Content-Type: Text/XML\r\nContent-Length: 4\r\n\r\n<a/>", 0},
      {ok + xml + "Content-Length: 4\r\n\r\n<a/>", 0},
      {ok + xml + "Content-Length: 4\r\n", 9},
      {ok + xml, 11},
      {"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1/x\r\n\r\n", 11},
      {"HTTP/1.1 302 Found\r\n\r\n", 11},
      {"HTTP/1.1 408 Request Timeout\r\n\r\n", 5},
      {"HTTP/1.1 404 Not Found\r\n\r\n", 8},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", 8},
      {"HTTP/1.1 503 Busy\r\nRetry-After: Fri, 31 Dec 1999 23:59:59 GMT\r\n\r\n", 11},
      {"HTTP/1.1 503 Busy\r\nRetry-After: 0\r\n\r\n", 11},
      {"HTTP/1.1 503 Busy\r\n\r\n", 11},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", 11},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n\r\n", 11},
      {"HTTP/1.1 200\r\n\r\n", 11},
      {"garbage without a line end", 11},
      {ok + xml + "Content-Length: 999999\r\n\r\n", 9},
  };
  for (const auto &c : cases) EXPECT_EQ(Parse(c.text).result, c.result) << c.text;

  EXPECT_EQ(Parse("HTTP/1.1 503 Busy\r\nRetry-After: 30\r\n\r\n").result, 4);
  EXPECT_EQ(retry_interval.load(), 30);

  for (int code : {302, 307}) {
    set_url_redirected(0);
    std::string r = "HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: http://127.0.0.1:9/other\r\n\r\n";
    EXPECT_EQ(Parse(r).result, 2);
    char target[URL_TEXT];
    ASSERT_EQ(get_redirected_url(target), 0);
    EXPECT_STREQ(target, " http://127.0.0.1:9/other");
  }
  set_url_redirected(0);
  std::string too_long = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/" + std::string(120, 'a') + "\r\n\r\n";
  // Refused: the session ends as a failed one, without a target.
  EXPECT_EQ(Parse(too_long).result, 2);
  EXPECT_EQ(is_url_redirected(), 0);
  char target[URL_TEXT];
  EXPECT_EQ(get_redirected_url(target), -1);
  EXPECT_NE(Log().find("URL not redirected invalid call"), std::string::npos);
}

// A Location the URL parser refuses sets no target; a redirected session
// that fails drops its target, one that may be tried again keeps it.
TEST_F(Codec, RedirectTargets) {
  auto moved = [](const std::string &location) {
    return "HTTP/1.1 307 Moved\r\nLocation:" + location + "\r\n\r\n";
  };
  for (const char *bad : {"", " ", " http://", " http://user:pw@127.0.0.1:7547/acs", " http://127.0.0.1:acs/acs",
                          " http://127.0.0.1/a b", " ftp://127.0.0.1/acs"}) {
    set_url_redirected(0);
    EXPECT_EQ(Parse(moved(bad)).result, 2) << bad;
    EXPECT_EQ(is_url_redirected(), 0) << bad;
  }
  EXPECT_NE(Log().find("Redirect target refused"), std::string::npos);
  EXPECT_EQ(Log().find("pw@"), std::string::npos);

  const std::string target = " http://127.0.0.1:9/acs";
  // A new target holds past the end of the session that received it.
  set_url_redirected(0);
  reset_http_session();
  ASSERT_EQ(Parse(moved(target)).result, 2);
  end_redirected_session();
  EXPECT_EQ(is_url_redirected(), 1);
  // A target answering a challenge, Retry-After or 408 is tried again.
  for (const std::string &answer : {std::string("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"a\"\r\n\r\n"),
                                    std::string("HTTP/1.1 503 Busy\r\nRetry-After: 30\r\n\r\n"),
                                    std::string("HTTP/1.1 408 Late\r\n\r\n")}) {
    Parse(answer);
    end_redirected_session();
    EXPECT_EQ(is_url_redirected(), 1) << answer;
  }
  // No answer at all, an unreadable or unknown answer: back to the ACS.
  end_redirected_session();
  EXPECT_EQ(is_url_redirected(), 0);
  for (const std::string &answer : {std::string("garbage\r\n\r\n"), std::string("HTTP/1.1 404 No\r\n\r\n"),
                                    std::string("HTTP/1.1 204 No Content\r\n\r\n")}) {
    ASSERT_EQ(Parse(moved(target)).result, 2);
    end_redirected_session();
    Parse(answer);
    end_redirected_session();
    EXPECT_EQ(is_url_redirected(), 0) << answer;
  }
  // A redirect to the URL in use would loop: dropped at once.
  ASSERT_EQ(Parse(moved(target)).result, 2);
  end_redirected_session();
  EXPECT_EQ(Parse(moved(target)).result, 2);
  EXPECT_EQ(is_url_redirected(), 0);
  EXPECT_NE(Log().find("was redirected to itself"), std::string::npos);
  // A chain goes on to the next target.
  ASSERT_EQ(Parse(moved(target)).result, 2);
  end_redirected_session();
  ASSERT_EQ(Parse(moved(" http://127.0.0.1:10/acs")).result, 2);
  end_redirected_session();
  char now[URL_TEXT];
  ASSERT_EQ(get_redirected_url(now), 0);
  EXPECT_STREQ(now, " http://127.0.0.1:10/acs");
  drop_redirect("test");
  EXPECT_EQ(is_url_redirected(), 0);
}

TEST_F(Codec, BodiesByLengthAndByChunks) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
  std::string body(500, 'b');
  std::string whole = head + "Content-Length: 500\r\n\r\n" + body;
  EXPECT_EQ(Parse(whole.substr(0, whole.size() - 200)).result, 10);
  EXPECT_EQ(Parse(whole).result, 0);

  std::string a(1, 'a'), b(7, 'b'), c(4000, 'c');
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n" + "1\r\n" + a + "\r\n7;ext=1\r\n" + b +
                        "\r\nfa0\r\n" + c + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
  Parsed p = Parse(chunked);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(Body(p.text), a + b + c);
  // Every cut before the end is incomplete, never anything else.
  for (size_t cut = chunked.find("\r\n\r\n") + 4; cut < chunked.size(); cut += 97)
    ASSERT_EQ(Parse(chunked.substr(0, cut)).result, 10) << cut;
  EXPECT_EQ(Parse(chunked.substr(0, chunked.size() - 2)).result, 10);
  EXPECT_EQ(Parse(head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n").result, 3);
  EXPECT_EQ(Parse(head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n").result, 11);
  EXPECT_EQ(Parse(head + "Transfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n").result, 11);
}

TEST_F(Codec, CookiesAreStoredAndSentBack) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
  EXPECT_EQ(Parse(ok + "Set-Cookie: JSESSIONID=abc; Path=/acs; HttpOnly\r\n"
                       "Set-Cookie: a=b; SameSite=Lax; Secure; Max-Age=60; Priority=High\r\n"
                       "Set-Cookie: x=1; Port\r\nContent-Length: 4\r\n\r\n<a/>")
                .result,
            0);
  EXPECT_STREQ(session_cookie_array[0].name, "JSESSIONID");
  EXPECT_STREQ(session_cookie_array[0].value, "abc");
  EXPECT_STREQ(session_cookie_array[0].path, "/acs");
  EXPECT_STREQ(session_cookie_array[1].name, "a");
  EXPECT_STREQ(session_cookie_array[2].port, "");
  std::string req = Request(nullptr);
  EXPECT_NE(req.find("SOAPAction:\r\nCookie2: $Version=\"1\"\r\nCookie: JSESSIONID=abc;a=b;x=1\r\n\r\n"), req.npos)
      << req;

  // Same name, domain and path (any case): the slot is replaced.
  EXPECT_EQ(Parse(ok + "Set-Cookie: JSESSIONID=def; path=/ACS\r\nContent-Length: 0\r\n\r\n").result, 3);
  EXPECT_STREQ(session_cookie_array[0].value, "def");
  EXPECT_STREQ(session_cookie_array[3].name, "");

  reset_http_session();
  EXPECT_EQ(Parse(ok + "Set-Cookie2: s=1; Version=\"1\"; Path=\"/acs\"; Domain=.example.org; Port=\"7547,80\", "
                       "t=2; Version=1; Path=/; Discard\r\nContent-Length: 0\r\n\r\n")
                .result,
            3);
  req = Request(nullptr);
  EXPECT_NE(req.find("SOAPAction:\r\nCookie: $Version=\"1\";s=1;$Path=\"/acs\";$Domain=.example.org;"
                     "$Port=\"7547,80\";t=2;$Path=/\r\n\r\n"),
            req.npos)
      << req;

  struct {
    std::string header;
    int result;
  } refused[] = {
      {"Set-Cookie: novalue", 9},
      {"Set-Cookie: Path=x; Secure", 9},
      {"Set-Cookie: " + std::string(64, 'n') + "=v", 9},
      {"Set-Cookie: n=" + std::string(256, 'v'), 9},
      {"Set-Cookie: n=v; Path=/" + std::string(127, 'p'), 9},
  };
  for (const auto &c : refused) {
    reset_http_session();
    EXPECT_EQ(Parse(ok + c.header + "\r\nContent-Length: 0\r\n\r\n").result, c.result) << c.header;
    EXPECT_STREQ(session_cookie_array[0].name, "") << c.header;
  }
  reset_http_session();
  std::string many = ok;
  for (int i = 0; i < 20; i++) many += "Set-Cookie: c" + std::to_string(i) + "=v\r\n";
  EXPECT_EQ(Parse(many + "Content-Length: 0\r\n\r\n").result, 3);
  EXPECT_EQ(Parse(ok + "Set-Cookie: c20=v\r\nContent-Length: 0\r\n\r\n").result, 9);
  EXPECT_NE(Log().find("MAX COOKIE NUM is overflow"), std::string::npos);
}

TEST_F(Codec, ChallengeStoredAndAnswered) {
  Creds("cpe", "s3cret");
  const std::string h = "HTTP/1.1 401 Unauthorized\r\n";
  // Basic first, Digest second: Digest is answered.
  EXPECT_EQ(Parse(h + "WWW-Authenticate: Basic realm=\"acs\"\r\n"
                      "WWW-Authenticate: Digest realm=\"acs\", nonce=\"n1\", algorithm=MD5, qop=\"auth,auth-int\", "
                      "opaque=\"o1\"\r\n\r\n")
                .result,
            1);
  EXPECT_EQ(auth_status, 2);
  EXPECT_STREQ(digest_auth.realm, "acs");
  EXPECT_STREQ(digest_auth.nonce, "n1");
  EXPECT_STREQ(digest_auth.algorithm, "MD5");
  EXPECT_STREQ(digest_auth.qop, "auth");
  EXPECT_STREQ(digest_auth.opaque, "o1");
  EXPECT_STREQ(digest_auth.uri, "/acs");
  EXPECT_STREQ(digest_auth.method, "POST");

  // Each request of the session counts one more answer.
  std::string first = Request(nullptr), second = Request(nullptr);
  EXPECT_NE(first.find(", nc=00000001, "), first.npos) << first;
  EXPECT_NE(second.find(", nc=00000002, "), second.npos) << second;
  // The client nonce is drawn for the challenge, and kept for its answers.
  const std::string cnonce = CnonceOf(first);
  EXPECT_EQ(cnonce.size(), 32u) << first;
  EXPECT_EQ(CnonceOf(second), cnonce);
  HASHHEX ha1, resp;
  DigestCalcHA1("MD5", "cpe", "acs", "s3cret", "n1", cnonce.c_str(), ha1);
  DigestCalcResponse(ha1, "n1", "00000001", cnonce.c_str(), "auth", "POST", "/acs", "", resp);
  EXPECT_NE(first.find(std::string("response=\"") + resp + "\""), first.npos) << first;
  // The next session reuses the nonce: its count goes on.
  reset_http_session();
  std::string third = Request(nullptr);
  EXPECT_NE(third.find(", nc=00000003, "), third.npos) << third;

  struct {
    std::string lines;
    int result, status;
    const char *qop;
  } cases[] = {
      {"WWW-Authenticate: Digest realm=\"acs\", nonce=\"n\", qop=\"auth-int\"\r\n", 1, 2, "auth-int"},
      {"WWW-Authenticate: Digest realm=\"acs\", nonce=\"n\"\r\n", 1, 2, ""},
      {"WWW-Authenticate: Basic realm=\"acs\"\r\n", 1, 1, ""},
      {"WWW-Authenticate: Basic realm=\"a\", Digest realm=\"b\", nonce=\"n\"\r\n", 1, 2, ""},
      {"WWW-Authenticate: Digest realm=\"acs\", nonce=\"" + std::string(200, 'n') + "\"\r\n", 11, 0, ""},
      {"WWW-Authenticate: Digest realm=\"acs\", nonce=\"n\", qop=\"auth-conf\"\r\n", 11, 0, ""},
      // A Digest algorithm this client cannot compute is never answered.
      {"WWW-Authenticate: Digest realm=\"a\", nonce=\"n\", algorithm=SHA-256\r\n", 11, 0, ""},
      {"WWW-Authenticate: Digest realm=\"a\", nonce=\"n\", algorithm=SHA-256\r\nWWW-Authenticate: Basic\r\n", 1, 1,
       ""},
      {"WWW-Authenticate: Digest realm=\"a\", nonce=\"n\", algorithm=SHA-256, qop=\"auth\"\r\n"
       "WWW-Authenticate: Digest realm=\"a\", nonce=\"n\", algorithm=MD5, qop=\"auth\"\r\n", 1, 2, "auth"},
  };
  for (const auto &c : cases) {
    auth_status = 0;
    EXPECT_EQ(Parse(h + c.lines + "\r\n").result, c.result) << c.lines;
    EXPECT_EQ(auth_status, c.status) << c.lines;
    EXPECT_STREQ(digest_auth.qop, c.qop) << c.lines;
  }

  // auth-int covers the body as it goes out.
  auth_status = 0;
  ASSERT_EQ(Parse(h + "WWW-Authenticate: Digest realm=\"acs\", nonce=\"n\", qop=auth-int\r\n\r\n").result, 1);
  reset_http_session();
  ASSERT_TRUE(gen_xml_header());
  mxml_node_t *rpc = gen_soap_frame("GetRPCMethodsResponse");
  ASSERT_TRUE(rpc);
  mxml_node_t *methods = mxmlNewElement(rpc, "MethodList");
  mxmlElementSetAttr(methods, "SOAP-ENC:arrayType", "xsd:string[1]");
  mxmlNewOpaque(mxmlNewElement(methods, "string"), "Inform");
  std::string req = Request(xmlroot);
  std::string body = Body(req);
  EXPECT_EQ(LintText(Tmp("rpc.xml"), body), "ok");
  char entity[33];
  md5_hex(body.data(), unsigned(body.size()), entity);
  const std::string cn = CnonceOf(req);
  EXPECT_NE(cn, cnonce) << "a new challenge, a new client nonce";
  DigestCalcHA1("", "cpe", "acs", "s3cret", "n", cn.c_str(), ha1);
  DigestCalcResponse(ha1, "n", "00000001", cn.c_str(), "auth-int", "POST", "/acs", entity, resp);
  EXPECT_NE(req.find(std::string("qop=auth-int, ")), req.npos) << req;
  EXPECT_NE(req.find(std::string("response=\"") + resp + "\""), req.npos) << req;

  // Basic comes from the settings as they are now; unreadable settings fail
  // the request.
  auth_status = 1;
  req = Request(nullptr);
  EXPECT_NE(req.find("\r\nAuthorization: Basic Y3BlOnMzY3JldA==\r\n\r\n"), req.npos) << req;
  std::remove(Settings().c_str());
  EXPECT_EQ(Request(nullptr), "<failed>");
}

// '"' and '\\' in the user, the realm and the nonce: read unescaped from the
// challenge, hashed as they are, escaped again in the answer's line.
TEST_F(Codec, DigestQuotedStringsWithQuotesAndBackslashes) {
  Creds("c\"p\\e", "s3cret");
  reset_http_session();
  auth_status = 0;
  ASSERT_EQ(Parse("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"a\\\"c\\\\me\", "
                  "nonce=\"n\\\\1\\\"2\", algorithm=MD5, qop=\"auth\"\r\n\r\n")
                .result,
            1);
  EXPECT_EQ(auth_status, 2);
  EXPECT_STREQ(digest_auth.realm, "a\"c\\me");
  EXPECT_STREQ(digest_auth.nonce, "n\\1\"2");
  std::string req = Request(nullptr);
  EXPECT_NE(req.find("Authorization: Digest username=\"c\\\"p\\\\e\", realm=\"a\\\"c\\\\me\", qop=auth, "
                     "algorithm=MD5, uri=\"/acs\", nonce=\"n\\\\1\\\"2\", nc=00000001, "),
            req.npos)
      << req;
  // The values hashed raw.
  HASHHEX ha1, resp;
  const std::string cn = CnonceOf(req);
  DigestCalcHA1("MD5", "c\"p\\e", "a\"c\\me", "s3cret", "n\\1\"2", cn.c_str(), ha1);
  DigestCalcResponse(ha1, "n\\1\"2", "00000001", cn.c_str(), "auth", "POST", "/acs", "", resp);
  EXPECT_NE(req.find(std::string("response=\"") + resp + "\""), req.npos) << req;
}

// A user name and password of 256 characters, the most the settings hold,
// are answered whole.
TEST_F(Codec, DigestAnswersWithCredentialsOfFullLength) {
  const std::string user(255, 'u'), password(255, 'p');
  Creds(user + "U", password + "P");
  reset_http_session();
  auth_status = 0;
  ASSERT_EQ(Parse("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", nonce=\"n\", qop=\"auth\""
                  "\r\n\r\n")
                .result,
            1);
  std::string req = Request(nullptr);
  EXPECT_NE(req.find("Authorization: Digest username=\"" + user + "U\", realm=\"acs\", "), req.npos) << req;
  HASHHEX ha1, resp;
  const std::string cn = CnonceOf(req);
  DigestCalcHA1("", (user + "U").c_str(), "acs", (password + "P").c_str(), "n", cn.c_str(), ha1);
  DigestCalcResponse(ha1, "n", "00000001", cn.c_str(), "auth", "POST", "/acs", "", resp);
  EXPECT_NE(req.find(std::string("response=\"") + resp + "\""), req.npos) << req;
}

// ---- requests ----------------------------------------------------------------

TEST_F(Codec, EmptyPostIsTheHeaderBlockAlone) {
  EXPECT_EQ(Request(nullptr),
            "POST /acs HTTP/1.1\r\nHost:127.0.0.1:7547\r\nUser-Agent:tr069-rmtx-1.2.7_devel_41072\r\n"
            "Content-Length:0\r\nConnection:keep-alive\r\nContent-Type:text/xml; charset=utf-8\r\n"
            "SOAPAction:\r\n\r\n");
  ASSERT_EQ(Url("http://localhost/cwmp"), 0);
  std::string req = Request(nullptr);
  EXPECT_EQ(req.rfind("POST /cwmp HTTP/1.1\r\nHost:localhost\r\n", 0), 0u) << req;
}

TEST_F(Codec, BodyKeepsUtf8AndBlanksForbiddenBytes) {
  struct {
    std::string value, sent;
  } cases[] = {
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},
      {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb6", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb6"},
      {"a\x01" "b\tc\x1f", "a b\tc "},
      {"bad \xff\xc3 end", "bad    end"},
      {"surrogate \xed\xa0\x80!", "surrogate    !"},
      {"overlong \xc0\xaf", "overlong   "},
  };
  int i = 0;
  for (const auto &c : cases) {
    ASSERT_TRUE(gen_xml_header());
    mxml_node_t *m = gen_soap_frame("GetParameterValuesResponse");
    ASSERT_TRUE(m);
    mxml_node_t *list = mxmlNewElement(m, "ParameterList");
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", "cwmp:ParameterValueStruct[1]");
    mxml_node_t *pv = mxmlNewElement(list, "ParameterValueStruct");
    mxmlNewOpaque(mxmlNewElement(pv, "Name"), "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID");
    mxml_node_t *v = mxmlNewElement(pv, "Value");
    mxmlElementSetAttr(v, "xsi:type", "xsd:string");
    mxmlNewOpaque(v, c.value.c_str());
    std::string req = Request(xmlroot);
    EXPECT_EQ(xmlroot, nullptr);
    std::string body = Body(req);
    EXPECT_NE(body.find("<Value xsi:type=\"xsd:string\">" + c.sent + "</Value>"), body.npos) << Hex(c.value);
    EXPECT_NE(req.find("\r\nContent-Length:" + std::to_string(body.size()) + "\r\n"), req.npos);
    std::string file = Tmp("doc" + std::to_string(i++) + ".xml");
    WriteFile(file, body);
    EXPECT_EQ(Lint(file, true), "ok") << Hex(c.value);
  }
}

TEST_F(Codec, DocumentThatDoesNotFitGoesOutAsFault9004) {
  ASSERT_TRUE(gen_xml_header());
  mxml_node_t *m = gen_soap_frame("GetParameterValuesResponse");
  ASSERT_TRUE(m);
  mxmlNewOpaque(mxmlNewElement(m, "Value"), std::string(QBUF_SIZE, 'v').c_str());
  have_soap_head = 1;
  std::strcpy(header_id_val, "77");
  std::string req = Request(xmlroot);
  std::string body = Body(req);
  EXPECT_NE(body.find("<FaultCode>9004</FaultCode><FaultString>Resources exceeded</FaultString>"), body.npos) << body;
  EXPECT_NE(body.find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">77</cwmp:ID>"), body.npos);
  EXPECT_EQ(LintText(Tmp("fault9004.xml"), body), "ok");
  EXPECT_NE(req.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), req.npos);
  EXPECT_EQ(xmlroot, nullptr);
}

// ---- SOAP ------------------------------------------------------------------

TEST_F(Codec, FaultTableAndBuilders) {
  const std::pair<int, const char *> table[] = {
      {9000, "Method not supported"},
      {9001, "Request denied"},
      {9002, "Internal error"},
      {9003, "Invalid arguments"},
      {9004, "Resources exceeded"},
      {9005, "Invalid parameter name"},
      {9006, "Invalid parameter type"},
      {9007, "Invalid parameter value"},
      {9008, "Attempt to set non_writable parameter"},
      {9009, "notification request rejected"},
      {9010, "Download failure"},
      {9011, "Upload failure"},
      {9012, "File Transfer server authentication failure"},
      {9013, "Unsupported protocol for file transfer"},
      {9800, "Unknow method in envelop"},
      {9801, "Too many envelopes"},
      {9802, "String too long"},
      {9803, "Not a valid time zone value"},
  };
  char text[FAULT_TEXT];
  for (const auto &e : table) {
    ASSERT_EQ(get_fault_string(e.first, text), 0);
    EXPECT_STREQ(text, e.second);
  }
  for (int code : {0, 8999, 9014, 9799, 9804, 9018}) EXPECT_EQ(get_fault_string(code, text), -1) << code;

  ASSERT_TRUE(gen_xml_header());
  EXPECT_EQ(gen_method_fault(xmlroot, "Download", 9018), nullptr);
  EXPECT_NE(Log().find("Can't find your fault code value"), std::string::npos);
  mxmlDelete(xmlroot);

  ASSERT_TRUE(gen_xml_header());
  mxml_node_t *f = gen_method_fault(xmlroot, "SetParameterValues", 9803);
  ASSERT_TRUE(f);
  EXPECT_EQ(gen_para_fault(f, "SetParameterValues", "X", 1234), nullptr);
  std::string body = Body(Request(xmlroot));
  EXPECT_NE(body.find("<FaultCode>9803</FaultCode><FaultString>Not a valid time zone value</FaultString>"),
            body.npos);
  EXPECT_EQ(body.find("SOAP-ENV:Header"), body.npos);
  EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
                       "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                       "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
                       "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                       "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail>"
                       "<cwmp:Fault>",
                       0),
            0u)
      << body;
  WriteFile(Tmp("fault.xml"), body);
  EXPECT_EQ(Lint(Tmp("fault.xml"), true), "ok");
}

// One ACS message through get_head_method, process_soap_head and a
// dispatch table of stubs; the response document as text.
struct Dispatched {
  int head = -2, dispatch = -2;
  std::string method, response;
};

int g_calls;
bool g_lock_held;
std::vector<std::string> g_values;

int StubLocked(mxml_node_t *m) {
  g_calls++;
  g_lock_held = pthread_mutex_trylock(&tree_lock) != 0;
  if (!g_lock_held) pthread_mutex_unlock(&tree_lock);
  g_values.clear();
  for (mxml_node_t *n = m; n; n = mxmlWalkNext(n, m, MXML_DESCEND))
    if (mxmlGetType(n) == MXML_ELEMENT && std::strcmp(mxmlGetElement(n), "Value") == 0)
      g_values.push_back(element_text(n));
  mxml_node_t *f = gen_method_fault(xmlroot, "SetParameterValues", 9003);
  if (!f) return -1;
  for (mxml_node_t *n = m; n; n = mxmlWalkNext(n, m, MXML_DESCEND))
    if (mxmlGetType(n) == MXML_ELEMENT && std::strcmp(mxmlGetElement(n), "Name") == 0)
      if (!gen_para_fault(f, "SetParameterValues", element_text(n), 9007)) return -1;
  return 0;
}
int StubFails(mxml_node_t *) { return -1; }
int StubSilent(mxml_node_t *) {
  g_calls++;
  return 0;
}

const soap_method_row kRows[] = {
    {"InformResponse", StubSilent, false, false},
    {"SetParameterValues", StubLocked, true, true},
    {"Reboot", StubFails, false, true},
    {nullptr, nullptr, false, false},
};

Dispatched Dispatch(const std::string &message) {
  Dispatched d;
  std::vector<char> buf(message.begin(), message.end());
  buf.push_back('\0');
  d.head = get_head_method(buf.data());
  if (d.head != 0) return d;
  process_soap_head(p[0].header);
  if (p[0].method) d.method = mxmlGetElement(p[0].method);
  if (!gen_xml_header()) return d;
  cpe_env_num = 0;
  d.dispatch = dispatch_method(p[0].method, kRows);
  mxmlDelete(xmltop);
  xmltop = nullptr;
  if (xmlroot && mxmlGetFirstChild(xmlroot)) d.response = Body(Request(xmlroot));
  mxmlDelete(xmlroot);
  xmlroot = nullptr;
  return d;
}

const char kEnvOpen[] =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";

std::string Spv(const std::string &header, const std::string &sep) {
  return std::string(kEnvOpen) + sep + header + "<soap:Body>" + sep + "<cwmp:SetParameterValues>" + sep +
         "<ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[2]\">" + sep + "<ParameterValueStruct>" +
         sep + "<Name>InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID</Name>" + sep +
         "<Value xsi:type=\"xsd:string\"> </Value>" + sep + "</ParameterValueStruct>" + sep +
         "<ParameterValueStruct>" + sep + "<Name>InternetGatewayDevice.ManagementServer.Password</Name>" + sep +
         "<Value xsi:type=\"xsd:string\">a b </Value>" + sep + "</ParameterValueStruct>" + sep +
         "</ParameterList>" + sep + "<ParameterKey></ParameterKey>" + sep + "</cwmp:SetParameterValues>" + sep +
         "</soap:Body>" + sep + "</soap:Envelope>" + sep;
}

TEST_F(Codec, ReceiveAndDispatch) {
  const std::string header =
      "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">1234</cwmp:ID>"
      "<cwmp:HoldRequests soap:mustUnderstand=\"1\">true</cwmp:HoldRequests></soap:Header>";
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 10\r\n\r\n";
  std::string reference;
  for (const std::string &msg :
       {http + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + Spv(header, ""), Spv(header, ""),
        http + "<?xml version=\"1.0\"?>\r\n" + Spv(header, "\r\n    "), Spv(header, "\n\t")}) {
    EXPECT_EQ(LintText(Tmp("spv.xml"), msg.rfind("HTTP/", 0) == 0 ? Body(msg) : msg), "ok") << msg;
    g_calls = 0;
    Dispatched d = Dispatch(msg);
    ASSERT_EQ(d.head, 0) << msg;
    EXPECT_EQ(d.method, "cwmp:SetParameterValues");
    EXPECT_EQ(d.dispatch, 0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_TRUE(g_lock_held);
    EXPECT_EQ(cpe_env_num, 1);
    EXPECT_EQ(hold_req_val, 1);
    EXPECT_EQ(g_values, (std::vector<std::string>{" ", "a b "}));
    if (reference.empty()) reference = d.response;
    EXPECT_EQ(d.response, reference);
  }
  EXPECT_NE(reference.find("<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1234</cwmp:ID>"
                           "</SOAP-ENV:Header>"),
            reference.npos)
      << reference;
  EXPECT_NE(reference.find("<FaultCode>9003</FaultCode><FaultString>Invalid arguments</FaultString>"
                           "<SetParameterValuesFault><ParameterName>InternetGatewayDevice.LANDevice.1."
                           "WLANConfiguration.1.SSID</ParameterName><FaultCode>9007</FaultCode><FaultString>"
                           "Invalid parameter value</FaultString></SetParameterValuesFault>"
                           "<SetParameterValuesFault><ParameterName>InternetGatewayDevice.ManagementServer."
                           "Password</ParameterName>"),
            reference.npos)
      << reference;
  WriteFile(Tmp("spvfault.xml"), reference);
  EXPECT_EQ(Lint(Tmp("spvfault.xml"), true), "ok");

  // An unknown method: fault 9000 naming it, counted; no header without one.
  const std::string gqt = std::string(kEnvOpen) + "<soap:Body><cwmp:GetQueuedTransfers/></soap:Body></soap:Envelope>";
  EXPECT_EQ(LintText(Tmp("gqt.xml"), gqt), "ok");
  Dispatched d = Dispatch(gqt);
  EXPECT_EQ(d.dispatch, 0);
  EXPECT_EQ(cpe_env_num, 1);
  EXPECT_EQ(have_soap_head, 0);
  EXPECT_EQ(d.response.find("Header"), d.response.npos);
  EXPECT_NE(d.response.find("<FaultCode>9000</FaultCode><FaultString>GetQueuedTransfers Method not supported"
                            "</FaultString>"),
            d.response.npos)
      << d.response;
  WriteFile(Tmp("unknown.xml"), d.response);
  EXPECT_EQ(Lint(Tmp("unknown.xml"), true), "ok");
  // The engine's own table routes InformResponse to its handler, which
  // refuses one that does not answer the Inform's ID.
  std::string ir = std::string(kEnvOpen) + "<soap:Body><cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes>"
                                           "</cwmp:InformResponse></soap:Body></soap:Envelope>";
  EXPECT_EQ(LintText(Tmp("ir.xml"), ir), "ok");
  std::vector<char> buf(ir.begin(), ir.end());
  buf.push_back('\0');
  ASSERT_EQ(get_head_method(buf.data()), 0);
  ASSERT_TRUE(gen_xml_header());
  process_soap_head(p[0].header);
  EXPECT_EQ(process_method(p[0].method), -1);
  mxmlDelete(xmltop);
  xmltop = nullptr;
  mxmlDelete(xmlroot);
  xmlroot = nullptr;

  struct {
    std::string body;
    int head, dispatch;
    int calls, envelopes;
    bool valid;  // a message the schema accepts
  } cases[] = {
      {"<soap:Body><cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse></soap:Body>", 0, 0, 1,
       0, true},
      {"<soap:Body><cwmp:Reboot><CommandKey/></cwmp:Reboot></soap:Body>", 0, -1, 0, 0, true},
      {"<soap:Body/>", 0, -1, 0, 0, false},
      {"<soap:Body><cwmp:" + std::string(55, 'M') + "/></soap:Body>", -1, -2, 0, 0, false},
      {"<soap:Body><cwmp:" + std::string(54, 'M') + "/></soap:Body>", 0, 0, 0, 1, false},
      {"<soap:Header><cwmp:ID>" + std::string(257, 'i') + "</cwmp:ID></soap:Header><soap:Body/>", -1, -2, 0, 0,
       false},
      {"<soap:Body><cwmp:Reboot></soap:Body>", -1, -2, 0, 0, false},
  };
  for (const auto &c : cases) {
    const std::string msg = std::string(kEnvOpen) + c.body + "</soap:Envelope>";
    if (c.valid) {
      EXPECT_EQ(LintText(Tmp("case.xml"), msg), "ok") << c.body;
    }
    g_calls = 0;
    Dispatched r = Dispatch(msg);
    EXPECT_EQ(r.head, c.head) << c.body;
    EXPECT_EQ(r.dispatch, c.dispatch) << c.body;
    EXPECT_EQ(g_calls, c.calls) << c.body;
    if (r.dispatch == 0) {
      EXPECT_EQ(cpe_env_num, c.envelopes) << c.body;
    }
    EXPECT_EQ(xmltop, nullptr);
  }
  std::vector<char> no_markup = {'n', 'o', 'n', 'e', '\0'};
  EXPECT_EQ(get_head_method(no_markup.data()), -1);
  std::string long_decl = "<?xml version=\"1.0\"" + std::string(90, ' ') + "?><a/>";
  std::vector<char> ld(long_decl.begin(), long_decl.end());
  ld.push_back('\0');
  EXPECT_EQ(get_head_method(ld.data()), -1);
  std::vector<char> no_env = {'<', 'a', '/', '>', '\0'};
  EXPECT_EQ(get_head_method(no_env.data()), 0);
  EXPECT_EQ(p[0].method, nullptr);
}

TEST_F(Codec, HeaderValues) {
  struct {
    const char *hold;
    short value;
    bool valid;  // an xsd:boolean
  } cases[] = {{"true", 1, true},   {"1", 1, true}, {" true ", 1, true}, {"false", 0, true},
               {"0", 0, true},      {"yes", 0, false}, {"", 0, false}};
  for (const auto &c : cases) {
    std::string msg = std::string(kEnvOpen) +
                      "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">x</cwmp:ID>"
                      "<cwmp:HoldRequests soap:mustUnderstand=\"1\">" + c.hold +
                      "</cwmp:HoldRequests><cwmp:NoMoreRequests>1</cwmp:NoMoreRequests></soap:Header>"
                      "<soap:Body><cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>"
                      "</soap:Body></soap:Envelope>";
    if (c.valid) {
      EXPECT_EQ(LintText(Tmp("hold.xml"), msg), "ok") << c.hold;
    }
    Dispatched d = Dispatch(msg);
    ASSERT_EQ(d.head, 0);
    EXPECT_EQ(hold_req_val, c.value) << c.hold;
    EXPECT_EQ(have_soap_head, 1);
    EXPECT_STREQ(header_id_val, "x");
  }
}

TEST(Filter, KeepsElementContentOnly) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"junk <a>\n  <b> </b>\n  <c>x y</c>\n</a> tail", "<a><b> </b><c>x y</c></a>"},
      {"<a><b/> <c> </c></a>", "<a><b/><c> </c></a>"},
      {"<a> <!-- c --> </a>", "<a><!-- c --></a>"},
      {"<a x=\"1\">\t</a >", "<a x=\"1\">\t</a >"},
      {"<a> </b>", "<a></b>"},
      {"no markup", ""},
  };
  for (const auto &c : cases) {
    std::vector<char> t(c.in, c.in + std::strlen(c.in) + 1);
    ASSERT_EQ(filter(t.data()), 0);
    EXPECT_STREQ(t.data(), c.out) << c.in;
  }
}

TEST(GetLine, StopsAtLineEndOrMaximum) {
  char dst[8];
  EXPECT_EQ(get_line(dst, 7, "GET / HTTP/1.1\r\nHost: x\r\n"), 7);
  EXPECT_STREQ(dst, "GET / H");
  EXPECT_EQ(get_line(dst, 7, "ab\ncd"), 2);
  EXPECT_STREQ(dst, "ab");
  EXPECT_EQ(get_line(dst, 7, "\r\n"), 0);
  EXPECT_STREQ(dst, "");
}

// ---- time texts ---------------------------------------------------------------

TEST(Time, FormatEqualsDateAndTextsConvert) {
  std::mt19937 rng(1);
  std::vector<long long> values = {0, 1, 951782400, 2147483647};
  for (int i = 0; i < 12; i++) values.push_back(rng() % 2147483648u);
  for (long long v : values) {
    char t[TIME_TEXT];
    ASSERT_EQ(format_time(time_t(v), t), 0);
    RunResult r = RunProg({"date", "-u", "-d", "@" + std::to_string(v), "+%FT%T"});
    EXPECT_EQ(std::string(t) + "\n", r.out) << v;
    long long back = -5;
    EXPECT_EQ(strtimetosec(t, &back), STRTIME_OK);
    EXPECT_EQ(back, v);
  }
  struct {
    const char *text;
    int rc;
    long long secs;
  } cases[] = {
      {"1970-01-01T00:00:01Z", STRTIME_OK, 1},
      {"1970-01-01T00:00:01.123+02:00", STRTIME_OK, 1},
      {"1969-12-31T23:59:59", STRTIME_OK, -1},
      {"1901-12-13T20:45:52", STRTIME_OK, -2147483648LL},
      {"1901-12-13T20:45:51", STRTIME_FAIL, 0},
      {"2038-01-19T03:14:07", STRTIME_OK, 2147483647LL},
      {"2040-01-01T00:00:00", STRTIME_FAIL, 0},
      {"0001-01-01T00:00:00Z", STRTIME_UNKNOWN, 0},
      {"0001-01-01T00:00:00", STRTIME_UNKNOWN, 0},
      {"2024-02-29T12:00:00", STRTIME_OK, 1709208000},
      {"not a time", STRTIME_FAIL, 0},
      {"2024-13-01T00:00:00", STRTIME_FAIL, 0},
      {"2026-01-01T00:00:60", STRTIME_FAIL, 0},
  };
  for (const auto &c : cases) {
    long long secs = 0;
    EXPECT_EQ(strtimetosec(c.text, &secs), c.rc) << c.text;
    if (c.rc == STRTIME_OK) {
      EXPECT_EQ(secs, c.secs) << c.text;
    }
  }
}

// ---- secrets in the log -----------------------------------------------------

TEST_F(Codec, RequestLogShowsNoSecret) {
  Creds("cpe", "pw");
  def_level = 3;
  ASSERT_EQ(Parse("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", nonce=\"n\", qop=\"auth\""
                  "\r\n\r\n")
                .result,
            1);
  ASSERT_TRUE(gen_xml_header());
  mxml_node_t *m = gen_soap_frame("SetParameterValues");
  mxml_node_t *list = mxmlNewElement(m, "ParameterList");
  mxmlElementSetAttr(list, "SOAP-ENC:arrayType", "cwmp:ParameterValueStruct[6]");
  const char *params[][2] = {{"InternetGatewayDevice.ManagementServer.Password", "s3cret"},
                             {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.KeyPassphrase", "s3cret"},
                             {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.PreSharedKey.1.PreSharedKey",
                              "s3cret"},
                             {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.WEPKey.1.WEPKey", "s3cret"},
                             {"InternetGatewayDevice.DeviceConfig.ConfigFile", "s3cret"},
                             {"InternetGatewayDevice.ManagementServer.Username", "visible"}};
  for (const auto &pv : params) {
    mxml_node_t *s = mxmlNewElement(list, "ParameterValueStruct");
    mxmlNewOpaque(mxmlNewElement(s, "Name"), pv[0]);
    mxml_node_t *v = mxmlNewElement(s, "Value");
    mxmlElementSetAttr(v, "xsi:type", "xsd:string");
    mxmlNewOpaque(v, pv[1]);
  }
  mxmlNewOpaque(mxmlNewElement(m, "ParameterKey"), "k");
  std::string req = Request(xmlroot);
  ASSERT_NE(req.find("s3cret"), req.npos);
  EXPECT_EQ(LintText(Tmp("secret-spv.xml"), Body(req)), "ok");
  // The Password element of a transfer request.
  ASSERT_TRUE(gen_xml_header());
  m = gen_soap_frame("Download");
  const char *fields[][2] = {{"CommandKey", "k"},   {"FileType", "1 Firmware Upgrade Image"},
                             {"URL", "http://127.0.0.1/fw.bin"}, {"Username", "visible"},
                             {"Password", "s3cret"}, {"FileSize", "0"},
                             {"TargetFileName", ""}, {"DelaySeconds", "0"},
                             {"SuccessURL", ""},     {"FailureURL", ""}};
  for (const auto &f : fields) mxmlNewOpaque(mxmlNewElement(m, f[0]), f[1]);
  std::string dl = Request(xmlroot);
  ASSERT_NE(dl.find("<Password>s3cret</Password>"), dl.npos);
  EXPECT_EQ(LintText(Tmp("secret-dl.xml"), Body(dl)), "ok");
  std::vector<std::string> responses;
  for (const std::string &r : {req, dl}) {
    size_t at = r.find("response=\"");
    ASSERT_NE(at, r.npos);
    responses.push_back(r.substr(at + 10, 32));
  }
  std::string log = Log();
  EXPECT_NE(log.find("SetParameterValues"), log.npos) << log;
  EXPECT_NE(log.find("visible"), log.npos) << log;
  EXPECT_NE(log.find("Authorization: Digest ***"), log.npos) << log;
  EXPECT_EQ(log.find("s3cret"), log.npos) << log;
  for (const std::string &r : responses) EXPECT_EQ(log.find(r), log.npos) << log;
}

TEST(Redact, CutTextsAndOtherForms) {
  struct {
    std::string in, out;
  } cases[] = {
      {"<Name>X.Password</Name><Value>abc", "<Name>X.Password</Name><Value>***"},
      {"<Name>X.Password</Name><Value><![CDATA[a</b>]]></Value>",
       "<Name>X.Password</Name><Value>***</Value>"},
      {"<Name>X.Password</Name><Value/><Name>Y</Name><Value>y</Value>",
       "<Name>X.Password</Name><Value/><Name>Y</Name><Value>y</Value>"},
      {"<cwmp:Download><Username>u</Username><Password>pw</Password></cwmp:Download>",
       "<cwmp:Download><Username>u</Username><Password>***</Password></cwmp:Download>"},
      {"POST / HTTP/1.1\r\nauthorization: Basic YTpi\r\nX: 1\r\n", "POST / HTTP/1.1\r\nauthorization: Basic ***\r\nX: 1\r\n"},
      {"<Name>A</Name><Value>a</Value>", "<Name>A</Name><Value>a</Value>"},
      {"GET / HTTP/1.1\r\nCookie: sid=42; $Path=/\r\ncookie2: $Version=\"1\"\r\nX: 1\r\n",
       "GET / HTTP/1.1\r\nCookie: ***\r\ncookie2: ***\r\nX: 1\r\n"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: sid=42\r\nSet-Cookie2: t=1; Version=\"1\"\r\nX-Cookie: 1\r\n",
       "HTTP/1.1 200 OK\r\nSet-Cookie: ***\r\nSet-Cookie2: ***\r\nX-Cookie: 1\r\n"},
      {"GET / HTTP/1.1\r\nCookie: sid=4", "GET / HTTP/1.1\r\nCookie: ***"},
  };
  for (const auto &c : cases) EXPECT_EQ(redact_for_log(c.in), c.out) << c.in;
  // The head of a message a log shows: a URL the cut goes through keeps no
  // part of its user or password, however far behind the cut its "@" lies;
  // the other redactions hold.
  struct {
    std::string in;
    size_t max;
    std::string out;
  } heads[] = {
      {"Location: http://user:" + std::string(40, 'p') + "@h/acs\r\n", 25, "Location: http://***@h/ac"},
      {"Location: http://user:" + std::string(5000, 'p') + "@h/acs\r\n", 25, "Location: http://***@h/ac"},
      {"<URL>http://" + std::string(3000, 'u') + ":pw@h/x</URL>", 14, "<URL>http://**"},
      {"<URL>http://" + std::string(3000, 'u') + ":pw@h/x</URL>", 30, "<URL>http://***@h/x</URL>"},
      {"<Password>" + std::string(40, 's') + "</Password>", 16, "<Password>***</P"},
      {"<Password>" + std::string(5000, 's') + "</Password>", 16, "<Password>***</P"},
  };
  for (const auto &h : heads) EXPECT_EQ(redact_head(h.in.data(), h.in.size(), h.max), h.out) << h.in.substr(0, 40);
  EXPECT_TRUE(param_is_secret("InternetGatewayDevice.ManagementServer.ConnectionRequestPassword"));
  EXPECT_FALSE(param_is_secret("InternetGatewayDevice.ManagementServer.ConnectionRequestUsername"));
}

// The connection-request parser: what gets a challenge, what is read as
// Digest parameters, and what gets no answer at all.
TEST(ConnRequestParse, LinesHeadersAndAuthorization) {
  const std::string get = "GET /cgi-bin/tr069/SN1 HTTP/1.1\r\nHost: h\r\n";
  const std::string auth = "Authorization: Digest username=\"cru\", realm=\"DigAuth\", nonce=\"n1\", "
                           "uri=\"/cgi-bin/tr069/SN1\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"c, 1\", "
                           "response=\"r\", opaque=\"o\"";
  struct {
    const char *what;
    std::string text;
    int rc;
  } cases[] = {
      {"no Authorization", get + "\r\n", CRS_NO_AUTH},
      {"bare LF lines", "GET /x HTTP/1.0\nHost: h\n\n", CRS_NO_AUTH},
      {"leading blanks before the method", "  GET /x HTTP/1.0\r\n\r\n", CRS_NO_AUTH},
      {"Digest", get + auth + "\r\n\r\n", CRS_AUTH},
      {"header name in another case", get + "AUTHORIZATION:Digest username=cru\r\n\r\n", CRS_AUTH},
      {"POST", "POST /cgi-bin/tr069/SN1 HTTP/1.1\r\n\r\n", CRS_DROP},
      {"get in lower case", "get /cgi-bin/tr069/SN1 HTTP/1.1\r\n\r\n", CRS_DROP},
      {"no second blank", "GET /cgi-bin/tr069/SN1\r\n\r\n", CRS_DROP},
      {"empty first line", "\r\nGET / HTTP/1.1\r\n\r\n", CRS_DROP},
      {"header block not ended", get, CRS_DROP},
      {"Basic", get + "Authorization: Basic Y3J1OmNycA==\r\n\r\n", CRS_DROP},
      {"no closing quote", get + "Authorization: Digest username=\"cru\r\n\r\n", CRS_DROP},
      {"a parameter without =", get + "Authorization: Digest username=\"cru\", realm\r\n\r\n", CRS_DROP},
      // A user name of 256 characters (TR-098's longest) is read whole.
      {"a value of 256 characters", get + "Authorization: Digest username=\"" + std::string(256, 'u') + "\"\r\n\r\n",
       CRS_AUTH},
      {"a value of 257 characters", get + "Authorization: Digest nonce=\"" + std::string(257, 'n') + "\"\r\n\r\n",
       CRS_DROP},
      {"a line of 1025 characters", get + "X: " + std::string(1022, 'x') + "\r\n\r\n", CRS_DROP},
  };
  for (const auto &c : cases) {
    crs_request r;
    EXPECT_EQ(crs_parse(c.text.data(), c.text.size(), &r), c.rc) << c.what;
  }
  crs_request r;
  std::string text = get + auth + "\r\n\r\n";
  ASSERT_EQ(crs_parse(text.data(), text.size(), &r), CRS_AUTH);
  EXPECT_EQ(r.path, "/cgi-bin/tr069/SN1");
  EXPECT_EQ(r.username, "cru");
  EXPECT_EQ(r.realm, "DigAuth");
  EXPECT_EQ(r.nonce, "n1");
  EXPECT_EQ(r.uri, "/cgi-bin/tr069/SN1");
  EXPECT_EQ(r.algorithm, "MD5");
  EXPECT_EQ(r.qop, "auth");
  EXPECT_EQ(r.nc, "00000001");
  EXPECT_EQ(r.cnonce, "c, 1");
  EXPECT_EQ(r.response, "r");
  text = get + "Authorization: Digest nonce=\"" + std::string(99, 'n') + "\"\r\n\r\n";
  ASSERT_EQ(crs_parse(text.data(), text.size(), &r), CRS_AUTH);
  EXPECT_EQ(r.nonce.size(), 99u);
  EXPECT_TRUE(crs_header_complete(text.data(), text.size()));
  EXPECT_FALSE(crs_header_complete(get.data(), get.size()));
}

}  // namespace
