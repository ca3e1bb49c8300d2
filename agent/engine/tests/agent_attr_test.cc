// GetParameterAttributes and SetParameterAttributes over the wire:
// agent-devstub in sessions with the scripted ACS, which sends the RPCs
// after the InformResponse; every POST is checked against the CWMP schema.
#include <gtest/gtest.h>

#include <algorithm>

#include "gw/be.h"
#include "session_rig.h"

namespace {

using namespace sessionrig;

// Runs attribute requests through complete agent sessions and checks what each one leaves behind:
// the answer, the record file attri.conf, the list in noti.conf and the order of the stub calls.
// Spa and Gpa write the request XML, AttrScript wraps the requests into a script for the ACS, and
// RunSession plays it and returns the answers in request order. Each case prepares its own root
// with AttrRoot before the session starts and reads the files after it has ended. CasesSideBySide
// gets the cases as functions of a root, so a case must not rely on what another one wrote.
const std::string kX = "InternetGatewayDevice.X_Attr.";

// One entry of a SetParameterAttributes request. The defaults switch the notification to 2 and
// leave the access list alone, so Spa({{name}}) is a complete valid request. The values are
// strings because the fault cases send texts that are no boolean or no allowed number, such as
// "True" or "3".
struct SpaStruct {
  SpaStruct(std::string n, std::string c = "true", std::string v = "2", std::string ac = "false", std::string a = "")
      : name(std::move(n)), change(std::move(c)), noti(std::move(v)), acc_change(std::move(ac)), acc(std::move(a)) {}
  std::string name, change, noti, acc_change, acc;
};

// The array size follows from the number of structs. Each struct gets an AccessList with exactly
// one item, even when acc is empty, so a request with no items, or without the list, has to be
// written by hand. Values go in unescaped and must not contain markup.
std::string Spa(const std::vector<SpaStruct> &structs) {
  std::string s = "<cwmp:SetParameterAttributes><ParameterList soapenc:arrayType=\"cwmp:SetParameterAttributesStruct[" +
                  std::to_string(structs.size()) + "]\">";
  for (const SpaStruct &a : structs)
    s += "<SetParameterAttributesStruct><Name>" + a.name + "</Name><NotificationChange>" + a.change +
         "</NotificationChange><Notification>" + a.noti + "</Notification><AccessListChange>" + a.acc_change +
         "</AccessListChange><AccessList soapenc:arrayType=\"xsd:string[1]\"><string>" + a.acc +
         "</string></AccessList></SetParameterAttributesStruct>";
  return s + "</ParameterList></cwmp:SetParameterAttributes>";
}

// An empty name is a valid entry here and gives <string></string>, which the whole tree case uses.
std::string Gpa(const std::vector<std::string> &names) {
  std::string s = "<cwmp:GetParameterAttributes><ParameterNames soapenc:arrayType=\"xsd:string[" +
                  std::to_string(names.size()) + "]\">";
  for (const std::string &n : names) s += "<string>" + n + "</string>";
  return s + "</ParameterNames></cwmp:GetParameterAttributes>";
}

// One session: Inform, the empty POST, then each request in turn.
std::string AttrScript(const std::vector<std::string> &rpcs, const std::vector<std::string> &answers) {
  // The ACS sends each request as its reply to the agent's previous POST, the first one to the
  // empty POST, and expects the answer next. The 204 at the end tells the agent there is nothing
  // more. answers is indexed along with rpcs and needs at least as many entries.
  std::string s = "[[{\"expect\": \"Inform\"}, {\"inform_response\": 1}, {\"expect\": \"\"}";
  for (size_t i = 0; i < rpcs.size(); i++)
    s += ", {\"inform_response\": 0, \"raw_body\": " + Json(AcsEnvelope("attr-" + std::to_string(i + 1), rpcs[i])) +
         "}, {\"expect\": " + Json(answers[i]) + "}";
  return s + ", {\"empty\": 204}, {\"close\": true}]]";
}

// Runs one session of the RPCs; the answers' bodies in order. The request
// numbered unchecked (0 the Inform) is left to the caller's own checks.
std::vector<std::string> RunSession(const AgentRoot &root, const std::vector<std::string> &rpcs,
                                    const std::vector<std::string> &answers, size_t unchecked = SIZE_MAX) {
  // The ACS is started and checked before the agent, so that the first Inform finds it listening.
  Acs acs(root, AttrScript(rpcs, answers));
  EXPECT_TRUE(acs.ready());
  agenttest::Agent a(root);
  a.Start({"-L", "4"});
  // The Inform, the empty POST and one answer for each request: two requests make 4 POSTs.
  const size_t posts = 2 + rpcs.size();
  EXPECT_TRUE(acs.WaitRequests(posts, 30000)) << acs.Log() << a.Err().substr(0, 4000);
  // The last POST is not the end of the session, as the ACS still has its 204 to send. Waiting for
  // the handler thread to finish keeps Stop from cutting the session short.
  EXPECT_TRUE(agenttest::WaitFor([&] { return a.Err().find("Handler thread will closed") != std::string::npos; }));
  a.Stop();
  std::vector<Req> reqs = acs.Requests();
  EXPECT_EQ(acs.Log().find("error"), std::string::npos) << acs.Log();
  for (size_t i = 0; i < reqs.size(); i++)
    if (i != unchecked) CheckPost(root, reqs[i]);
  std::vector<std::string> out;
  // Skips the Inform and the empty POST, so out[0] answers rpcs[0]. If the session broke off early
  // the vector is shorter, which is why callers assert its size before they index it.
  for (size_t i = 2; i < reqs.size(); i++) out.push_back(reqs[i].body);
  return out;
}

// Writes the settings and the parameter tree. An empty param_xml takes the attr_param.xml fixture,
// which holds the X_Attr objects used by most cases.
void AttrRoot(const AgentRoot &r, const std::string &param_xml = "") {
  Settings(r, 0, 0);
  r.Write("/etc/tr069/param.xml",
          param_xml.empty() ? agenttest::ReadFile(std::string(GW_TEST_DATA) + "/fixture/attr_param.xml") : param_xml);
}

std::string FaultCode(const std::string &body) { return Element(body, "FaultCode"); }

std::vector<std::string> Names(const std::string &body) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = body.find("<Name>", at)) != std::string::npos;) {
    // Steps over the 6 characters of "<Name>". The opening bracket in the search text keeps
    // elements like ParameterName out of the result.
    at += 6;
    out.push_back(body.substr(at, body.find('<', at) - at));
  }
  return out;
}

