// The parameter tree, its instances, the device-function table and calls,
// attri.conf and the notification pass, in this process over the test
// device layer.
#include <gtest/gtest.h>
#include <string.h>

#include "agent_test.h"
#include "dev_bind.h"
#include "dev_func.h"
#include "devstub.h"
#include "init.h"
#include "logger.h"
#include "param_attri.h"
#include "set_param_val.h"
#include "settings.h"
#include "TRF_param.h"

namespace {

using agenttest::AgentRoot;

// Each object stands for one case. Box has no instances. Multi has a template named "0" that is
// copied for each number the device lists. Ranged has two templates and picks one by number, 2 to
// 4 or 5 to 8. Added has rw 1, so its device function is not used to fill it, and it starts with
// its template alone. Many expected lists below depend on the order of the elements here.
const char kXml[] = R"(<!--Param.xml--><TR069><roles><lib name="x"/><ktp_send_cmd name="stub_ktp_send_cmd"/></roles>
<obj name="InternetGatewayDevice" rw="0">
<param name="Top" type="string" rw="0" dev_func="stub_text#top"/>
<obj name="Box" rw="0">
<param name="A" type="string" rw="0" dev_func="stub_text" noti="1" noti_op="cfg:box-0 a:box-0 a2"/>
<param name="B" type="string" rw="0" dev_func="stub_text"/>
<param name="C" type="string" rw="0" dev_func="stub_text"/>
<param name="D" type="string" rw="0" dev_func="stub_text" noti="1" noti_op="cfg:box-0 d"/>
</obj>
<obj name="Multi" rw="2" max="8" obj_instance_func="stub_inst">
<obj name="0" rw="0">
<param name="A" type="string" rw="0" dev_func="stub_text" noti="1" noti_op="cfg:X-%1 K:X-%1+ K:m-0 k%1%/s:m-0 plain:nospace"/>
<param name="B" type="string" rw="0" dev_func="stub_text"/>
<param name="C" type="string" rw="0" dev_func="stub_text"/>
<param name="D" type="string" rw="0" dev_func="stub_text"/>
<obj name="Sub" rw="0"><param name="X" type="int" rw="1" dev_func="stub_int"/></obj>
</obj>
</obj>
<obj name="Ranged" rw="2" max="4" obj_instance_func="stub_inst2">
<obj name="0" rw="0" range_start="2" range_end="4"><param name="N" type="string" rw="0" dev_func="stub_text" noti="2" noti_op="cfg:r-%1 n"/></obj>
<obj name="0" rw="0" range_start="5" range_end="8"><param name="M" type="string" rw="0" dev_func="stub_text"/></obj>
</obj>
<obj name="Added" rw="1" max="4" obj_instance_func="stub_inst"><obj name="0" rw="0"><param name="V" type="string" rw="2" dev_func="stub_text"/></obj></obj>
</obj></TR069>)";

