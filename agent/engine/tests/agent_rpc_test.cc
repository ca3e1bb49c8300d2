// The parameter RPCs in this process over the test device layer: every
// request and answer is checked by xmllint against the CWMP 1.0 schema and
// read with XPath; calls.log shows what reached the device layer.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "agent_test.h"
#include "cpe_task_list.h"
#include "cwmp_lint.h"
#include "dev_func.h"
#include "engine_rig.h"
#include "event.h"
#include "get_param_val.h"
#include "handler.h"
#include "init.h"
#include "logger.h"
#include "param_attri.h"
#include "qbuf.h"
#include "settings.h"
#include "soap.h"
#include "TRF_param.h"

namespace {

using agenttest::AgentRoot;

constexpr char kIgd[] = "InternetGatewayDevice.";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One ParameterValueStruct; no type attribute when type is empty.
std::string Pvs(const std::string &name, const std::string &value, const std::string &type = "") {
  std::string t = type.empty() ? "" : " xsi:type=\"" + type + "\"";
  return "<ParameterValueStruct><Name>" + name + "</Name><Value" + t + ">" + value + "</Value></ParameterValueStruct>";
}

std::string Spv(const std::vector<std::string> &structs, const std::string &key = "k1", int announced = -1) {
  std::string body;
  for (const auto &s : structs) body += s;
  int n = announced >= 0 ? announced : int(structs.size());
  return "<cwmp:SetParameterValues><ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[" +
         std::to_string(n) + "]\">" + body + "</ParameterList><ParameterKey>" + key +
         "</ParameterKey></cwmp:SetParameterValues>";
}

std::string Gpv(const std::vector<std::string> &names) {
  std::string body;
  for (const auto &n : names) body += "<string>" + n + "</string>";
  return "<cwmp:GetParameterValues><ParameterNames soapenc:arrayType=\"xsd:string[" + std::to_string(names.size()) +
         "]\">" + body + "</ParameterNames></cwmp:GetParameterValues>";
}

std::string Gpn(const std::string &path, const std::string &next) {
  return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" + next +
         "</NextLevel></cwmp:GetParameterNames>";
}

std::string Obj(const char *method, const std::string &name, const std::string &key = "ok") {
  return std::string("<cwmp:") + method + "><ObjectName>" + name + "</ObjectName><ParameterKey>" + key +
         "</ParameterKey></cwmp:" + method + ">";
}

class Rpc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new AgentRoot("agentrpc");
    mkdir(root_->Path("/var/socks").c_str(), 0755);
    snprintf(conf_dir, sizeof conf_dir, "/etc/tr069/");
    snprintf(log_dir, sizeof log_dir, "/var/tr069/");
    ASSERT_EQ(init_conf_path(), 0);
    ASSERT_EQ(init_logger(), 0);
    log_out_mode = 1;
    def_level = 4;
    log_size = 1 << 22;
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(pthread_mutex_init(&tree_lock, nullptr), 0);
    ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
    WriteAttri({});
    std::string xml = agenttest::ReadFile(std::string(GW_TEST_DATA) + "/fixture/rpc_param.xml");
    ASSERT_EQ(load_param_xml(xml.data(), xml.size()), 0);
  }
  static void TearDownTestSuite() {
    free_object_tree();
    delete root_;
    root_ = nullptr;
  }
  // Every request and answer of the case, in one xmllint run each way.
  void TearDown() override {
    for (bool schema : {true, false}) {
      std::vector<std::string> &files = schema ? checked_ : well_formed_;
      if (files.empty()) continue;
      std::vector<std::string> argv = {"xmllint", "--noout", "--nonet"};
      std::vector<std::string> env;
      if (schema) {
        argv.insert(argv.end(), {"--schema", SchemaDir() + "/cwmp-envelope.xsd"});
        env.push_back("XML_CATALOG_FILES=" + SchemaDir() + "/catalog.xml");
      }
      argv.insert(argv.end(), files.begin(), files.end());
      RunResult r = RunProg(argv, env);
      EXPECT_EQ(r.status, 0) << r.err;
      files.clear();
    }
  }

  void SetUp() override {
    std::filesystem::remove_all(root_->Path("/var/devstub"));
    std::filesystem::create_directories(root_->Path("/var/devstub"));
    giSetPerformed = 0;
    giDontStoreConfig = 0;
    mark_ = root_->Read("/var/tr069/cpe.log").size();
  }

  // attri.conf records by name (notification 1), written as the device keeps them.
  static void WriteAttri(const std::vector<std::string> &names) {
    std::string code = "import struct,sys\nnames=sys.argv[2:]\nd=struct.pack('>i',len(names))\n"
                       "for n in names: d+=struct.pack('>260si68s',n.encode(),1,b'Subscriber')\n"
                       "open(sys.argv[1],'wb').write(d)\n";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", code, root_->Path("/var/asd/attri.conf")};
    argv.insert(argv.end(), names.begin(), names.end());
    ASSERT_EQ(RunProg(argv).status, 0);
  }
  static std::vector<std::string> ReadAttri() {
    std::string code = "import struct,sys\nd=open(sys.argv[1],'rb').read()\nn=struct.unpack('>i',d[:4])[0]\n"
                       "for i in range(n): print(d[4+i*332:4+i*332+260].split(b'\\0')[0].decode())\n";
    RunResult r = RunProg({"/usr/bin/python3", "-c", code, root_->Path("/var/asd/attri.conf")});
    EXPECT_EQ(r.status, 0) << r.err;
    return agenttest::Lines(r.out);
  }

  // Sends one method through the dispatch; the answer's text ("" when
  // nothing was built). Request and answer are checked against the schema
  // unless the request is deliberately outside it (schema_valid false).
  std::string Call(const std::string &method, bool schema_valid = true) {
    std::string req = sessionrig::AcsEnvelope("rpc-" + std::to_string(++n_), method);
    std::string path = root_->Path("/tmp/req-" + std::to_string(n_) + ".xml");
    WriteFile(path, req);
    (schema_valid ? checked_ : well_formed_).push_back(path);
    int envelopes = 0;
    std::string out = enginerig::Dispatch(req, &envelopes);
    if (!out.empty()) {
      // Checked with the schema without the arrays' xsi:type (see cwmp_lint.h).
      std::string plain = out;
      const std::string attr = " xsi:type=\"SOAP-ENC:Array\"";
      for (size_t at; (at = plain.find(attr)) != std::string::npos;) plain.erase(at, attr.size());
      std::string rpath = root_->Path("/tmp/resp-" + std::to_string(n_) + ".xml");
      WriteFile(rpath, plain);
      checked_.push_back(rpath);
      EXPECT_EQ(envelopes, 1);
    }
    last_ = out;
    return out;
  }

  // XPath on the last answer.
  std::string X(const std::string &expr) {
    std::string path = root_->Path("/tmp/x.xml");
    WriteFile(path, last_);
    RunResult r = RunProg({"xmllint", "--xpath", expr, path});
    return Trim(r.out);
  }
  std::string Fault() { return X("string(//*[local-name()='Fault']/*[local-name()='detail']/*/FaultCode)"); }
  // (ParameterName, FaultCode) of every SetParameterValuesFault.
  std::vector<std::pair<std::string, std::string>> ParamFaults() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &p : Pairs("SetParameterValuesFault", "FaultCode", "ParameterName")) {
      size_t eq = p.rfind('=');
      out.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    }
    return out;
  }
  // Name=value of every ParameterValueStruct (or Name=Writable of every
  // ParameterInfoStruct), in order.
  std::vector<std::string> Pairs(const char *strct = "ParameterValueStruct", const char *second = "Value",
                                 const char *first = "Name") {
    std::string path = root_->Path("/tmp/x.xml");
    WriteFile(path, last_);
    std::string expr = std::string("//") + strct + "/" + first + " | //" + strct + "/" + second;
    const std::string open = std::string("<") + first;
    std::string out = RunProg({"xmllint", "--xpath", expr, path}).out;
    // One element a line: <Name>..</Name>, then <Value ...>..</Value> or <Value/>.
    std::vector<std::string> pairs;
    for (const std::string &l : agenttest::Lines(out)) {
      size_t gt = l.find('>');
      bool empty = gt != std::string::npos && gt > 0 && l[gt - 1] == '/';
      std::string text = empty || gt == std::string::npos ? "" : l.substr(gt + 1, l.rfind("</") - gt - 1);
      if (l.rfind(open, 0) == 0)
        pairs.push_back(text + "=");
      else if (!pairs.empty())
        pairs.back() += text;
    }
    return pairs;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const std::string &p : Pairs("ParameterInfoStruct", "Writable")) out.push_back(p.substr(0, p.rfind('=')));
    return out;
  }

  // calls.log lines (name, op, locate, args, value) whose name and op match.
  std::vector<std::vector<std::string>> Calls(const std::string &name = "", const std::string &op = "") {
    std::vector<std::vector<std::string>> out;
    for (const std::string &l : agenttest::Lines(root_->Calls())) {
      std::vector<std::string> f;
      size_t at = 0;
      for (size_t tab; (tab = l.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(l.substr(at, tab - at));
      f.push_back(l.substr(at));
      if (f.size() != 5 || (!name.empty() && f[0] != name) || (!op.empty() && f[1] != op)) continue;
      out.push_back(f);
    }
    return out;
  }
  // "args=value" of every set call of a parameter function.
  std::vector<std::string> Sets() {
    std::vector<std::string> out;
    for (const auto &f : Calls("", "1"))
      if (f[0] == "stub_text" || f[0] == "stub_int") out.push_back(f[3] + "=" + f[4]);
    return out;
  }
  std::string Logged() const { return root_->Read("/var/tr069/cpe.log").substr(mark_); }

  static AgentRoot *root_;
  int n_ = 0;
  size_t mark_ = 0;
  std::string last_;
  std::vector<std::string> checked_, well_formed_;
};

AgentRoot *Rpc::root_;

std::string Di(const std::string &p) { return std::string(kIgd) + "DeviceInfo." + p; }

TEST_F(Rpc, SetParameterValuesChecksEveryValueBeforeSettingAny) {
  struct Case {
    std::string what;
    std::vector<std::string> structs;
    std::vector<std::pair<std::string, std::string>> faults;  // empty: a response
    std::vector<std::string> sets;
    bool schema_valid;
  };
  std::string unknown = Di("X_Nope"), ro = Di("SoftwareVersion");
  const Case cases[] = {
      {"unknown, read-only", {Pvs(unknown, "1"), Pvs(ro, "v")}, {{unknown, "9005"}, {ro, "9008"}}, {}, true},
      {"boolean yes", {Pvs(Di("X_Flag"), "yes")}, {{Di("X_Flag"), "9007"}}, {}, true},
      {"valid string, then a bad boolean", {Pvs(Di("X_Name"), "A"), Pvs(Di("X_Flag"), "yes")},
       {{Di("X_Flag"), "9007"}}, {}, true},
      {"boolean 1", {Pvs(Di("X_Flag"), "1", "xsd:boolean")}, {}, {"flag=1"}, true},
      {"boolean true", {Pvs(Di("X_Flag"), "true")}, {}, {"flag=1"}, true},
      {"int -5", {Pvs(Di("X_Level"), "-5", "xsd:int")}, {}, {"level=-5"}, true},
      {"int 2147483648", {Pvs(Di("X_Level"), "2147483648")}, {{Di("X_Level"), "9007"}}, {}, true},
      {"int with letters", {Pvs(Di("X_Level"), "12ab")}, {{Di("X_Level"), "9007"}}, {}, true},
      // The test layer logs the 32 bits as an int.
      {"unsignedInt 4294967295", {Pvs(Di("X_Count"), "4294967295", "xsd:unsignedInt")}, {}, {"count=-1"}, true},
      {"unsignedInt 4294967296", {Pvs(Di("X_Count"), "4294967296")}, {{Di("X_Count"), "9007"}}, {}, true},
      {"unsignedInt -1", {Pvs(Di("X_Count"), "-1")}, {{Di("X_Count"), "9007"}}, {}, true},
      // Not a number in full: refused, never read as its leading digits or 0.
      {"unsignedInt abc", {Pvs(Di("X_Count"), "abc")}, {{Di("X_Count"), "9007"}}, {}, true},
      {"unsignedInt 12x", {Pvs(Di("X_Count"), "12x")}, {{Di("X_Count"), "9007"}}, {}, true},
      {"unsignedInt +5", {Pvs(Di("X_Count"), "+5")}, {{Di("X_Count"), "9007"}}, {}, true},
      {"int abc", {Pvs(Di("X_Level"), "abc")}, {{Di("X_Level"), "9007"}}, {}, true},
      {"empty string", {Pvs(Di("X_Name"), "", "xsd:string")}, {}, {"name=-"}, true},
      {"empty unsignedInt", {Pvs(Di("X_Count"), "")}, {{Di("X_Count"), "9007"}}, {}, true},
      {"string type on an unsignedInt", {Pvs(Di("X_Count"), "7", "xsd:string")}, {{Di("X_Count"), "9006"}}, {}, true},
      {"no type attribute", {Pvs(Di("X_Count"), "7")}, {}, {"count=7"}, true},
      {"base64Binary", {Pvs(Di("X_Blob"), "QUJD", "xsd:base64Binary")}, {}, {"blob=QUJD"}, true},
      {"unknown time", {Pvs(Di("X_When"), "0001-01-01T00:00:00", "xsd:dateTime")}, {},
       {"when=0001-01-01T00:00:00"}, true},
      {"bad time", {Pvs(Di("X_When"), "yesterday")}, {{Di("X_When"), "9007"}}, {}, true},
      // The form alone is not enough: the calendar has no such day.
      {"30 February", {Pvs(Di("X_When"), "2026-02-30T10:00:00Z")}, {{Di("X_When"), "9007"}}, {}, true},
      {"29 February of 2100", {Pvs(Di("X_When"), "2100-02-29T00:00:00")}, {{Di("X_When"), "9007"}}, {}, true},
      {"31 April", {Pvs(Di("X_When"), "2027-04-31T00:00:00")}, {{Di("X_When"), "9007"}}, {}, true},
      {"29 February of a leap year", {Pvs(Di("X_When"), "2028-02-29T23:59:59Z", "xsd:dateTime")}, {},
       {"when=2028-02-29T23:59:59Z"}, true},
      {"time with an offset", {Pvs(Di("X_When"), "2030-01-02T03:04:05.5+01:00", "xsd:dateTime")}, {},
       {"when=2030-01-02T03:04:05.5+01:00"}, true},
      // Read as its first 19 characters, it would be stored and read back whole.
      {"time with text after it", {Pvs(Di("X_When"), "2030-01-02T03:04:05;x")}, {{Di("X_When"), "9007"}}, {}, true},
      {"time with a cut offset", {Pvs(Di("X_When"), "2030-01-02T03:04:05+01")}, {{Di("X_When"), "9007"}}, {}, true},
      {"time with an offset past 14:00", {Pvs(Di("X_When"), "2030-01-02T03:04:05+14:01")}, {{Di("X_When"), "9007"}}, {},
       true},
      {"time with the offset 14:00", {Pvs(Di("X_When"), "2030-01-02T03:04:05+14:00", "xsd:dateTime")}, {},
       {"when=2030-01-02T03:04:05+14:00"}, true},
      {"a partial path", {Pvs(std::string(kIgd) + "DeviceInfo.", "x")}, {{Di(""), "9005"}}, {}, true},
      {"no Name", {"<ParameterValueStruct><Value>1</Value></ParameterValueStruct>"}, {{"", "9005"}}, {}, false},
      {"no Value", {"<ParameterValueStruct><Name>" + Di("X_Name") + "</Name></ParameterValueStruct>"}, {},
       {"name=-"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
    giSetPerformed = 0;
    ASSERT_NE(Call(Spv(c.structs, "key-" + std::to_string(n_)), c.schema_valid), "");
    EXPECT_EQ(Sets(), c.sets);
    if (c.faults.empty()) {
      EXPECT_EQ(X("string(//*[local-name()='SetParameterValuesResponse']/Status)"), "0");
      EXPECT_EQ(Calls("stub_paramkey", "1").size(), 1u);
      EXPECT_EQ(giSetPerformed.load(), 1);
    } else {
      EXPECT_EQ(Fault(), "9003");
      EXPECT_EQ(ParamFaults(), c.faults);
      EXPECT_TRUE(Calls("stub_paramkey").empty());
      EXPECT_EQ(giSetPerformed.load(), 0);
    }
  }
}

TEST_F(Rpc, SetParameterValuesResults) {
  // "[0]": Status 0 and the key stored.
  Call(Spv({}, "key-empty"));
  EXPECT_EQ(X("string(//*[local-name()='SetParameterValuesResponse']/Status)"), "0");
  auto pk = Calls("stub_paramkey", "1");
  ASSERT_EQ(pk.size(), 1u);
  EXPECT_EQ(pk[0][4], "key-empty");

  // A set function asking for a restart: Status 1.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  root_->Stub("result/stub_int#level", "1");
  Call(Spv({Pvs(Di("X_Level"), "3")}));
  EXPECT_EQ(X("string(//*[local-name()='SetParameterValuesResponse']/Status)"), "1");

  // -2 for the second of three: all or nothing, and only it is listed. The
  // check of every value finds it, and a request the check refuses sets
  // nothing (so nothing has to be put back).
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  root_->Stub("result/stub_int#level", "-2");
  Call(Spv({Pvs(Di("X_Name"), "first"), Pvs(Di("X_Level"), "4"), Pvs(Di("X_Count"), "5")}));
  EXPECT_EQ(Fault(), "9003");
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{Di("X_Level"), "9007"}}));
  EXPECT_EQ(Calls("", "check").size(), 3u);
  EXPECT_EQ(Sets(), std::vector<std::string>{});
  EXPECT_TRUE(Calls("stub_paramkey").empty());

  // A write-only value cannot be put back: the check's refusal stands, and
  // nothing is set.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  const std::string pass = std::string(kIgd) + "ManagementServer.Password";
  Call(Spv({Pvs(pass, "secret"), Pvs(Di("X_Level"), "4")}));
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{Di("X_Level"), "9007"}}));
  EXPECT_EQ(Sets(), std::vector<std::string>{});

  // Every value in error is named, whichever check finds it: the engine's
  // (type, form, calendar) or the device layer's.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  Call(Spv({Pvs(Di("X_Flag"), "maybe"), Pvs(Di("X_Level"), "4"), Pvs(Di("X_Name"), "fine"),
            Pvs(Di("X_When"), "2026-02-30T10:00:00Z"), Pvs(Di("X_Count"), "abc")}));
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{Di("X_Flag"), "9007"},
                                                                             {Di("X_Level"), "9007"},
                                                                             {Di("X_When"), "9007"},
                                                                             {Di("X_Count"), "9007"}}));
  EXPECT_EQ(Sets(), std::vector<std::string>{});

  // A set that fails although its check passed: the ones set before it are
  // put back with the values they had, the later ones never set.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  root_->Stub("check/stub_int#level", "0");
  root_->Stub("value/stub_text#name", "before");
  root_->Stub("apply_mark", "3");
  Call(Spv({Pvs(Di("X_Name"), "first"), Pvs(Di("X_Level"), "4"), Pvs(Di("X_Count"), "5")}));
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{Di("X_Level"), "9007"}}));
  EXPECT_EQ(Sets(), (std::vector<std::string>{"name=first", "level=4", "name=before"}));
  EXPECT_TRUE(Calls("stub_paramkey", "1").empty());
  // The applies its sets queued are dropped: the list is cut back to its
  // length before the request.
  auto drops = Calls("dev_apply_drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0][4], "3");

  // A secret reads as empty, so it cannot be put back either: refused by
  // the check beside it, it is never set; when the check passed, it is set
  // last, after everything that can still fail.
  const std::string phrase = std::string(kIgd) + "ManagementServer.X_KeyPassphrase";
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  Call(Spv({Pvs(phrase, "new-secret"), Pvs(Di("X_Level"), "4")}));
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{Di("X_Level"), "9007"}}));
  EXPECT_EQ(Sets(), std::vector<std::string>{"level=4"});
  std::filesystem::remove(root_->Path("/var/devstub/check/stub_int#level"));
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  Call(Spv({Pvs(phrase, "new-secret"), Pvs(Di("X_Level"), "4")}));
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{Di("X_Level"), "9007"}}));
  EXPECT_EQ(Sets(), std::vector<std::string>{});

  // 3: fault 9002 for it and the diagnostics event queued.
  root_->Stub("result/stub_int#level", "3");
  Call(Spv({Pvs(Di("X_Level"), "4")}));
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{Di("X_Level"), "9002"}}));
  EXPECT_EQ(del_event(EV_DIAGNOSTICS_COMPLETE), 0);

  // A set that keeps its value (4) is judged once every set went through:
  // called again, op 3 with 1 (the request holds); its -2 is a 9007. The
  // check of the values judges what they kept the same way, with nothing
  // stored, and then drops it (0); a request its judgement refuses is
  // never set.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  root_->Stub("result/stub_int#level", "4");
  root_->Stub("done/stub_int#level", "-2");
  Call(Spv({Pvs(Di("X_Level"), "4"), Pvs(Di("X_Name"), "second")}));
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{Di("X_Level"), "9007"}}));
  auto holds = [&] {
    std::vector<std::string> h;
    for (auto &c : Calls("stub_int", "3")) h.push_back(c[4]);
    return h;
  };
  EXPECT_EQ(holds(), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(Sets(), std::vector<std::string>{});
  // Beside a value the engine refuses, the check's judgement names it: the
  // request is never set, nor judged by its sets.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  Call(Spv({Pvs(Di("X_Flag"), "maybe"), Pvs(Di("X_Level"), "4")}));
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{Di("X_Flag"), "9007"},
                                                                             {Di("X_Level"), "9007"}}));
  EXPECT_EQ(holds(), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(Sets(), std::vector<std::string>{});
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  root_->Stub("done/stub_int#level", "0");
  Call(Spv({Pvs(Di("X_Level"), "5")}));
  EXPECT_EQ(X("string(//*[local-name()='SetParameterValuesResponse']/Status)"), "0");
  root_->Stub("result/stub_text#name", "-2");
  Call(Spv({Pvs(Di("X_Level"), "6"), Pvs(Di("X_Name"), "third")}));
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{Di("X_Name"), "9007"}}));
  // The check's judgement and drop and a successful judgement, then for
  // the refused request the check's judgement and drop alone.
  EXPECT_EQ(holds(), (std::vector<std::string>{"1", "0", "1", "1", "0"}));
  // Two kept values, each judged on its own: every refused one is named
  // (the sets' judgement stops at the first; one never judged by them keeps
  // its check's verdict), a taken one beside them is not.
  root_->Stub("result/stub_text#name", "4");
  const struct {
    const char *level, *name;  // their judgements
    std::vector<std::pair<std::string, std::string>> faults;
  } kept[] = {
      {"-2", "-2", {{Di("X_Level"), "9007"}, {Di("X_Name"), "9007"}}},
      {"0", "-2", {{Di("X_Name"), "9007"}}},
      {"-2", "0", {{Di("X_Level"), "9007"}}},
  };
  for (const auto &k : kept) {
    root_->Stub("done/stub_int#level", k.level);
    root_->Stub("done/stub_text#name", k.name);
    Call(Spv({Pvs(Di("X_Level"), "7"), Pvs(Di("X_Name"), "fourth")}));
    EXPECT_EQ(ParamFaults(), k.faults) << k.level << " " << k.name;
  }
  root_->Stub("done/stub_int#level", "0");
  root_->Stub("done/stub_text#name", "0");
  root_->Stub("result/stub_int#level", "0");
  root_->Stub("result/stub_text#name", "0");

  // The order of the writes once the check passed: the values that can be
  // put back in request order (a kept one waits), the kept group judged,
  // the secrets, then the values written last. A secret refused at its
  // write puts back the plain value and the kept group (kept again with
  // the value read, and judged) and drops the one to be written last,
  // which is never written.
  const std::string phrase_set = "set/stub_text#phrase";
  root_->Stub("set/stub_int#level", "4");
  root_->Stub("set/stub_int#count", "5");
  root_->Stub("value/stub_int#level", "1");
  root_->Stub("value/stub_text#name", "old-name");
  root_->Stub("check/stub_text#phrase", "0");
  auto writes = [&] {
    std::vector<std::string> w;
    for (const auto &c : Calls())
      if ((c[0] == "stub_text" || c[0] == "stub_int") && (c[1] == "1" || c[1] == "3"))
        w.push_back(c[3] + (c[1] == "3" ? " done " : "=") + c[4]);
    return w;
  };
  const std::vector<std::string> checked = {"count done 1", "level done 1", "count done 0", "level done 0"};
  for (const char *phrase_rc : {"-2", "0"}) {
    SCOPED_TRACE(phrase_rc);
    std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
    root_->Stub(phrase_set, phrase_rc);
    Call(Spv({Pvs(Di("X_Count"), "9"), Pvs(Di("X_Level"), "8"), Pvs(phrase, "p"), Pvs(Di("X_Name"), "new-name")}));
    std::vector<std::string> want = checked;
    for (const char *w : {"count=9", "level=8", "name=new-name", "level done 1", "phrase=p"}) want.push_back(w);
    if (phrase_rc[0] == '-') {
      EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{phrase, "9007"}}));
      for (const char *w : {"count done 0", "name=old-name", "level=1", "level done 1"}) want.push_back(w);
    } else {
      EXPECT_EQ(X("string(//*[local-name()='SetParameterValuesResponse']/Status)"), "0");
      want.push_back("count done 1");
    }
    EXPECT_EQ(writes(), want);
  }
  for (const char *f : {"set/stub_int#level", "set/stub_int#count", "set/stub_text#phrase", "check/stub_text#phrase"})
    std::filesystem::remove(root_->Path(std::string("/var/devstub/") + f));

  // The configuration file goes to the engine's restore, never to a set
  // function. A text without its header line is refused (9002) by the
  // check, beside a value that is then never set (named 9003: a
  // configuration file comes alone); a refused text restores nothing, so
  // the session's save stays on.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  std::string cfg = std::string(kIgd) + "X_Config.ConfigFile";
  Call(Spv({Pvs(Di("X_Name"), "with-config"), Pvs(cfg, "CFG-TEXT", "xsd:string")}));
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{Di("X_Name"), "9003"}, {cfg, "9002"}}));
  EXPECT_EQ(giDontStoreConfig.load(), 0);
  EXPECT_EQ(Sets(), std::vector<std::string>{});
  EXPECT_TRUE(Calls("stub_taskwst").empty());
  EXPECT_EQ(Logged().find("CFG-TEXT"), std::string::npos);

  // A ParameterKey the device cannot store refuses the request: nothing is
  // set, and no value is named.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  root_->Stub("result/stub_paramkey", "-2");
  Call(Spv({Pvs(Di("X_Name"), "keyed")}, "bad-key"));
  EXPECT_EQ(Fault(), "9003");
  EXPECT_TRUE(ParamFaults().empty());
  EXPECT_EQ(Sets(), std::vector<std::string>{});
  EXPECT_TRUE(Calls("stub_paramkey", "1").empty());
  std::filesystem::remove(root_->Path("/var/devstub/result/stub_paramkey"));

  // More structs announced than sent: the ones present count.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  Call(Spv({Pvs(Di("X_Name"), "only")}, "k", 3), false);
  EXPECT_EQ(Sets(), (std::vector<std::string>{"name=only"}));

  // No array size: nothing can be answered.
  EXPECT_EQ(Call("<cwmp:SetParameterValues><ParameterList>" + Pvs(Di("X_Name"), "x") +
                     "</ParameterList><ParameterKey/></cwmp:SetParameterValues>",
                 false),
            "");
}

