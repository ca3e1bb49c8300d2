// In-process tests of the core: registry wrappers, dependencies, events,
// timers, the request lock and the timed command wrapper.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "devmgr.h"
#include "event.h"
#include "exec.h"
#include "gw/testroot.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "orch.h"
#include "request.h"
#include "timer.h"

// Allocation failure on demand: while armed, every operator new throws.
std::atomic<bool> g_fail_new{false};

void *operator new(std::size_t n) {
  void *p = g_fail_new ? nullptr : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

std::vector<std::string> g_calls;
std::string g_log;

void tap(int, const char *text) { g_log += text; }

uint32_t TStart(Manager_s *, Instance_s *i) {
  g_calls.push_back(std::string("start ") + i->name);
  i->state = INST_RUNNING;
  return 0;
}
uint32_t TStop(Manager_s *, Instance_s *i) {
  g_calls.push_back(std::string("stop ") + i->name);
  i->state = INST_STOPPED;
  return 0;
}
int32_t TEvent(Manager_s *, Instance_s *i, Event_s *e) {
  std::string data = e->data ? std::string(static_cast<char *>(e->data), e->size) : "";
  g_calls.push_back(std::string(i->name) + " got " + std::to_string(e->type) + " " + data);
  return 0;
}
uint32_t TRequest(Manager_s *, Instance_s *i, UIKeyList_s *resp, const char *key, const char *value) {
  if (std::strcmp(key, "nomem") == 0) throw std::bad_alloc();
  QueryAddToResponse(i->name, resp, key, value);
  return std::strcmp(key, "fail") == 0 ? 42 : 0;
}

class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    OrchResetForTests();
    g_calls.clear();
    g_log.clear();
    OrchLogSetTap(tap);
    full_ = OrchAllocate("tm");
    full_->StartInst = TStart;
    full_->StopInst = TStop;
    full_->EventHnd = TEvent;
    full_->QueryHnd = full_->CommandHnd = full_->GetHandler = full_->SetHandler = TRequest;
    ASSERT_EQ(OrchAddToList(full_), 0u);
    bare_ = OrchAllocate("bare");
    ASSERT_EQ(OrchAddToList(bare_), 0u);
    ASSERT_EQ(OrchAddToList(CreateTimerOrch()), 0u);
    ASSERT_EQ(OrchAddToList(CreateMessageOrch()), 0u);
    ASSERT_EQ(OrchAddToList(CreateCoreOrch()), 0u);
    StartAllManagers();
  }
  void TearDown() override {
    OrchLogSetTap(nullptr);
    UIUtilsFreeKeys(&answer_);
    OrchResetForTests();
  }
  Instance_s *make(const char *name, uint32_t state) {
    Instance_s *i = CreateInstance(name);
    if (i) i->state = state;
    return i;
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (UIKey_s *k = answer_.head; k; k = k->next) out.push_back(std::string(k->key) + "=" + k->value);
    return out;
  }
  gw::TestRoot tmp_{"orchcore", {"/var", "/etc"}};
  const std::string root_ = tmp_.path();
  Manager_s *full_ = nullptr;
  Manager_s *bare_ = nullptr;
  UIKeyList_s answer_ = {nullptr, nullptr};
};

TEST_F(Core, RegistryNamesAndDuplicates) {
  Manager_s *dup = OrchAllocate("tm");
  EXPECT_EQ(OrchAddToList(dup), 1u);
  EXPECT_EQ(FindManager("tm"), full_);
  std::free(dup->name);
  std::free(dup);
  EXPECT_EQ(OrchAddToList(nullptr), 1u);
  EXPECT_NE(CreateInstance("tm-0"), nullptr);
  EXPECT_EQ(CreateInstance("tm-0"), nullptr);
  EXPECT_EQ(CreateInstance("nodash"), nullptr);
  EXPECT_EQ(CreateInstance("nosuch-0"), nullptr);
  EXPECT_NE(CreateInstance("tm-7"), nullptr);
  EXPECT_EQ(GetInstNumOfOrch("tm"), 2u);
  EXPECT_EQ(std::string(full_->instances->next->name), "tm-7"); // creation order
  EXPECT_EQ(GetInstanceId("wan-12"), 12u);
  EXPECT_EQ(GetInstanceId("port-1-2"), 1u);
  EXPECT_EQ(GetInstanceId("wan"), 0u);
  EXPECT_EQ(GetInstanceId("wan--1"), 0u);
  EXPECT_EQ(GetInstanceId("wan- 3"), 0u);
  EXPECT_EQ(full_->private_data, nullptr);
  EXPECT_EQ(DeleteInstance("tm-0"), 0u);
  EXPECT_EQ(DeleteInstance("tm-0"), 2u);
  EXPECT_EQ(DeleteInstance("zz-0"), 1u);
  // A manager part longer than any manager name names none.
  EXPECT_EQ(FindManagerByInstId("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-0"), nullptr);
  for (const char *line : {"!!!!!!Manager name(tm) is duplicated\n", "Couldn't resolve manager name from nodash\n",
                           "Couldn't find manager:nosuch\n", "Couldn't parse instance Id from wan\n",
                           "Deleting Instance(tm-0) from orch(tm)\n"})
    EXPECT_NE(g_log.find(line), std::string::npos) << line;
}