// The root directory and the logger are shared by the suite, while the tree is built anew for each
// test: load_param_xml() fills the global root with objects and templates, then init_multi_obj()
// asks the stubs for instance numbers and copies the templates. Tests change that tree freely, and
// TearDown() frees it. The log is not cleared between tests, so Logged() cuts off what was there
// before.
class Tree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new AgentRoot("agenttree");
    // Both directories have to be set before the two init calls below, which work with them.
    snprintf(conf_dir, sizeof conf_dir, "/etc/tr069/");
    snprintf(log_dir, sizeof log_dir, "/var/tr069/");
    ASSERT_EQ(init_conf_path(), 0);
    ASSERT_EQ(init_logger(), 0);
    log_out_mode = 1;
    // Several tests look for messages in the log, so the level must let those messages through.
    def_level = 4;
    log_size = 1 << 20;  // no rotation: tests read what they logged from cpe.log
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    // The stub answers live below this directory, so it is emptied before the two Stub() calls and
    // not after them.
    std::filesystem::remove_all(root_->Path("/var/devstub"));
    std::filesystem::remove(root_->Path("/var/asd/attri.conf"));
    root_->Stub("instances/stub_inst", "1 2");
    // 3 falls into the first range of Ranged and 6 into the second; 9 is outside both and has to
    // be skipped.
    root_->Stub("instances/stub_inst2", "3 6 9");
    // The mark is taken before the tree is loaded, so messages from loading count as this test's
    // own.
    mark_ = Log().size();
    ASSERT_EQ(load_param_xml(kXml, sizeof kXml - 1), 0);
    ASSERT_EQ(init_multi_obj(&root), 0);
  }
  void TearDown() override { free_object_tree(); }

  static std::string Log() { return root_->Read("/var/tr069/cpe.log"); }
  // What was logged since the test began.
  std::string Logged() const { return Log().substr(mark_); }
  // A null object gives an empty list, so a search that failed shows up as a wrong list and not as
  // a crash.
  static std::vector<std::string> Names(const TR_object *o) {
    std::vector<std::string> n;
    for (const TR_param *p = o ? o->param : nullptr; p; p = p->next) n.push_back(p->name);
    return n;
  }
  // Templates are children like the others and appear under their name "0". Unlike Names(), this
  // needs an object that is not null.
  static std::vector<std::string> Instances(const TR_object *o) {
    std::vector<std::string> n;
    for (const TR_object *c = o->next_layer; c; c = c->next) n.push_back(c->name);
    return n;
  }

  static AgentRoot *root_;
  size_t mark_ = 0;
};
AgentRoot *Tree::root_;

using V = std::vector<std::string>;

TEST_F(Tree, ParamSearch) {
  EXPECT_EQ(param_search(nullptr), &root);
  EXPECT_EQ(param_search("InternetGatewayDevice."), &root);
  // A final dot asks for an object, and without it the last name must be a parameter, so the bare
  // root name finds nothing. The template "0" is in the tree but cannot be reached by a path, and
  // neither can instance 3, which the stub does not list.
  struct Case {
    const char *path;
    const char *found;   // name of the node found, or nullptr
    const char *logged;  // a message it logs, or nullptr
  } cases[] = {
      {"InternetGatewayDevice", nullptr, nullptr},
      {"InternetGatewayDevice.Top", "Top", nullptr},
      {"InternetGatewayDevice.Nope", nullptr, "parameter in full is not found"},
      {"InternetGatewayDevice..Box.", nullptr, "wrong parameter path"},
      {"InternetGatewayDevice.Box..A", nullptr, "wrong parameter path"},
      {".InternetGatewayDevice.Box.", nullptr, "Device is not match"},
      {"Device.Box.A", nullptr, "Device is not match"},
      {"InternetGatewayDevice.Box.", "Box", "object search success"},
      {"InternetGatewayDevice.Box.A", "A", "parameter in full path has find"},
      {"InternetGatewayDevice.Box.Z", nullptr, "parameter in full path is not found"},
      {"InternetGatewayDevice.Box.A.X", nullptr, "layer search parameter path error"},
      {"InternetGatewayDevice.Multi.0.A", nullptr, "layer search parameter path error"},
      {"InternetGatewayDevice.Multi.0.", nullptr, "layer search parameter path error"},
      {"InternetGatewayDevice.Multi.2.A", "A", nullptr},
      {"InternetGatewayDevice.Multi.2.Sub.X", "X", nullptr},
      {"InternetGatewayDevice.Multi.3.A", nullptr, "layer search parameter path error"},
  };
  for (const Case &c : cases) {
    // The log length before the call limits the search below to what this one path logged.
    size_t before = Log().size();
    void *n = param_search(c.path);
    if (c.found) {
      ASSERT_NE(n, nullptr) << c.path;
      // param_search() returns a void pointer, and the final dot is what tells which type it
      // points to. The wrong cast would read the name from another structure.
      bool object = c.path[strlen(c.path) - 1] == '.';
      EXPECT_STREQ(object ? static_cast<TR_object *>(n)->name : static_cast<TR_param *>(n)->name, c.found) << c.path;
    } else {
      EXPECT_EQ(n, nullptr) << c.path;
    }
    if (c.logged) {
      EXPECT_NE(Log().substr(before).find(c.logged), std::string::npos) << c.path;
    }
  }
  // The path has 22 + 250 = 272 characters and gets null like an unknown name.
  EXPECT_EQ(param_search(("InternetGatewayDevice." + std::string(250, 'x')).c_str()), nullptr);
}