// A valid configuration file beside other values: the restore would
// replace what they wrote, so nothing is written or restored and each
// other value is named 9003.
TEST_F(Rpc, AConfigurationFileComesAlone) {
  root_->Write("/var/tmp/config.bin", agenttest::BackupFile("QMGW1", "<config><c>3</c></config>\n"));
  char *text = nullptr;
  ASSERT_EQ(dev_upload_config(&text), 0);
  const std::string value = text;
  free(text);
  const std::string cfg = std::string(kIgd) + "X_Config.ConfigFile";
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  Call(Spv({Pvs(Di("X_Name"), "beside"), Pvs(cfg, value, "xsd:string"), Pvs(Di("X_Count"), "4")}));
  EXPECT_EQ(Fault(), "9003");
  EXPECT_EQ(ParamFaults(),
            (std::vector<std::pair<std::string, std::string>>{{Di("X_Name"), "9003"}, {Di("X_Count"), "9003"}}));
  EXPECT_EQ(Sets(), std::vector<std::string>{});
  EXPECT_TRUE(Calls("stub_taskwst").empty());
  EXPECT_EQ(giDontStoreConfig.load(), 0);
}

TEST_F(Rpc, GetParameterValuesByNameAndPath) {
  root_->Stub("value/stub_text#sw", "v1.2");
  root_->Stub("value/stub_int#count", "-1294967296");  // 3000000000 as 32 bits
  Call(Gpv({Di("SoftwareVersion")}));
  EXPECT_EQ(Pairs(), std::vector<std::string>{Di("SoftwareVersion") + "=v1.2"});
  EXPECT_EQ(X("string(//ParameterValueStruct/Value/@*[local-name()='type'])"), "xsd:string");
  EXPECT_EQ(X("string(//ParameterList/@*[local-name()='arrayType'])"), "cwmp:ParameterValueStruct[1]");

  Call(Gpv({Di("X_Count")}));
  EXPECT_EQ(Pairs(), std::vector<std::string>{Di("X_Count") + "=3000000000"});
  EXPECT_EQ(X("string(//ParameterValueStruct/Value/@*[local-name()='type'])"), "xsd:unsignedInt");

  Call(Gpv({}), false);  // the schema wants one name at least
  EXPECT_EQ(X("string(//ParameterList/@*[local-name()='arrayType'])"), "cwmp:ParameterValueStruct[0]");
  EXPECT_EQ(X("count(//ParameterValueStruct)"), "0");

  // A partial path in the tree's list order; the write-only Password reads
  // empty and is never asked of the device.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  root_->Stub("value/stub_text#user", "admin");
  root_->Stub("value/stub_paramkey", "pk7");
  root_->Stub("value/stub_text#phrase", "secret");
  std::string ms = std::string(kIgd) + "ManagementServer.";
  Call(Gpv({ms}));
  EXPECT_EQ(Pairs(), (std::vector<std::string>{ms + "Username=admin", ms + "X_KeyPassphrase=secret",
                                               ms + "ParameterKey=pk7", ms + "Password="}));
  EXPECT_EQ(X("string(//*[local-name()='ParameterList']/@*[local-name()='arrayType'])"),
            "cwmp:ParameterValueStruct[4]");
  EXPECT_EQ(X("string((//ParameterValueStruct)[4]/Value/@*[local-name()='type'])"), "xsd:string");
  for (const auto &f : Calls()) EXPECT_NE(f[3], "pass");

  // A name not in the tree after valid ones: fault 9005 alone.
  Call(Gpv({Di("SoftwareVersion"), ms, Di("X_Nope")}));
  EXPECT_EQ(Fault(), "9005");
  EXPECT_EQ(X("count(//ParameterValueStruct)"), "0");
  Call(Gpv({std::string(kIgd) + std::string(250, 'a')}), false);
  EXPECT_EQ(Fault(), "9005");

  // A partial path reads the instance lists again.
  std::string dyn = std::string(kIgd) + "Dyn.";
  root_->Stub("instances/stub_inst", "1 2");
  root_->Stub("value/stub_text#dyn", "d");
  Call(Gpv({dyn}));
  EXPECT_EQ(Pairs(), (std::vector<std::string>{dyn + "1.Val=d", dyn + "2.Val=d"}));
  root_->Stub("instances/stub_inst", "3");
  Call(Gpv({dyn}));
  EXPECT_EQ(Pairs(), (std::vector<std::string>{dyn + "3.Val=d"}));
}

