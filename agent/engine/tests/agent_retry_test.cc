// Failed sessions and what follows them, against the scripted ACS: a
// closed port and the back-off, a 401 with Basic or Digest, a 408, a
// redirect and the way back, a 503 with Retry-After, an unreadable status
// line, and apache2 with Digest authentication in front of the ACS.
#include <gtest/gtest.h>

#include "session_rig.h"

namespace {

using namespace sessionrig;

const char kOk[] = "{\"expect\": \"Inform\"}, {\"inform_response\": 1}, {\"expect\": \"\"}, {\"empty\": 204}";

void ClosedPortThenOpenCountsTheFailure(const AgentRoot &root) {
  SCOPED_TRACE("ClosedPortThenOpenCountsTheFailure");
  Settings(root, 0, 0);
  double start = Now();
  Agent a(root);
  a.Start();
  ASSERT_TRUE(agenttest::WaitFor([&] { return a.Err().find("init HTTP failure") != std::string::npos; }, 20000));
  // The back-off runs from the failure, which came before we saw its line:
  // the upper bound counts from here, so a slow start-up does not eat it.
  double failed_by = Now();
  Acs acs(root, std::string("[[") + kOk + "]]");
  ASSERT_TRUE(acs.ready());
  // A slow ACS start costs a second failure and a back-off of 10 to 20 s.
  ASSERT_TRUE(acs.WaitRequests(2, 45000)) << a.Err();
  std::vector<Req> informs = acs.Informs();
  ASSERT_EQ(informs.size(), 1u);
  // RetryCount is the number of failures so far (one, unless the ACS was
  // slow to listen on a loaded machine).
  std::string err = a.Err();
  int failures = 0;
  for (size_t at = 0; (at = err.find("Initialize comm failed.", at)) != std::string::npos; at++) failures++;
  ASSERT_GE(failures, 1);
  EXPECT_EQ(Element(informs[0].body, "RetryCount"), std::to_string(failures));
  EXPECT_GE(informs[0].time - start, 5.0);
  if (failures == 1) {
    EXPECT_LE(informs[0].time - failed_by, 10.0 + agenttest::Scaled(3000) / 1000.0);
  }
  EXPECT_EQ(Events(informs[0].body), std::vector<std::string>{"1 BOOT"});
  for (const Req &r : acs.Requests()) CheckPost(root, r);
}

void BasicChallengeIsAnsweredInTheNextSession(const AgentRoot &root) {
  SCOPED_TRACE("BasicChallengeIsAnsweredInTheNextSession");
  Settings(root, 0, 0);
  Acs acs(root, std::string("[[{\"expect\": \"Inform\"}, {\"status\": 401, \"auth\": \"basic\"}], [") + kOk + "]]");
  ASSERT_TRUE(acs.ready());
  Agent a(root);
  a.Start();
  ASSERT_TRUE(acs.WaitRequests(3, 30000)) << acs.Log() << a.Err();
  std::vector<Req> informs = acs.Informs();
  ASSERT_GE(informs.size(), 2u);
  EXPECT_EQ(informs[0].authorization, "-");
  double gap = informs[1].time - informs[0].time;
  EXPECT_GE(gap, 5.0);
  EXPECT_LE(gap, 10.0 + agenttest::Scaled(2000) / 1000.0);
  EXPECT_EQ(informs[1].authorization, "Basic dTpw");  // printf u:p | base64
  EXPECT_EQ(Element(informs[1].body, "RetryCount"), "1");
  EXPECT_EQ(a.Err().find("dTpw"), std::string::npos);
}

// The second Inform comes one back-off after the first, with RetryCount 1.
std::vector<Req> SecondSession(const AgentRoot &root, const std::string &first_answer) {
  Settings(root, 0, 0);
  Acs acs(root, "[[{\"expect\": \"Inform\"}, " + first_answer + "], [" + kOk + "]]");
  EXPECT_TRUE(acs.ready());
  Agent a(root);
  a.Start();
  EXPECT_TRUE(acs.WaitRequests(3, 30000)) << acs.Log() << a.Err();
  std::vector<Req> informs = acs.Informs();
  if (informs.size() < 2) {
    ADD_FAILURE() << acs.Log() << a.Err();
    return informs;
  }
  double gap = informs[1].time - informs[0].time;
  EXPECT_GE(gap, 5.0);
  EXPECT_LE(gap, 10.0 + agenttest::Scaled(2000) / 1000.0);
  EXPECT_EQ(Element(informs[1].body, "RetryCount"), "1");
  for (const Req &r : acs.Requests()) CheckPost(root, r);
  return informs;
}

void TimeoutIsRetried(const AgentRoot &root) {
  SCOPED_TRACE("TimeoutIsRetried");
  SecondSession(root, "{\"status\": 408}");
}

void DigestChallengeIsAnsweredInTheNextSession(const AgentRoot &root) {
  SCOPED_TRACE("DigestChallengeIsAnsweredInTheNextSession");
  std::vector<Req> informs = SecondSession(root, "{\"status\": 401, \"auth\": \"digest\"}");
  ASSERT_GE(informs.size(), 2u);
  EXPECT_EQ(informs[0].authorization, "-");
  // The response digest recomputed from the fields the agent sent, with the
  // user "u" and password "p" of the settings.
  const char check[] =
      "import hashlib, re, sys\n"
      "h = sys.argv[1]\n"
      "f = dict(re.findall(r'(\\w+)=\"?([^\",]*)\"?', h[len('Digest '):]))\n"
      "md5 = lambda t: hashlib.md5(t.encode()).hexdigest()\n"
      "ha2 = md5('POST:' + f.get('uri', ''))\n"
      "want = md5(':'.join([md5('u:acs:p'), f.get('nonce', ''), f.get('nc', ''), f.get('cnonce', ''), "
      "f.get('qop', ''), ha2]))\n"
      "ok = h.startswith('Digest ') and f.get('username') == 'u' and f.get('realm') == 'acs' and "
      "f.get('uri') == '/acs' and f.get('qop') == 'auth' and f.get('response') == want\n"
      "print('ok' if ok else 'bad')\n";
  RunResult r = RunProg({"python3", "-c", check, informs[1].authorization});
  EXPECT_EQ(r.out, "ok\n") << informs[1].authorization << r.err;
}

void RedirectGoesThereOnceAndRetryAfterWaits(const AgentRoot &root) {
  SCOPED_TRACE("RedirectGoesThereOnceAndRetryAfterWaits");
  Settings(root, 1, 4);
  Acs acs(root,
          std::string("[[{\"expect\": \"Inform\"}, {\"status\": 302, \"location\": \"http://127.0.0.1:7549/acs2\"}], [") +
              kOk + "], [{\"expect\": \"Inform\"}, {\"status\": 503, \"retry_after\": 12}], [" + kOk + "]]",
          {7547, 7549});
  ASSERT_TRUE(acs.ready());
  Agent a(root);
  a.Start();
  ASSERT_TRUE(agenttest::WaitFor([&] { return acs.Informs().size() >= 4; }, 60000)) << acs.Log() << a.Err();
  std::vector<Req> informs = acs.Informs();
  EXPECT_EQ(informs[0].port, 7547);
  EXPECT_EQ(informs[1].port, 7549);
  EXPECT_EQ(informs[1].host, "127.0.0.1:7549");
  EXPECT_EQ(Element(informs[1].body, "RetryCount"), "1");
  EXPECT_EQ(informs[2].port, 7547);  // the redirect ended with its InformResponse
  EXPECT_EQ(Element(informs[2].body, "RetryCount"), "0");
  EXPECT_GE(informs[3].time - informs[2].time, 12.0);  // Retry-After, longer than a first back-off
  EXPECT_EQ(Element(informs[3].body, "RetryCount"), "0");
  for (const Req &r : acs.Requests()) CheckPost(root, r);
}

void UnreadableStatusLineIsNotRetried(const AgentRoot &root) {
  SCOPED_TRACE("UnreadableStatusLineIsNotRetried");
  Settings(root, 0, 0);
  Acs acs(root, "[[{\"expect\": \"Inform\"}, {\"raw\": \"garbage\\r\\n\\r\\n\"}, {\"pause\": 1}]]");
  ASSERT_TRUE(acs.ready());
  Agent a(root);
  a.Start({"-L", "4"});
  ASSERT_TRUE(acs.WaitRequests(1, 30000));
  ASSERT_TRUE(agenttest::WaitFor([&] { return acs.Log().find("closed") != std::string::npos; }));
  // The session ended without scheduling anything: the retry counter never moved.
  ASSERT_TRUE(agenttest::WaitFor([&] { return a.Err().find("Handler thread will closed") != std::string::npos; }));
  a.Stop();
  EXPECT_NE(a.Err().find("HTTP PARSER ERROR"), std::string::npos);
  EXPECT_EQ(a.Err().find("value of inform_retry"), std::string::npos);
  EXPECT_EQ(acs.Informs().size(), 1u);
}

// Debian's apache2 in front of the scripted ACS: mod_auth_digest guards /acs
// and proxies it to the ACS on port 7548. Its own configuration, port, logs
// and run files in the case's root; it runs in the case's namespaces.
void ApacheDigestProxy(const AgentRoot &root) {
  SCOPED_TRACE("ApacheDigestProxy");
  Settings(root, 1, 3);
  // The server's children run as www-data: they read the password file.
  chmod(root.Path("").c_str(), 0711);
  std::string dir = root.Path("/tmp/apache");
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0755);
  std::string pw = RunProg({"/usr/bin/python3", "-c", "import hashlib; print(hashlib.md5(b'u:acs:p').hexdigest())"}).out;
  agenttest::WriteFile(dir + "/digest.pw", "u:acs:" + pw);
  chmod((dir + "/digest.pw").c_str(), 0644);
  const std::string m = "/usr/lib/apache2/modules/";
  std::string conf = "ServerRoot " + dir + "\nServerName 127.0.0.1\nListen 127.0.0.1:7547\nPidFile " + dir +
                     "/httpd.pid\nDefaultRuntimeDir " + dir + "\nMutex file:" + dir + "\nErrorLog " + dir +
                     "/error.log\nLogLevel warn\n";
  for (const char *mod : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_digest", "proxy",
                          "proxy_http"})
    conf += std::string("LoadModule ") + mod + "_module " + m + "mod_" + mod + ".so\n";
  // One server process: the client's requests reuse one connection to the
  // ACS, which plays one script per connection.
  conf += "User www-data\nGroup www-data\nServerLimit 1\nStartServers 1\nThreadsPerChild 4\nMaxRequestWorkers 4\n"
          "MinSpareThreads 1\nMaxSpareThreads 4\n"
          "LogFormat \"%r %>s %u\" acs\nCustomLog " + dir + "/access.log acs\n"
          "<Location /acs>\n AuthType Digest\n AuthName acs\n AuthDigestDomain /acs\n AuthDigestProvider file\n"
          " AuthUserFile " + dir + "/digest.pw\n Require valid-user\n ProxyPass http://127.0.0.1:7548/acs\n</Location>\n";
  agenttest::WriteFile(dir + "/httpd.conf", conf);
  Acs acs(root, "[]", {7548});
  ASSERT_TRUE(acs.ready());
  RunResult started = RunProg({"/usr/sbin/apache2", "-f", dir + "/httpd.conf", "-k", "start"});
  ASSERT_EQ(started.status, 0) << started.err << agenttest::ReadFile(dir + "/error.log");
  struct Stop {
    std::string pidfile;
    ~Stop() {
      int pid = atoi(agenttest::ReadFile(pidfile).c_str());
      if (pid <= 0) return;
      kill(pid, SIGTERM);
      agenttest::WaitFor([&] { return kill(pid, 0) != 0; }, 10000);
    }
  } stop{dir + "/httpd.pid"};
  ASSERT_TRUE(agenttest::WaitFor([&] { return atoi(agenttest::ReadFile(dir + "/httpd.pid").c_str()) > 0; }, 10000));
  Agent a(root);
  a.Start();
  // The first Inform is challenged; the next sessions get through.
  auto complete = [&] {
    size_t n = 0;
    for (const std::string &l : agenttest::Lines(agenttest::ReadFile(dir + "/access.log")))
      if (l == "POST /acs HTTP/1.1 204 u") n++;
    return n;
  };
  ASSERT_TRUE(agenttest::WaitFor([&] { return complete() >= 2; }, 40000))
      << agenttest::ReadFile(dir + "/access.log") << acs.Log() << a.Err();
  a.Stop();
  std::vector<std::string> log = agenttest::Lines(agenttest::ReadFile(dir + "/access.log"));
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "POST /acs HTTP/1.1 401 -");
  EXPECT_EQ(log[1], "POST /acs HTTP/1.1 200 u");  // the Inform, answered by the ACS
  EXPECT_EQ(log[2], "POST /acs HTTP/1.1 204 u");  // the empty POST ends the session
  EXPECT_EQ(agenttest::ReadFile(dir + "/error.log").find("[auth_digest:error]"), std::string::npos)
      << agenttest::ReadFile(dir + "/error.log");
  std::vector<Req> informs = acs.Informs();
  ASSERT_GE(informs.size(), 2u);
  EXPECT_EQ(Element(informs[0].body, "RetryCount"), "1");  // the challenge cost one attempt
  EXPECT_EQ(Element(informs[1].body, "RetryCount"), "0");
  // Every script was played through; apache keeps its connections to the
  // ACS open, so the ACS's wait for the peer to close may time out.
  for (const std::string &l : agenttest::Lines(acs.Log()))
    if (l.find("\"error\"") != std::string::npos) {
      EXPECT_NE(l.find("\"error\": \"timed out\""), std::string::npos) << l;
    }
}