TEST_F(Core, WrapperCodes) {
  struct Case {
    const char *inst;
    uint32_t state;
    bool transaction;
    uint32_t deleting;
    uint32_t start, stop, query, command, get, set;
    int32_t event;
  };
  const Case cases[] = {
      // inst      state            tx     del start stop query cmd get set event
      {"tm-1", INST_CREATED, false, 0, 0, 3, 3, 3, 5, 5, -3},
      {"tm-2", INST_RUNNING, true, 0, 3, 0, 0, 0, 0, 0, 0},
      {"tm-3", INST_RUNNING, false, 0, 3, 0, 0, 0, 5, 5, 0},
      {"tm-4", INST_STOPPED, true, 0, 0, 3, 3, 3, 4, 4, -3},
      {"tm-5", INST_STOPPING, true, 1, 0, 3, 3, 3, 3, 3, -3},
      {"tm-6", INST_STARTING, true, 0, 3, 0, 3, 3, 0, 0, -3},
      {"bare-0", INST_RUNNING, true, 0, 3, 4, 4, 4, 6, 6, -4},
      {"bare-1", INST_STOPPED, true, 0, 4, 3, 3, 3, 4, 4, -4},
      {"tm-99", 0, false, 0, 2, 2, 2, 2, 2, 2, -2},
      {"zz-0", 0, false, 0, 1, 1, 1, 1, 1, 1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.inst);
    if (std::strcmp(c.inst, "tm-99") && std::strcmp(c.inst, "zz-0")) {
      Instance_s *i = make(c.inst, c.state);
      ASSERT_NE(i, nullptr);
      i->delete_pending = c.deleting;
      if (c.transaction) i->transaction = reinterpret_cast<TreeNode_s *>(i); // any non-null marker
    }
    Event_s e = {};
    EXPECT_EQ(ExecuteEventHandler(c.inst, &e), c.event);
    EXPECT_EQ(ExecuteQueryHandler(c.inst, &answer_, "k", "v"), c.query);
    EXPECT_EQ(ExecuteCommandHandler(c.inst, &answer_, "k", "v"), c.command);
    EXPECT_EQ(ExecuteGetHandler(c.inst, &answer_, "k", nullptr), c.get);
    EXPECT_EQ(ExecuteSetHandler(c.inst, &answer_, "k", "v"), c.set);
    Instance_s *i = nullptr;
    FindInstanceById(c.inst, &i);
    uint32_t state = i ? i->state : 0;
    EXPECT_EQ(ExecuteStopInst(c.inst), c.stop);
    if (i) i->state = state;
    EXPECT_EQ(ExecuteStartInst(c.inst), c.start);
    if (i) i->transaction = nullptr;
  }
  // Missing texts are refused before the handler runs.
  Instance_s *i8 = make("tm-8", INST_RUNNING);
  i8->transaction = reinterpret_cast<TreeNode_s *>(this);
  EXPECT_EQ(ExecuteQueryHandler("tm-8", &answer_, nullptr, "v"), 5u);
  EXPECT_EQ(ExecuteGetHandler("tm-8", &answer_, nullptr, "v"), 7u);
  EXPECT_EQ(ExecuteSetHandler("tm-8", &answer_, "k", nullptr), 7u);
  i8->transaction = nullptr;
  // The handler runs as the current instance, "core-0" after it.
  EXPECT_STREQ(Orch_GetInst(), "core-0");
}