std::string Gpa(const std::vector<std::string> &names) {
  std::string body;
  for (const auto &n : names) body += "<string>" + n + "</string>";
  return "<cwmp:GetParameterAttributes><ParameterNames soapenc:arrayType=\"xsd:string[" +
         std::to_string(names.size()) + "]\">" + body + "</ParameterNames></cwmp:GetParameterAttributes>";
}

std::string Spa(const std::string &name, int notification) {
  return "<cwmp:SetParameterAttributes><ParameterList soapenc:arrayType=\"cwmp:SetParameterAttributesStruct[1]\">"
         "<SetParameterAttributesStruct><Name>" + name + "</Name><NotificationChange>1</NotificationChange>"
         "<Notification>" + std::to_string(notification) + "</Notification><AccessListChange>0</AccessListChange>"
         "<AccessList soapenc:arrayType=\"xsd:string[0]\"></AccessList></SetParameterAttributesStruct>"
         "</ParameterList></cwmp:SetParameterAttributes>";
}

// A table the device fills is read at every request whose names pass
// through it, whatever the request, once in it; instances still listed
// keep what the ACS set on them, and a list that cannot be read leaves the
// table as it was.
TEST_F(Rpc, DeviceTablesAsListedAtEachRequest) {
  const std::string dyn = std::string(kIgd) + "Dyn.";
  WriteAttri({});
  root_->Stub("value/stub_text#dyn", "d");
  root_->Stub("instances/stub_inst", "1 2");
  Call(Gpv({dyn}));
  ASSERT_EQ(Pairs().size(), 2u);
  auto reads = [&] { return Calls("stub_inst").size(); };

  // More listed: in the names, and by name, each request reading the list once.
  root_->Stub("instances/stub_inst", "1 2 3");
  size_t before = reads();
  Call(Gpn(dyn, "true"));
  EXPECT_EQ(Names(), (std::vector<std::string>{dyn + "1.", dyn + "2.", dyn + "3."}));
  EXPECT_EQ(reads(), before + 1);
  root_->Stub("instances/stub_inst", "1 2 3 4");
  Call(Gpv({dyn + "4.Val", dyn + "3.Val", dyn, dyn + "4.Val"}));
  EXPECT_EQ(Pairs(), (std::vector<std::string>{dyn + "4.Val=d", dyn + "3.Val=d", dyn + "1.Val=d", dyn + "2.Val=d",
                                               dyn + "3.Val=d", dyn + "4.Val=d", dyn + "4.Val=d"}))
      << Fault();
  EXPECT_EQ(reads(), before + 2);
  for (const char *n : {"1.Val", "3.Val"}) {
    Call(Spa(dyn + n, 2));
    EXPECT_EQ(X("count(//*[local-name()='SetParameterAttributesResponse'])"), "1") << last_;
  }
  EXPECT_EQ(ReadAttri(), (std::vector<std::string>{dyn + "1.Val", dyn + "3.Val"}));
  EXPECT_EQ(g_noti_count, 2);

  // Gone from the list: gone for every request; 1 keeps its Notification,
  // 3's goes from attri.conf, the count and orch's marks as at DeleteObject.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  root_->Stub("instances/stub_inst", "1 4");
  Call(Gpn(dyn, "false"));
  EXPECT_EQ(Names(), (std::vector<std::string>{dyn, dyn + "1.", dyn + "1.Val", dyn + "4.", dyn + "4.Val"}));
  EXPECT_EQ(ReadAttri(), std::vector<std::string>{dyn + "1.Val"});
  EXPECT_EQ(g_noti_count, 1);
  EXPECT_NE(root_->Calls().find("tr069-0#refresh_noti"), std::string::npos);
  for (const std::string &rpc :
       {Gpv({dyn + "2.Val"}), Gpa({dyn + "3.Val"}), Spa(dyn + "3.Val", 1), Gpn(dyn + "3.", "true")}) {
    Call(rpc);
    EXPECT_EQ(Fault(), "9005") << rpc;
  }
  Call(Spv({Pvs(dyn + "2.Val", "x", "xsd:string")}));
  EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{dyn + "2.Val", "9005"}}));
  Call(Gpa({dyn}));
  EXPECT_EQ(Pairs("ParameterAttributeStruct", "Notification"),
            (std::vector<std::string>{dyn + "1.Val=2", dyn + "4.Val=0"}));

  // The same number back is a new instance: nothing of the old one's.
  root_->Stub("instances/stub_inst", "1 3 4");
  Call(Gpa({dyn}));
  EXPECT_EQ(Pairs("ParameterAttributeStruct", "Notification"),
            (std::vector<std::string>{dyn + "1.Val=2", dyn + "3.Val=0", dyn + "4.Val=0"}));
  EXPECT_EQ(ReadAttri(), std::vector<std::string>{dyn + "1.Val"});

  // An unreadable list changes nothing.
  root_->Stub("result/stub_inst", "-1");
  Call(Gpn(dyn, "true"));
  EXPECT_EQ(Names(), (std::vector<std::string>{dyn + "1.", dyn + "3.", dyn + "4."}));
  WriteAttri({});
}

