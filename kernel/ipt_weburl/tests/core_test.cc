// The weburl match driven as netfilter and the control file would drive it,
// with the virtual clock and the layer's leak counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kl_chardev.h"
#include "kl_fault.h"
#include "kl_leftovers.h"
#include "kl_log.h"
#include "kl_mem.h"
#include "kl_proc.h"
#include "kl_timer.h"
#include "kl_xt.h"
#include "weburl_core.h"
#include "weburl_ctl.h"

namespace {

const char *kProc = "/proc/net/netfilter/ipt_weburl";

struct Flow {
  uint8_t src[4] = {192, 168, 1, 10};
  uint8_t dst[4] = {10, 0, 0, 1};
  uint16_t sport = 40000, dport = 80;
  uint32_t isn = 1000;
};

std::vector<uint8_t> packet(const Flow &f, uint32_t seq, uint8_t flags, const std::string &payload,
                            bool more_frags = false, uint8_t proto = 6) {
  std::vector<uint8_t> p(40 + payload.size(), 0);
  p[0] = 0x45;
  kl_put_be16(&p[2], uint16_t(p.size()));
  p[6] = more_frags ? 0x20 : 0;
  p[8] = 64;
  p[9] = proto;
  std::copy(f.src, f.src + 4, &p[12]);
  std::copy(f.dst, f.dst + 4, &p[16]);
  kl_put_be16(&p[20], f.sport);
  kl_put_be16(&p[22], f.dport);
  kl_put_be32(&p[24], seq);
  p[32] = 5 << 4;
  p[33] = flags;
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

constexpr uint8_t SYN = 0x02, ACK = 0x10, PSH = 0x08;

class Weburl : public ::testing::Test {
 protected:
  void SetUp() override {
    kl_fault_clear();
    kl_log_clear();
    ASSERT_EQ(init_ipt_weburl(), 0);
  }
  void TearDown() override {
    exit_ipt_weburl();
    weburl_max_conns = WEBURL_MAX_CONNS_DEFAULT;
    EXPECT_STREQ(kl_leftovers(), "");
  }
  int send(const std::vector<uint8_t> &p, int fragoff = 0) {
    kl_pkt pkt = kl_pkt_flat(p.data(), unsigned(p.size()), fragoff, 20);
    return kl_xt_run("weburl", &pkt);
  }
  int syn(const Flow &f) { return send(packet(f, f.isn, SYN, "")); }
  // Payload at offset off of the client's byte stream.
  int data(const Flow &f, uint32_t off, const std::string &s) {
    return send(packet(f, f.isn + 1 + off, ACK | PSH, s));
  }
  void cmd(const std::string &c) { EXPECT_EQ(kl_proc_write(kProc, c.data(), c.size()), long(c.size())); }
  std::string status() {
    char *t = kl_proc_read(kProc);
    std::string s = t ? t : "";
    free(t);
    return s;
  }
};

TEST_F(Weburl, SynTracksAndUntrackedConnectionsMatch) {
  Flow f, other;
  other.sport = 40001;
  EXPECT_EQ(syn(f), 0);
  EXPECT_EQ(data(other, 0, "GET / HTTP/1.1\r\n\r\n"), 1);  // no SYN seen
  EXPECT_EQ(data(f, 0, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), 0);
  kl_clock_advance(2500);
  EXPECT_EQ(status(),
            "IP Ver: 4, Buflen: 0, Reqnum: 1\n"
            "Last access 2 secs before\n"
            "\tSrc IP: 192.168.1.10\n"
            "\tDst IP: 10.0.0.1\n"
            "\tSrc Port: 40000\n"
            "\tDst Port: 80\n"
            "\n"
            "URL Match List:\n");
  EXPECT_EQ(kl_proc_mode(kProc) & 0777, 0644);
  // A repeated SYN restarts the record.
  EXPECT_EQ(syn(f), 0);
  EXPECT_NE(status().find("Reqnum: 0\nLast access 0 secs"), std::string::npos);
  // One that comes while a request is gathered empties the buffer but keeps
  // it: nothing of the old request is taken for a pipelined one.
  EXPECT_EQ(data(f, 0, "GET /a-long-target HTTP/1.1\r\nHost: a"), 0);
  EXPECT_EQ(syn(f), 0);
  EXPECT_NE(status().find("Buflen: 4096, Reqnum: 0"), std::string::npos);
  EXPECT_EQ(data(f, 0, "GET / HTTP/1.1\r\n\r\n"), 0);
  EXPECT_NE(status().find("Buflen: 0, Reqnum: 1"), std::string::npos);
}

TEST_F(Weburl, ListedUrlMatchesAndDropsRecord) {
  cmd("url add example/a");
  Flow f;
  syn(f);
  EXPECT_EQ(data(f, 0, "GET /a/b HTTP/1.1\r\nHost: media.example\r\n\r\n"), 1);
  EXPECT_EQ(weburl_conn_count(), 0u);
  EXPECT_EQ(data(f, 100, "x"), 1);  // every later packet matches
  Flow g;
  g.sport = 40002;
  syn(g);
  EXPECT_EQ(data(g, 0, "GET /A/b HTTP/1.1\r\nHost: media.example\r\n\r\n"), 0);  // case-sensitive
}

TEST_F(Weburl, HeaderOverSegmentsAndRetransmission) {
  cmd("url add bad.test");
  Flow f;
  syn(f);
  const std::string r1 = "GET /one HTTP/1.1\r\nHost: ok.test\r\n\r\n";
  EXPECT_EQ(data(f, 0, r1.substr(0, 10)), 0);
  EXPECT_EQ(data(f, 20, r1.substr(20)), 0);  // out of order: a gap remains
  EXPECT_NE(status().find("Buflen: 4096, Reqnum: 0"), std::string::npos);
  EXPECT_EQ(data(f, 10, r1.substr(10, 10)), 0);  // gap filled: judged, passes
  EXPECT_NE(status().find("Buflen: 0, Reqnum: 1"), std::string::npos);
  EXPECT_EQ(data(f, 0, r1.substr(0, 10)), 0);  // a late retransmission is cut away
  const std::string r2 = "GET /two HTTP/1.1\r\nHost: bad.test\r\n\r\n";
  EXPECT_EQ(data(f, uint32_t(r1.size()), r2), 1);
}

TEST_F(Weburl, PipelinedRequestWaitsForNextSegment) {
  cmd("url add bad.test");
  Flow f;
  syn(f);
  const std::string r1 = "GET /1 HTTP/1.1\r\nHost: ok.test\r\n\r\n";
  const std::string r2 = "GET /2 HTTP/1.1\r\nHost: bad.test\r\n\r\n";
  EXPECT_EQ(data(f, 0, r1 + r2), 0);  // first judged, second kept
  EXPECT_NE(status().find("Buflen: 4096, Reqnum: 1"), std::string::npos);
  EXPECT_EQ(data(f, uint32_t(r1.size() + r2.size()), "G"), 1);
}

TEST_F(Weburl, BodySkippedByContentLength) {
  cmd("url add bad.test");
  Flow f;
  syn(f);
  const std::string post = "POST /f HTTP/1.1\r\nHost: ok.test\r\nContent-length: 10\r\n\r\n";
  EXPECT_EQ(data(f, 0, post), 0);
  EXPECT_EQ(data(f, uint32_t(post.size()), "0123456789"), 0);  // body: before the new base
  const std::string get = "GET /x HTTP/1.1\r\nHost: bad.test\r\n\r\n";
  EXPECT_EQ(data(f, uint32_t(post.size() + 10), get), 1);

  Flow g;
  g.sport = 40003;
  syn(g);
  EXPECT_EQ(data(g, 0, "POST / HTTP/1.1\r\nHost: ok\r\nContent-length: abc\r\n\r\n"), 1);
}

TEST_F(Weburl, OversizeHeaderBlockMatches) {
  Flow f;
  syn(f);
  std::string big = "GET / HTTP/1.1\r\nHost: ok\r\nX: " + std::string(4100, 'a');
  EXPECT_EQ(data(f, 0, big.substr(0, 3000)), 0);
  EXPECT_EQ(data(f, 3000, big.substr(3000)), 0);  // fills 4095 bytes, no end yet
  EXPECT_EQ(weburl_conn_count(), 1u);
  EXPECT_EQ(data(f, uint32_t(big.size()), "\r\n\r\n"), 1);  // no room left
  EXPECT_EQ(weburl_conn_count(), 0u);
  Flow g;
  g.sport = 40004;
  syn(g);
  EXPECT_EQ(data(g, 5000, "late"), 1);  // lands beyond the buffer
}

TEST_F(Weburl, FragmentsAndOtherProtocolsNeverMatch) {
  Flow f;
  EXPECT_EQ(send(packet(f, 1, ACK, "x"), 8), 0);
  EXPECT_GE(kl_log_find("FIXME: got non-first fragment, not handling!\n"), 0);
  EXPECT_EQ(send(packet(f, 1, ACK, "x", true)), 0);
  EXPECT_GE(kl_log_find("FIXME: got fragmented frame, not handling!\n"), 0);
  EXPECT_EQ(send(packet(f, 1, ACK, "x", false, 17)), 0);
  std::vector<uint8_t> shorty = packet(f, 1, ACK, "");
  shorty.resize(30);  // TCP header cut short
  EXPECT_EQ(send(shorty), 0);
}

TEST_F(Weburl, ControlCommandsAndUsage) {
  cmd("url add a.test");
  cmd("url add b.test\n");
  cmd("url add a.test");
  EXPECT_EQ(status(), "URL Match List:\n\ta.test\n\tb.test\n\ta.test\n");
  cmd("url del a.test");  // the newer of the two
  EXPECT_EQ(status(), "URL Match List:\n\tb.test\n\ta.test\n");
  cmd("url del none");
  EXPECT_EQ(weburl_url_count(), 2u);
  const char *bad[] = {"", "help", "uri add x", "url", "url add x y", "url add", "url del", "url list x"};
  for (const char *b : bad) {
    SCOPED_TRACE(b);
    kl_log_clear();
    cmd(b);
    EXPECT_EQ(kl_log_count(), 1);
    EXPECT_STREQ(kl_log_line(0), weburl_usage_text);
  }
  EXPECT_EQ(weburl_url_count(), 2u);
  // Text after a NUL is not looked at; "purge" ignores a third word.
  const char with_nul[] = "url add c.test\0junk";
  EXPECT_EQ(kl_proc_write(kProc, with_nul, sizeof(with_nul)), long(sizeof(with_nul)));
  EXPECT_EQ(status(), "URL Match List:\n\tc.test\n\tb.test\n\ta.test\n");
  cmd("url purge everything");
  EXPECT_EQ(status(), "URL Match List:\n");
  // A URL is cut at 1023 bytes of the write.
  std::string longer = "url add " + std::string(2000, 'u');
  cmd(longer);
  EXPECT_EQ(status(), "URL Match List:\n\t" + std::string(1023 - 8, 'u') + "\n");
  // An entry that cannot be allocated is reported, nothing changes.
  kl_log_clear();
  kl_fault_arm("kmalloc", 1, 1);
  cmd("url add d.test");
  EXPECT_GE(kl_log_find("kmalloc failed\n"), 0);
  EXPECT_EQ(weburl_url_count(), 1u);
  // A faulting user buffer ends the write, which still reports its length.
  char buf[16] = "url add e.test";
  kl_user_fault(buf, sizeof(buf));
  EXPECT_EQ(kl_proc_write(kProc, buf, 14), 14);
  kl_user_fault_clear();
  EXPECT_EQ(weburl_url_count(), 1u);
}

TEST_F(Weburl, IdleRecordsAgeOut) {
  Flow f;
  syn(f);
  kl_clock_advance(300000);
  EXPECT_EQ(weburl_conn_count(), 1u);  // idle exactly 300 s: still there
  EXPECT_NE(status().find("Last access 300 secs before"), std::string::npos);
  kl_clock_advance(10000);  // the next pass finds it idle for longer
  EXPECT_EQ(weburl_conn_count(), 0u);
  EXPECT_EQ(data(f, 0, "GET / HTTP/1.1\r\n\r\n"), 1);
}

// Beyond the cap a closed connection's record goes first, else the one idle
// longest; the evicted connection's later packets pass (it is not taken for
// one never seen), until a new SYN on its key is followed again.
TEST_F(Weburl, CapEvictsClosedThenIdleAndLetsEvictedPass) {
  weburl_max_conns = 3;
  cmd("url add blocked.example");
  Flow f[6];
  for (int i = 0; i < 6; i++) f[i].sport = uint16_t(41000 + i);
  const std::string blocked = "GET /x HTTP/1.1\r\nHost: blocked.example\r\n\r\n";
  syn(f[0]);
  syn(f[1]);
  syn(f[2]);
  kl_clock_advance(1);
  EXPECT_EQ(data(f[0], 0, "GET"), 0);  // f[0] used again: f[1] is now idle longest
  EXPECT_EQ(send(packet(f[2], f[2].isn + 1, ACK | 0x01, "")), 0);  // f[2] closes
  syn(f[3]);
  EXPECT_EQ(weburl_conn_count(), 3u);
  EXPECT_EQ(send(packet(f[2], f[2].isn + 2, ACK, "")), 0);  // evicted, passes
  syn(f[4]);  // now f[1], idle longest, goes
  EXPECT_EQ(weburl_conn_count(), 3u);
  EXPECT_EQ(data(f[1], 0, blocked), 0);
  EXPECT_EQ(data(f[0], 3, " / HTTP/1.1\r\n\r\n"), 0);  // still followed
  EXPECT_EQ(data(f[5], 0, "GET"), 1);  // never seen: matches as before
  // A new connection on f[1]'s ports is followed and judged again.
  f[1].isn = 5000;
  syn(f[1]);
  EXPECT_EQ(data(f[1], 0, blocked), 1);
}

TEST(WeburlLoad, FailuresUndoEarlierSteps) {
  struct Case {
    const char *site;
    const char *msg;
  } cases[] = {
      {"cache_create", "my_kmem_cache_create(\"ipt_weburl_conn_cache\" failed\n"},
      {"proc_create", "create_proc_entry(\"ipt_weburl\") failed\n"},
      {"xt_register_match", "register_matches(http_url_mt_reg) failed\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.site);
    kl_log_clear();
    kl_fault_arm(c.site, 1, 1);
    EXPECT_EQ(init_ipt_weburl(), -1);
    kl_fault_clear();
    EXPECT_GE(kl_log_find(c.msg), 0);
    EXPECT_STREQ(kl_leftovers(), "");
  }
  // Allocation failures while following only change the verdict.
  ASSERT_EQ(init_ipt_weburl(), 0);
  Flow f;
  kl_fault_arm("cache_alloc", 1, 1);
  std::vector<uint8_t> s = packet(f, f.isn, SYN, "");
  kl_pkt pkt = kl_pkt_flat(s.data(), unsigned(s.size()), 0, 20);
  EXPECT_EQ(http_url_match_v4(&pkt), 0);
  EXPECT_EQ(weburl_conn_count(), 0u);
  EXPECT_EQ(http_url_match_v4(&pkt), 0);
  kl_fault_arm("kmalloc", 1, 1);
  std::vector<uint8_t> d = packet(f, f.isn + 1, ACK, "GET");
  pkt = kl_pkt_flat(d.data(), unsigned(d.size()), 0, 20);
  EXPECT_EQ(http_url_match_v4(&pkt), 1);
  EXPECT_EQ(weburl_conn_count(), 0u);
  exit_ipt_weburl();
  EXPECT_STREQ(kl_leftovers(), "");
}

}  // namespace
