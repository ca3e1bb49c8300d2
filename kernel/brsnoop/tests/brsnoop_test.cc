// The snooping module loaded on the user-space kernel layer: frames through
// the bridge hooks, the control file, the check timer and unload leak checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "brsnoop.h"
#include "brsnoop_frames.h"
#include "kl_chardev.h"
#include "kl_fault.h"
#include "kl_leftovers.h"
#include "kl_log.h"
#include "kl_mem.h"

using namespace bs;

namespace {

// The settings part of the dump with the module's defaults, in print order. Tests compare it byte
// for byte, so a changed default or label has to be changed here too.
const char kSettings[] =
    "igmp_join_filter: enabled\n"
    "detect_router_port: disabled\n"
    "flood_when_no_router_port: disabled\n"
    "early_drop: enabled\n"
    "drop_all_mcast: enabled\n"
    "igmp query timeout: 60\n"
    "igmp leave timeout: 10\n"
    "igmp querier port expire: 0\n"
    "running_state_tracking_timeout: 30\n";
const char kDefaultIgnore[] = "ignorelist:\n\t224.0.0.0/255.255.255.0\n";

const Mac kHostA = mac("00:11:22:33:44:55");
// The last byte 0x0e matters: the dropping hook in Mcast2UcastSendsOneCopyPerMember picks this
// host's copy by it.
const Mac kHostB = mac("00:aa:bb:cc:dd:0e");
const Mac kRouter = mac("00:00:5e:00:01:01");
const uint32_t kG1 = ip4("239.1.1.1");
const uint32_t kG2 = ip4("239.2.2.2");
const uint32_t kHostAIp = ip4("192.168.1.10");
const uint32_t kHostBIp = ip4("192.168.1.11");
const uint32_t kAllHosts = ip4("224.0.0.1");

// Gives every test three Ethernet ports and a freshly loaded module with default settings. No port
// is registered with the module yet; a test does that with "iface add". The helpers send commands
// and frames in, and read the result from the dump, the log or the module's own tables.
class Snoop : public ::testing::Test {
 protected:
  kl_net_device *eth0 = nullptr, *eth1 = nullptr, *wl0 = nullptr;
  bool loaded = false;

  // Faults are cleared before loading, since one still armed from an earlier test could make the
  // load fail. The two limits are plain globals that tests overwrite, so they are put back here
  // too.
  void SetUp() override {
    kl_log_clear();
    kl_fault_clear();
    delivered().clear();
    brsnoop_max_groups_per_iface = BRSNOOP_DEF_MAX_GROUPS;
    brsnoop_max_members_per_group = BRSNOOP_DEF_MAX_MEMBERS;
    eth0 = kl_sim_netdev_add("eth0", KL_ARPHRD_ETHER);
    eth1 = kl_sim_netdev_add("eth1", KL_ARPHRD_ETHER);
    wl0 = kl_sim_netdev_add("wl0", KL_ARPHRD_ETHER);
    ASSERT_EQ(0, init_igmpsnoop());
    loaded = true;
  }

  // Unloads first and then looks for leftovers, so every test also checks that its state was
  // released. When loading failed in SetUp(), loaded is still false and there is nothing to
  // unload.
  void TearDown() override {
    if (loaded) exit_igmpsnoop();
    delivered().clear();
    EXPECT_STREQ("", kl_leftovers());
    EXPECT_EQ(0, kl_sim_netdev_reset());
    kl_fault_clear();
  }

  // The write is expected to report its full length even for a refused command, so a refusal shows
  // up in the log or the dump and not in the result.
  void cmd(const std::string &c) {
    EXPECT_EQ(static_cast<long>(c.size()), kl_proc_write(BRSNOOP_PROC, c.data(), c.size())) << c;
  }
  std::string dump() {
    char *t = kl_proc_read(BRSNOOP_PROC);
    // A failed read becomes an empty string, which makes the comparison in the test fail instead
    // of crashing it.
    std::string s = t ? t : "";
    std::free(t);
    return s;
  }
  static std::string log() {
    std::string s;
    for (int i = 0; i < kl_log_count(); i++) s += kl_log_line(i);
    return s;
  }
  // A host's report arriving on port.
  unsigned int report(kl_net_device *port, const Mac &m, uint32_t ip, uint32_t group) {
    // Type 0x16 is an IGMPv2 report; it is addressed to the group it joins.
    return pass(KL_NF_BR_PRE_ROUTING, igmp_frame(m, ip, group, igmp_v2(0x16, group)), port, nullptr);
  }
  unsigned int leave(kl_net_device *port, const Mac &m, uint32_t ip, uint32_t group) {
    return pass(KL_NF_BR_PRE_ROUTING, igmp_frame(m, ip, ip4("224.0.0.2"), igmp_v2(0x17, group)),
                port, nullptr);
  }
  // A general (group 0) or group query leaving through port.
  unsigned int query_out(kl_net_device *port, uint32_t group = 0) {
    return pass(KL_NF_BR_POST_ROUTING,
                igmp_frame(kRouter, ip4("192.168.1.1"), group ? group : kAllHosts,
                           igmp_v2(0x11, group)),
                eth0, port);
  }
  // Countdown of a member, or -1 when it is not there.
  static int member(kl_net_device *port, uint32_t group, const Mac &m) {
    igmp_iface *i = find_iface(port);
    // An unregistered port answers the same as a missing member, so use groups() to tell the two
    // apart.
    if (!i) return -1;
    for (mcast_group *g = i->groups[(group ^ group >> 8 ^ group >> 16 ^ group >> 24) & 0xFF]; g;
         g = g->next_in_iface) {
      if (g->addr != group) continue;
      // The list is circular and its head sits in the group, so the walk ends on coming back to
      // the head.
      for (bs_list *l = g->clients.next; l != &g->clients; l = l->next) {
        // The cast relies on the list link being the first field of mcast_client.
        auto *c = reinterpret_cast<mcast_client *>(l);
        // 0 means a member without a running countdown, which is why absence has to be -1.
        if (std::memcmp(c->mac, m.b, 6) == 0) return c->timer;
      }
    }
    return -1;
  }
  static int groups(kl_net_device *port) {
    igmp_iface *i = find_iface(port);
    // -1 is an unregistered port, 0 a registered one that has learned nothing.
    return i ? static_cast<int>(i->ngroups) : -1;
  }
};

TEST_F(Snoop, DumpAfterLoadIsSettingsAndDefaultIgnoreList) {
  EXPECT_EQ(std::string(kSettings) + kDefaultIgnore, dump());
  EXPECT_EQ(0644, kl_proc_mode(BRSNOOP_PROC));
  EXPECT_GE(kl_log_find("igmp snoop module is loaded\n"), 0);
}

TEST_F(Snoop, ReportOnRegisteredPortAddsMemberBlock) {
  cmd("iface add wl0");
  cmd("ifaceflags wl0 enable mcast2ucast");
  EXPECT_EQ(KL_NF_ACCEPT, report(wl0, kHostA, kHostAIp, kG1));
  EXPECT_EQ(std::string(kSettings) + kDefaultIgnore +
                "wl0: mcast2ucast \n\tgroups:\n\t\tgroup 239.1.1.1 :\n"
                "\t\t\t00:11:22:33:44:55 - 192.168.1.10 - 0\n\n",
            dump());
  // newest member first, flags each followed by a blank
  cmd("ifaceflags wl0 enable queryblock trackrunningstate");
  // The second command adds its flags to mcast2ucast instead of replacing it. The dump prints MAC
  // addresses in upper case, unlike the text given to mac().
  report(wl0, kHostB, kHostBIp, kG1);
  std::string d = dump();
  EXPECT_NE(std::string::npos,
            d.find("wl0: mcast2ucast queryblock trackrunningstate(0) \n\tgroups:\n"
                   "\t\tgroup 239.1.1.1 :\n\t\t\t00:AA:BB:CC:DD:0E - 192.168.1.11 - 0\n"
                   "\t\t\t00:11:22:33:44:55 - 192.168.1.10 - 0\n\n"))
      << d;
}

TEST_F(Snoop, UnregisteredPortPassesEverythingUntouched) {
  Bytes bad = igmp_frame(kHostA, kHostAIp, kG1, igmp_v2(0x16, kG1));
  bad.back() ^= 0xFF;  // broken IGMP checksum
  // On a registered port this frame would be dropped, as the next test shows. Here it passes, and
  // so does the data frame below, although dropping all multicast is on by default.
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, bad, eth0, nullptr));
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, udp_frame(kHostA, kHostAIp, kG1), eth0, nullptr));
  EXPECT_EQ(-1, groups(eth0));
}