// A path is at most 255 characters: a name of exactly 255 is answered, one
// of 256 is a fault even though the tree holds it. Both live in a deeper
// copy of the tree for this case alone.
TEST_F(Rpc, GetParameterValuesNameLengthLimit) {
  std::string xml = agenttest::ReadFile(std::string(GW_TEST_DATA) + "/fixture/rpc_param.xml");
  const std::string anchor = "dev_func=\"stub_igd_text#config\"/>\n";
  size_t at = xml.find(anchor);
  ASSERT_NE(at, std::string::npos);
  std::string deep, path = std::string(kIgd) + "X_Config.";
  for (int i = 0; i < 7; i++) {
    std::string name(27, static_cast<char>('a' + i));
    deep += "<obj name=\"" + name + "\" rw=\"0\">\n";
    path += name + ".";
  }
  const std::string p255 = "P" + std::string(254 - path.size(), 'x'), p256 = p255 + "y";
  for (const std::string &p : {p255, p256})
    deep += "<param name=\"" + p + "\" type=\"string\" rw=\"0\" dev_func=\"stub_igd_text#long\"/>\n";
  for (int i = 0; i < 7; i++) deep += "</obj>\n";
  xml.insert(at + anchor.size(), deep);
  ASSERT_EQ(path.size() + p255.size(), 255u);
  free_object_tree();
  EXPECT_EQ(load_param_xml(xml.data(), xml.size()), 0);
  root_->Stub("value/stub_text#long", "L");
  Call(Gpv({path + p255}));
  EXPECT_EQ(Pairs(), std::vector<std::string>{path + p255 + "=L"}) << Fault();
  Call(Gpv({path + p256}));
  EXPECT_EQ(Fault(), "9005");
  EXPECT_EQ(X("count(//ParameterValueStruct)"), "0");
  // The suite's own tree back for the cases that follow.
  free_object_tree();
  std::string own = agenttest::ReadFile(std::string(GW_TEST_DATA) + "/fixture/rpc_param.xml");
  ASSERT_EQ(load_param_xml(own.data(), own.size()), 0);
}