TEST_F(Core, StopRespectsDependencies) {
  make("tm-1", INST_RUNNING);
  make("tm-2", INST_RUNNING);
  make("tm-3", INST_RUNNING);
  orch_add_dep("tm-1", "tm-2");
  orch_add_dep("tm-1", "tm-2");
  orch_add_dep("tm-3", "tm-2");
  EXPECT_EQ(ExecuteStopInst("tm-1"), 5u);
  EXPECT_EQ(orch_check_dep("tm-1"), 1);
  // Stopping the dependent drops it from every entry and empties them.
  EXPECT_EQ(ExecuteStopInst("tm-2"), 0u);
  EXPECT_EQ(orch_check_dep("tm-1"), 0);
  EXPECT_EQ(orch_check_dep("tm-3"), 0);
  EXPECT_EQ(ExecuteStopInst("tm-1"), 0u);
  orch_add_dep("tm-3", "tm-1");
  orch_del_dep_atomic("tm-3", "tm-1");
  EXPECT_EQ(orch_check_dep("tm-3"), 0);
}

TEST_F(Core, DecideDaemonRestart) {
  Manager_s *dev = OrchAllocate("devmgr");
  dev->EventHnd = TEvent;
  ASSERT_EQ(OrchAddToList(dev), 0u);
  make("devmgr-0", INST_RUNNING);
  Instance_s *i = make("tm-1", INST_STOPPING);
  i->private_data = std::malloc(8);
  g_calls.clear();
  EXPECT_EQ(DecideDaemonRestart(i), 0u);
  EXPECT_EQ(i->state, static_cast<uint32_t>(INST_STOPPED));
  EXPECT_EQ(i->private_data, nullptr);
  i->state = INST_RUNNING;
  i->daemon_state = DAEMON_RUNNING;
  EXPECT_EQ(DecideDaemonRestart(i), 1u);
  EXPECT_EQ(i->daemon_state, static_cast<uint32_t>(DAEMON_STOPPED));
  i->daemon_state = DAEMON_STOPPING;
  EXPECT_EQ(DecideDaemonRestart(i), 0u);
  EXPECT_EQ(i->daemon_state, static_cast<uint32_t>(DAEMON_STOPPED));
  // Only the stop of a stopping instance is told to the device manager.
  while (EMgrProcessNextEvent()) {
  }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"devmgr-0 got 18 "}));

  // Private data holding allocations of its own goes to the manager's
  // release function (the sanitizer's leak check sees the nested block).
  struct Nested {
    char *name;
  };
  full_->ReleaseHnd = [](Manager_s *mgr, void *priv) {
    auto *n = static_cast<Nested *>(priv);
    g_calls.push_back(std::string("release ") + mgr->name + " " + n->name);
    std::free(n->name);
    std::free(n);
  };
  auto *n = static_cast<Nested *>(std::malloc(sizeof(Nested)));
  n->name = strdup("nested");
  i->private_data = n;
  i->state = INST_STOPPING;
  g_calls.clear();
  EXPECT_EQ(DecideDaemonRestart(i), 0u);
  EXPECT_EQ(i->private_data, nullptr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"release tm nested"}));
  // Nothing to release: the function is not called.
  i->state = INST_STOPPING;
  g_calls.clear();
  EXPECT_EQ(DecideDaemonRestart(i), 0u);
  EXPECT_TRUE(g_calls.empty());
}

// Handlers may drop subscriptions of the flows being delivered.
TEST_F(Core, UnsubscribingDuringDelivery) {
  struct Drop {
    static int32_t Hnd(Manager_s *, Instance_s *i, Event_s *e) {
      g_calls.push_back(i->name);
      EMgrUnsubcribeFromEvent(e->type, "x-0", "us-0");
      EMgrUnsubcribeFromEvent(e->type, nullptr, "us-1");
      EMgrUnsubcribeFromEvent(e->type, nullptr, "us-2");
      return 0;
    }
  };
  Manager_s *us = OrchAllocate("us");
  us->EventHnd = Drop::Hnd;
  ASSERT_EQ(OrchAddToList(us), 0u);
  for (const char *n : {"us-0", "us-1", "us-2"}) make(n, INST_RUNNING);
  // The generator's flow empties the any-generator flow before its turn.
  EXPECT_EQ(EMgrSubcribeToEvent(12, "x-0", "us-0"), 0);
  EXPECT_EQ(EMgrSubcribeToEvent(12, nullptr, "us-1"), 0);
  EXPECT_EQ(EMgrSendEvent(12, 1, "x-0", nullptr, nullptr, 0), 0);
  EXPECT_EQ(EMgrProcessNextEvent(), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"us-0"}));
  // A subscriber removes itself and the one after it from the same flow.
  g_calls.clear();
  EXPECT_EQ(EMgrSubcribeToEvent(13, nullptr, "us-1"), 0);
  EXPECT_EQ(EMgrSubcribeToEvent(13, nullptr, "us-2"), 0);
  EXPECT_EQ(EMgrSendEvent(13, 1, "x-0", nullptr, nullptr, 0), 0);
  EXPECT_EQ(EMgrProcessNextEvent(), 0);
  ASSERT_FALSE(g_calls.empty());
  EXPECT_EQ(g_calls[0], "us-1");
  EXPECT_EQ(EMgrGetSubscribers(13, nullptr), nullptr);
}

