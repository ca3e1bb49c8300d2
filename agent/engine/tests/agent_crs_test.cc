// The connection-request server: agent-devstub on 127.0.0.1:1050 of the
// case's own namespace, asked by curl and python as an ACS asks; the session
// it starts goes to the scripted ACS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <regex>

#include "session_rig.h"
#include "testroot.h"

namespace {

using namespace sessionrig;

const std::string kUrl = "http://127.0.0.1:1050/cgi-bin/tr069/SN1";

// The limit is handed to curl in whole seconds: if gw::Scaled(10000) gives 10000 ms, the argument
// is "10". The caller's arguments come last and must include the URL.
RunResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", std::to_string(gw::Scaled(10000) / 1000)};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProg(argv);
}

// With the body sent to /dev/null and -w printing the code, stdout is just the three digits. When
// no HTTP answer came, curl prints "000", which equals none of the codes expected here.
std::string Code(std::vector<std::string> args) {
  args.insert(args.begin(), {"-o", "/dev/null", "-w", "%{http_code}"});
  return Curl(args).out;
}

RunResult Client(const std::string &user, const std::string &password, const std::string &mode) {
  return RunProg({"/usr/bin/python3", std::string(GW_TEST_DATA) + "/crs_client.py", kUrl, user, password, mode});
}

// The comma expression writes the serial stub before r is passed to Booted, because a base is
// constructed before this body runs; SN1 is also the last part of kUrl. The body then polls until
// a request without credentials gets 401, and listening stays false if that never comes.
struct Served : Booted {
  explicit Served(const AgentRoot &r) : Booted((r.Stub("value/stub_serial", "SN1"), r)) {
    listening = agenttest::WaitFor([] { return Code({kUrl}) == "401"; });
  }
  bool listening = false;
};