TEST_F(Rpc, GetParameterValuesOfTheWholeTree) {
  std::string sock = root_->Path("/var/socks/comm_tr069-client.sock");
  root_->Stub("value/stub_text#config", "CONFIG-TEXT");
  root_->Stub("value/stub_text#rootname", "gw");
  root_->Stub("value/stub_text#when", "2026-01-02T03:04:05");
  root_->Stub("instances/stub_inst", "1");
  Call(Gpv({kIgd}));
  std::vector<std::string> whole = Pairs();
  ASSERT_GT(whole.size(), 10u);
  EXPECT_EQ(whole[0], std::string(kIgd) + "X_RootName=gw");
  EXPECT_NE(std::find(whole.begin(), whole.end(), std::string(kIgd) + "X_Config.ConfigFile="), whole.end());
  // Left out, but typed as every value is.
  EXPECT_EQ(X("string(//*[Name='" + std::string(kIgd) + "X_Config.ConfigFile']/Value/@*[local-name()='type'])"),
            "xsd:string");
  EXPECT_EQ(X("count(//ParameterValueStruct/Value[not(@*[local-name()='type'])])"), "0");
  std::vector<std::string> seen = agenttest::Lines(root_->Read("/var/devstub/igd.log"));
  ASSERT_FALSE(seen.empty());
  for (const std::string &l : seen) EXPECT_EQ(l.substr(l.find(' ')), " 1 1") << l;
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_EQ(gIGD.load(), 0);

  // As second name: the same values, the client not held open.
  std::filesystem::remove(root_->Path("/var/devstub/igd.log"));
  Call(Gpv({Di("SoftwareVersion"), kIgd}));
  std::vector<std::string> second = Pairs();
  ASSERT_EQ(second.size(), whole.size() + 1);
  EXPECT_EQ(std::vector<std::string>(second.begin() + 1, second.end()), whole);
  for (const std::string &l : agenttest::Lines(root_->Read("/var/devstub/igd.log")))
    EXPECT_EQ(l.substr(l.find(' ')), " 0 0") << l;

  // The empty name reads the same, also without the client.
  std::filesystem::remove(root_->Path("/var/devstub/igd.log"));
  Call(Gpv({""}), false);
  EXPECT_EQ(Pairs(), whole);
  for (const std::string &l : agenttest::Lines(root_->Read("/var/devstub/igd.log")))
    EXPECT_EQ(l.substr(l.find(' ')), " 0 0") << l;

  // A fault closes the client too.
  std::filesystem::remove(root_->Path("/var/devstub/igd.log"));
  root_->Stub("result/stub_text#sw", "-1");
  Call(Gpv({kIgd}));
  EXPECT_EQ(Fault(), "9002");
  EXPECT_FALSE(agenttest::Lines(root_->Read("/var/devstub/igd.log")).empty());
  for (const std::string &l : agenttest::Lines(root_->Read("/var/devstub/igd.log")))
    EXPECT_EQ(l.substr(l.find(' ')), " 1 1") << l;
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_EQ(gIGD.load(), 0);
}