TEST_F(Core, EventNames) {
  EXPECT_STREQ(EMgrReturnEventString(54), "54");
  EXPECT_STREQ(EMgrReturnEventString(137), "137");
  EXPECT_EQ(EMgrReturnEventString(145), nullptr);
  EXPECT_STREQ(EMgrReturnEventString(90), "EVT_DISK_SIZE_FREE_PERCENT_REACHED");
  EXPECT_STREQ(EMgrReturnEventString(144), "EVT_UI_LANG_CHANGED");
  EXPECT_EQ(EMgrReturnEventId("EVT_IP_ASSIGNED"), 7u);
  EXPECT_EQ(EMgrReturnEventId("EVT_DSL"), 15u);
  EXPECT_EQ(EMgrReturnEventId("EVT_NOPE"), 0u);
  EXPECT_EQ(EMgrReturnEventId(nullptr), 0u);
  EXPECT_EQ(EMgrSubcribeToEvent(0, nullptr, "tm-1"), -3);
  EXPECT_EQ(EMgrSubcribeToEvent(145, nullptr, "tm-1"), -3);
  EXPECT_EQ(EMgrSubcribeToEvent(144, nullptr, nullptr), -3);
  EXPECT_EQ(EMgrSubcribeToEvent(144, nullptr, "tm-1"), 0);
  EXPECT_EQ(EMgrUnsubcribeFromEvent(145, nullptr, "tm-1"), -3);
  for (const char *line : {"EMgrSubcribeToEvent: Invalid event type 0!\n", "EMgrSubcribeToEvent: Invalid event type 145!\n",
                           "EMgrSubcribeToEvent: Subscriber cannot be NULL!\n",
                           "EMgrUnsubcribeFromEvent: Invalid event type 145!\n"})
    EXPECT_NE(g_log.find(line), std::string::npos) << line;
}

TEST_F(Core, EventOrderAndFanOut) {
  make("tm-1", INST_RUNNING);
  make("tm-2", INST_RUNNING);
  g_calls.clear();
  // Priority 2 before 1 before 0; oldest first within a priority.
  EXPECT_EQ(EMgrSendEvent(10, 0, "x-0", "tm-1", "a", 1), 0);
  EXPECT_EQ(EMgrSendEvent(10, 1, "x-0", "tm-1", "b", 1), 0);
  EXPECT_EQ(EMgrSendEvent(10, 2, "x-0", "tm-1", "c", 1), 0);
  EXPECT_EQ(EMgrSendEvent(10, 1, "x-0", "tm-1", "d", 1), 0);
  EXPECT_EQ(EMgrSendEvent(10, 2, "x-0", "tm-1", "e", 1), 0);
  EXPECT_EQ(EMgrSendEvent(10, 3, "x-0", "tm-1", "f", 1), -1);
  EXPECT_EQ(EMgrSendEvent(145, 1, "x-0", "tm-1", "f", 1), -1);
  EXPECT_EQ(EMgrSendEvent(10, 1, nullptr, "tm-1", "f", 1), -1);
  while (EMgrProcessNextEvent()) {
  }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"tm-1 got 10 c", "tm-1 got 10 e", "tm-1 got 10 b", "tm-1 got 10 d",
                                               "tm-1 got 10 a"}));
  EXPECT_EQ(EMgrProcessNextEvent(), 0);

  // A broadcast nobody listens to is dropped at once.
  g_calls.clear();
  EXPECT_EQ(EMgrSubcribeToEvent(11, "y-0", "tm-2"), 0);
  EXPECT_EQ(EMgrSendEvent(11, 1, "x-0", nullptr, nullptr, 0), 0);
  EXPECT_EQ(EMgrProcessNextEvent(), 0);
  EXPECT_TRUE(g_calls.empty());

  // Generator flow first, then any-generator flow; twice when in both.
  EXPECT_EQ(EMgrSubcribeToEvent(11, "x-0", "tm-1"), 0);
  EXPECT_EQ(EMgrSubcribeToEvent(11, "x-0", "tm-1"), 0);
  EXPECT_EQ(EMgrSubcribeToEvent(11, nullptr, "tm-2"), 0);
  EXPECT_EQ(EMgrSubcribeToEvent(11, nullptr, "tm-1"), 0);
  char data[2] = {'z', 'q'};
  EXPECT_EQ(EMgrSendEvent(11, 1, "x-0", nullptr, data, 2), 0);
  data[0] = 'X'; // the event holds its own copy
  EXPECT_EQ(EMgrProcessNextEvent(), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"tm-1 got 11 zq", "tm-2 got 11 zq", "tm-1 got 11 zq"}));
  EXPECT_NE(EMgrGetSubscribers(11, "x-0"), nullptr);
  EXPECT_EQ(EMgrUnsubcribeFromEvent(11, "x-0", "tm-1"), 0);
  EXPECT_EQ(EMgrGetSubscribers(11, "x-0"), nullptr); // empty flows go away
  EXPECT_EQ(EMgrUnsubcribeFromEvent(11, "x-0", "tm-1"), 0);

  // Directed events to missing or stopped instances are dropped.
  g_calls.clear();
  make("tm-3", INST_STOPPED);
  g_log.clear();
  EMgrSendEvent(12, 1, "x-0", "tm-3", nullptr, 0);
  EMgrSendEvent(12, 1, "x-0", "tm-9", nullptr, 0);
  EMgrSendEvent(12, 1, "x-0", "adslcounter-0", nullptr, 0);
  while (EMgrProcessNextEvent()) {
  }
  EMgrProcessNextEvent();
  const std::string &err = g_log;
  EXPECT_TRUE(g_calls.empty());
  EXPECT_NE(err.find("Instance(tm-3) is not running(4), cannot call event handler"), std::string::npos);
  EXPECT_NE(err.find("Invalid destination module tm-9"), std::string::npos);
  EXPECT_NE(err.find("Invalid destination module adslcounter-0"), std::string::npos);
}

