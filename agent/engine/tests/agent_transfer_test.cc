// File transfers in this process over the test device layer, against a
// python file server (Digest checked with hashlib, Basic, chunked and cut
// bodies), lighttpd and apache2 with Digest, and tftpd-hpa, all on
// 127.0.0.1 of the program's own network namespace: the configuration file
// utilities, the download client, Download and Upload with their tasks, and
// the ConfigFile value both ways.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <random>
#include <regex>

#include "agent_test.h"
#include "chksum.h"
#include "comm.h"
#include "cpe_req_list.h"
#include "cpe_task_list.h"
#include "cwmp_lint.h"
#include "dl_conf.h"
#include "download.h"
#include "engine_rig.h"
#include "event.h"
#include "get_param_val.h"
#include "global_res.h"
#include "gw/be.h"
#include "http_peers.h"
#include "init.h"
#include "logger.h"
#include "set_param_val.h"
#include "settings.h"
#include "soap.h"
#include "TRF_param.h"

namespace {

using agenttest::AgentRoot;

// Url() builds addresses from this, while the Host check in the python server test spells out
// 8080, so the two change together. Apache and lighttpd take 8081 and 8082 in this same namespace
// and must not meet it.
constexpr int kPort = 8080;

// The seed fixes the bytes, so a failing comparison repeats with the same data. With n = 4097 the
// positions 0, 5 and 4096 are zero, and code that took the data for a C string would see it end at
// once. Sizes up to 10 get no forced NUL.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = char(gen() & 0xff);
  // NUL bytes in place, the first among them.
  if (n > 10) s[0] = s[5] = s[n - 1] = '\0';
  return s;
}

// One engine, one test root and one python server live for the whole suite. A test places a file
// with Serve(), then either fetches it directly with Fetch() or lets a task do it, and looks for
// the outcome where it shows: Requests() is what the server saw, Waiting() the report queued in
// memory, Stored() the record in dl.conf, and CallNames() what reached the device stubs. The
// engine keeps its lists and flags in globals, so SetUp() and TearDown() have to clear them
// between tests.
class Transfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The servers bind fixed ports, 69 and 65535 among them, so the process needs its own network
    // namespace before the first of them starts.
    ASSERT_TRUE(agenttest::OwnNamespaces());
    root_ = new AgentRoot("agenttransfer");
    std::filesystem::create_directories(root_->Path("/var/tmp"));
    // A fatal failure inside a helper leaves just that helper; the macro makes this function
    // return too, so no server is started beside a half-built engine.
    ASSERT_NO_FATAL_FAILURE(enginerig::StartEngine("session_param.xml"));
    std::filesystem::create_directories(Srv("files"));
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(GW_TEST_DATA) + "/transfer/file_server.py",
                                     std::to_string(kPort), Srv("")};
    server_ = agenttest::Spawn(argv, nullptr, Srv("server.out"), Srv("server.err"));
    // A started process is not yet a listening one. Without this wait the first fetch could be
    // refused a connection; when it runs out, the server's own error output goes into the message.
    ASSERT_TRUE(agenttest::WaitFor([] { return httppeers::Answers(kPort); }, 20000)) << agenttest::ReadFile(Srv("server.err"));
  }
  static void TearDownTestSuite() {
    // server_ is -1 until the spawn, and kill(-1, ...) would signal every process this one may
    // signal, so a setup that ended early must skip this. waitpid() then reaps the child.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    free_object_tree();
    delete root_;
    root_ = nullptr;
  }
  // Removing a file that does not exist is no error for std::filesystem::remove(), so this also
  // works on the first run and right after another SetUp().
  void SetUp() override {
    std::filesystem::remove_all(root_->Path("/var/devstub"));
    std::filesystem::create_directories(root_->Path("/var/devstub"));
    // The server process runs on, so its log has to go here for Requests() to count from zero in
    // each scenario.
    std::filesystem::remove(Srv("requests.log"));
    for (const char *f : {"dl.conf", "tasklist_conf.conf"}) std::filesystem::remove(root_->Path(std::string("/var/asd/") + f));
    std::filesystem::remove(root_->Path("/etc/tr069/download/web"));
    std::filesystem::remove(root_->Path("/etc/tr069/download/config.bin"));
    // DelayedDownloads sets this to 0 to have a delayed Download run at the session's end; left at
    // 0 it would change the path of the tests after it.
    download_at_once_flag = 1;
  }
  void TearDown() override {
    enginerig::DropTasksAndRequests();
    // The call is repeated for as long as it returns 0, because a test that ran several transfers
    // may have left more than one such event. The body is empty on purpose.
    while (del_event(EV_TRANSFER_COMPLETE) == 0) {
    }
  }

  static std::string Srv(const std::string &name) { return root_->Path("/tmp/srv/" + name); }
  static void Serve(const std::string &name, const std::string &data) { agenttest::WriteFile(Srv("files/" + name), data); }
  static std::vector<std::string> Requests() { return agenttest::Lines(agenttest::ReadFile(Srv("requests.log"))); }

  // The block comes from calloc(), so fields not set here are empty strings or zero, and
  // snprintf() cuts a value that is too long for its field. The fixed key is the "key-1" at the
  // start of the expected Waiting() and Stored() texts. The caller frees the block with free() or
  // hands it to the task list.
  static TR_download *Dl(const std::string &url, const char *type, uint32_t size, const char *user = "",
                         const char *password = "", uint32_t delay = 0) {
    TR_download *d = static_cast<TR_download *>(calloc(1, sizeof(TR_download)));
    snprintf(d->command_key, sizeof d->command_key, "%s", "key-1");
    snprintf(d->file_type, sizeof d->file_type, "%s", type);
    snprintf(d->url, sizeof d->url, "%s", url.c_str());
    snprintf(d->username, sizeof d->username, "%s", user);
    snprintf(d->password, sizeof d->password, "%s", password);
    d->file_size = size;
    d->delay_seconds = delay;
    return d;
  }
  static std::string Url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(kPort) + path; }

  // One fetch by the client: its result, the image when it succeeded.
  static int Fetch(const std::string &url, uint32_t size, std::string *image = nullptr, const char *user = "",
                   const char *password = "", const char *type = "2 Web Content") {
    TR_download *d = Dl(url, type, size, user, password);
    int rc = dev_download_file(d);
    free(d);
    // The client leaves its result in the globals imageptr and dl_len. The length has to be given,
    // since the test data holds NUL bytes, and the copy is made on success only, as imageptr is
    // null after a failure.
    if (rc == 0 && image) image->assign(imageptr, size_t(dl_len));
    return rc;
  }
  // The waiting TransferComplete: "key code text".
  static std::string Waiting() {
    // The text is built under the lock because it is read through pointers into the list's own
    // node. With nothing waiting the result is empty. A success has code 0 and no fault text,
    // which leaves a space at the end: "key-1 0 ".
    pthread_mutex_lock(&cpe_req_list_lock);
    cpe_req_list_node *n = search_req_node(REQ_TRANSFER_COMPLETE);
    std::string s;
    if (n) {
      auto *t = static_cast<TR_transfer_complete *>(n->data);
      s = std::string(t->command_key) + " " + std::to_string(t->fault_struct.fault_code) + " " +
          t->fault_struct.fault_string;
    }
    pthread_mutex_unlock(&cpe_req_list_lock);
    return s;
  }
  // "-" means that no record could be read. State 0 is a Download that has not run yet, so its key
  // is taken from the request part, as in "0 key-1". Another state has a result, so key and code
  // come from the transfer part, as in "1 key-1 9002".
  static std::string Stored() {
    dl_conf_record rec;
    if (read_dl_conf(dl_conf_path, &rec) != 0) return "-";
    if (rec.state == 0) return "0 " + std::string(rec.download.command_key);
    return std::to_string(rec.state) + " " + rec.transfer.command_key + " " +
           std::to_string(rec.transfer.fault_struct.fault_code);
  }
  // Each line of the call log has its fields separated by tabs with the function's name first. A
  // line without a tab is taken whole, since find() then returns npos.
  static std::vector<std::string> CallNames() {
    std::vector<std::string> out;
    for (const std::string &l : agenttest::Lines(root_->Calls())) out.push_back(l.substr(0, l.find('\t')));
    return out;
  }
  static bool Called(const std::string &name) {
    auto c = CallNames();
    return std::find(c.begin(), c.end(), name) != c.end();
  }

  static AgentRoot *root_;
  static pid_t server_;
};
AgentRoot *Transfer::root_ = nullptr;
pid_t Transfer::server_ = -1;