TEST_F(Snoop, MalformedIgmpIsDroppedOnRegisteredPort) {
  cmd("iface add eth0");
  Bytes good = igmp_frame(kHostA, kHostAIp, kG1, igmp_v2(0x16, kG1));
  // Offsets count from the frame start: 14 bytes of Ethernet header, then 20 of IPv4, then the
  // message. The correct total length is 20 + 8 = 28, so 27 is one byte short and 60 is more than
  // the frame holds. 0x44 announces a header of 4 * 4 = 16 bytes.
  struct Case { const char *what; void (*spoil)(Bytes &); } cases[] = {
      {"igmp checksum", [](Bytes &f) { f[14 + 20 + 2] ^= 1; }},
      {"ip checksum", [](Bytes &f) { f[14 + 10] ^= 1; }},
      {"total length below header + 8", [](Bytes &f) { f[14 + 3] = 27; }},
      {"total length beyond frame", [](Bytes &f) { f[14 + 3] = 60; }},
      {"total length below header", [](Bytes &f) { f[14 + 3] = 10; }},
      {"header length below 20", [](Bytes &f) { f[14] = 0x44; }},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case, so that the damage does not add up.
    Bytes f = good;
    c.spoil(f);
    EXPECT_EQ(KL_NF_DROP, pass(KL_NF_BR_PRE_ROUTING, f, eth0, nullptr)) << c.what;
  }
  // None of the dropped reports may have created a group on the way.
  EXPECT_EQ(0, groups(eth0));
  // trailing bytes after the message are fine
  Bytes padded = good;
  // The frame grows from 42 to 48 bytes while the IP total length stays 28. The checksum must
  // therefore cover the 8 bytes the header announces and not everything up to the frame end.
  padded.insert(padded.end(), 6, 0);
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, padded, eth0, nullptr));
  EXPECT_EQ(0, member(eth0, kG1, kHostA));
}

TEST_F(Snoop, NonMulticastShortAndForeignFramesPassBeforeAnyTable) {
  cmd("iface add eth0");
  Bytes rep = igmp_frame(kHostA, kHostAIp, kG1, igmp_v2(0x16, kG1));
  Bytes uni = rep;
  // Clears the lowest bit of the first byte, which marks a group address in Ethernet.
  uni[0] = 0x00;  // unicast destination
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, uni, eth0, nullptr));
  Bytes arp = rep;
  arp[12] = 0x08, arp[13] = 0x06;
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, arp, eth0, nullptr));
  // 33 bytes are 14 of Ethernet and 19 of IPv4, one short of the smallest IP header.
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, Bytes(rep.begin(), rep.begin() + 33), eth0, nullptr));
  // The port is registered, but its hardware type is not Ethernet, so the same report that eth0
  // would learn is passed on without being read.
  kl_net_device *ppp = kl_sim_netdev_add("ppp0", 512);
  cmd("iface add ppp0");
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, rep, ppp, nullptr));
  EXPECT_EQ(0, groups(ppp));
  EXPECT_EQ(0, groups(eth0));
  // a tagged report is followed through its 802.1Q tags
  EXPECT_EQ(KL_NF_ACCEPT,
            pass(KL_NF_BR_PRE_ROUTING, igmp_frame(kHostA, kHostAIp, kG1, igmp_v2(0x16, kG1), 2), eth0, nullptr));
  // Two tags move the IP header from offset 14 to 22; the member is found only if both were
  // stepped over.
  EXPECT_EQ(0, member(eth0, kG1, kHostA));
}