TEST_F(Tree, CommentsAreNoElements) {
  // The fixture has already loaded kXml into the global root, so that tree is freed before another
  // one is loaded.
  free_object_tree();
  const char xml[] =
      "<!--Param.xml: obj and lib elements--><TR069><roles><lib name=\"x\"/><!-- roles -->"
      "<ktp_send_cmd name=\"k\"/></roles><obj name=\"InternetGatewayDevice\" rw=\"0\">"
      "<param name=\"A\" type=\"string\" rw=\"0\" dev_func=\"f\"/><!-- more -->"
      "<param name=\"B\" type=\"string\" rw=\"0\" dev_func=\"f\"/></obj></TR069>";
  ASSERT_EQ(load_param_xml(xml, sizeof xml - 1), 0);
  // The comment between the two parameters neither becomes a node nor cuts the list short.
  EXPECT_EQ(Names(&root), (V{"A", "B"}));
  EXPECT_STREQ(dev_ktpsendcmd_func, "k");
}

TEST_F(Tree, ListOrderAndLocate) {
  // A new node goes in directly behind the first one, so loading A, B, C, D gives A, then A B, A C
  // B and A D C B. Copying a template runs through that list and inserts the same way: A, A D, A C
  // D, A B C D. Instances therefore show the order of the XML again.
  EXPECT_EQ(Names(object_search("InternetGatewayDevice.Box.")), (V{"A", "D", "C", "B"}));
  EXPECT_EQ(Names(object_search("InternetGatewayDevice.Multi.1.")), (V{"A", "B", "C", "D"}));
  TR_object *sub = object_search("InternetGatewayDevice.Multi.2.Sub.");
  ASSERT_NE(sub, nullptr);
  // locate holds the instance numbers on the way down, here the 2 of Multi; the entries behind it
  // stay 0.
  EXPECT_EQ(sub->locate[0], 2);
  EXPECT_EQ(sub->locate[1], 0);
  // The copied parameter points to the copied object, not to the one in the template.
  EXPECT_EQ(parameter_search("InternetGatewayDevice.Multi.2.Sub.X")->parent, sub);
  // Ranged: 3 from the first template, 6 from the second, 9 skipped.
  TR_object *ranged = object_search("InternetGatewayDevice.Ranged.");
  EXPECT_EQ(Instances(ranged), (V{"0", "0", "3", "6"}));
  EXPECT_EQ(Names(object_search("InternetGatewayDevice.Ranged.6.")), V{"M"});
  // The base is the start of the range, so instance 3 counts as 3 - 2 = 1 in the notification
  // text; NotiSubstitution expects "r-1" for it.
  EXPECT_EQ(parameter_search("InternetGatewayDevice.Ranged.3.N")->range_base, 2);
  EXPECT_NE(Logged().find("skipping instance_num:9 range start:2 range_end:4!"), std::string::npos);
}

TEST_F(Tree, AddObjectTreeRefusals) {
  TR_object *ranged = object_search("InternetGatewayDevice.Ranged.");
  TR_object *added = object_search("InternetGatewayDevice.Added.");
  // Each refusal has to leave the tree as it was, which the list after them checks. The 0 further
  // down is refused as well, being the name of the templates.
  EXPECT_EQ(add_object_tree(9, ranged), -1);  // outside both ranges
  EXPECT_EQ(add_object_tree(1, ranged), -1);
  EXPECT_EQ(add_object_tree(3, ranged), -1);  // already there
  EXPECT_EQ(add_object_tree(0, added), -1);
  EXPECT_EQ(add_object_tree(1, object_search("InternetGatewayDevice.Box.")), -1);  // no template
  EXPECT_EQ(Instances(ranged), (V{"0", "0", "3", "6"}));
  EXPECT_NE(Logged().find("instance number 9 exceeds the range end 8"), std::string::npos);
  EXPECT_NE(Logged().find("This instance number is exist in tree:3!"), std::string::npos);
  EXPECT_NE(Logged().find("config file fault first name is '0'!"), std::string::npos);
  // 7 lies in the range 5 to 8, so it is built from the second template.
  EXPECT_EQ(add_object_tree(7, ranged), 0);
  EXPECT_EQ(add_object_tree(1000, added), 0);  // no range: any number
  EXPECT_EQ(Instances(ranged), (V{"0", "0", "3", "6", "7"}));
}