// ---- configuration file utilities -------------------------------------

TEST_F(Transfer, ConfigFileUtilities) {
  const std::string a = "/var/tmp/u.a", b = "/var/tmp/u.b";
  root_->Write(a, "abc");
  EXPECT_EQ(encode64_file(a.c_str(), b.c_str()), 0);
  // An encoded file is the mark "bs64" followed by base64, and "abc" encodes to "YWJj". An empty
  // file still gets the mark, so its encoded form can be recognised too.
  EXPECT_EQ(root_->Read(b), "bs64YWJj");
  // Source and target are the same path here, so the input has to be read completely before the
  // output is opened for writing.
  EXPECT_EQ(decode64_file(b.c_str(), b.c_str()), 0);
  EXPECT_EQ(root_->Read(b), "abc");
  root_->Write(a, "");
  EXPECT_EQ(encode64_file(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(root_->Read(b), "bs64");
  // Random bytes with NULs, encoded and decoded in place.
  for (size_t n : {1u, 2u, 3u, 4097u}) {
    // The sizes cover each base64 ending: 1 byte needs two padding characters, 2 bytes need one, 3
    // bytes none, and 4097 = 3 * 1365 + 2 needs one again after many full groups.
    std::string bytes = RandomBytes(n, unsigned(n));
    root_->Write(a, bytes);
    EXPECT_EQ(encode64_file(a.c_str(), a.c_str()), 0);
    EXPECT_EQ(decode64_file(a.c_str(), a.c_str()), 0);
    EXPECT_EQ(root_->Read(a), bytes) << n;
  }
  // The line break falls inside a group of four characters, so it has to be dropped before the
  // characters are grouped, not just at the end of a line.
  root_->Write(a, "bs64YW\r\nJj\n");
  EXPECT_EQ(decode64_file(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(root_->Read(b), "abc");
  root_->Write(a, "YWJj");
  root_->Write(b, "untouched");
  // Without the mark the input is refused before the target is opened, which is why the old
  // content of b is still there.
  EXPECT_EQ(decode64_file(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(root_->Read(b), "untouched");
  long len = 7;
  // buf starts with an address that is not null, so the check below shows that the failing read
  // itself set it to null.
  char *buf = reinterpret_cast<char *>(&len);
  EXPECT_EQ(read_file_contents("/var/tmp/none", &len, &buf), 9002);
  EXPECT_EQ(buf, nullptr);
  // The code of the failed read comes through encode64_file() unchanged.
  EXPECT_EQ(encode64_file("/var/tmp/none", b.c_str()), 9002);
}

// ---- the answer reader, the header line --------------------------------

TEST_F(Transfer, AnswerAndHeaderReaders) {
  // Result 1 is a complete header, 0 one whose empty line has not arrived yet, and -1 one that is
  // refused. The other fields count for result 1 alone. A length of -1 says that none applies: the
  // 404 gives none, and with chunked coding the given 9 is ignored. Two lengths that differ, or a
  // negative one, refuse the whole answer. The "200 OK" in the body of the 404 must not be taken
  // for a status.
  struct Case {
    std::string text;
    int result, status;
    long length;
    bool chunked;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nbody", 1, 200, 12, false},
      {"HTTP/1.0 404 Not Found\r\n\r\n200 OK", 1, 404, -1, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n", 1, 200, -1, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", 0, 0, 0, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", -1, 0, 0, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", -1, 0, 0, false},
      {"<html>200 OK</html>\r\n\r\n", -1, 0, 0, false},
      {"HTTP/1.1 20 OK\r\n\r\n", -1, 0, 0, false},
  };
  for (const Case &c : cases) {
    file_answer a{};
    EXPECT_EQ(parse_file_answer(c.text.data(), c.text.size(), &a), c.result) << c.text;
    if (c.result != 1) continue;
    EXPECT_EQ(a.status, c.status) << c.text;
    EXPECT_EQ(a.content_length, c.length) << c.text;
    EXPECT_EQ(a.chunked, c.chunked) << c.text;
  }
  // The binary header is 52 bytes long with its numbers in big-endian order. The line's first
  // number, 1128418134, is 0x43424B56, whose bytes are the letters "CBKV". The -5 is stored in
  // two's complement and needs the cast back to a signed type, while 4294967295 is the largest
  // value its field can take.
  unsigned char h[52];
  const char line[] = "1128418134 | 1 | QMGW1 | 1.2.3 | -5 | 4294967295 | 7 | o_O";
  ASSERT_EQ(scan_config_header(line, strlen(line), h), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(h), 4), "CBKV");
  EXPECT_EQ(int32_t(gw_get_be32(h + 40)), -5);
  EXPECT_EQ(gw_get_be32(h + 44), 4294967295u);
  // Each line breaks one rule: a number of 2^32, one more than 32 bits hold; a model of 16
  // characters; seven fields instead of eight; a space inside a field; and a first field that is
  // no number.
  for (const char *bad : {"1 | 1 | QMGW1 | 1.2.3 | -5 | 4294967296 | 7 | o_O",
                          "1 | 1 | 0123456789abcdef | 1.2.3 | 0 | 1 | 7 | o_O", "1 | 1 | a | b | 0 | 1 | o_O",
                          "1 | 1 | a b | c | 0 | 1 | 7 | o_O", "x | 1 | a | b | 0 | 1 | 7 | o_O"})
    EXPECT_EQ(scan_config_header(bad, strlen(bad), h), -1) << bad;
}

// ---- the download client ----------------------------------------------

TEST_F(Transfer, DownloadClientAgainstThePythonServer) {
  // 70000 bytes are more than 16 bits can count and still below the size limit tested next.
  const std::string web = RandomBytes(70000, 1);
  Serve("web.bin", web);
  std::string got;
  // 98693 is the limit with the stub's flash size: fetched; one more is
  // refused before any connection.
  EXPECT_EQ(Fetch(Url("/files/web.bin"), 98693, &got), 0);
  EXPECT_EQ(got, web);
  EXPECT_EQ(imagetype, 2);
  ASSERT_EQ(Requests().size(), 1u);
  // The log has one line for each request, so the server writes line breaks as the characters
  // backslash, r, backslash, n. The searches below look for those characters, not for real line
  // ends.
  std::string raw = Requests()[0];
  EXPECT_NE(raw.find("Host: 127.0.0.1:8080\\r\\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("User-Agent: Mozilla/4.0\\r\\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Connection: close\\r\\n"), std::string::npos) << raw;
  EXPECT_EQ(Fetch(Url("/files/web.bin"), 98694), 9001);
  EXPECT_EQ(Fetch(Url("/files/web.bin"), 0), 9002);
  EXPECT_EQ(Requests().size(), 1u) << "no connection for a refused size";

  // A size above the flash limit gives 9001 before connecting, whereas a body larger than the
  // announced size is noticed during the transfer and gives 9002: 69999 is one less than the
  // file's 70000 bytes. An answer that does not deliver the whole file, such as a cut body or a
  // missing file, gives 9010.
  struct Case {
    std::string path;
    uint32_t size;
    int result;
  } cases[] = {
      {"/chunked/web.bin", 70000, 0},  // stored decoded
      {"/moved", 70000, 9010},
      {"/cut/web.bin", 70000, 9010},
      {"/notfound", 70000, 9010},
      {"/files/web.bin", 69999, 9002},  // more than FileSize
      {"/files/none", 70000, 9010},
  };
  for (const Case &c : cases) {
    // Fetch() leaves the string alone when it fails, so it is emptied first; old content could
    // otherwise pass for a new result.
    got.clear();
    EXPECT_EQ(Fetch(Url(c.path), c.size, &got), c.result) << c.path;
    if (c.result == 0) {
      EXPECT_EQ(got, web) << c.path;
    } else {
      // After a failure there is no image pointer left, so a part of a body cannot be taken for a
      // file.
      EXPECT_EQ(imageptr, nullptr) << c.path;
    }
  }
  // Another kind: fetched, then refused.
  EXPECT_EQ(Fetch(Url("/files/web.bin"), 70000, nullptr, "", "", "4 Tone File"), 9003);
  // https is refused.
  EXPECT_EQ(Fetch("https://127.0.0.1:8443/files/web.bin", 70000), 9002);
}

// An answer of 401 costs a request of its own, so two successful fetches make four log lines, with
// the credentials in r[1] and r[3].
TEST_F(Transfer, DownloadClientAuthentication) {
  const std::string web = RandomBytes(5000, 2);
  Serve("web.bin", web);
  std::string got;
  // Digest: first GET without credentials, 401, then Digest; two transfers,
  // two client nonces.
  EXPECT_EQ(Fetch(Url("/digest/files/web.bin"), 5000, &got, "u", "p"), 0);
  EXPECT_EQ(got, web);
  EXPECT_EQ(Fetch(Url("/digest/files/web.bin"), 5000, &got, "u", "p"), 0);
  std::vector<std::string> r = Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].find("Authorization"), std::string::npos) << r[0];
  // The log also escapes quotes, so the pattern expects a backslash before each one. The matches
  // refer to the strings in r, therefore m1 and m2 have to be used before r is assigned again for
  // Basic.
  std::regex cn("cnonce=\\\\\"([0-9a-f]{32})\\\\\"");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_search(r[1], m1, cn)) << r[1];
  ASSERT_TRUE(std::regex_search(r[3], m2, cn)) << r[3];
  EXPECT_NE(m1[1].str(), m2[1].str());
  // The digest is computed over the path as requested, not over the full URL with host and port.
  EXPECT_NE(r[1].find("uri=\\\"/digest/files/web.bin\\\""), std::string::npos) << r[1];
  // Basic: GET, 401, GET with Basic.
  std::filesystem::remove(Srv("requests.log"));
  EXPECT_EQ(Fetch(Url("/basic/files/web.bin"), 5000, &got, "u", "p"), 0);
  r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].find("Authorization"), std::string::npos);
  // "dTpw" is the base64 form of "u:p".
  EXPECT_NE(r[1].find("Authorization: Basic dTpw"), std::string::npos) << r[1];
  // A wrong password: 9012; no password: the 401 is a failed download.
  EXPECT_EQ(Fetch(Url("/digest/files/web.bin"), 5000, &got, "u", "wrong"), 9012);
  EXPECT_EQ(Fetch(Url("/basic/files/web.bin"), 5000, &got, "u", "wrong"), 9012);
  EXPECT_EQ(Fetch(Url("/digest/files/web.bin"), 5000, &got, "u", ""), 9010);
}

TEST_F(Transfer, DownloadClientAgainstApacheAndLighttpd) {
  // Both serve dir/www/files; apache asks for Digest there, lighttpd for
  // Digest under /files and Basic under /basic.
  const std::string dir = Srv("peers");
  std::filesystem::create_directories(dir + "/www/files");
  std::filesystem::create_directories(dir + "/www/basic");
  chmod(root_->Path("").c_str(), 0755);
  // The web servers may read the files under another account, so each directory on the way must be
  // open to it. The loop cuts one component after another off the path and ends when it is no
  // longer than the root's, which the line above has dealt with.
  for (std::string d = dir; d.size() > root_->Path("").size(); d = d.substr(0, d.rfind('/')))
    chmod(d.c_str(), 0755);
  // htdigest asks for the password twice, hence the two lines of input. The stored hash covers
  // user, realm and password, so the realm "files" must be the same here, in apache's AuthName and
  // in lighttpd's auth.require.
  RunResult r = RunProg({"htdigest", "-c", dir + "/htdigest", "files", "u"}, {}, "p\np\n");
  ASSERT_EQ(r.status, 0) << r.err;
  agenttest::WriteFile(dir + "/htpasswd", "u:p\n");  // lighttpd's plain file
  const std::string web = RandomBytes(9000, 5);
  agenttest::WriteFile(dir + "/www/files/web.bin", web);
  agenttest::WriteFile(dir + "/www/basic/web.bin", web);
  for (const char *f : {"/htdigest", "/htpasswd", "/www/files/web.bin", "/www/basic/web.bin"})
    chmod((dir + f).c_str(), 0644);
  for (const char *d : {"/www", "/www/files", "/www/basic"}) chmod((dir + d).c_str(), 0755);

  auto apache = httppeers::StartApache(dir, 8081,
                                       "Alias /files " + dir + "/www/files\n<Location /files>\nAuthType Digest\n"
                                       "AuthName \"files\"\nAuthDigestProvider file\nAuthUserFile " +
                                           dir + "/htdigest\nRequire valid-user\n</Location>\n");
  ASSERT_TRUE(apache) << agenttest::ReadFile(dir + "/apache.log") << agenttest::ReadFile(dir + "/apache.out");
  auto lighttpd = httppeers::StartLighttpd(
      dir, dir + "/www", 8082,
      "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" + dir +
          "/htdigest\"\n"
          "$HTTP[\"url\"] =~ \"^/basic\" { auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" + dir +
          "/htpasswd\" }\n"
          "auth.require = ( \"/files\" => ( \"method\" => \"digest\", \"realm\" => \"files\", "
          "\"require\" => \"valid-user\" ), \"/basic\" => ( \"method\" => \"basic\", \"realm\" => "
          "\"files\", \"require\" => \"valid-user\" ) )\n");
  ASSERT_TRUE(lighttpd) << agenttest::ReadFile(dir + "/lighttpd.out");

  std::string got;
  for (int port : {8081, 8082}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/files/web.bin";
    got.clear();
    EXPECT_EQ(Fetch(url, 9000, &got, "u", "p"), 0) << port << agenttest::ReadFile(dir + "/apache.log")
                                                   << agenttest::ReadFile(dir + "/lighttpd.log");
    // Comparing inside EXPECT_TRUE keeps 9000 binary bytes out of the output when the two differ.
    EXPECT_TRUE(got == web) << port;
    EXPECT_EQ(Fetch(url, 9000, &got, "u", "wrong"), 9012) << port;
  }
  got.clear();
  EXPECT_EQ(Fetch("http://127.0.0.1:8082/basic/web.bin", 9000, &got, "u", "p"), 0)
      << agenttest::ReadFile(dir + "/lighttpd.log");
  EXPECT_TRUE(got == web);
  EXPECT_EQ(Fetch("http://127.0.0.1:8082/basic/web.bin", 9000, &got, "u", "wrong"), 9012);
  apache->Stop(SIGTERM);
  lighttpd->Stop(SIGTERM);
}

// ---- Download and its tasks -------------------------------------------

class TransferRpc : public Transfer {
 protected:
  // One ACS method through the dispatch; the response, checked with the
  // schema.
  std::string Call(const std::string &method, bool schema_valid = true) {
    // The counter runs on over the tests of the program, so each envelope gets its own ID: "t-1",
    // "t-2" and so on. Call() just handles the message; the transfer it asks for stays queued
    // until the test calls exec_task() or, for a delayed one, init_download_phase1().
    static int n = 0;
    std::string req = sessionrig::AcsEnvelope("t-" + std::to_string(++n), method);
    agenttest::WriteFile(root_->Path("/tmp/req.xml"), req);
    // schema_valid is false for requests that break the schema on purpose, such as one with an
    // unknown element or file type. The response below gets no such allowance.
    EXPECT_EQ(Lint(root_->Path("/tmp/req.xml"), schema_valid), "ok");
    int envelopes = 0;
    std::string out = enginerig::Dispatch(req, &envelopes);
    if (!out.empty()) {
      EXPECT_EQ(LintText(root_->Path("/tmp/resp.xml"), out), "ok") << out;
      EXPECT_EQ(envelopes, 1);
    }
    return out;
  }
  static std::string DownloadRpc(const std::string &url, const char *type, uint32_t size, uint32_t delay,
                                 const char *extra = "") {
    // The values go into the XML as they are, without escaping, so callers must pass text that
    // needs none. extra is placed after the last regular element.
    return "<cwmp:Download><CommandKey>key-1</CommandKey><FileType>" + std::string(type) + "</FileType><URL>" + url +
           "</URL><Username></Username><Password></Password><FileSize>" + std::to_string(size) +
           "</FileSize><TargetFileName></TargetFileName><DelaySeconds>" + std::to_string(delay) +
           "</DelaySeconds><SuccessURL></SuccessURL><FailureURL></FailureURL>" + extra + "</cwmp:Download>";
  }
  static std::string UploadRpc(const std::string &url, const char *type, const char *user = "") {
    return "<cwmp:Upload><CommandKey>up-1</CommandKey><FileType>" + std::string(type) + "</FileType><URL>" + url +
           "</URL><Username>" + user + "</Username><Password>p</Password><DelaySeconds>0</DelaySeconds></cwmp:Upload>";
  }
};

TEST_F(TransferRpc, ImmediateWebContent) {
  // Just below both thresholds: immediate, stored before the answer (and
  // too large for the flash when it runs).
  std::string resp = Call(DownloadRpc(Url("/files/web.bin"), "2 Web Content", 49999999, 9));
  EXPECT_NE(resp.find("<Status>1</Status>"), std::string::npos) << resp;
  // State 0 is on disk as soon as the call has returned, before exec_task() has done anything, so
  // a restart in between does not lose the request.
  EXPECT_EQ(Stored(), "0 key-1");
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 1);
  EXPECT_EQ(exec_task(), 0);
  // 49999999 is far above the limit of 98693, so the task ends with a report and the server sees
  // no connection.
  EXPECT_EQ(Waiting(), "key-1 9001 Request denied");
  EXPECT_TRUE(Requests().empty());
  // This starts a fresh scenario inside the same test: lists, events, dl.conf and the logs are
  // cleared, while the engine and the file server run on.
  TearDown();
  SetUp();

  const std::string web = RandomBytes(6000, 3);
  Serve("web.bin", web);
  Call(DownloadRpc(Url("/files/web.bin"), "2 Web Content", 6000, 0, "<Extra>skipped</Extra>"), false);
  EXPECT_EQ(exec_task(), 0);
  EXPECT_TRUE(root_->Read("/etc/tr069/download/web") == web);
  EXPECT_EQ(Stored(), "1 key-1 0");
  std::vector<std::string> c = CallNames();
  // find() returns end() for a missing name, so the condition below holds only if both calls were
  // made and the file was handed over before the restart was asked for.
  auto web_call = std::find(c.begin(), c.end(), "stub_taskweb"), reb = std::find(c.begin(), c.end(), "stub_taskreb");
  EXPECT_TRUE(web_call < reb && reb != c.end());
  // After the restart the stored result is reported.
  EXPECT_EQ(init_download_phase2(), 0);
  EXPECT_EQ(Waiting(), "key-1 0 ");
}

TEST_F(TransferRpc, ASecondTransferOfAKindInOneSessionIsRefused) {
  // The first one's record and task stay as they were, whatever the second
  // one asks for.
  Call(DownloadRpc(Url("/files/web.bin"), "2 Web Content", 6000, 0));
  // The whole file is kept for comparison, so a change to any field of the first record would
  // show.
  const std::string first = root_->Read("/var/asd/dl.conf");
  // Delay 0 would take the immediate path and 30 the delayed one; both must be refused before they
  // touch the record, the flag or the timer. The file type differs from the first one's, so the
  // limit is on Downloads as such, not on the type.
  for (uint32_t delay : {0u, 30u}) {
    std::string resp = Call(DownloadRpc(Url("/files/other.bin"), "3 Vendor Configuration File", 7000, delay));
    EXPECT_NE(resp.find("<FaultCode>9004</FaultCode>"), std::string::npos) << resp;
    EXPECT_EQ(resp.find("DownloadResponse"), std::string::npos) << resp;
  }
  EXPECT_TRUE(root_->Read("/var/asd/dl.conf") == first);
  EXPECT_EQ(download_at_once_flag, 1);
  EXPECT_FALSE(Called("stub_ktp_send_cmd"));
  // Upload is a kind of its own, so this one is accepted beside the waiting Download and the next
  // Upload is refused. That leaves two tasks, and the queued argument still has the first URL.
  Call(UploadRpc(Url("/log"), "2 Vendor Log File"));
  std::string resp = Call(UploadRpc(Url("/other"), "2 Vendor Log File"));
  EXPECT_NE(resp.find("<FaultCode>9004</FaultCode>"), std::string::npos) << resp;
  ASSERT_EQ(count_task_list(&cpe_task_list_head), 2);
  EXPECT_NE(std::string(static_cast<TR_upload *>(cpe_task_list_head.next->arg)->url).find("/log"), std::string::npos);
}

TEST_F(TransferRpc, FailuresReportTheirOwnCodeOnBothPaths) {
  Serve("web.bin", RandomBytes(6000, 4));
  struct Case {
    std::string url;
    const char *type;
    uint32_t size;
    std::string want;
  } cases[] = {
      {Url("/notfound"), "2 Web Content", 6000, "key-1 9010 Download failure"},
      {Url("/files/web.bin"), "4 Tone File", 6000, "key-1 9003 Invalid arguments"},
      {Url("/files/web.bin"), "2 Web Content", 98694, "key-1 9001 Request denied"},
      {Url("/files/web.bin"), "2 Web Content", 0, "key-1 9002 Internal error"},
  };
  char text[FAULT_TEXT];
  for (const Case &c : cases) {
    for (bool delayed : {false, true}) {
      TearDown();
      SetUp();
      // "key-1 " takes six characters, so the four digits at position 6 are the code: "key-1 9010
      // Download failure" gives 9010. The text to expect is then built from the engine's own
      // table.
      int code = atoi(c.want.substr(6, 4).c_str());
      ASSERT_EQ(get_fault_string(code, text), 0);
      std::string want = "key-1 " + std::to_string(code) + " " + text;
      bool valid = c.type[0] != '4';  // not a type the schema names
      if (!delayed) {
        Call(DownloadRpc(c.url, c.type, c.size, 0), valid);
        exec_task();
      } else {
        // Queue command "10": the Download stored by the delayed path.
        Call(DownloadRpc(c.url, c.type, c.size, 30), valid);
        EXPECT_TRUE(Called("stub_ktp_send_cmd"));
        // The result is -3 when the failure has been reported and nothing is to be restarted; a
        // Download that succeeds gives 0 here.
        EXPECT_EQ(init_download_phase1(nullptr), -3);
      }
      EXPECT_EQ(Waiting(), want) << c.url << " delayed " << delayed;
      EXPECT_FALSE(Called("stub_taskweb"));
      EXPECT_FALSE(Called("stub_taskreb"));
    }
  }
}

TEST_F(TransferRpc, DelayedDownloads) {
  // Without a reboot: orch's timer, dl.conf state 0 whole.
  std::string config = std::string("CBKV") + std::string(48, '\1') + "<config/>";
  root_->Write("/var/tmp/c.bin", config);
  ASSERT_EQ(encode64_file("/var/tmp/c.bin", "/var/tmp/c.bs64"), 0);
  Serve("cfg.bin", root_->Read("/var/tmp/c.bs64"));
  // FileSize counts the bytes as sent, so it is the size of the encoded file and not of the
  // configuration inside it.
  uint32_t size = uint32_t(root_->Read("/var/tmp/c.bs64").size());
  // The time is taken before the call, so the due time can be compared with it afterwards.
  int now = dev_get_cur_time();
  Call(DownloadRpc(Url("/files/cfg.bin"), "3 Vendor Configuration File", size, 30));
  // A delayed Download is not in the task list: the timer message carries the key, and dl.conf the
  // rest.
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);
  std::vector<std::string> calls = agenttest::Lines(root_->Calls());
  auto sent = std::find_if(calls.begin(), calls.end(), [](auto &l) { return l.find("stub_ktp_send_cmd") == 0; });
  ASSERT_NE(sent, calls.end());
  EXPECT_NE(sent->find("\ttr069-0#delayeddtimer\t"), std::string::npos) << *sent;
  // The last tab field starts with the due time and ends with a colon and the command key; atoi()
  // stops at the first character that is no digit. Two seconds either way allow for the clock
  // moving on between the two readings, so with now = 1000 a due time of 1028 to 1032 passes.
  int due = atoi(sent->substr(sent->rfind('\t') + 1).c_str());
  EXPECT_LE(std::abs(due - (now + 30)), 2) << *sent;
  EXPECT_EQ(sent->substr(sent->rfind(':') + 1), "key-1");
  std::string dl = root_->Read("/var/asd/dl.conf");
  // The file has to be readable after a restart, so its layout is pinned: 1660 bytes whatever the
  // length of the URL, with the URL at offset 102.
  ASSERT_EQ(dl.size(), 1660u);
  EXPECT_EQ(dl.substr(102, Url("/files/cfg.bin").size()), Url("/files/cfg.bin"));
  EXPECT_TRUE(Requests().empty());
  // Queue command "10": the configuration is stored decoded before "taskwst".
  EXPECT_EQ(init_download_phase1(nullptr), 0);
  EXPECT_EQ(root_->Read("/var/devstub/taskwst.seen"), config);
  EXPECT_EQ(Stored(), "1 key-1 0");

  // With a Reboot in the same session: it runs at the session's end, first.
  TearDown();
  SetUp();
  // The cleared flag together with the queued reboot is the state of a session that has already
  // been told to restart. The Download then joins the tasks despite its 30 seconds, and no timer
  // message is sent.
  download_at_once_flag = 0;
  ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
  Call(DownloadRpc(Url("/files/cfg.bin"), "3 Vendor Configuration File", size, 30));
  EXPECT_FALSE(Called("stub_ktp_send_cmd"));
  EXPECT_EQ(exec_task(), 0);
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(root_->Read("/var/devstub/taskwst.seen"), config);
  EXPECT_EQ(Stored(), "1 key-1 0");

  // A stored Download and its task at start: it runs.
  TearDown();
  SetUp();
  TR_download *d = Dl(Url("/files/cfg.bin"), "3 Vendor Configuration File", size);
  ASSERT_EQ(dlconfwrite(dl_conf_path, 0, d), 0);
  free(d);
  // The task's own argument is empty, yet the file is fetched below: what runs after a start comes
  // from the record in dl.conf. The test frees d, which was only written out, but not this
  // argument, which now belongs to the task list.
  ASSERT_EQ(add_task_list("trf_download", Dl("", "", 0)), 0);
  ASSERT_EQ(write_task_to_file(), 0);
  EXPECT_EQ(init_unfinished_task(), -1);  // the device restarts
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Stored(), "1 key-1 0");
  EXPECT_EQ(root_->Read("/var/devstub/taskwst.seen"), config);
}