// The path where changes succeed: what a new record contains, how 0 takes it away again, how two
// structs for one parameter combine, and how an empty access list is stored and answered.
TEST(AttrRpcSession, SetRecordsThenGetAnswersAndZeroRemoves) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  CasesSideBySide("agentattr", {
      [](const AgentRoot &root) {
        SCOPED_TRACE("notification 2 on P");
        AttrRoot(root);
        std::vector<std::string> bodies =
            RunSession(root, {Spa({{kX + "P"}}), Gpa({kX + "P"})},
                       {"SetParameterAttributesResponse", "GetParameterAttributesResponse"});
        ASSERT_EQ(bodies.size(), 2u);
        std::string attri = root.Read("/var/asd/attri.conf");
        // A count of 4 bytes and one record of 332. Within the file the name starts at 4, the
        // notification is at 264 and the access list starts at 268; numbers are big endian.
        ASSERT_EQ(attri.size(), 336u);
        EXPECT_EQ(gw_get_be32(attri.data()), 1u);
        EXPECT_EQ(std::string(attri.c_str() + 4), kX + "P");
        EXPECT_EQ(gw_get_be32(attri.data() + 264), 2u);
        // The request had AccessListChange false, so this text cannot come from it.
        EXPECT_EQ(std::string(attri.c_str() + 268), "Subscriber");  // the tree's AccessList
        EXPECT_NE(root.Read("/var/tr069/noti.conf").find("cfg tr069-0 settings/p " + kX + "P\n"),
                  std::string::npos)
            << root.Read("/var/tr069/noti.conf");
        std::string calls = root.Calls();
        // Each search starts where the one before it matched, so the checks prove the order as
        // well as the presence: the attribute is added, the configuration saved, the notifications
        // refreshed, and after that comes stub_asdsave.
        size_t add = calls.find("cfgmgr-0#add_attribute\ttr069-0 settings/p noti=2");
        ASSERT_NE(add, std::string::npos) << calls;
        size_t save = calls.find("cfgmgr-0#save", add);
        size_t refresh = calls.find("tr069-0#refresh_noti", save);
        ASSERT_NE(save, std::string::npos) << calls;
        ASSERT_NE(refresh, std::string::npos) << calls;
        EXPECT_NE(calls.find("stub_asdsave", refresh), std::string::npos) << calls;
        const std::string &gpa = bodies[1];
        EXPECT_NE(gpa.find("cwmp:ParameterAttributeStruct[1]"), std::string::npos) << gpa;
        EXPECT_NE(gpa.find("<Notification>2</Notification>"), std::string::npos) << gpa;
        EXPECT_NE(gpa.find("<AccessList SOAP-ENC:arrayType=\"xsd:string[1]\"><string>Subscriber</string></AccessList>"),
                  std::string::npos)
            << gpa;
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("notification 2, then 0");
        AttrRoot(root);
        SpaStruct on{kX + "P"}, off{kX + "P", "true", "0"};
        std::vector<std::string> bodies =
            RunSession(root, {Spa({on}), Spa({off})}, {"SetParameterAttributesResponse", "SetParameterAttributesResponse"});
        // Setting the notification back to 0 removes the record altogether: what remains is the
        // count, now zero, in 4 bytes.
        EXPECT_EQ(root.Read("/var/asd/attri.conf"), std::string(4, '\0'));
        EXPECT_EQ(root.Read("/var/tr069/noti.conf").find(kX + "P"), std::string::npos);
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("two structs for one parameter, and an access list");
        AttrRoot(root);
        // The first struct sets notification 1 and the list, the second just notification 2. The
        // outcome has to be 2 together with Subscriber in a single record: the later struct wins
        // for what it changes and keeps the rest.
        SpaStruct first{kX + "Off", "true", "1", "true", "Subscriber"}, second{kX + "Off", "true", "2"};
        std::vector<std::string> bodies =
            RunSession(root, {Spa({first, second}), Gpa({kX + "Off"})},
                       {"SetParameterAttributesResponse", "GetParameterAttributesResponse"});
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_NE(bodies[1].find("<Notification>2</Notification>"), std::string::npos) << bodies[1];
        EXPECT_NE(bodies[1].find("<string>Subscriber</string>"), std::string::npos) << bodies[1];
        std::string attri = root.Read("/var/asd/attri.conf");
        ASSERT_EQ(attri.size(), 336u);
        EXPECT_EQ(gw_get_be32(attri.data() + 264), 2u);
        EXPECT_EQ(std::string(attri.c_str() + 268), "Subscriber");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("an access list without items");
        AttrRoot(root);
        // Written out by hand because Spa cannot produce a list with no items.
        std::string spa = "<cwmp:SetParameterAttributes>"
                          "<ParameterList soapenc:arrayType=\"cwmp:SetParameterAttributesStruct[1]\">"
                          "<SetParameterAttributesStruct><Name>" +
                          kX +
                          "P</Name><NotificationChange>false</NotificationChange>"
                          "<Notification>0</Notification><AccessListChange>true</AccessListChange>"
                          "<AccessList soapenc:arrayType=\"xsd:string[0]\"/></SetParameterAttributesStruct>"
                          "</ParameterList></cwmp:SetParameterAttributes>";
        // The 3 exempts the answer to the second request from the schema check: request 0 is the
        // Inform, 1 the empty POST, 2 the first answer and 3 the second.
        std::vector<std::string> bodies = RunSession(
            root, {spa, Gpa({kX + "P"})}, {"SetParameterAttributesResponse", "GetParameterAttributesResponse"}, 3);
        ASSERT_EQ(bodies.size(), 2u);
        // Only the list changed: the record keeps Notification 0.
        std::string attri = root.Read("/var/asd/attri.conf");
        ASSERT_EQ(attri.size(), 336u);
        EXPECT_EQ(std::string(attri.c_str() + 4), kX + "P");
        EXPECT_EQ(gw_get_be32(attri.data() + 264), 0u);
        EXPECT_EQ(std::string(attri.c_str() + 268), "");
        // The answer keeps one item, empty. The CWMP schema allows only
        // "Subscriber" there: that is its only complaint.
        const std::string &gpa = bodies[1];
        EXPECT_NE(gpa.find("<AccessList SOAP-ENC:arrayType=\"xsd:string[1]\"><string></string></AccessList>"),
                  std::string::npos)
            << gpa;
        // The complaint has to name both the element and the one value the schema allows.
        std::string lint = LintCwmpArrays(root.Path("/tmp/lint-empty-list.xml"), gpa);
        EXPECT_NE(lint.find("string"), std::string::npos) << lint;
        EXPECT_NE(lint.find("'Subscriber'"), std::string::npos) << lint;
        std::string subscriber = gpa;
        // 17 is the length of "<string></string>". With the allowed value put in its place the
        // same document must pass, which shows that nothing else in it offends the schema.
        subscriber.replace(subscriber.find("<string></string>"), 17, "<string>Subscriber</string>");
        EXPECT_EQ(LintCwmpArrays(root.Path("/tmp/lint-subscriber.xml"), subscriber), "ok");
      },
  });
}