extern "C" unsigned payload_sizes_from_c(void);

TEST_F(Core, EventManagerQueries) {
  // The payload layouts are checked where they are declared; C sees the same sizes.
  EXPECT_EQ(payload_sizes_from_c(), 40u + 564u + 860u + 100u);
  ASSERT_EQ(OrchAddToList(CreateEventOrch()), 0u);
  ASSERT_NE(make("event-0", INST_CREATED), nullptr);
  EXPECT_EQ(ExecuteStartInst("event-0"), 0u); // subscribes to 5 and 7
  EXPECT_EQ(EMgrSubcribeToEvent(30, "wl-0", "tm-4"), 0);
  EXPECT_EQ(ExecuteQueryHandler("event-0", &answer_, "generic_events", nullptr), 0u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"event-0:event0=EVT_IFACE_UP", "event-0:subscriber0=event-0",
                                              "event-0:event1=EVT_IP_ASSIGNED", "event-0:subscriber1=event-0"}));
  UIUtilsFreeKeys(&answer_);
  EXPECT_EQ(ExecuteQueryHandler("event-0", &answer_, "events_of", "wl-0"), 0u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"event-0:event0=EVT_WL_IFACE_CREATED", "event-0:generator0=wl-0",
                                              "event-0:subscriber0=tm-4"}));
  EXPECT_EQ(ExecuteQueryHandler("event-0", &answer_, "events_of", ""), 22u);
  EXPECT_EQ(ExecuteQueryHandler("event-0", &answer_, "other", ""), 1u);
  // Interface and address broadcasts tell which instance owns an interface:
  // the name at offset 4 of an interface record (after the VLAN id), at 0
  // of an address record, and of a short payload only what it covers.
  NetlibResetForTests();
  IfaceInfo_s iface;
  std::memset(&iface, 0, sizeof iface);
  iface.vlan_id = 0x65746830; // "eth0" as bytes on either byte order: must not be read as the name
  PayloadSetText(iface.ifname, sizeof iface.ifname, "eth7");
  EXPECT_EQ(EMgrSendEvent(EVT_IFACE_UP, 1, "lan-3", nullptr, &iface, sizeof iface), 0);
  IpInfo_s ip;
  std::memset(&ip, 0, sizeof ip);
  PayloadSetText(ip.ifname, sizeof ip.ifname, "ppp0");
  PayloadSetText(ip.ip, sizeof ip.ip, "10.1.2.3");
  EXPECT_EQ(EMgrSendEvent(EVT_IP_ASSIGNED, 1, "pppox-0", nullptr, &ip, sizeof ip), 0);
  PayloadSetText(iface.ifname, sizeof iface.ifname, "nas_0_8_35");
  EXPECT_EQ(EMgrSendEvent(EVT_IFACE_UP, 1, "rfc2684-0", nullptr, &iface, 4 + 3), 0); // "nas" only
  EXPECT_EQ(EMgrSendEvent(EVT_IFACE_UP, 1, "eth-9", nullptr, &iface, 4), 0);         // no name at all
  PayloadSetText(iface.ifname, sizeof iface.ifname, "0123456789abcdefXYZ"); // cut to 15
  EXPECT_EQ(EMgrSendEvent(EVT_IFACE_UP, 1, "wl-1", nullptr, &iface, sizeof iface), 0);
  while (EMgrProcessNextEvent()) {
  }
  std::vector<std::string> owners;
  for (IfaceNode_s *n = NetlibGetIfaceListHead(); n; n = n->next)
    owners.push_back(std::string(n->ifname) + "=" + n->instance);
  EXPECT_EQ(owners, (std::vector<std::string>{"eth7=lan-3", "ppp0=pppox-0", "nas=rfc2684-0",
                                              "0123456789abcde=wl-1"}));
  NetlibResetForTests();
  // Other event types are not the event manager's.
  Event_s e = {};
  e.type = EVT_DSL_UP;
  EXPECT_EQ(ExecuteEventHandler("event-0", &e), 1);
}