TEST_F(Rpc, ValueDumpLeavesSecretsOut) {
  root_->Stub("value/stub_text#config", "CONFIG-TEXT");
  root_->Stub("value/stub_text#phrase", "hunter2");
  root_->Stub("value/stub_text#sw", "v9");
  pthread_mutex_lock(&tree_lock);
  EXPECT_EQ(get_path_val(kIgd), 0);
  EXPECT_EQ(get_path_val("InternetGatewayDevice.Nope."), 9005);
  pthread_mutex_unlock(&tree_lock);
  std::string log = Logged();
  EXPECT_NE(log.find("SoftwareVersion parameter succeed, value: v9"), std::string::npos);
  EXPECT_NE(log.find("X_KeyPassphrase parameter succeed, value: ***"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("CONFIG-TEXT"), std::string::npos);
  for (const auto &f : Calls()) EXPECT_NE(f[3], "pass");
}

TEST_F(Rpc, GetParameterNamesAndMethods) {
  Call(Gpn("", "true"));
  EXPECT_EQ(Names(), std::vector<std::string>{kIgd});
  EXPECT_EQ(X("string(//*[local-name()='ParameterList']/@*[local-name()='arrayType'])"),
            "cwmp:ParameterInfoStruct[1]");

  std::string igd = kIgd;
  Call(Gpn(igd, "1"));
  EXPECT_EQ(Names(), (std::vector<std::string>{igd + "X_RootName", igd + "DeviceInfo.", igd + "ManagementServer.",
                                               igd + "X_Config.", igd + "Conn.", igd + "Fixed.", igd + "Dyn."}));

  Call(Gpn(igd, "false"));
  std::vector<std::string> all = Names();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], igd);
  auto at = [&](const std::string &n) { return std::find(all.begin(), all.end(), n) - all.begin(); };
  EXPECT_EQ(at(igd + "DeviceInfo.SoftwareVersion"), at(igd + "DeviceInfo.") + 1);  // its parameters follow it
  EXPECT_LT(at(igd + "Dyn."), at(igd + "Conn.1."));  // sibling subtrees before children
  EXPECT_LT(at(igd + "Fixed.1."), at(igd + "Conn.1."));
  EXPECT_EQ(at(igd + "Fixed.1.Name"), at(igd + "Fixed.1.") + 1);
  for (const std::string &n : all) EXPECT_EQ(n.find(".0."), std::string::npos) << n;
  EXPECT_EQ(X("string(//ParameterInfoStruct[Name='" + igd + "DeviceInfo.X_Name']/Writable)"), "1");
  EXPECT_EQ(X("string(//ParameterInfoStruct[Name='" + igd + "DeviceInfo.SoftwareVersion']/Writable)"), "0");

  Call(Gpn(Di("X_Name"), "true"));
  EXPECT_EQ(Fault(), "9003");
  Call(Gpn(Di("X_Name"), "0"));
  EXPECT_EQ(Pairs("ParameterInfoStruct", "Writable"), std::vector<std::string>{Di("X_Name") + "=1"});
  Call(Gpn(igd + "Nope.", "true"));
  EXPECT_EQ(Fault(), "9005");
  Call(Gpn(igd, "yes"), false);
  EXPECT_EQ(Fault(), "9005");
  Call("<cwmp:GetParameterNames><ParameterPath>" + igd + "</ParameterPath></cwmp:GetParameterNames>", false);
  EXPECT_EQ(Fault(), "9005");
  Call(Gpn(igd + std::string(250, 'a') + ".", "true"), false);
  EXPECT_EQ(Fault(), "9005");

  Call("<cwmp:GetRPCMethods><junk>1</junk></cwmp:GetRPCMethods>", false);
  EXPECT_EQ(X("string(//MethodList/@*[local-name()='arrayType'])"), "cwmp:string[13]");
  std::vector<std::string> methods;
  for (int i = 1; i <= 13; i++) methods.push_back(X("string((//MethodList/string)[" + std::to_string(i) + "])"));
  EXPECT_EQ(methods, (std::vector<std::string>{"GetRPCMethods", "SetParameterValues", "GetParameterValues",
                                               "GetParameterNames", "GetParameterAttributes",
                                               "SetParameterAttributes", "AddObject", "DeleteObject", "Reboot",
                                               "Download", "Upload", "FactoryReset", "ScheduleInform"}));
  EXPECT_EQ(X("count(//MethodList/string)"), "13");
}