// A refused request has to leave the record file, noti.conf and the stub's state as they were,
// also when a part of it was valid.
TEST(AttrRpcSession, FaultsChangeNothing) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  struct Case {
    const char *what;
    std::string rpc, code;
  };
  // Two of the requests mix good and bad entries. In the partial path case the valid struct for P
  // comes first, so P must stay unchanged although the refusal is caused by the later struct; the
  // last one asks for P before the unknown name.
  const std::vector<Case> cases = {
      {"NotificationChange True", Spa({{kX + "P", "True"}}), "9003"},
      {"Notification 3", Spa({{kX + "P", "true", "3"}}), "9003"},
      {"Notification -1", Spa({{kX + "P", "true", "-1"}}), "9003"},
      {"AccessListChange yes", Spa({{kX + "P", "true", "1", "yes"}}), "9003"},
      {"a struct missing its AccessList",
       "<cwmp:SetParameterAttributes><ParameterList><SetParameterAttributesStruct><Name>" + kX +
           "P</Name><NotificationChange>true</NotificationChange><Notification>1</Notification>"
           "<AccessListChange>false</AccessListChange></SetParameterAttributesStruct></ParameterList>"
           "</cwmp:SetParameterAttributes>",
       "9003"},
      {"unknown name", Spa({{kX + "Nothing"}}), "9005"},
      {"unknown partial path", Spa({{kX + "Nothing."}}), "9005"},
      {"partial path over noti_rw 0", Spa({{kX + "P"}, {kX, "true", "1"}}), "9009"},
      {"full name with noti_rw 0, no change", Spa({{kX + "Locked.Key", "false"}}), "9009"},
      {"GPA of an unknown name", Gpa({kX + "P", kX + "Nothing"}), "9005"},
  };
  // The functions keep references to entries of cases, which is safe because cases lives until
  // CasesSideBySide at the end of this test has returned.
  std::vector<std::function<void(const AgentRoot &)>> runs;
  for (const Case &c : cases)
    runs.push_back([&c](const AgentRoot &root) {
      SCOPED_TRACE(c.what);
      AttrRoot(root);
      // Starts from a file with a count of zero, so that the comparison after the session shows
      // both a changed and a newly added record.
      root.Write("/var/asd/attri.conf", std::string(4, '\0'));
      // The start-up registration comes first: calls.log from its end on.
      std::vector<std::string> bodies = RunSession(root, {c.rpc}, {"Fault"});
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(FaultCode(bodies[0]), c.code) << bodies[0];
      EXPECT_EQ(root.Read("/var/asd/attri.conf"), std::string(4, '\0'));
      EXPECT_EQ(root.Read("/var/tr069/noti.conf").find(kX + "P"), std::string::npos);
      std::string calls = root.Calls();
      // The first refresh_noti belongs to the start-up, so the search begins just behind it:
      // notification 2 may not be set after that point.
      EXPECT_EQ(calls.find("noti=2", calls.find("tr069-0#refresh_noti") + 1), std::string::npos) << calls;
      // A second refresh would mean that the refused request had been carried through.
      EXPECT_EQ(calls.find("tr069-0#refresh_noti", calls.find("tr069-0#refresh_noti") + 1), std::string::npos)
          << calls;
      EXPECT_EQ(calls.find("stub_asdsave"), std::string::npos) << calls;
    });
  CasesSideBySide("agentattrf", runs);
}