TEST_F(Snoop, NonlinearIgmpIsPassedWithWarning) {
  cmd("iface add eth0");
  Bytes rep = igmp_frame(kHostA, kHostAIp, kG1, igmp_v2(0x16, kG1));
  rep.insert(rep.end(), 20, 0);
  // A data_len of 4 says that the last four bytes lie outside the linear buffer. With 20 bytes of
  // padding the whole IGMP message is still in the linear part, yet the frame is passed unread.
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, rep, eth0, nullptr, 4));
  EXPECT_GE(kl_log_find("brsnoop: WARNING: seen a nonlinear skb, not handling!!\n"), 0);
  EXPECT_EQ(0, groups(eth0));
}

TEST_F(Snoop, QueryStartsCountdownAndMemberExpiresOnTime) {
  cmd("iface add eth0");
  report(eth0, kHostA, kHostAIp, kG1);
  report(eth0, kHostB, kHostBIp, kG2);
  kl_clock_advance(300);  // the tick grid does not start at the query
  EXPECT_EQ(KL_NF_ACCEPT, query_out(eth0));
  // The countdown starts at the timeout plus one, 60 + 1. The first tick can come less than a
  // second after the query, and the extra count keeps the member from expiring early.
  EXPECT_EQ(61, member(eth0, kG1, kHostA));
  EXPECT_EQ(61, member(eth0, kG2, kHostB));
  kl_clock_advance(5 * KL_HZ);
  EXPECT_EQ(56, member(eth0, kG1, kHostA));
  query_out(eth0);  // a running countdown is not restarted
  // 61 less five ticks. Had the second query restarted the countdown, this would read 61 again.
  EXPECT_EQ(56, member(eth0, kG1, kHostA));
  report(eth0, kHostB, kHostBIp, kG2);  // a report stops it
  EXPECT_EQ(0, member(eth0, kG2, kHostB));
  kl_clock_advance(55 * KL_HZ);
  // 60 seconds after the query the member is still there with its last count, and the next tick
  // removes it.
  EXPECT_EQ(1, member(eth0, kG1, kHostA));
  kl_clock_advance(KL_HZ);
  EXPECT_EQ(-1, member(eth0, kG1, kHostA));
  EXPECT_EQ(1, groups(eth0));  // the emptied group went with its member
  EXPECT_EQ(0, member(eth0, kG2, kHostB));
  // a group query only starts that group's members; v3 query without sources too
  query_out(eth0, kG1);
  // The query names kG1, which no longer exists, so nothing starts on kG2.
  EXPECT_EQ(0, member(eth0, kG2, kHostB));
  // Twelve bytes with a source count of 0 is handled like a plain group query, and the countdown
  // starts at 61.
  pass(KL_NF_BR_POST_ROUTING, igmp_frame(kRouter, ip4("192.168.1.1"), kG2, igmp_v3_query(kG2, 0)), eth1, eth0);
  EXPECT_EQ(61, member(eth0, kG2, kHostB));
}

TEST_F(Snoop, QueryVariantsAndQueryBlock) {
  cmd("iface add eth0");
  report(eth0, kHostA, kHostAIp, kG1);
  // A query listing sources is logged and starts no countdown; the member check further down
  // covers it together with the odd-sized query.
  pass(KL_NF_BR_POST_ROUTING, igmp_frame(kRouter, ip4("192.168.1.1"), kG1, igmp_v3_query(kG1, 2)), eth1, eth0);
  EXPECT_GE(kl_log_find("dvorell: group-and-source-specific IGMP query. Not handling!\n"), 0);
  Bytes odd = igmp_v2(0x11, kG1);
  // Makes a query of 10 bytes, longer than the 8 of versions 1 and 2 and shorter than the 12 of
  // version 3. The checksum is redone below so that the length is what gets it refused.
  odd.push_back(0);
  odd.push_back(0);
  odd[2] = odd[3] = 0;
  uint16_t c = inet_csum(odd.data(), odd.size());
  odd[2] = c >> 8, odd[3] = c & 0xFF;
  pass(KL_NF_BR_POST_ROUTING, igmp_frame(kRouter, ip4("192.168.1.1"), kG1, odd), eth1, eth0);
  EXPECT_GE(kl_log_find("dvorell: got invalid IGMP query!\n"), 0);
  EXPECT_EQ(0, member(eth0, kG1, kHostA));
  cmd("ifaceflags eth0 enable queryblock");
  // The port's hosts never see this query, but the member's countdown runs all the same.
  EXPECT_EQ(KL_NF_DROP, query_out(eth0));
  EXPECT_EQ(61, member(eth0, kG1, kHostA));  // dropped after starting countdowns
  // queries arriving on a queryblock port are not blocked
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING,
                               igmp_frame(kRouter, ip4("192.168.1.1"), kAllHosts, igmp_v2(0x11, 0)), eth0, nullptr));
}

TEST_F(Snoop, LeaveWithAndWithoutLeaveTimeout) {
  cmd("iface add eth0");
  report(eth0, kHostA, kHostAIp, kG1);
  report(eth0, kHostB, kHostBIp, kG1);
  leave(eth0, kHostA, kHostAIp, kG1);
  // Leave timeout 10 plus one. The member stays until the countdown ends, and a report in between
  // would keep it.
  EXPECT_EQ(11, member(eth0, kG1, kHostA));
  leave(eth0, kHostA, kHostAIp, kG1);  // keeps its countdown
  kl_clock_advance(10 * KL_HZ);
  EXPECT_EQ(1, member(eth0, kG1, kHostA));
  kl_clock_advance(KL_HZ);
  EXPECT_EQ(-1, member(eth0, kG1, kHostA));
  // A leave concerns its sender alone, so the other host in the same group has no countdown.
  EXPECT_EQ(0, member(eth0, kG1, kHostB));

  cmd("igmpleavetimeout 0");
  leave(eth0, kHostA, kHostAIp, kG2);  // not a member: nothing
  leave(eth0, kHostB, kHostBIp, kG1);
  // With a timeout of 0 the member goes at once, without waiting for a tick.
  EXPECT_EQ(-1, member(eth0, kG1, kHostB));
  // The group disappears along with its last member.
  EXPECT_EQ(0, groups(eth0));
  // timeouts wrap in one byte: 255 never counts down
  cmd("igmpleavetimeout 255");
  report(eth0, kHostA, kHostAIp, kG1);
  leave(eth0, kHostA, kHostAIp, kG1);
  // 255 + 1 = 256 is stored as 0, which is the value for no countdown, so the leave has no effect.
  EXPECT_EQ(0, member(eth0, kG1, kHostA));
}