TEST_F(Tree, RenewRereadsDeviceInstancesOnly) {
  TR_object *multi = object_search("InternetGatewayDevice.Multi.");
  TR_object *added = object_search("InternetGatewayDevice.Added.");
  TR_object *ranged = object_search("InternetGatewayDevice.Ranged.");
  ASSERT_EQ(add_object_tree(3, added), 0);
  // The XML gives this parameter noti 1. The 2 serves as a mark: an instance that is kept still
  // has it, and one built again from the template would be back at 1.
  parameter_search("InternetGatewayDevice.Multi.2.A")->noti = 2;
  root_->Stub("instances/stub_inst", "2 5");
  root_->Stub("instances/stub_inst2", "4 8");
  EXPECT_EQ(renew_object_tree(&root), 0);
  // Instance 1 is no longer listed and goes, 2 stays, and 5 is new. Added uses the same stub
  // function but keeps its 3, because with rw 1 its instances do not come from the device.
  EXPECT_EQ(Instances(multi), (V{"0", "2", "5"}));
  EXPECT_EQ(Instances(added), (V{"0", "3"}));  // rw 1: kept
  EXPECT_EQ(Instances(ranged), (V{"0", "0", "4", "8"}));
  // An instance still listed is kept as it was; both templates still serve.
  EXPECT_EQ(parameter_search("InternetGatewayDevice.Multi.2.A")->noti, 2);
  EXPECT_EQ(parameter_search("InternetGatewayDevice.Multi.5.A")->noti, 1);
  // Both templates must survive the removal of their copies, or no further instance could be built
  // from them.
  EXPECT_EQ(add_object_tree(7, ranged), 0);
  EXPECT_EQ(Names(object_search("InternetGatewayDevice.Ranged.7.")), V{"M"});
}

TEST_F(Tree, DelObject) {
  TR_object *multi = object_search("InternetGatewayDevice.Multi.");
  del_object(multi, object_search("InternetGatewayDevice.Multi.1."));
  EXPECT_EQ(Instances(multi), (V{"0", "2"}));
  EXPECT_EQ(parameter_search("InternetGatewayDevice.Multi.1.A"), nullptr);
  // The object exists but hangs below another parent, so the call must leave both lists alone.
  del_object(multi, object_search("InternetGatewayDevice.Ranged.3."));  // not one of its instances
  EXPECT_NE(object_search("InternetGatewayDevice.Ranged.3."), nullptr);
}