TEST_F(Core, Timers) {
  make("tm-1", INST_RUNNING);
  g_calls.clear();
  EXPECT_EQ(TimerCreate(nullptr, 1, 1000, 0), 1u);
  EXPECT_EQ(TimerCreate("tm-1", 1, -1, 0), 1u);
  // One-shot under a second: 0 s, due at the next check.
  EXPECT_EQ(TimerCreate("tm-1", 5, 500, 0), 0u);
  // Periodic under a second: held at one second, so it never spins.
  EXPECT_EQ(TimerCreate("tm-1", 6, 500, 1), 0u);
  EXPECT_EQ(TimerGetList()->period, 1);
  int wait = -1;
  TimerGetMinWait(&wait);
  EXPECT_EQ(wait, 0);
  while (EMgrProcessNextEvent()) {
  }
  // The one-shot fired once and is gone; the periodic one at most once.
  ASSERT_GE(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].substr(0, 10), "tm-1 got 1");
  EXPECT_EQ(TimerLeft(5), 0);
  EXPECT_LE(TimerTickCount(6), 1u);
  TimerGetMinWait(&wait);
  EXPECT_LE(wait, 1000);
  // Same owner and id twice: delete takes the newer; look-ups by id see it.
  EXPECT_EQ(TimerCreate("tm-1", 7, 10000, 0), 0u);
  EXPECT_EQ(TimerCreate("tm-1", 7, 20000, 0), 0u);
  EXPECT_EQ(TimerLeft(7), 20);
  EXPECT_EQ(TimerDelete("tm-1", 7), 0u);
  EXPECT_EQ(TimerLeft(7), 10);
  EXPECT_EQ(TimerDelete("tm-1", 7), 0u);
  EXPECT_EQ(TimerDelete("tm-1", 7), 1u);
  EXPECT_EQ(TimerTickCount(0), 0u);
  EXPECT_EQ(TimerLeft(-1), 0);
  // "list" of tmrmgr-0: all timers with six items, one id with four.
  EXPECT_EQ(TimerCreate("tm-1", 8, 30000, 1), 0u);
  EXPECT_EQ(ExecuteQueryHandler("tmrmgr-0", &answer_, "list", "abc"), 0u);
  EXPECT_EQ(keys().size(), 12u);
  EXPECT_EQ(keys()[0], "tmrmgr-0:timer0.module_id=tm-1");
  EXPECT_EQ(keys()[3], "tmrmgr-0:timer0.period=30");
  UIUtilsFreeKeys(&answer_);
  EXPECT_EQ(ExecuteQueryHandler("tmrmgr-0", &answer_, "list", "6"), 0u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"tmrmgr-0:timer0.module_id=tm-1", "tmrmgr-0:timer0.timer_id=6",
                                              "tmrmgr-0:timer0.period=1", keys()[3]}));
  EXPECT_EQ(ExecuteQueryHandler("tmrmgr-0", &answer_, "nope", nullptr), 1u);
}