TEST_F(Snoop, Igmpv3RecordsJoinLeaveAndStopAtShortRecord) {
  cmd("iface add eth0");
  report(eth0, kHostA, kHostAIp, kG2);
  const uint32_t g3 = ip4("239.3.3.3"), g4 = ip4("239.4.4.4");
  // Records are applied in order. Type 2 (is exclude) without sources joins, 3 (change to include)
  // without sources leaves, and 6 (block) with a source is only logged. The unknown type 0 is
  // skipped and must not end the walk, because the record after it still has to join g4.
  Bytes v3 = igmp_v3_report({{2, kG1, 0}, {3, kG2, 0}, {6, g3, 1}, {0, g4, 0}, {3, g4, 2}});
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, igmp_frame(kHostA, kHostAIp, ip4("224.0.0.22"), v3), eth0, nullptr));
  EXPECT_EQ(0, member(eth0, kG1, kHostA));
  // A version 3 leave gets the same countdown as a version 2 one, 10 + 1.
  EXPECT_EQ(11, member(eth0, kG2, kHostA));
  EXPECT_EQ(-1, member(eth0, g3, kHostA));
  EXPECT_EQ(0, member(eth0, g4, kHostA));  // change-to-include with sources joins
  EXPECT_GE(kl_log_find("dvorell: group-and-source-specific IGMP leave. Not handling!"), 0);
  // The message for leaves is logged without a line end, unlike the one for queries.
  EXPECT_EQ(std::string::npos, log().find("Not handling!\n"));

  // a record announcing more sources than the message holds ends the walk
  const uint32_t g5 = ip4("239.5.5.5"), g6 = ip4("239.6.6.6");
  Bytes cut = igmp_v3_report({{1, g5, 0}, {1, g6, 0}});
  // 8 bytes of message header, 8 of the first record, then the low byte of the second record's
  // source count. Nine sources would need 36 more bytes, and the message ends right after this
  // record.
  cut[8 + 8 + 3] = 9;  // second record claims nine sources
  cut[2] = cut[3] = 0;
  uint16_t c = inet_csum(cut.data(), cut.size());
  cut[2] = c >> 8, cut[3] = c & 0xFF;
  Bytes more = igmp_v3_report({{1, g5, 0}, {1, g6, 0}}, 5);  // announces more records than present
  pass(KL_NF_BR_PRE_ROUTING, igmp_frame(kHostB, kHostBIp, ip4("224.0.0.22"), cut), eth0, nullptr);
  // The first record has already been applied when the second one ends the walk; nothing is taken
  // back.
  EXPECT_EQ(0, member(eth0, g5, kHostB));
  EXPECT_EQ(-1, member(eth0, g6, kHostB));
  pass(KL_NF_BR_PRE_ROUTING, igmp_frame(kHostA, kHostAIp, ip4("224.0.0.22"), more), eth0, nullptr);
  // The header announces five records and two are there. Both count, and the walk stops at the end
  // of the message.
  EXPECT_EQ(0, member(eth0, g6, kHostA));
}

TEST_F(Snoop, DataFramesEarlyDropAndRouterPort) {
  cmd("iface add eth0");
  cmd("iface add eth1");
  Bytes data = udp_frame(kRouter, ip4("10.0.0.1"), kG1);
  Bytes local = udp_frame(kRouter, ip4("10.0.0.1"), ip4("224.0.0.251"));
  // defaults: everything dropped on arrival except the ignored 224.0.0.0/24
  EXPECT_EQ(KL_NF_DROP, pass(KL_NF_BR_PRE_ROUTING, data, eth0, nullptr));
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, local, eth0, nullptr));
  cmd("dropallmcast disable");
  // Still dropped, now by early_drop: no port has a member for the group yet.
  EXPECT_EQ(KL_NF_DROP, pass(KL_NF_BR_PRE_ROUTING, data, eth0, nullptr));
  report(eth1, kHostA, kHostAIp, kG1);
  // A member on eth1 is reason enough to let the frame in on eth0.
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, data, eth0, nullptr));
  EXPECT_EQ(KL_NF_DROP, pass(KL_NF_BR_PRE_ROUTING, data, eth1, nullptr));  // only joined on itself
  cmd("earlydrop disable");
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, data, eth1, nullptr));
  // leaving: joined groups pass, others only through a router port
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_POST_ROUTING, data, eth0, eth1));
  // eth0 is registered, has no member of the group and is no router port.
  EXPECT_EQ(KL_NF_DROP, pass(KL_NF_BR_POST_ROUTING, data, eth1, eth0));
  cmd("ifaceflags eth0 enable routerport");
  // A router port gets multicast without any member behind it.
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_POST_ROUTING, data, eth1, eth0));
}

