// The parameter RPCs over the wire: agent-devstub in a session with the
// scripted ACS, which sends them after the InformResponse; every POST is
// checked against the CWMP schema, and calls.log shows the end-of-session
// save and apply only after a set went through.
#include <gtest/gtest.h>

#include <memory>

#include "session_rig.h"

namespace {

using namespace sessionrig;

// The id becomes part of the envelope's ID string, so 1 gives "rpc-1". Script numbers the requests
// of a session this way, which keeps their IDs distinct.
std::string Envelope(int id, const std::string &method) { return AcsEnvelope("rpc-" + std::to_string(id), method); }

// Name and value are pasted into the XML as they are, so they must not hold markup characters. The
// array size is fixed at 1 to match the single struct; a second parameter would need both changed.
std::string Spv(const std::string &name, const std::string &value) {
  return "<cwmp:SetParameterValues><ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[1]\">"
         "<ParameterValueStruct><Name>" + name + "</Name><Value>" + value +
         "</Value></ParameterValueStruct></ParameterList><ParameterKey>key-1</ParameterKey>"
         "</cwmp:SetParameterValues>";
}

// One step of a scripted session; the order in the vector is the order on the wire.
struct Exchange {
  std::string request;  // the method element
  std::string answer;   // the method the agent answers with
};

// One session: Inform, the empty POST, then each request in turn.
std::string Script(const std::vector<Exchange> &rpcs) {
  std::string s = "[[{\"expect\": \"Inform\"}, {\"inform_response\": 1}, {\"expect\": \"\"}";
  int id = 0;
  // Each request is followed by the answer expected for it, so the next one goes out only after
  // the agent has replied. The id is raised before use: the first request is rpc-1.
  for (const Exchange &e : rpcs) {
    std::string env = Envelope(++id, e.request);
    s += ", {\"inform_response\": 0, \"raw_body\": " + Json(env) + "}, {\"expect\": " + Json(e.answer) + "}";
  }
  // The 204 answers the agent's last POST and ends the session. With no requests at all it would
  // answer the empty POST.
  return s + ", {\"empty\": 204}, {\"close\": true}]]";
}

// Owns one root per case. The test declares it ahead of the runs, which keep references into it.
struct Roots : std::vector<std::unique_ptr<AgentRoot>> {
  explicit Roots(size_t n) {
    for (size_t i = 0; i < n; i++) {
      push_back(std::make_unique<AgentRoot>("agentrpcsess"));
      EXPECT_TRUE(back()->ok());
    }
  }
};

TEST(RpcSession, SaveAndApplyFollowOnlyASetThatWentThrough) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  const std::string di = "InternetGatewayDevice.DeviceInfo.";
  struct Case {
    const char *what;
    std::vector<Exchange> rpcs;
    bool saved;
  } cases[] = {
      {"set",
       {{Spv(di + "ProvisioningCode", "prov-7"), "SetParameterValuesResponse"},
        {"<cwmp:GetParameterValues><ParameterNames soapenc:arrayType=\"xsd:string[1]\"><string>" + di +
             "ProvisioningCode</string></ParameterNames></cwmp:GetParameterValues>",
         "GetParameterValuesResponse"}},
       true},
      {"validation fault", {{Spv(di + "X_Flag", "yes"), "Fault"}}, false},
      {"reads only",
       {{"<cwmp:GetParameterValues><ParameterNames soapenc:arrayType=\"xsd:string[1]\"><string>"
         "InternetGatewayDevice.</string></ParameterNames></cwmp:GetParameterValues>",
         "GetParameterValuesResponse"},
        {"<cwmp:GetParameterNames><ParameterPath>InternetGatewayDevice.</ParameterPath><NextLevel>false</NextLevel>"
         "</cwmp:GetParameterNames>",
         "GetParameterNamesResponse"},
        {"<cwmp:GetRPCMethods></cwmp:GetRPCMethods>", "GetRPCMethodsResponse"}},
       false},
  };
  const size_t n = sizeof cases / sizeof cases[0];
  Roots roots(n);
  std::vector<std::function<void()>> runs;
  // The index is copied because the loop has moved on by the time a run executes; cases and roots
  // are taken by reference and outlive the runs. A failed ASSERT leaves only its own run.
  for (size_t i = 0; i < n; i++) runs.push_back([&, i] {
    const Case &c = cases[i];
    const AgentRoot &root = *roots[i];
    SCOPED_TRACE(c.what);
    Settings(root, 0, 0);
    Acs acs(root, Script(c.rpcs));
    ASSERT_TRUE(acs.ready());
    Agent a(root);
    a.Start({"-L", "4"});
    // The Inform and the empty POST come first, then one POST per answer: the "set" case with its
    // two requests makes 4.
    const size_t posts = 2 + c.rpcs.size();
    ASSERT_TRUE(acs.WaitRequests(posts, 30000)) << acs.Log() << a.Err();
    ASSERT_TRUE(agenttest::WaitFor([&] { return acs.Log().find("closed") != std::string::npos; })) << acs.Log();
    // The session's end has run once the transport is gone and p_handler logged it.
    ASSERT_TRUE(agenttest::WaitFor([&] {
      return a.Err().find("Handler thread will closed") != std::string::npos;
    })) << a.Err().substr(0, 4000);
    std::vector<Req> reqs = acs.Requests();
    // The count is exact, so a POST beyond the script fails here, and the indexing below stays in
    // range.
    ASSERT_EQ(reqs.size(), posts);
    EXPECT_EQ(acs.Log().find("error"), std::string::npos) << acs.Log();
    // Answers start at index 2, behind the Inform and the empty POST.
    for (size_t k = 0; k < c.rpcs.size(); k++) EXPECT_EQ(reqs[2 + k].method, c.rpcs[k].answer);
    for (const Req &r : reqs) CheckPost(root, r);
    a.Stop();
    std::string calls = root.Calls();
    if (c.saved) {
      size_t set = calls.find("stub_text\t1\t-\tprov\tprov-7");
      ASSERT_NE(set, std::string::npos) << calls;
      EXPECT_LT(set, calls.find("stub_saveconfig"));
      EXPECT_LT(calls.find("stub_saveconfig"), calls.find("stub_applycmd")) << calls;
      // Index 3 is the answer to the second request, the read that follows the set, so the new
      // value is visible within the same session.
      EXPECT_NE(reqs[3].body.find("prov-7"), std::string::npos);
    } else {
      // A set shows up in the log with 1 as its second field, as in the row looked for above;
      // neither the rejected set nor the reads may leave one.
      EXPECT_EQ(calls.find("\t1\t"), std::string::npos) << calls;
      EXPECT_EQ(calls.find("stub_saveconfig"), std::string::npos) << calls;
      EXPECT_EQ(calls.find("stub_applycmd"), std::string::npos) << calls;
    }
  });
  agenttest::SideBySide(runs);
}

}  // namespace