TEST_F(TransferRpc, AFileTheDeviceRefusesRestartsNothing) {
  // The write function refuses the fetched file (a configuration whose
  // check fails): 9002 is reported, and kept in dl.conf for delivery, as
  // after a failed fetch, without a restart.
  Serve("file.bin", RandomBytes(6000, 5));
  for (const char *type : {"3 Vendor Configuration File", "2 Web Content"}) {
    for (bool delayed : {false, true}) {
      TearDown();
      SetUp();
      const char *role = type[0] == '3' ? "stub_taskwst" : "stub_taskweb";
      // The refusal is set after SetUp(), which removes /var/devstub and would take it away again.
      root_->Stub(std::string("result/") + role, "-1");
      Call(DownloadRpc(Url("/files/file.bin"), type, 6000, delayed ? 30 : 0));
      if (delayed)
        EXPECT_EQ(init_download_phase1(nullptr), -3);
      else
        exec_task();
      EXPECT_TRUE(Called(role)) << type;
      EXPECT_FALSE(Called("stub_taskreb")) << type << " delayed " << delayed;
      EXPECT_EQ(Waiting(), "key-1 9002 Internal error") << type << " delayed " << delayed;
      EXPECT_EQ(Stored(), "1 key-1 9002") << type << " delayed " << delayed;
    }
  }
}