TEST_F(Snoop, Mcast2UcastSendsOneCopyPerMember) {
  cmd("iface add wl0");
  cmd("ifaceflags wl0 enable mcast2ucast");
  report(wl0, kHostA, kHostAIp, kG1);
  report(wl0, kHostB, kHostBIp, kG1);
  Bytes data = udp_frame(kRouter, ip4("10.0.0.1"), kG1);
  delivered().clear();
  // The original counts as stolen because the copies go out in its place.
  EXPECT_EQ(KL_NF_STOLEN, pass(KL_NF_BR_POST_ROUTING, data, eth0, wl0));
  ASSERT_EQ(2u, delivered().size());
  EXPECT_EQ(0, std::memcmp(delivered()[0].dst.b, kHostB.b, 6));  // newest first
  EXPECT_EQ(0, std::memcmp(delivered()[1].dst.b, kHostA.b, 6));
  for (const Delivered &d : delivered()) {
    // From byte 6 on, the copy must equal the original: the destination MAC is the one thing that
    // may change.
    EXPECT_EQ(Bytes(data.begin() + 6, data.end()), Bytes(d.bytes.begin() + 6, d.bytes.end()));
    EXPECT_EQ("wl0", d.port);
  }

  // copies run the rest of the post-routing chain; a later hook may drop one
  static kl_nf_hook_ops dropper = {
      [](unsigned int, kl_sk_buff *skb, const kl_net_device *, const kl_net_device *,
         kl_okfn_t) -> unsigned int { return skb->mac[5] == 0x0e ? KL_NF_DROP : KL_NF_ACCEPT; },
      KL_PF_BRIDGE, KL_NF_BR_POST_ROUTING, 0, nullptr};
  // The hook drops the copy for kHostB, whose address ends in 0x0e. The original is still reported
  // as stolen, since the fate of a copy does not come back to it.
  ASSERT_EQ(0, kl_nf_register_hook(&dropper));
  delivered().clear();
  EXPECT_EQ(KL_NF_STOLEN, pass(KL_NF_BR_POST_ROUTING, data, eth0, wl0));
  ASSERT_EQ(1u, delivered().size());
  EXPECT_EQ(0, std::memcmp(delivered()[0].dst.b, kHostA.b, 6));
  kl_nf_unregister_hook(&dropper);

  // a failed copy forwards the multicast frame itself as well
  delivered().clear();
  // The second copy fails, once. kHostB already has its own copy; sending the multicast original
  // too is what still reaches kHostA, at the price of a duplicate for kHostB.
  kl_fault_arm("skb_copy", 2, 1);
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_POST_ROUTING, data, eth0, wl0));
  ASSERT_EQ(2u, delivered().size());
  EXPECT_EQ(0, std::memcmp(delivered()[0].dst.b, kHostB.b, 6));
  EXPECT_EQ(0x01, delivered()[1].dst.b[0]);
}

TEST_F(Snoop, ReportsFollowJoinFilterRouterPortsAndFlooding) {
  cmd("iface add eth0");
  cmd("iface add eth1");
  Bytes rep = igmp_frame(kHostA, kHostAIp, kG1, igmp_v2(0x16, kG1));
  // Sends one host report out through the given port. It comes from wl0, which is not registered
  // in this test, so the answers depend on the outgoing port and the settings.
  auto out = [&](kl_net_device *port) { return pass(KL_NF_BR_POST_ROUTING, rep, wl0, port); };
  // With the join filter on, reports go to router ports only. None is known, and flooding is off.
  EXPECT_EQ(KL_NF_DROP, out(eth0));
  cmd("floodnorouter enable");
  EXPECT_EQ(KL_NF_ACCEPT, out(eth0));
  cmd("routerportdetect enable");
  Bytes q0 = igmp_frame(kRouter, 0, kAllHosts, igmp_v2(0x11, 0));
  pass(KL_NF_BR_PRE_ROUTING, q0, eth1, nullptr);  // source 0.0.0.0 makes no router port
  // Detection is on, so the zero source address is the one reason why eth1 is not taken as a
  // router port.
  EXPECT_EQ(0, has_router_port);
  Bytes q = igmp_frame(kRouter, ip4("192.168.1.1"), kAllHosts, igmp_v2(0x11, 0));
  pass(KL_NF_BR_PRE_ROUTING, q, eth1, nullptr);
  EXPECT_EQ(1, has_router_port);
  // Flooding is still enabled, but it applies only while no router port is known.
  EXPECT_EQ(KL_NF_DROP, out(eth0));
  EXPECT_EQ(KL_NF_ACCEPT, out(eth1));
  cmd("igmpjoinfilter disable");
  // Without the filter a report passes whatever the router ports are.
  EXPECT_EQ(KL_NF_ACCEPT, out(eth0));
  cmd("igmpjoinfilter enable");

  // removing the only router port recounts, so flooding resumes
  cmd("iface del eth1");
  // has_router_port is a summary over all ports. Each way of losing a port, here deletion, then
  // purge and then unregistering the device, has to bring it up to date, or reports would be held
  // back for a router that is gone.
  EXPECT_EQ(0, has_router_port);
  EXPECT_EQ(KL_NF_ACCEPT, out(eth0));
  cmd("iface add eth1");
  pass(KL_NF_BR_PRE_ROUTING, q, eth1, nullptr);
  cmd("iface purge");
  EXPECT_EQ(0, has_router_port);
  cmd("iface add eth1");
  pass(KL_NF_BR_PRE_ROUTING, q, eth1, nullptr);
  EXPECT_EQ(1, has_router_port);
  // No command is given here; the module learns about it through its device notifier.
  EXPECT_EQ(0, kl_sim_netdev_unregister(eth1));
  EXPECT_EQ(0, has_router_port);
}

TEST_F(Snoop, RouterPortExpiresAfterQuerierTimeout) {
  cmd("iface add eth1");
  cmd("igmpquerierportexpire 5");
  cmd("ifaceflags eth1 enable routerport");
  EXPECT_EQ(1, has_router_port);
  kl_clock_advance(3 * KL_HZ + 500);
  // The number in brackets is the age in whole seconds: 3.5 seconds print as 3.
  EXPECT_NE(std::string::npos, dump().find("eth1: routerport(3) \n"));
  kl_clock_advance(2 * KL_HZ);  // the timer does not age router ports
  // The port is now 5.5 seconds old with a limit of 5, and still counts as a router port because
  // no frame has come by.
  EXPECT_EQ(1, has_router_port);
  // Ageing happens while a frame is handled. This one arrives on the port and makes it lose the
  // flag.
  pass(KL_NF_BR_PRE_ROUTING, udp_frame(kRouter, ip4("10.0.0.1"), kG1), eth1, nullptr);
  EXPECT_EQ(0, has_router_port);
  // Only the flag expires; the port itself stays registered.
  EXPECT_NE(std::string::npos, dump().find("eth1: \n"));
}

