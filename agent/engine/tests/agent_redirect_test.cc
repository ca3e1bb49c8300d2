// Redirects against the scripted ACS: a Location that cannot be used, or a
// target that cannot be reached, never keeps the client from its configured
// ACS; a working target holds until its InformResponse; a loop of redirects
// ends at the retry limit and falls back.
#include <gtest/gtest.h>

#include "session_rig.h"

namespace {

using namespace sessionrig;

const char kOk[] = "{\"expect\": \"Inform\"}, {\"inform_response\": 1}, {\"expect\": \"\"}, {\"empty\": 204}";

// The request lines the ACS logged, in order.
std::vector<std::string> RequestLines(const Acs &acs) {
  std::vector<std::string> out;
  for (const std::string &l : agenttest::Lines(acs.Log())) {
    size_t at = l.find("\"line\": \"");
    if (at == std::string::npos) continue;
    at += 9;
    out.push_back(l.substr(at, l.find('"', at) - at));
  }
  return out;
}

struct LocationCase {
  const char *name;
  std::string location;
  int failures;  // failed attempts before the configured ACS is reached
};

// One Inform answered with 307 and the Location; then the configured ACS
// must be reached within two back-offs and the session end with its 204.
void LocationFallsBack(const AgentRoot &root, const LocationCase &c) {
  SCOPED_TRACE(c.name);
  Settings(root, 0, 0);
  Acs acs(root, "[[{\"expect\": \"Inform\"}, {\"status\": 307, \"location\": " + Json(c.location) + "}], [" + kOk + "]]");
  ASSERT_TRUE(acs.ready());
  Agent a(root);
  a.Start({"-L", "4"});
  ASSERT_TRUE(acs.WaitRequests(3, 30000 + 20000 * (c.failures - 1))) << acs.Log() << a.Err();
  std::vector<Req> reqs = acs.Requests();
  ASSERT_EQ(reqs.size(), 3u) << acs.Log();
  EXPECT_EQ(reqs[0].method, "Inform");
  EXPECT_EQ(reqs[1].method, "Inform");
  EXPECT_EQ(reqs[1].port, 7547);
  EXPECT_EQ(reqs[2].method, "");  // the empty POST, answered with the 204
  EXPECT_EQ(Element(reqs[1].body, "RetryCount"), std::to_string(c.failures));
  double bound = 10.0 + (c.failures > 1 ? 20.0 : 0.0) + agenttest::Scaled(3000) / 1000.0;
  EXPECT_LE(reqs[1].time - reqs[0].time, bound);
  for (const std::string &line : RequestLines(acs)) EXPECT_EQ(line, "POST /acs HTTP/1.1");
  ASSERT_TRUE(agenttest::WaitFor([&] { return acs.Log().find("\"closed\"") != std::string::npos; }));
  EXPECT_EQ(acs.Log().find("\"error\""), std::string::npos) << acs.Log();
  for (const Req &r : reqs) CheckPost(root, r);
  // Credentials in a URL never reach the log, the received answer included.
  std::string err = a.Err();
  EXPECT_EQ(err.find("user:pw@"), std::string::npos) << err;
  if (c.location.find('@') != std::string::npos) {
    EXPECT_NE(err.find("http://***@127.0.0.1"), std::string::npos);
  }
}

const LocationCase kLocations[] = {
    {"empty", "", 1},
    {"scheme only", "http://", 1},
    {"user and password", "http://user:pw@127.0.0.1:7547/acs", 1},
    {"port without digits", "http://127.0.0.1:acs/acs", 1},
    {"closed port", "http://127.0.0.1:7550/acs", 2},
    {"fragment", "http://127.0.0.1:7547/acs#frag", 1},
};

// The target answers a challenge first: the redirect holds for the answer
// and ends with the target's InformResponse.
void WorkingTargetHoldsUntilItsInformResponse(const AgentRoot &root) {
  SCOPED_TRACE("WorkingTargetHoldsUntilItsInformResponse");
  Settings(root, 1, 4);
  Acs acs(root,
          std::string("[[{\"expect\": \"Inform\"}, {\"status\": 307, \"location\": \"http://127.0.0.1:7549/acs2\"}], "
                      "[{\"expect\": \"Inform\"}, {\"status\": 401, \"auth\": \"basic\"}], [") +
              kOk + "], [" + kOk + "]]",
          {7547, 7549});
  ASSERT_TRUE(acs.ready());
  Agent a(root);
  a.Start();
  ASSERT_TRUE(agenttest::WaitFor([&] { return acs.Informs().size() >= 4; }, 60000)) << acs.Log() << a.Err();
  std::vector<Req> informs = acs.Informs();
  EXPECT_EQ(informs[0].port, 7547);
  EXPECT_EQ(informs[1].port, 7549);
  EXPECT_EQ(informs[2].port, 7549);
  EXPECT_EQ(informs[2].authorization, "Basic dTpw");
  EXPECT_EQ(Element(informs[2].body, "RetryCount"), "2");
  EXPECT_EQ(informs[3].port, 7547);  // the redirect ended with its InformResponse
  EXPECT_EQ(Element(informs[3].body, "RetryCount"), "0");
  std::vector<std::string> lines = RequestLines(acs);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "POST /acs2 HTTP/1.1");
  for (const Req &r : acs.Requests()) CheckPost(root, r);
}

// Two targets that send each other on: the retry limit (2) ends the chain,
// and the next session goes to the configured ACS.
void RedirectLoopEndsAtTheRetryLimit(const AgentRoot &root) {
  SCOPED_TRACE("RedirectLoopEndsAtTheRetryLimit");
  Settings(root, 1, 4, "http://127.0.0.1:7547/acs", "0000-00-00T00:00:00", 2);
  auto to = [](int port) {
    return "[{\"expect\": \"Inform\"}, {\"status\": 302, \"location\": \"http://127.0.0.1:" + std::to_string(port) +
           "/acs\"}]";
  };
  Acs acs(root, "[" + to(7549) + ", " + to(7550) + ", " + to(7549) + ", [" + kOk + "]]", {7547, 7549, 7550});
  ASSERT_TRUE(acs.ready());
  Agent a(root);
  a.Start();
  ASSERT_TRUE(agenttest::WaitFor([&] { return acs.Requests().size() >= 5; }, 60000)) << acs.Log() << a.Err();
  std::vector<Req> informs = acs.Informs();
  ASSERT_GE(informs.size(), 4u);
  EXPECT_EQ(informs[0].port, 7547);
  EXPECT_EQ(informs[1].port, 7549);
  EXPECT_EQ(informs[2].port, 7550);
  EXPECT_EQ(informs[3].port, 7547);
  EXPECT_EQ(Element(informs[3].body, "RetryCount"), "0");
  EXPECT_NE(a.Err().find("reached the retry limit"), std::string::npos) << a.Err();
  EXPECT_EQ(acs.Log().find("\"error\""), std::string::npos) << acs.Log();
  for (const Req &r : acs.Requests()) CheckPost(root, r);
}

// Each case waits out one or two back-offs: side by side, each in its own
// root and namespaces.
TEST(Redirect, BrokenTargetsFallBackWorkingOnesHold) {
  std::vector<std::function<void(const AgentRoot &)>> cases;
  for (const LocationCase &c : kLocations) cases.push_back([&c](const AgentRoot &r) { LocationFallsBack(r, c); });
  cases.push_back(WorkingTargetHoldsUntilItsInformResponse);
  cases.push_back(RedirectLoopEndsAtTheRetryLimit);
  CasesSideBySide("agentredirect", cases);
}

}  // namespace