TEST_F(TransferRpc, FirmwareGoesToTheDownloadRole) {
  // The stub's role waits for ever unless told to refuse: a refusal shows
  // the call and that agent made no request of its own.
  root_->Stub("result/stub_download", "-1");
  Call(DownloadRpc(Url("/files/fw.bin"), "1 Firmware Upgrade Image", 6000, 0));
  exec_task();
  EXPECT_TRUE(Called("stub_download"));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(Waiting(), "key-1 9002 Internal error");
}

// ---- Upload ------------------------------------------------------------

TEST_F(TransferRpc, LogUpload) {
  const std::string log = "line one\nline two\n";
  root_->Write("/etc/tr069/upload/upsyslog.txt", log);
  std::string resp = Call(UploadRpc(Url("/log"), "2 Vendor Log File", "u"));
  EXPECT_NE(resp.find("<Status>1</Status>"), std::string::npos) << resp;
  // Then a Reboot in the same session: the upload runs first, its result
  // waits in dl.conf over the restart.
  ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
  EXPECT_EQ(exec_task(), 0);
  std::vector<std::string> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find("Content-Length:" + std::to_string(log.size()) + "\\r\\n"), std::string::npos) << r[0];
  // A user name and a password were given, but they are held back until the server asks for them
  // with a 401.
  EXPECT_EQ(r[0].find("Authorization"), std::string::npos) << r[0];
  EXPECT_NE(r[0].find("\"body\": \"line one\\nline two\\n\""), std::string::npos) << r[0];
  EXPECT_EQ(Waiting(), "up-1 0 ");
  EXPECT_EQ(Stored(), "1 up-1 0");
  EXPECT_TRUE(Called("stub_taskreb"));

  // A server that wants Digest: the second POST answers it.
  TearDown();
  SetUp();
  Call(UploadRpc(Url("/digest/log"), "2 Vendor Log File", "u"));
  exec_task();
  r = Requests();
  // The first POST is refused with 401 and the second carries the answer. The two differ in form:
  // the first writes "Content-Length:" without a space, the second has the space and its own
  // User-Agent, and both forms are pinned here.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(r[1].find("User-Agent: gSOAP/2.7\\r\\n"), std::string::npos) << r[1];
  EXPECT_NE(r[1].find("Content-Length: " + std::to_string(log.size()) + "\\r\\n"), std::string::npos) << r[1];
  EXPECT_EQ(Waiting(), "up-1 0 ");
  // A wrong kind.
  TearDown();
  SetUp();
  Call(UploadRpc(Url("/log"), "X 00D09E Vendor Thing"));
  exec_task();
  EXPECT_EQ(Waiting(), "up-1 9003 Invalid arguments");

  // The highest port is taken; one more is no port (its low 16 bits, 0,
  // would be connected to).
  const std::string high = Srv("high/");
  // This server logs into its own directory. SetUp() does not touch that log, so the count at the
  // end covers both rounds of the loop.
  std::filesystem::create_directories(high);
  agenttest::Child server(agenttest::Spawn(
      {"/usr/bin/python3", std::string(GW_TEST_DATA) + "/transfer/file_server.py", "65535", high}, nullptr,
      high + "out", high + "err"));
  ASSERT_TRUE(agenttest::WaitFor([&] { return httppeers::Answers(65535); }, 20000)) << agenttest::ReadFile(high + "err");
  // The fifth character tells the two ports apart: '5' in 65535, which must work, and '6' in
  // 65536, which must be refused.
  for (const char *port : {"65535", "65536"}) {
    TearDown();
    SetUp();
    const std::string url = std::string("http://127.0.0.1:") + port + "/log";
    EXPECT_EQ(acs_url_usable(url.c_str()), port[4] == '5') << url;
    Call(UploadRpc(url, "2 Vendor Log File"));
    exec_task();
    EXPECT_EQ(Waiting(), port[4] == '5' ? "up-1 0 " : "up-1 9002 Internal error") << url;
  }
  EXPECT_EQ(agenttest::Lines(agenttest::ReadFile(high + "requests.log")).size(), 1u);
}