TEST(ConnRequestServer, AnswersAndSessions) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  CasesSideBySide("agentcrs", {
      [](const AgentRoot &root) {
        SCOPED_TRACE("challenge, success, session");
        Served s(root);
        ASSERT_TRUE(s.booted && s.listening) << s.agent.Err().substr(0, 3000);
        RunResult r = Curl({"-i", kUrl});
        ASSERT_EQ(r.status, 0);
        // rfind with position 0 can only match at the start, so this checks both the status line
        // and that Date is the first header.
        EXPECT_EQ(r.out.rfind("HTTP/1.1 401 Authorization Required\r\nDate: ", 0), 0u) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\r\nWWW-Authenticate: Digest realm=\"DigAuth\", "
                                                        "nonce=\"[A-Za-z0-9+/]{63}\", algorithm=MD5, domain=\"/\", "
                                                        "qop=\"auth\"\r\n")))
            << r.out;
        EXPECT_NE(r.out.find("\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\n"), std::string::npos);
        EXPECT_NE(r.out.find("\r\nContent-Length: 0\r\n"), std::string::npos);

        // Taken before the request, so the limit below covers the digest exchange as well as the
        // start of the session.
        double asked = Now();
        // curl asks once without credentials, takes the nonce from the 401 and asks again. Only
        // the body of the second answer is printed.
        r = Curl({"--digest", "-u", "cru:crp", kUrl});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Connection Request OK");
        std::vector<Req> informs = s.Informs(1, 3000);
        ASSERT_EQ(informs.size(), 1u) << s.agent.Err().substr(0, 3000);
        EXPECT_TRUE(Carries(informs[0], "6 CONNECTION REQUEST")) << informs[0].body;
        EXPECT_LT(informs[0].time - asked, 3.0 * gw::TimeScale());

        r = Client("cru", "crp", "python");
        EXPECT_EQ(r.out, "200 Connection Request OK\n") << r.err;
        EXPECT_EQ(Code({"--digest", "-u", "cru:wrong", kUrl}), "401");
        EXPECT_EQ(Code({"--digest", "-u", "other:crp", kUrl}), "401");
        // Exit status 52 means that the server closed the connection without sending a reply.
        // Basic credentials, a POST, another serial and the right serial with one more character
        // all end this way, so the path has to match as a whole, not as a prefix.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--basic", "-u", "cru:crp", kUrl},
              std::vector<std::string>{"-X", "POST", "-d", "x", kUrl},
              std::vector<std::string>{"http://127.0.0.1:1050/cgi-bin/tr069/SN2"},
              std::vector<std::string>{"http://127.0.0.1:1050/cgi-bin/tr069/SN1x"}})
          EXPECT_EQ(Curl(args).status, 52) << args[0];
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("replay, interleaved challenges, a silent client");
        Served s(root);
        ASSERT_TRUE(s.booted && s.listening);
        // With -v, curl writes the headers it sends to stderr after "> ", which is where the
        // Authorization header is picked up. The first request carries none, so the match comes
        // from the one that succeeded.
        RunResult r = Curl({"-v", "--digest", "-u", "cru:crp", kUrl});
        ASSERT_EQ(r.out, "Connection Request OK");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, std::regex("> (Authorization: Digest [^\r\n]*)"))) << r.err;
        // Copied into a string because m only refers to the text it matched, and both m and r are
        // assigned again below.
        std::string auth = m[1];
        ASSERT_TRUE(std::regex_search(auth, m, std::regex("response=\"([0-9a-f]{32})\"")));
        std::string response = m[1];
        // The very header that was accepted a moment ago is refused when it is sent a second time.
        EXPECT_EQ(Code({"-H", auth, kUrl}), "401");

        r = Client("cru", "crp", "interleave");
        EXPECT_EQ(r.out, "200 200\n") << r.err;
        // Digests right for what they name, but only MD5 and auth are taken.
        r = Client("cru", "crp", "variants");
        EXPECT_EQ(r.out, "401 401 200\n") << r.err;

        // This connection sends nothing and stays open during the curl run below. A server that
        // waited for it before serving others would run curl into its 5 second limit, and the
        // status would not be 0.
        int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1050);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        r = RunProg({"curl", "-s", "--digest", "--max-time", "5", "-u", "cru:crp", kUrl});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Connection Request OK");
        close(idle);

        // The success line shows that the log did record the authentication, so the missing
        // response value below means something. The agent is stopped first so that its output is
        // complete when it is searched.
        ASSERT_TRUE(s.Logged("Digest authenticate success"));
        s.agent.Stop();
        EXPECT_EQ(s.agent.Err().find(response), std::string::npos);
        EXPECT_EQ(root.Read("/var/tr069/cpe.log").find(response), std::string::npos);
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("the ACS's cookie at level 3");
        Settings(root, 0, 0);
        // The cookie comes with the InformResponse, so the agent's second request, the empty POST,
        // is the first that can carry it back.
        Acs acs(root, "[[{\"expect\": \"Inform\"}, {\"inform_response\": 1, \"cookie\": \"sid=c00k1e-secret\"}, "
                      "{\"expect\": \"\"}, {\"empty\": 204}, {\"close\": true}]]");
        ASSERT_TRUE(acs.ready());
        agenttest::Agent a(root);
        a.Start({"-L", "3"});
        ASSERT_TRUE(acs.WaitRequests(2, 30000));
        // Waiting for the masked line proves that the header is logged at this level; without it,
        // the check for the missing secret would pass on a log that never mentioned cookies.
        ASSERT_TRUE(agenttest::WaitFor([&] { return a.Err().find("Cookie: ***") != std::string::npos; }))
            << a.Err().substr(0, 4000);
        a.Stop();
        EXPECT_EQ(a.Err().find("c00k1e-secret"), std::string::npos);
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("ports that are not listened on");
        // The values on either side of the valid range 1 to 65535. Cut to 16 bits, 65536 would
        // become 0.
        for (int port : {0, 65536}) {
          Settings(root, 0, 0, "http://127.0.0.1:7547/acs", "0000-00-00T00:00:00", 10, port);
          agenttest::Agent a(root);
          a.Start({"-L", "1"});
          const std::string line = "Connection request port " + std::to_string(port) + " is not listened on.";
          EXPECT_TRUE(agenttest::WaitFor([&] { return a.Err().find(line) != std::string::npos; })) << a.Err();
          a.Stop();
        }
      },
  });
}

}  // namespace