TEST_F(Rpc, AddObjectAndDeleteObject) {
  std::string conn = std::string(kIgd) + "Conn.";
  auto listed = [&] {
    Call(Gpn(conn, "true"));
    return Names();
  };
  ASSERT_EQ(listed(), std::vector<std::string>{conn + "1."});

  // The device answers a number the tree holds: taken back, 9002.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  root_->Stub("value/stub_obj#conn", "1");
  Call(Obj("AddObject", conn));
  EXPECT_EQ(Fault(), "9002");
  auto objs = Calls("stub_obj");
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0], (std::vector<std::string>{"stub_obj", "0", "-", "conn", "1"}));
  EXPECT_EQ(objs[1], (std::vector<std::string>{"stub_obj", "1", "1", "conn", "1"}));
  EXPECT_EQ(listed(), std::vector<std::string>{conn + "1."});

  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  root_->Stub("value/stub_obj#conn", "2");
  Call(Obj("AddObject", conn, "add-key"));
  EXPECT_EQ(X("string(//*[local-name()='AddObjectResponse']/InstanceNumber)"), "2");
  EXPECT_EQ(X("string(//*[local-name()='AddObjectResponse']/Status)"), "0");
  EXPECT_EQ(Calls("stub_obj", "0").size(), 1u);
  EXPECT_EQ(Calls("stub_paramkey", "1").at(0)[4], "add-key");
  EXPECT_EQ(giSetPerformed.load(), 1);
  EXPECT_EQ(listed(), (std::vector<std::string>{conn + "1.", conn + "2."}));
  Call(Gpn(conn + "2.", "true"));
  EXPECT_EQ(Names(), (std::vector<std::string>{conn + "2.Name", conn + "2.Enable"}));

  // At max: no device call.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  Call(Obj("AddObject", conn));
  EXPECT_EQ(Fault(), "9004");
  EXPECT_TRUE(Calls("stub_obj").empty());

  const std::pair<std::string, std::string> refused[] = {
      {std::string(kIgd) + "Conn", "9005"},        {conn + "1.", "9005"},
      {std::string(kIgd) + "Nope.", "9005"},       {std::string(kIgd) + "Fixed.", "9001"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.first);
    Call(Obj("AddObject", r.first), r.first.back() == '.');
    EXPECT_EQ(Fault(), r.second);
  }
  Call(Obj("DeleteObject", conn));
  EXPECT_EQ(Fault(), "9005");
  Call(Obj("DeleteObject", std::string(kIgd) + "Fixed.1."));
  EXPECT_EQ(Fault(), "9001");
  EXPECT_TRUE(Calls("stub_obj").empty());
  Call("<cwmp:AddObject><ObjectName>" + conn + "</ObjectName></cwmp:AddObject>", false);
  EXPECT_EQ(Fault(), "9005");

  // DeleteObject: the instance's attri.conf records go with it.
  WriteAttri({conn + "1.Name", conn + "2.Name", conn + "2.Enable"});
  Call(Obj("DeleteObject", conn + "2."));
  EXPECT_EQ(X("string(//*[local-name()='DeleteObjectResponse']/Status)"), "0");
  EXPECT_EQ(Calls("stub_obj", "1").at(0), (std::vector<std::string>{"stub_obj", "1", "2", "conn", "2"}));
  EXPECT_EQ(ReadAttri(), std::vector<std::string>{conn + "1.Name"});
  EXPECT_EQ(listed(), std::vector<std::string>{conn + "1."});

  // A ParameterKey the device cannot store: 9007 before the object
  // changes, for an add and for a delete alike.
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  root_->Stub("value/stub_obj#conn", "3");
  root_->Stub("result/stub_paramkey", "-2");
  Call(Obj("AddObject", conn));
  EXPECT_EQ(Fault(), "9007");
  Call(Obj("DeleteObject", conn + "1."));
  EXPECT_EQ(Fault(), "9007");
  EXPECT_TRUE(Calls("stub_obj").empty());
  EXPECT_TRUE(Calls("stub_paramkey", "1").empty());
  EXPECT_EQ(listed(), std::vector<std::string>{conn + "1."});
}