TEST_F(TransferRpc, ConfigUploadByTftp) {
  const std::string dir = Srv("tftp");
  std::filesystem::create_directories(dir);
  agenttest::Child tftpd(agenttest::Spawn(
      {"/usr/bin/python3", std::string(GW_TEST_DATA) + "/transfer/tftp_server.py", "69", dir}, nullptr, dir + "/out",
      dir + "/err"));
  // TFTP runs over UDP, where there is no connection to try, so the test waits for the file the
  // server puts down when it is ready.
  ASSERT_TRUE(agenttest::WaitFor([&] { return std::filesystem::exists(dir + "/ready"); }, 20000));
  const std::string backup = agenttest::BackupFile("QMGW1", "<config><b>2</b></config>\n");
  root_->Write("/var/tmp/config.bin", backup);
  // The server is the URL's host: the path is no part of it.
  Call(UploadRpc("tftp://127.0.0.1/some/dir", "1 Vendor Configuration File"));
  exec_task();
  EXPECT_EQ(Waiting(), "up-1 0 ");
  const std::string name = "config_QMGW1_QM0000000001.bin";
  // The comparison with the whole log also shows that exactly one write request was made. The mode
  // octet carries the bytes unchanged, with no conversion of line ends.
  EXPECT_EQ(agenttest::ReadFile(dir + "/requests.log"), "WRQ " + name + " octet\n");
  std::string sent = agenttest::ReadFile(dir + "/" + name);
  EXPECT_EQ(sent.substr(0, 4), "bs64");
  root_->Write("/var/tmp/sent", sent);
  ASSERT_EQ(decode64_file("/var/tmp/sent", "/var/tmp/sent"), 0);
  EXPECT_TRUE(root_->Read("/var/tmp/sent") == backup);
  // The encoded copy made for sending has the name the server sees, and it must not stay behind.
  EXPECT_FALSE(root_->Exists("/var/tmp/" + name));
  // A host that would be an option: refused before any client runs.
  TearDown();
  SetUp();
  Call(UploadRpc("tftp://-x/dir", "1 Vendor Configuration File"));
  exec_task();
  EXPECT_EQ(Waiting(), "up-1 9002 Internal error");
  EXPECT_EQ(agenttest::Lines(agenttest::ReadFile(dir + "/requests.log")).size(), 1u);
}