// An ACS that checks Digest on every request sets a new ACS URL: the rest
// of that session still answers its challenge and the session ends with its
// 204 (after the last answer); the next session (a connection request's) starts without
// authentication, as a new ACS is met.
void NewAcsUrlAuthenticatesAfreshFromTheNextSession(const AgentRoot &root) {
  SCOPED_TRACE("NewAcsUrlAuthenticatesAfreshFromTheNextSession");
  Settings(root, 0, 0);
  root.Stub("value/stub_serial", "SN1");
  const std::string dir = root.Path("/tmp/dacs");
  std::filesystem::create_directories(dir);
  const std::string url = "InternetGatewayDevice.ManagementServer.URL";
  const std::vector<std::string> rpcs = {
      AcsEnvelope("spv",
                  "<cwmp:SetParameterValues><ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[1]\">"
                  "<ParameterValueStruct><Name>" + url +
                      "</Name><Value xsi:type=\"xsd:string\">http://127.0.0.1:7547/acs</Value>"
                      "</ParameterValueStruct></ParameterList><ParameterKey>k</ParameterKey>"
                      "</cwmp:SetParameterValues>"),
      AcsEnvelope("gpv", "<cwmp:GetParameterValues><ParameterNames soapenc:arrayType=\"xsd:string[1]\"><string>" +
                             url + "</string></ParameterNames></cwmp:GetParameterValues>")};
  for (size_t i = 0; i < rpcs.size(); i++)
    EXPECT_EQ(LintCwmpArrays(dir + "/rpc-" + std::to_string(i) + ".xml", rpcs[i]), "ok") << rpcs[i];
  agenttest::WriteFile(dir + "/sessions.json",
                       "[{\"user\": \"u\", \"password\": \"p\", \"rpcs\": [" + Json(rpcs[0]) + ", " + Json(rpcs[1]) +
                           "]}, {\"user\": \"u\", \"password\": \"p\", \"rpcs\": [], "
                           "\"event\": \"6 CONNECTION REQUEST\"}]");
  Proc acs({"/usr/bin/python3", std::string(GW_TEST_DATA) + "/acs/digest_acs.py", dir, dir + "/sessions.json", "7547"},
           dir + "/acs.out", dir + "/acs.err");
  ASSERT_TRUE(agenttest::WaitFor([&] { return std::filesystem::exists(dir + "/ready"); }, 30000));
  Agent a(root);
  a.Start();
  auto summary = [&] { return agenttest::Lines(agenttest::ReadFile(dir + "/summary.log")); };
  auto has = [&](const std::string &line) {
    std::vector<std::string> l = summary();
    return std::find(l.begin(), l.end(), line) != l.end();
  };
  // The first Inform's challenge costs a back-off; then the whole session.
  ASSERT_TRUE(agenttest::WaitFor([&] { return has("4\t1\tGetParameterValuesResponse\t1\tok"); }, 30000))
      << agenttest::ReadFile(dir + "/summary.log") << a.Err();
  const std::vector<std::string> first = {"-\t0\tInform\t-\t401",
                                          "1\t1\tInform\t1\tok",
                                          "2\t1\t-\t1\tok",
                                          "3\t1\tSetParameterValuesResponse\t1\tok",
                                          "4\t1\tGetParameterValuesResponse\t1\tok"};
  EXPECT_EQ(summary(), first);
  EXPECT_NE(agenttest::ReadFile(dir + "/req-3.xml").find("<Status>0</Status>"), std::string::npos);
  const std::string cr = "http://127.0.0.1:1050/cgi-bin/tr069/SN1";
  ASSERT_TRUE(agenttest::WaitFor([&] {
    return RunProg({"curl", "-s", "--max-time", "5", "--digest", "-u", "cru:crp", cr}).out == "Connection Request OK";
  }));
  // The next session's Inform goes without authentication, is challenged
  // and answers the new challenge after a back-off.
  ASSERT_TRUE(agenttest::WaitFor([&] { return has("6\t2\t-\t1\tok"); }, 30000))
      << agenttest::ReadFile(dir + "/summary.log") << a.Err();
  std::vector<std::string> all = summary();
  ASSERT_GT(all.size(), first.size());
  EXPECT_EQ(all[first.size()], "-\t1\tInform\t-\t401");
  for (int n = 1; n <= 6; n++) {
    const std::string body = agenttest::ReadFile(dir + "/req-" + std::to_string(n) + ".xml");
    if (!body.empty()) EXPECT_EQ(LintCwmpArrays(dir + "/lint-" + std::to_string(n) + ".xml", body), "ok") << body;
  }
}

// Each case waits out at least one back-off of 5 to 10 s: they run side by
// side, each with its own root and namespaces.
TEST(Retry, FailedSessionsAndWhatFollows) {
  CasesSideBySide("agentretry", {ClosedPortThenOpenCountsTheFailure, BasicChallengeIsAnsweredInTheNextSession,
                                 RedirectGoesThereOnceAndRetryAfterWaits, UnreadableStatusLineIsNotRetried,
                                 TimeoutIsRetried, DigestChallengeIsAnsweredInTheNextSession, ApacheDigestProxy,
                                 NewAcsUrlAuthenticatesAfreshFromTheNextSession});
}

}  // namespace