// A configuration text as the backup is uploaded: the header as a line of
// fields, then the Base64 of "<config><c>3</c></config>\n".
constexpr char kConfigText[] =
    "1128418134 | 1 | QMGW1 | 1.0.7 | 1767225600 | 3735928559 | 12345 | o_Obs64PGNvbmZpZz48Yz4zPC9jPjwvY29uZmlnPgo=";

// The session's end as the handler runs it (no transport is up here).
void EndSession() {
  if (!empty_qbuf_list.display) {
    for (qbuf_list *q : {&empty_qbuf_list, &send_qbuf_list, &recv_qbuf_list}) {
      ASSERT_EQ(init_list_member(q), 0);
    }
  }
  handle_termination();
}

// The save, apply and restart roles among calls.log's lines, in order.
std::vector<std::string> EndRoles(const std::vector<std::vector<std::string>> &calls) {
  std::vector<std::string> out;
  for (const auto &c : calls)
    if (c[0] == "stub_saveconfig" || c[0] == "stub_applycmd" || c[0] == "stub_taskreb") out.push_back(c[0]);
  return out;
}

// A configuration that reads well but whose write orch refuses restored
// nothing: 9002, and the session's save stays on, so what the session set
// before it is still saved and applied. One orch took stops that save.
TEST_F(Rpc, ConfigFileRestoreAndTheSessionSave) {
  const std::string cfg = std::string(kIgd) + "X_Config.ConfigFile";
  std::filesystem::create_directories(root_->Path("/var/tmp"));  // the restore's work files
  const struct {
    const char *write;  // the write role's result
    const char *fault;  // "": a response with Status 1
    int dont_store;
    std::vector<std::string> end;
  } cases[] = {
      {"-1", "9002", 0, {"stub_saveconfig", "stub_applycmd"}},
      {"0", "", 1, {"stub_taskreb"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.write);
    destroy_task_list();
    init_task_list();
    giSetPerformed = 0;
    giDontStoreConfig = 0;
    std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
    root_->Stub("result/stub_taskwst", c.write);
    Call(Spv({Pvs(Di("X_Name"), "before-config")}));
    ASSERT_EQ(giSetPerformed.load(), 1);
    Call(Spv({Pvs(cfg, kConfigText, "xsd:string")}));
    if (c.fault[0]) {
      EXPECT_EQ(ParamFaults(), (std::vector<std::pair<std::string, std::string>>{{cfg, c.fault}}));
    } else {
      EXPECT_EQ(X("string(//*[local-name()='SetParameterValuesResponse']/Status)"), "1");
    }
    // The text was read whole: the write was asked for.
    EXPECT_EQ(Calls("stub_taskwst").size(), 1u);
    EXPECT_EQ(giDontStoreConfig.load(), c.dont_store);
    EndSession();
    EXPECT_EQ(EndRoles(Calls()), c.end);
  }
  std::filesystem::remove(root_->Path("/var/devstub/result/stub_taskwst"));
}

// A session that restored a configuration ends without its save, and
// clears the flag with what it set: the next session's set is saved and
// applied again.
TEST_F(Rpc, SessionEndAfterARestore) {
  destroy_task_list();
  init_task_list();
  giSetPerformed = 1;
  giDontStoreConfig = 1;
  std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
  EndSession();
  EXPECT_EQ(EndRoles(Calls()), std::vector<std::string>{});
  EXPECT_EQ(giSetPerformed.load(), 0);
  EXPECT_EQ(giDontStoreConfig.load(), 0);
  Call(Spv({Pvs(Di("X_Name"), "next-session")}));
  EXPECT_EQ(giSetPerformed.load(), 1);
  EndSession();
  EXPECT_EQ(EndRoles(Calls()), (std::vector<std::string>{"stub_saveconfig", "stub_applycmd"}));
  EXPECT_EQ(giSetPerformed.load(), 0);
}

// A configuration restore due in the session replaces the whole
// configuration and the device restarts on it: a later SetParameterValues,
// AddObject or DeleteObject would be answered and then lost, so it is
// refused with 9001, nothing written and the ParameterKey kept. A Download
// of other content, or none, leaves them as they are.
TEST_F(Rpc, WritesAfterARestoreInTheSessionAreRefused) {
  const std::string cfg = std::string(kIgd) + "X_Config.ConfigFile", conn = std::string(kIgd) + "Conn.";
  std::filesystem::create_directories(root_->Path("/var/tmp"));  // the restore's work files
  auto download = [](const char *type) {
    return std::string("<cwmp:Download><CommandKey>dl</CommandKey><FileType>") + type +
           "</FileType><URL>http://127.0.0.1:1/f</URL><Username></Username><Password></Password>"
           "<FileSize>6000</FileSize><TargetFileName></TargetFileName><DelaySeconds>0</DelaySeconds>"
           "<SuccessURL></SuccessURL><FailureURL></FailureURL></cwmp:Download>";
  };
  const struct {
    const char *what;
    std::string first;  // the request before the writes
    bool refused;
  } cases[] = {
      {"a configuration file's Download", download("3 Vendor Configuration File"), true},
      {"a ConfigFile value", Spv({Pvs(cfg, kConfigText, "xsd:string")}), true},
      {"a web content Download", download("2 Web Content"), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    destroy_task_list();
    init_task_list();
    giSetPerformed = 0;
    giDontStoreConfig = 0;
    Call(c.first);
    EXPECT_EQ(Fault(), "");
    giSetPerformed = 0;
    std::filesystem::remove(root_->Path("/var/devstub/calls.log"));
    root_->Stub("value/stub_obj#conn", "2");
    Call(Spv({Pvs(Di("X_Name"), "after")}, "after-key"));
    EXPECT_EQ(Fault(), c.refused ? "9001" : "");
    EXPECT_TRUE(ParamFaults().empty());
    Call(Obj("AddObject", conn, "add-key"));
    EXPECT_EQ(Fault(), c.refused ? "9001" : "");
    // The instance added when taken, else one the tree holds.
    Call(Obj("DeleteObject", conn + (c.refused ? "1." : "2."), "del-key"));
    EXPECT_EQ(Fault(), c.refused ? "9001" : "");
    EXPECT_EQ(Sets(), c.refused ? std::vector<std::string>{} : std::vector<std::string>{"name=after"});
    EXPECT_EQ(Calls("stub_obj").size(), c.refused ? 0u : 2u);
    EXPECT_EQ(Calls("stub_paramkey").empty(), c.refused);
    EXPECT_EQ(giSetPerformed.load(), c.refused ? 0 : 1);
  }
  destroy_task_list();
  init_task_list();
  giDontStoreConfig = 0;
}

}  // namespace