TEST_F(TransferRpc, ConfigFileBothWays) {
  const std::string backup = agenttest::BackupFile("QMGW1", "<config><a>1</a></config>\n");
  root_->Write("/var/tmp/config.bin", backup);
  char *text = nullptr;
  ASSERT_EQ(dev_upload_config(&text), 0);
  // The text was allocated for the caller, so it is copied and then released with free().
  std::string value = text;
  free(text);
  // The value is one line of eight fields, with the mark "o_O" followed directly by the encoded
  // text of the configuration. The fifth field is signed, so it may have a minus.
  EXPECT_TRUE(std::regex_match(value, std::regex("^\\d+ \\| \\d+ \\| \\S* \\| \\S* \\| -?\\d+ \\| \\d+ \\| \\d+ \\| "
                                                 "o_Obs64[A-Za-z0-9+/=]*$")))
      << value;
  // The backup is used up by the call, and neither intermediate file is left over.
  EXPECT_FALSE(root_->Exists("/var/tmp/config.bin"));
  EXPECT_FALSE(root_->Exists("/var/tmp/config.bin.tmp"));
  EXPECT_FALSE(root_->Exists("/var/tmp/config.bin.tmp.bs64"));
  // Written back: "taskwst" finds the header and the text.
  EXPECT_EQ(dev_restore_config(value.c_str()), 1);
  // The round trip gives back the same bytes, header included. The result 1 above asks for a
  // restart, in contrast to the 9002 of the refused texts below.
  EXPECT_EQ(root_->Read("/var/devstub/taskwst.seen"), backup);
  EXPECT_FALSE(root_->Exists("/etc/tr069/download/config.bin"));
  // Refused, nothing written: no header, a model over 15 characters.
  std::filesystem::remove(root_->Path("/var/devstub/taskwst.seen"));
  std::string wide = value;
  // Replacing 5 characters by 40 changes the model alone, so the refusal can have no other cause.
  wide.replace(wide.find("QMGW1"), 5, std::string(40, 'M'));
  EXPECT_EQ(dev_check_config(value.c_str()), 0);
  for (const std::string &bad : {std::string("CFG-TEXT"), wide, value.substr(0, value.find("o_O"))}) {
    EXPECT_EQ(dev_check_config(bad.c_str()), 9002);
    EXPECT_EQ(dev_restore_config(bad.c_str()), 9002);
    EXPECT_FALSE(root_->Exists("/var/devstub/taskwst.seen"));
    EXPECT_FALSE(root_->Exists("/etc/tr069/download/config.bin"));
  }
  // A text orch refuses is no restore: no restart is asked for it.
  root_->Stub("result/stub_taskwst", "-1");
  EXPECT_EQ(dev_restore_config(value.c_str()), 9002);
  EXPECT_FALSE(root_->Exists("/etc/tr069/download/config.bin"));
  // The stubbed refusal is lifted so that it cannot be the cause of what the last check sees.
  std::filesystem::remove(root_->Path("/var/devstub/result/stub_taskwst"));
  // A backup whose model does not fit a line is not read.
  root_->Write("/var/tmp/config.bin", agenttest::BackupFile(std::string(16, 'M'), "x"));
  EXPECT_EQ(dev_upload_config(&text), 9002);
  // text still held the address freed above, so null shows that the failing call cleared it.
  EXPECT_EQ(text, nullptr);
}

}  // namespace