TEST_F(Snoop, TrackedPortWithoutCarrierLosesGroupsEachTick) {
  cmd("iface add eth0");
  cmd("ifaceflags eth0 enable trackrunningstate");
  report(eth0, kHostA, kHostAIp, kG1);
  kl_sim_netdev_carrier(eth0, 0);
  kl_clock_advance(29 * KL_HZ);
  // The limit is 30 by default, so after 29 ticks without carrier the groups are still there. The
  // next tick reaches it and clears them.
  EXPECT_EQ(1, groups(eth0));
  EXPECT_NE(std::string::npos, dump().find("trackrunningstate(29) "));
  kl_clock_advance(KL_HZ);
  EXPECT_EQ(0, groups(eth0));
  report(eth0, kHostA, kHostAIp, kG1);
  kl_clock_advance(KL_HZ);
  // The counter stays at its limit while the carrier is off, so a group learned in the meantime
  // lasts only until the next tick.
  EXPECT_EQ(0, groups(eth0));
  // With the carrier back the next tick leaves the group alone, and the counter reads 0 again.
  kl_sim_netdev_carrier(eth0, 1);
  report(eth0, kHostA, kHostAIp, kG1);
  kl_clock_advance(KL_HZ);
  EXPECT_EQ(1, groups(eth0));
  EXPECT_NE(std::string::npos, dump().find("trackrunningstate(0) "));
}

TEST_F(Snoop, MembersAndGroupsAreCappedAndGroupMacsNotLearned) {
  // Small limits keep the test short. SetUp() restores the defaults for the next test.
  brsnoop_max_members_per_group = 3;
  brsnoop_max_groups_per_iface = 2;
  cmd("iface add eth0");
  for (int i = 1; i <= 5; i++) {
    Mac m = mac("02:00:00:00:00:0" + std::to_string(i));
    // Hosts 4 and 5 are over the limit of three. Their reports still pass, as a full table affects
    // learning and not forwarding.
    EXPECT_EQ(KL_NF_ACCEPT, report(eth0, m, kHostAIp + i, kG1));
  }
  EXPECT_EQ(0, member(eth0, kG1, mac("02:00:00:00:00:03")));
  EXPECT_EQ(-1, member(eth0, kG1, mac("02:00:00:00:00:04")));
  report(eth0, mac("02:00:00:00:00:01"), kHostAIp, kG1);  // a known member still refreshes
  report(eth0, kHostA, kHostAIp, kG2);
  report(eth0, kHostA, kHostAIp, ip4("239.9.9.9"));
  // kG1 and kG2 fill the limit of two, so the third group is refused.
  EXPECT_EQ(2, groups(eth0));
  // Reaching a limit is normal operation and must not be logged like a failed allocation.
  EXPECT_EQ(-1, kl_log_find("igmp_add_client failed"));
  report(eth0, mac("01:00:5e:01:01:01"), kHostAIp, kG2);
  // kG2 has one member out of three and so has room: it is the group bit in the source address
  // that keeps this sender out.
  EXPECT_EQ(-1, member(eth0, kG2, mac("01:00:5e:01:01:01")));
}

TEST_F(Snoop, AllocationFailureLeavesTablesAsTheyWere) {
  cmd("iface add eth0");
  kl_fault_arm("cache_alloc", 2, 1);  // the group is made, its member is not
  report(eth0, kHostA, kHostAIp, kG1);
  EXPECT_GE(kl_log_find("igmp_add_client failed\n"), 0);
  // The group made just before has to be taken back, as an empty one would never see a member
  // expire and take it along.
  EXPECT_EQ(0, groups(eth0));
  // This time the group itself cannot be allocated, and no member is tried.
  kl_fault_arm("cache_alloc", 1, 1);
  report(eth0, kHostA, kHostAIp, kG1);
  EXPECT_EQ(0, groups(eth0));
  kl_fault_arm("kmalloc", 2, 1);  // the interface record, after the command buffer
  cmd("iface add eth1");
  EXPECT_EQ(-1, groups(eth1));
  // The device reference has to be given back when no record is there to hold it.
  EXPECT_EQ(0, kl_sim_netdev_refs(eth1));
}

TEST_F(Snoop, DevicesAreReferencedOnceAndReleasedOnUnregister) {
  cmd("iface add eth0");
  cmd("iface add eth0");
  cmd("iface add nosuch0");
  // Adding a port twice keeps the first record and its single reference, and an unknown name
  // changes nothing.
  EXPECT_EQ(1, kl_sim_netdev_refs(eth0));
  report(eth0, kHostA, kHostAIp, kG1);
  EXPECT_EQ(0, kl_sim_netdev_unregister(eth0));
  // Port, groups and members are gone with the device, and the dump reads as after loading.
  EXPECT_EQ(std::string(kSettings) + kDefaultIgnore, dump());
}

TEST_F(Snoop, SettingCommandsAndTheirRefusals) {
  // The cases build on each other: a refused value must leave the one set before, so the three
  // refusals after 125 still expect 125. A null message means that nothing may be logged. Numbers
  // are read up to the first other character, so "abc" gives 0 and is refused while "7x" gives 7,
  // and a value too large for an int ends at 2147483647.
  struct Case { std::string cmd; const char *line; const char *message; } cases[] = {
      {"igmpjoinfilter disable", "igmp_join_filter: disabled\n", nullptr},
      {"routerportdetect enable", "detect_router_port: enabled\n", nullptr},
      {"floodnorouter enable\n", "flood_when_no_router_port: enabled\n", nullptr},
      {"earlydrop disable\r\n", "early_drop: disabled\n", nullptr},
      {std::string("dropallmcast disable\0junk", 25), "drop_all_mcast: disabled\n", nullptr},
      {"igmpquerytimeout 125", "igmp query timeout: 125\n", nullptr},
      {"igmpquerytimeout 0", "igmp query timeout: 125\n", "timeout cannot be zero or negative\n"},
      {"igmpquerytimeout abc", "igmp query timeout: 125\n", "timeout cannot be zero or negative\n"},
      {"igmpquerytimeout -4", "igmp query timeout: 125\n", "timeout cannot be zero or negative\n"},
      {"igmpquerytimeout 7x", "igmp query timeout: 7\n", nullptr},
      {"igmpleavetimeout 0", "igmp leave timeout: 0\n", nullptr},
      {"igmpleavetimeout -1", "igmp leave timeout: 0\n", "timeout cannot be negative\n"},
      {"igmpquerierportexpire 9", "igmp querier port expire: 9\n", nullptr},
      {"igmpquerierportexpire -9", "igmp querier port expire: 9\n", "timeout cannot be negative\n"},
      {"runningstatetrackingtimeout 1", "running_state_tracking_timeout: 30\n", "timeout cannot be lesser than 2\n"},
      {"runningstatetrackingtimeout 2", "running_state_tracking_timeout: 2\n", nullptr},
      {"igmpquerytimeout 99999999999999999999", "igmp query timeout: 2147483647\n", nullptr},
  };
  for (const Case &c : cases) {
    kl_log_clear();
    cmd(c.cmd);
    EXPECT_NE(std::string::npos, dump().find(c.line)) << c.cmd;
    // Compares the whole log, so an additional message fails the case as well.
    EXPECT_EQ(c.message ? c.message : "", log()) << c.cmd;
  }
  // the dropallmcast case above relied on text after a NUL being ignored
  EXPECT_EQ(0, drop_all_mcast);
}