TEST_F(Core, LockCommands) {
  // Each row: requester, command, value -> result, owner afterwards.
  struct Step {
    const char *who, *key, *value;
    uint32_t result;
    const char *owner;
  };
  const Step steps[] = {
      {"a", "unlock", "", 1, nullptr},       // free: refused, stays free
      {"a", "update", "2000", 1, nullptr},   // free: refused, no timerless lock
      {"a", "lock", "-5", 1, nullptr},       // negative time-out
      {"a", "lock", "0", 1, nullptr},        // zero time-out
      {"a", "lock", "junk", 1, nullptr},     // not a number
      {"core-0", "lock", "", 1, nullptr},    // queued commands run as "core-0"
      {"", "lock", "", 1, nullptr},          // no datagram served yet
      {"a", "lock", "", 0, "a"},             // default 30000
      {"a", "lock", "", 1, "a"},             // owner again
      {"core-0", "unlock", "", 1, "a"},
      {"core-0", "update", "1000", 1, "a"},
      {"a", "update", "5000", 0, "a"},
      {"a", "update", "-1", 1, "a"},         // a refused time-out leaves the lock alone
      {"a", "unlock", "", 0, nullptr},
      {"a", "lock", "4000", 0, "a"},
      {"a", "unlock", "", 0, nullptr},
      {"a", "frobnicate", "", 2, nullptr},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(std::string(s.key) + " " + s.value);
    OrchSetRequester(s.who);
    EXPECT_EQ(ExecuteCommandHandler("msgmgr-0", &answer_, s.key, s.value), s.result);
    if (s.owner)
      EXPECT_STREQ(MessageGetLockOwner(), s.owner);
    else
      EXPECT_EQ(MessageGetLockOwner(), nullptr);
    // A held lock always has its timer, a free one never.
    bool timer = false;
    for (Timer_s *t = TimerGetList(); t; t = t->next)
      timer |= t->timer_id == MSG_LOCK_TIMER_ID && std::strcmp(t->owner, "msgmgr-0") == 0;
    EXPECT_EQ(timer, s.owner != nullptr);
  }
  for (const char *line : {"msgmgr-0: Unsuccesful LOCK try  in timercreationlock\n",
                           "msgmgr-0: Unsuccesful UNLOCK try  in timerdeletionunlock\n",
                           "msgmgr-0: Unsuccesful UPDATE try  in timerdeletionupdate\n",
                           "msgmgr-0: Unsuccesful UPDATE  try  in timercreationupdate\n",
                           "msgmgr-0: unsupported command frobnicate\n"})
    EXPECT_NE(g_log.find(line), std::string::npos) << line;
  OrchSetRequester("a");
  ExecuteCommandHandler("msgmgr-0", &answer_, "lock", "5000");
  EXPECT_EQ(MessageGetLockTO(), 5000);
  EXPECT_EQ(MessageCheckLock("b"), 1u);
  EXPECT_EQ(MessageCheckLock("a"), 0u);
  ExecuteQueryHandler("msgmgr-0", &answer_, "islocked", nullptr);
  EXPECT_EQ(keys(), (std::vector<std::string>{"msgmgr-0:LockOwner:=a", "msgmgr-0:TimeOut:=5000"}));
  // An expiry left over from an earlier lock does not free this one.
  uint32_t id = MSG_LOCK_TIMER_ID;
  EMgrSendEvent(EVT_TIMER_EXPIRED, 1, "tmrmgr-0", "msgmgr-0", &id, sizeof id);
  EMgrProcessNextEvent();
  EXPECT_STREQ(MessageGetLockOwner(), "a");
  // The lock's own timer firing frees it.
  Timer_s *t = TimerGetList();
  ASSERT_NE(t, nullptr);
  t->start_time -= t->period + 1;
  EXPECT_EQ(TimerCheck(), 1);
  EMgrProcessNextEvent();
  EXPECT_EQ(MessageGetLockOwner(), nullptr);
  UIUtilsFreeKeys(&answer_);
  ExecuteQueryHandler("msgmgr-0", &answer_, "islocked", nullptr);
  EXPECT_EQ(keys(), (std::vector<std::string>{"msgmgr-0:LockOwner:="}));
  OrchSetRequester("");
}

// Timers, events and requests carry instance names in 32-byte fields.
TEST_F(Core, InstanceNamesFitTheirFields) {
  const std::string longest = "tm-" + std::string(28, '1');
  EXPECT_NE(CreateInstance(longest.c_str()), nullptr);
  EXPECT_EQ(CreateInstance((longest + "2").c_str()), nullptr);
  EXPECT_EQ(CreateInstance(("tm-" + std::string(100, '9')).c_str()), nullptr);
}