// A tree with 32 notified parameters and two more that are off.
std::string ManyNotified() {
  // Adds 30 parameters with noti 1 to the two the fixture already has. X_More.A and X_More.B carry
  // no noti attribute, so they are free for the test to switch on.
  std::string xml = agenttest::ReadFile(std::string(GW_TEST_DATA) + "/fixture/attr_param.xml");
  std::string objs = "<obj name=\"X_Many\" rw=\"0\">\n";
  for (int i = 0; i < 30; i++)
    objs += "<param name=\"N" + std::to_string(i) + "\" type=\"string\" rw=\"2\" dev_func=\"stub_text#n\" noti=\"1\"/>\n";
  objs += "</obj>\n<obj name=\"X_More\" rw=\"0\">\n<param name=\"A\" type=\"string\" rw=\"2\" dev_func=\"stub_text#a\"/>\n"
          "<param name=\"B\" type=\"string\" rw=\"2\" dev_func=\"stub_text#b\"/>\n</obj>\n";
  // The new objects become siblings in front of WANDevice. If the fixture lost that object, at
  // would be npos and insert would throw, so the test cannot run on an unchanged tree unnoticed.
  size_t at = xml.find("<obj name=\"WANDevice\"");
  return xml.insert(at, objs);  // with Active and Passive: 32
}