TEST_F(Snoop, UsageForMalformedCommands) {
  // Drops the message from loading, so that the count below covers the help text alone.
  kl_log_clear();
  cmd("help");
  ASSERT_EQ(2, kl_log_count());
  EXPECT_EQ(0u, std::string(kl_log_line(0)).rfind("usage: echo cmd [ params .. ] > /proc/igmp_snoop_info\nparams:\n\thelp: display this help message\n\tigmpjoinfilter [ enable | disable ]: enable/disable igmpjoinfilter\n", 0));
  EXPECT_NE(nullptr, std::strstr(kl_log_line(0), "\tfloodnorouter [ enable | disable ]: enable/disable IGMP report flooding when the router port is not detected\n\t\t\tor configured yet. Default: off\n"));
  EXPECT_NE(nullptr, std::strstr(kl_log_line(1), "\trunningstatetrackingtimeout <timeout>: set running state tracking timeout timeout. Default: 30 secs\n\tiface [ add | del | purge ] <ifname>\n\tignorelist [ add | del | reset ] <ipaddr> <netmask>\n\tifaceflags <ifname> [ enable | disable ] [ mcast2ucast | routerport | queryblock | trackrunningstate ]...\n"));
  // Kept as the reference: every malformed command below must print exactly this text.
  std::string usage = log();
  const std::string before = dump();
  // Covers empty and blank lines, missing and surplus words, wrong case and unknown subcommands. A
  // surplus word refuses the command even when the words before it are valid.
  const char *bad[] = {"", " \t\r\n", "igmpjoinfilter", "igmpjoinfilter on", "igmpjoinfilter enable now",
                       "IGMPJOINFILTER enable", "bogus", "igmpquerytimeout", "igmpquerytimeout 5 6",
                       "iface", "iface add", "iface del", "iface add eth0 eth1", "iface flush eth0",
                       "ignorelist", "ignorelist add", "ignorelist add 1.2.3.4", "ignorelist flush 1.2.3.4 255.0.0.0",
                       "ignorelist add 1.2.3.4 255.0.0.0 x", "ifaceflags eth0 enable"};
  for (const char *b : bad) {
    kl_log_clear();
    cmd(b);
    EXPECT_EQ(usage, log()) << "[" << b << "]";
  }
  // None of the refused commands may have changed a setting, a port or the ignore list.
  EXPECT_EQ(before, dump());
}

TEST_F(Snoop, IgnoreListCommands) {
  // Cuts the settings off the dump. sizeof counts the closing NUL, hence the minus one.
  auto ignore = [&]() { return dump().substr(sizeof(kSettings) - 1); };
  cmd("ignorelist add 239.1.2.3 255.255.255.0");
  cmd("ignorelist add 239.1.2.3 255.255.255.0");
  EXPECT_EQ(std::string(kDefaultIgnore) + "\t239.1.2.0/255.255.255.0\n", ignore());
  cmd("ignorelist del 239.1.2.3 255.255.255.0");
  EXPECT_EQ(std::string(kDefaultIgnore) + "\t239.1.2.0/255.255.255.0\n", ignore());
  cmd("ignorelist add 10.0.0.0 ...");  // empty parts read as 0
  cmd("ignorelist del 224.0.0.0 255.255.255.0");  // the last entry moves into its place
  EXPECT_EQ("ignorelist:\n\t0.0.0.0/0.0.0.0\n\t239.1.2.0/255.255.255.0\n", ignore());
  cmd("ignorelist del 239.1.2.0 255.255.255.0");
  // Reset takes no parameters, but surplus words do not stop it.
  cmd("ignorelist reset x y");
  EXPECT_EQ(kDefaultIgnore, ignore());
  // Too few parts, a part above 255, too many parts, a letter and a sign. The message must quote
  // the word at fault, which is the mask in the fourth case.
  const char *invalid[][2] = {{"ignorelist add 1.2.3 255.0.0.0", "1.2.3"},
                              {"ignorelist add 1.2.3.256 255.0.0.0", "1.2.3.256"},
                              {"ignorelist add 1.2.3.4.5 255.0.0.0", "1.2.3.4.5"},
                              {"ignorelist del 1.2.3.4 255.0.0.x", "255.0.0.x"},
                              {"ignorelist add -1.2.3.4 255.0.0.0", "-1.2.3.4"}};
  for (auto &c : invalid) {
    kl_log_clear();
    cmd(c[0]);
    EXPECT_EQ(std::string("invalid ip address: ") + c[1] + "\n", log());
  }
  EXPECT_EQ(kDefaultIgnore, ignore());
  // 255 entries and the default one fill the list to its 256 places.
  for (int i = 0; i < 255; i++) cmd("ignorelist add 10.0." + std::to_string(i) + ".0 255.255.255.0");
  kl_log_clear();
  cmd("ignorelist add 10.1.0.0 255.255.0.0");
  EXPECT_EQ("ignore list cannot hold more entries\n", log());
  EXPECT_EQ(256, ignore_list_count);
  // an ignored destination is never snooped
  cmd("iface add eth0");
  EXPECT_EQ(KL_NF_ACCEPT, pass(KL_NF_BR_PRE_ROUTING, udp_frame(kRouter, 1, ip4("10.0.7.9")), eth0, nullptr));
}