// The log text while operator new fails: a tap that allocates nothing.
char g_nomem_log[2048];
void nomem_tap(int, const char *text) {
  std::strncat(g_nomem_log, text, sizeof g_nomem_log - std::strlen(g_nomem_log) - 1);
}

// A handler that runs out of memory answers a failure; it does not end the
// daemon.
TEST_F(Core, HandlersOutOfMemoryAnswerAFailure) {
  make("tm-1", INST_RUNNING);
  uint32_t rc = 0;
  EXPECT_NO_THROW(rc = ExecuteQueryHandler("tm-1", &answer_, "nomem", nullptr));
  EXPECT_EQ(rc, 1u);
  EXPECT_STREQ(Orch_GetInst(), "core-0");
  EXPECT_NE(g_log.find("Out of memory in a handler of tm-1\n"), std::string::npos) << g_log;

  // The device manager's queued command copies its value first.
  std::ofstream(root_ + "/etc/defaults.xml") << "<?xml version=\"1.0\"?>\n<defaults>\n</defaults>\n";
  ASSERT_EQ(OrchAddToList(CreateDeviceOrch()), 0u);
  ASSERT_NE(CreateInstance("devmgr-0"), nullptr);
  ASSERT_EQ(ExecuteStartInst("devmgr-0"), 0u);
  g_nomem_log[0] = '\0';
  OrchLogSetTap(nomem_tap);
  g_fail_new = true;
  EXPECT_NO_THROW(rc = ExecuteCommandHandler("devmgr-0", nullptr, "async_cmd", "tm-1:a_rather_long_key:and_value"));
  g_fail_new = false;
  OrchLogSetTap(tap);
  EXPECT_EQ(rc, 1u);
  EXPECT_NE(std::strstr(g_nomem_log, "strdup return NULL\n"), nullptr) << g_nomem_log;
  EXPECT_EQ(EMgrProcessNextEvent(), 0) << "nothing was queued";
  EXPECT_EQ(ExecuteCommandHandler("devmgr-0", nullptr, "async_cmd", "tm-1:a_rather_long_key:and_value"), 0u);
  DevMgrResetForTests();
}

TEST_F(Core, AnswerKeysAreCut) {
  std::string key(200, 'k');
  QueryAddToResponse("tm-1", &answer_, key.c_str(), nullptr);
  QueryAddToResponse("tm-1", nullptr, "x", "y");
  ASSERT_NE(answer_.head, nullptr);
  EXPECT_EQ(std::strlen(answer_.head->key), 126u);
  EXPECT_EQ(std::string(answer_.head->key).substr(0, 6), "tm-1:k");
  EXPECT_STREQ(answer_.head->value, "");
  EXPECT_EQ(answer_.head->type, UIKEY_RESPONSE);
}

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(Core, TimedCommand) {
  const std::string times = root_ + "/var/exec_cmd.times";
  ExecTimesHeader();
  ::testing::internal::CaptureStdout();
  // The shell gets the secret; the printed and recorded copies do not.
  int st = ExecTimedCommand("wl.c", 12, "printf %%s " EXEC_SECRET("%s") " > '%s/out'; exit 3", "s3cr3tPIN",
                            root_.c_str());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  EXPECT_EQ(slurp(root_ + "/out"), "s3cr3tPIN");
  EXPECT_EQ(out.find("s3cr3tPIN"), std::string::npos);
  EXPECT_NE(out.find("                            : printf %s ******** > '"), std::string::npos);
  EXPECT_NE(out.find("<<--- wl.c[12]\n"), std::string::npos);
  std::string rec = slurp(times);
  EXPECT_EQ(rec.find("s3cr3tPIN"), std::string::npos);
  EXPECT_EQ(rec.substr(0, 35), "exec_time(ms) 'command' file[line]\n");
  // A line over 1023 characters is refused, not cut and run.
  std::string marker = root_ + "/long";
  std::string pad(1100, ' ');
  EXPECT_EQ(ExecTimedCommand("x.c", 1, "touch '%s'%s", marker.c_str(), pad.c_str()), -1);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  std::string fits(900, ' ');
  EXPECT_EQ(ExecTimedCommand("x.c", 2, "touch '%s'%s", marker.c_str(), fits.c_str()), 0);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

} // namespace