TEST(AttrRpcSession, LimitOfThirtyTwoAndWholeTreeGet) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  CasesSideBySide("agentattrl", {
      [](const AgentRoot &root) {
        SCOPED_TRACE("limit");
        AttrRoot(root, ManyNotified());
        // A takes the count to the limit; B would be one over it.
        std::vector<std::string> bodies =
            RunSession(root, {Spa({{"InternetGatewayDevice.X_More.", "true", "1"}}),
                              Spa({{"InternetGatewayDevice.X_More.A", "true", "1"}}),
                              Spa({{"InternetGatewayDevice.X_More.B", "true", "1"}})},
                       {"Fault", "SetParameterAttributesResponse", "Fault"});
        ASSERT_EQ(bodies.size(), 3u);
        EXPECT_EQ(FaultCode(bodies[0]), "9004") << bodies[0];
        EXPECT_EQ(FaultCode(bodies[2]), "9004") << bodies[2];
        // One record for A shows two things: the refused partial path, which covered A and B
        // together, recorded neither of them, and B on its own was refused without pushing A out.
        std::string attri = root.Read("/var/asd/attri.conf");
        ASSERT_EQ(attri.size(), 336u);
        EXPECT_EQ(std::string(attri.c_str() + 4), "InternetGatewayDevice.X_More.A");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("whole tree");
        AttrRoot(root);
        // Gives two instance numbers, 3 and 12. They reappear as Forwarding.3 and Forwarding.12 in
        // the answers, in this order.
        root.Stub("instances/stub_inst", "3 12");
        std::vector<std::string> bodies =
            RunSession(root, {Gpa({"InternetGatewayDevice."}), Gpa({""}),
                              Gpa({"InternetGatewayDevice.Layer3Forwarding."})},
                       {"GetParameterAttributesResponse", "GetParameterAttributesResponse",
                        "GetParameterAttributesResponse"});
        ASSERT_EQ(bodies.size(), 3u);
        std::vector<std::string> names = Names(bodies[0]);
        // An empty name stands for the whole tree, so it has to give the same names in the same
        // order as the root path.
        EXPECT_EQ(Names(bodies[1]), names);
        EXPECT_NE(bodies[0].find("cwmp:ParameterAttributeStruct[" + std::to_string(names.size()) + "]"),
                  std::string::npos);
        // Walk order: an object's parameters (the first, then the others last
        // first), its later siblings, then its children.
        const std::vector<std::string> head = {
            "InternetGatewayDevice.DeviceInfo.SpecVersion", "InternetGatewayDevice.DeviceInfo.X_Long"};
        // Stops the case before names.begin() + 2 could reach past the end of a shorter list.
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2), head);
        // A name that is missing gets the position names.size(), larger than that of any name
        // present.
        auto pos = [&](const std::string &n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
        const std::string wan = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.";
        const std::vector<std::string> order = {"InternetGatewayDevice.ManagementServer.URL", kX + "P",
                                                wan + "WANIPConnection.1.ExternalIPAddress",
                                                wan + "WANPPPConnection.1.ExternalIPAddress",
                                                "InternetGatewayDevice.Layer3Forwarding.Forwarding.3.Enable",
                                                kX + "Locked.Key"};
        // Because of that position a missing name fails as the left side of a comparison. The last
        // name is never on the left, so the line after the loop checks that it was found.
        for (size_t i = 0; i + 1 < order.size(); i++) EXPECT_LT(pos(order[i]), pos(order[i + 1])) << order[i];
        EXPECT_LT(pos(kX + "Locked.Key"), long(names.size()));
        // A partial path returns just the parameters below it, here one Enable for each of the two
        // instances.
        EXPECT_EQ(Names(bodies[2]),
                  (std::vector<std::string>{"InternetGatewayDevice.Layer3Forwarding.Forwarding.3.Enable",
                                            "InternetGatewayDevice.Layer3Forwarding.Forwarding.12.Enable"}));
      },
  });
}

}  // namespace