TEST_F(Snoop, InterfaceFlagCommands) {
  cmd("iface add wl0");
  // The port's line from the dump without its line end, or an empty string when the port is not
  // listed.
  auto line = [&]() {
    std::string d = dump();
    size_t at = d.find("wl0: ");
    return at == std::string::npos ? std::string() : d.substr(at, d.find('\n', at) - at);
  };
  cmd("ifaceflags wl0 enable mcast2ucast queryblock");
  EXPECT_EQ("wl0: mcast2ucast queryblock ", line());
  cmd("ifaceflags wl0 disable queryblock");
  EXPECT_EQ("wl0: mcast2ucast ", line());
  // An unknown flag refuses the whole command, so the valid routerport before it is not set
  // either.
  cmd("ifaceflags wl0 enable routerport bogus");
  cmd("ifaceflags nosuch enable routerport");
  cmd("ifaceflags wl0 maybe routerport");
  EXPECT_EQ("wl0: mcast2ucast ", line());
  EXPECT_EQ(0, has_router_port);
  cmd("ifaceflags wl0 enable routerport trackrunningstate");
  EXPECT_EQ("wl0: mcast2ucast routerport(0) trackrunningstate(0) ", line());
  // Setting or clearing the flag by command updates the summary at once, without waiting for a
  // frame.
  EXPECT_EQ(1, has_router_port);
  cmd("ifaceflags wl0 disable routerport");
  EXPECT_EQ(0, has_router_port);
  // words after the fifteenth are not read, so the bogus one is never seen
  std::string fifteen = "ifaceflags wl0 enable queryblock";
  // Four words are there already and the loop adds eleven, which makes fifteen. The bogus flag is
  // the sixteenth; had it been read, the command would be refused and queryblock would be missing
  // below.
  for (int i = 4; i < 15; i++) fifteen += " mcast2ucast";
  cmd(fifteen + " bogus");
  EXPECT_EQ("wl0: mcast2ucast queryblock trackrunningstate(0) ", line());
}

TEST_F(Snoop, CommandsLongerThanTheBufferAreCut) {
  // 17 characters of command, 1004 blanks and "42" make exactly 1023 bytes. The 7 is byte 1024;
  // reading it would give 427.
  std::string longcmd = "igmpquerytimeout " + std::string(1023 - 17 - 2, ' ') + "42";
  longcmd += "7";  // byte 1024 is not looked at
  cmd(longcmd);
  EXPECT_EQ(42, igmp_query_timeout);
  // The first allocation of a write is the buffer for the command text.
  kl_fault_arm("kmalloc", 1, 1);
  kl_log_clear();
  cmd("igmpquerytimeout 5");
  EXPECT_EQ("kmalloc() failed\n", log());
  EXPECT_EQ(42, igmp_query_timeout);
  char stack[] = "igmpquerytimeout 6";
  // Makes the buffer unreadable as user memory. The write still reports its full length, and the
  // setting keeps its value.
  kl_user_fault(stack, sizeof(stack));
  EXPECT_EQ(static_cast<long>(sizeof(stack)), kl_proc_write(BRSNOOP_PROC, stack, sizeof(stack)));
  kl_user_fault_clear();
  EXPECT_EQ(42, igmp_query_timeout);
}

TEST(SnoopLoad, FailedStepLeavesNothingBehind) {
  // Each case lets one step of loading fail. A second occurrence, such as the post hook, means
  // that the first of its kind had succeeded and must be undone too.
  struct Case { const char *site; int nth; const char *message; } cases[] = {
      {"netdev_notifier", 1, "register_netdevice_notifier failed\n"},
      {"cache_create", 1, "qel_igmp_group_cache create failed\n"},
      {"cache_create", 2, "qel_igmp_client_cache create failed\n"},
      {"nf_register_hook", 1, "register pre hook failed\n"},
      {"nf_register_hook", 2, "register post hook failed\n"},
      {"proc_create", 1, "create_proc_entry() failed\n"},
  };
  for (const Case &c : cases) {
    kl_log_clear();
    kl_fault_arm(c.site, c.nth, 1);
    // A failed load cleans up after itself, so exit_igmpsnoop() is not called here.
    EXPECT_EQ(-1, init_igmpsnoop()) << c.message;
    EXPECT_GE(kl_log_find(c.message), 0) << c.message;
    EXPECT_EQ(-1, kl_log_find("igmp snoop module is loaded"));
    EXPECT_STREQ("", kl_leftovers()) << c.message;
    kl_fault_clear();
  }
  kl_log_clear();
}

TEST(SnoopLoad, UnloadWithStateLeavesNothingAndTimerTicksEverySecond) {
  kl_net_device *eth0 = kl_sim_netdev_add("eth0", KL_ARPHRD_ETHER);
  // Taken before loading, so that the timer's expiry can be checked exactly.
  const unsigned long loaded_at = kl_jiffies();
  ASSERT_EQ(0, init_igmpsnoop());
  EXPECT_EQ(loaded_at + KL_HZ, igmp_check_timer.expires);
  // Stops between the second and third tick. The next expiry is still counted from the load time
  // and not from when the timer last ran.
  kl_clock_advance(2500);  // no drift: ticks stay on whole seconds after load
  EXPECT_EQ(loaded_at + 3 * KL_HZ, igmp_check_timer.expires);
  const char c[] = "iface add eth0";
  // sizeof includes the closing NUL, so it is written too; the command ends there.
  kl_proc_write(BRSNOOP_PROC, c, sizeof(c));
  pass(KL_NF_BR_PRE_ROUTING,
       igmp_frame(kHostA, kHostAIp, kG1, igmp_v2(0x16, kG1)), eth0, nullptr);
  EXPECT_EQ(1, kl_sim_netdev_refs(eth0));
  // Unloads with a port, a group and a member still in place. All of them and the device reference
  // have to go without an "iface del" first.
  exit_igmpsnoop();
  EXPECT_EQ(0, kl_sim_netdev_refs(eth0));
  EXPECT_STREQ("", kl_leftovers());
  EXPECT_EQ(0, kl_sim_netdev_reset());
  kl_log_clear();
}

}  // namespace