TEST_F(Tree, AttriConfRecords) {
  ASSERT_EQ(init_attr(), 0);
  // A new file holds nothing but its record count, four zero bytes.
  EXPECT_EQ(root_->Read("/var/asd/attri.conf"), std::string(4, '\0'));
  EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.Top"), -2);
  EXPECT_EQ(handle_conf(0, 0, "InternetGatewayDevice.Top", 2, "Subscriber"), 0);  // nothing to do
  EXPECT_EQ(handle_conf(1, 0, "InternetGatewayDevice.Top", 2, "Subscriber"), 0);
  EXPECT_EQ(handle_conf(0, 1, "InternetGatewayDevice.Box.A", 1, ""), 0);
  EXPECT_EQ(handle_conf(1, 0, "InternetGatewayDevice.Top", 1, "Subscriber"), 0);  // changed in place
  // The result is the record's position, not its notification: Box.A is second and gives 1 here,
  // and after Top is removed it moves up and gives 0. A name without a record gives -2, and a file
  // that cannot be read gives -1.
  EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.Box.A"), 1);
  std::vector<TR_param_attr> r;
  ASSERT_EQ(read_attri_conf(r), ATTR_OK);
  // Four calls leave two records: the first had nothing to do, and the last changed Top's record
  // where it stood.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_STREQ(r[0].name, "InternetGatewayDevice.Top");
  EXPECT_EQ(r[0].notification, 1);
  // The count is stored in big-endian order. The expected string needs its length given, since it
  // starts with NUL bytes.
  EXPECT_EQ(root_->Read("/var/asd/attri.conf").substr(0, 4), std::string("\0\0\0\2", 4));
  EXPECT_EQ(handle_conf(2, 0, "InternetGatewayDevice.Top", 0, ""), 0);
  EXPECT_EQ(handle_conf(2, 0, "InternetGatewayDevice.Top", 0, ""), 0);  // absent: nothing
  EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.Box.A"), 0);
  EXPECT_EQ(handle_conf(1, 0, std::string(260, 'p').c_str(), 1, ""), -1);  // no record holds it
  // Every write went through the link, which stayed a link.
  struct stat st;
  // lstat() looks at the link itself; stat() would follow it and could not tell whether a write
  // had replaced it with a plain file.
  ASSERT_EQ(lstat(root_->Path("/etc/tr069/attri.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A count above the records makes reads fail.
  root_->Write("/var/asd/attri.conf", std::string("\0\0\0\3", 4) + std::string(332, '\0'));
  EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.Top"), -1);
  // A file that cannot be read is not written either, so a damaged one is not replaced by a single
  // new record.
  EXPECT_EQ(handle_conf(1, 0, "InternetGatewayDevice.Top", 1, ""), -1);
}

TEST_F(Tree, DelAttriConf) {
  ASSERT_EQ(init_attr(), 0);
  struct stat before, after;
  ASSERT_EQ(stat(root_->Path("/var/asd/attri.conf").c_str(), &before), 0);
  EXPECT_EQ(del_attri_conf("InternetGatewayDevice.Multi.2."), 0);  // count 0
  // Multi.22 begins with the same characters as Multi.2, and just the final dot of the deleted
  // path keeps them apart.
  for (const char *p : {"InternetGatewayDevice.Multi.2.A", "InternetGatewayDevice.Multi.22.A",
                        "InternetGatewayDevice.Multi.2.Sub.X", "InternetGatewayDevice.Top"})
    ASSERT_EQ(handle_conf(1, 0, p, 1, "Subscriber"), 0);
  // The state is taken again here because the four writes above may each have put a new file in
  // place.
  ASSERT_EQ(stat(root_->Path("/var/asd/attri.conf").c_str(), &before), 0);
  EXPECT_EQ(del_attri_conf("InternetGatewayDevice.Box."), 0);  // nothing below it: not rewritten
  ASSERT_EQ(stat(root_->Path("/var/asd/attri.conf").c_str(), &after), 0);
  // A rewrite that puts a new file in place changes the inode, so the same number shows that the
  // file was left alone.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(del_attri_conf("InternetGatewayDevice.Multi.2."), 0);
  std::vector<TR_param_attr> r;
  ASSERT_EQ(read_attri_conf(r), ATTR_OK);
  // Of the four records, Multi.2.A and Multi.2.Sub.X are gone, and the rest keep their order.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_STREQ(r[0].name, "InternetGatewayDevice.Multi.22.A");
  EXPECT_STREQ(r[1].name, "InternetGatewayDevice.Top");
}

TEST_F(Tree, NotiSubstitution) {
  ASSERT_EQ(init_noti(), 0);
  // Each part of noti_op gives one line. %1 becomes the instance number minus its base, and a +
  // behind it adds one: Multi.1 gives X-0 and X-1, Multi.2 gives X-1 and X-2. In "k%1%/s" the
  // second % ends the number, which gives "k0/s" and "k1/s". A part without a space,
  // "plain:nospace", is cut at its colon. The objects come in tree order, so Ranged is ahead of
  // Multi.
  EXPECT_EQ(root_->Read("/var/tr069/noti.conf"),
            "cfg box-0 a InternetGatewayDevice.Box.A\n"
            "cfg box-0 a2 InternetGatewayDevice.Box.A\n"
            "cfg box-0 d InternetGatewayDevice.Box.D\n"
            "cfg r-1 n InternetGatewayDevice.Ranged.3.N\n"
            "cfg X-0 K InternetGatewayDevice.Multi.1.A\n"
            "cfg X-1 K InternetGatewayDevice.Multi.1.A\n"
            "cfg m-0 k0/s InternetGatewayDevice.Multi.1.A\n"
            "cfg m-0 plain InternetGatewayDevice.Multi.1.A\n"
            "cfg X-1 K InternetGatewayDevice.Multi.2.A\n"
            "cfg X-2 K InternetGatewayDevice.Multi.2.A\n"
            "cfg m-0 k1/s InternetGatewayDevice.Multi.2.A\n"
            "cfg m-0 plain InternetGatewayDevice.Multi.2.A\n");
  // The count is of parameters and not of lines: Box.A, Box.D, Ranged.3.N, Multi.1.A and Multi.2.A
  // make five, with twelve lines between them.
  EXPECT_EQ(g_noti_count, 5);
}

TEST_F(Tree, RefusedMarkEndsThatObjectsPass) {
  // The name of the stub file includes the arguments, so just this message to the queue is refused
  // and others still succeed.
  root_->Stub("result/stub_ktp_send_cmd#cfgmgr-0#add_attribute", "-1");
  EXPECT_EQ(init_noti(), 0);
  // Box's pass ended at its first line; its later siblings went with it.
  EXPECT_EQ(root_->Read("/var/tr069/noti.conf"), "cfg box-0 a InternetGatewayDevice.Box.A\n");
  // The refresh message is sent even though a mark was refused.
  EXPECT_NE(root_->Calls().find("tr069-0#refresh_noti"), std::string::npos);
}

TEST_F(Tree, RolesAreRead) {
  EXPECT_STREQ(dev_lib_path, "x");
  EXPECT_STREQ(dev_ktpsendcmd_func, "stub_ktp_send_cmd");
  // kXml names no reboot role, so its name stays empty.
  EXPECT_STREQ(dev_reboot_func, "");
}

TEST_F(Tree, CallDevFunc) {
  // The stub's value is chosen by function, arguments and instance: "@2" is the first entry of
  // locate.
  root_->Stub("value/stub_text#p1#p2@2", "two");
  char value[DEV_VALUE_SIZE] = {};
  int locate[4] = {2, 0, 0, 0};
  EXPECT_EQ(call_dev_func("stub_text#p1#p2", DEV_OP_GET, value, locate), 0);
  EXPECT_STREQ(value, "two");
  // The fields are the function, the operation (0 for get, 1 for set), the instance, the arguments
  // and the value. A function called without arguments shows "-" there, as the set below does.
  EXPECT_NE(root_->Calls().find("stub_text\t0\t2\tp1#p2\ttwo\n"), std::string::npos);
  root_->Stub("result/stub_int", "-2");
  int v = 5;
  // The function's own result comes back unchanged, so -2 can be told from the -1 of a name that
  // is not found.
  EXPECT_EQ(call_dev_func("stub_int", DEV_OP_SET, &v, locate), -2);
  EXPECT_NE(root_->Calls().find("stub_int\t1\t2\t-\t5\n"), std::string::npos);
  EXPECT_EQ(call_dev_func("stub_absent", DEV_OP_GET, value, locate), -1);
  EXPECT_NE(Logged().find("ERROR : UNKNOWN SYMBOL"), std::string::npos);
  std::string calls = root_->Calls();
  // A function name of 32 characters and a null name are both refused before a call; the unchanged
  // call log at the end shows that.
  EXPECT_EQ(call_dev_func((std::string(32, 's') + "#a").c_str(), DEV_OP_GET, value, locate), -1);
  EXPECT_EQ(call_dev_func(nullptr, DEV_OP_GET, value, locate), -1);
  EXPECT_EQ(root_->Calls(), calls);
}

TEST(Generator, RefusesANameBoundToTwoFunctions) {
  // The test runs the generator script with CMake on small lists. A name may occur twice if it has
  // the same function each time, and both rows are then kept. Two functions for one name, a row
  // without a function, or a quote that would end the C string early must make the script fail.
  gw::TestRoot dir("agentgen");
  std::string list = dir.path() + "/dev_func.list";
  struct Case {
    const char *rows;
    bool ok;
  } cases[] = {
      {"b fb\na fa\nb fb\n", true},
      {"b fb\na fa\nb fc\n", false},
      {"only_a_name\n", false},
      {"n\"q f\n", false},
  };
  for (const Case &c : cases) {
    agenttest::WriteFile(list, c.rows);
    std::string out = dir.path() + "/table.cc";
    // The paths stand in single quotes for the shell. system() returns 0 if the script succeeded,
    // and its messages are dropped because failures are expected here.
    std::string cmd = std::string("'") + CMAKE_BIN + "' -DLIST='" + list + "' -DOUT='" + out + "' -P '" +
                      GEN_SCRIPT + "' >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()) == 0, c.ok) << c.rows;
    if (c.ok) {
      std::string table = agenttest::ReadFile(out);
      EXPECT_NE(table.find("{\"a\", reinterpret_cast<dev_fn_ptr>(&fa)},\n    {\"b\", reinterpret_cast<dev_fn_ptr>(&fb)},\n"
                           "    {\"b\", reinterpret_cast<dev_fn_ptr>(&fb)},\n    {nullptr, nullptr}};"),
                std::string::npos)
          << table;
      // The closing null row is not part of the count.
      EXPECT_NE(table.find("dev_func_table_rows = 3;"), std::string::npos);
    }
  }
}

TEST(Table, SortedAndSearched) {
  ASSERT_GT(dev_func_table_rows, 2);
  // The order is that of strcmp(), by byte value and with no regard to locale. Equal neighbours
  // are allowed, since a name may be listed twice.
  for (int i = 0; i + 1 < dev_func_table_rows; i++)
    EXPECT_LE(strcmp(dev_func_table[i].name, dev_func_table[i + 1].name), 0) << dev_func_table[i].name;
  EXPECT_EQ(dev_func_table[dev_func_table_rows].name, nullptr);
  // These functions have the names of the system's loader calls but search the table built into
  // the program, so "x" need not exist as a library.
  void *h = devbind::dlopen("x", 1);
  ASSERT_NE(h, nullptr);
  const char *first = dev_func_table[0].name;
  const char *last = dev_func_table[dev_func_table_rows - 1].name;
  EXPECT_STREQ(first, "Stub_Alias");  // upper case sorts first
  EXPECT_EQ(devbind::dlsym(h, first), dev_func_table[0].function);
  EXPECT_EQ(devbind::dlsym(h, last), dev_func_table[dev_func_table_rows - 1].function);
  EXPECT_EQ(devbind::dlsym(h, "Stub_Alias"), reinterpret_cast<dev_fn_ptr>(&stub_text));
  // The names probe the edges of the search: before the first row, behind the last, one character
  // short, one too many, and empty. Arguments after # are not cut off here, so the caller has to
  // do that first.
  for (const char *missing : {"AAA", "zzz", "stub_text#a", "stub_tex", "stub_textt", ""}) {
    EXPECT_EQ(devbind::dlsym(h, missing), nullptr) << missing;
    EXPECT_STREQ(devbind::dlerror(), "UNKNOWN SYMBOL\n");
    EXPECT_STREQ(devbind::dlerror(), "UNKNOWN SYMBOL\n");  // reading does not clear it
  }
  // A lookup that succeeds clears the earlier error, which reading it did not do.
  EXPECT_NE(devbind::dlsym(h, "stub_text"), nullptr);
  EXPECT_EQ(devbind::dlerror(), nullptr);
  EXPECT_EQ(devbind::dlsym(h, nullptr), nullptr);
  EXPECT_STREQ(devbind::dlerror(), "BAD PARAMETER\n");
  EXPECT_EQ(devbind::dlclose(h), 0);
  EXPECT_EQ(devbind::dlerror(), nullptr);
  EXPECT_EQ(devbind::dlclose(nullptr), 0);
}

}  // namespace
