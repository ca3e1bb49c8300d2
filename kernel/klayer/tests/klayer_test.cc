// The user-space kernel layer itself: the clock and timers, fault arming,
// hook order and verdicts, /proc entries and fake devices behave as the
// module tests rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kl_fault.h"
#include "kl_log.h"
#include "kl_mem.h"
#include "kl_netdev.h"
#include "kl_nf.h"
#include "kl_proc.h"
#include "kl_string.h"
#include "kl_timer.h"

namespace {

// Drives the simulated kernel services directly and checks their results together with their
// live-object counters. Call-backs leave their traces in namespace-level variables, which the test
// bodies then compare. Clock, log, /proc tree and counters are shared by the whole process, so
// timer tests measure from the jiffies at their start, and tests release what they create to keep
// later counts even.
std::vector<std::string> fired;

void note(unsigned long data) { fired.push_back(std::to_string(data) + "@" + std::to_string(kl_jiffies())); }

TEST(Layer, TimersFireInExpiryOrderOnTheVirtualClock) {
  fired.clear();
  const unsigned long t0 = kl_jiffies();
  kl_timer a, b, c;
  kl_init_timer(&a, note, 1);
  kl_init_timer(&b, note, 2);
  kl_init_timer(&c, note, 3);
  // The result tells whether the timer was already pending: 0 for this idle one, 1 for the move of
  // c below.
  EXPECT_EQ(0, kl_mod_timer(&a, t0 + 30));
  kl_mod_timer(&b, t0 + 10);
  kl_mod_timer(&c, t0 + 20);
  EXPECT_EQ(1, kl_mod_timer(&c, t0 + 30));  // moved: was pending
  // Moving c replaced its earlier expiry instead of adding a second entry, so three timers give
  // three.
  EXPECT_EQ(3, kl_timers_live());
  // Stops at t0 + 29, one tick short of a and c. The time noted for b is t0 + 10, which shows that
  // the clock stands at each expiry while its call-back runs, not at the end of the advance.
  kl_clock_advance(29);
  EXPECT_EQ(std::vector<std::string>{"2@" + std::to_string(t0 + 10)}, fired);
  kl_clock_advance(1);  // equal expiries run in arming order
  EXPECT_EQ((std::vector<std::string>{"2@" + std::to_string(t0 + 10), "1@" + std::to_string(t0 + 30),
                                      "3@" + std::to_string(t0 + 30)}),
            fired);
  EXPECT_EQ(0, kl_timers_live());
  // A timer that has fired can be armed again. Deleting it while pending gives 1, a repeat gives
  // 0, and the advance from t0 + 30 to t0 + 130 passes t0 + 100 without a fourth entry in fired.
  kl_mod_timer(&a, t0 + 100);
  EXPECT_EQ(1, kl_del_timer_sync(&a));
  EXPECT_EQ(0, kl_del_timer_sync(&a));
  kl_clock_advance(100);
  EXPECT_EQ(3u, fired.size());
}

kl_timer periodic;
void rearm(unsigned long) {
  fired.push_back(std::to_string(kl_jiffies()));
  // Counts from the previous expiry rather than from the current clock, so a late run would not
  // shift the later ones.
  kl_mod_timer(&periodic, periodic.expires + 1000);
}

TEST(Layer, TimerRearmedFromItsCallbackKeepsItsPeriod) {
  fired.clear();
  const unsigned long t0 = kl_jiffies();
  kl_init_timer(&periodic, rearm, 0);
  kl_mod_timer(&periodic, t0 + 1000);
  // 3500 ticks cover the expiries at 1000, 2000 and 3000. The one for 4000 is still pending
  // afterwards and has to be deleted, or it would fire into a later test that advances the clock.
  kl_clock_advance(3500);
  EXPECT_EQ((std::vector<std::string>{std::to_string(t0 + 1000), std::to_string(t0 + 2000),
                                      std::to_string(t0 + 3000)}),
            fired);
  kl_del_timer_sync(&periodic);
}

TEST(Layer, FaultsHitTheChosenCallsOnly) {
  // The first number is the call at which failures begin, counted from 1, and the second how many
  // calls fail: 2, 2 hits calls two and three and spares one and four. kl_kzalloc counts as a
  // kmalloc call too.
  kl_fault_arm("kmalloc", 2, 2);
  void *p1 = kl_kmalloc(8);
  void *p2 = kl_kmalloc(8);
  void *p3 = kl_kzalloc(8);
  void *p4 = kl_kmalloc(8);
  EXPECT_NE(nullptr, p1);
  EXPECT_EQ(nullptr, p2);
  EXPECT_EQ(nullptr, p3);
  EXPECT_NE(nullptr, p4);
  // A count of -1 fails every call until kl_fault_clear. Creating the cache is not a cache_alloc
  // call and still succeeds.
  kl_fault_arm("cache_alloc", 1, -1);
  kl_cache *c = kl_cache_create("test_cache", 20);
  ASSERT_NE(nullptr, c);
  for (int i = 0; i < 3; i++) EXPECT_EQ(nullptr, kl_cache_zalloc(c));
  kl_fault_clear();
  void *o = kl_cache_zalloc(c);
  ASSERT_NE(nullptr, o);
  // Objects start on a 64-byte boundary even though this cache holds objects of only 20 bytes.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(o) % 64);
  EXPECT_EQ(4, kl_mem_live());  // two blocks, one object, one cache
  kl_cache_free(c, o);
  kl_cache_destroy(c);
  kl_kfree(p1);
  kl_kfree(p4);
  kl_kfree(nullptr);
  EXPECT_EQ(0, kl_mem_live());
}

TEST(Layer, LargeBuffersAreCountedApartFromBlocks) {
  // One failure is armed, so the second kl_vmalloc succeeds without a clear in between.
  kl_fault_arm("vmalloc", 1, 1);
  EXPECT_EQ(nullptr, kl_vmalloc(65536));
  void *big = kl_vmalloc(65536);
  void *small = kl_kmalloc_sleeping(16);
  ASSERT_NE(nullptr, big);
  ASSERT_NE(nullptr, small);
  EXPECT_EQ(2, kl_mem_live());
  kl_kfree(small);
  kl_kfree(big);  // the wrong call: shows on both sides
  // Blocks are now one too low and large buffers one too high. The total still reads 2, so
  // opposite errors do not cancel out to 0.
  EXPECT_EQ(2, kl_mem_live());
  // The allocation raises the block count by one and the mismatched free lowers the large-buffer
  // count by one, which brings both back to zero.
  kl_vfree(kl_kmalloc(1));  // undo the skew so later tests start even
  EXPECT_EQ(0, kl_mem_live());
}

TEST(Layer, RepeatedPeriodAveragesItsMillisecondsOnAnyTickRate) {
  unsigned int carry = 0;
  unsigned long sum = 0;
  // 100 periods of 10 ms make one second, so the sum has to equal KL_HZ. The same carry goes into
  // each call; at 1000 Hz a period is exactly 10 jiffies.
  for (int i = 0; i < 100; i++) {
    unsigned long j = kl_period_jiffies(10, &carry);
    EXPECT_EQ(10ul * KL_HZ / 1000, j);  // 1000 Hz here: exact every time
    sum += j;
  }
  EXPECT_EQ(KL_HZ, sum);
}

std::string order;
unsigned int verdict_of(char name, unsigned int v) {
  order += name;
  return v;
}

TEST(Layer, HooksRunByPriorityFromTheThreshold) {
  kl_nf_hook_ops late = {[](unsigned int, kl_sk_buff *, const kl_net_device *, const kl_net_device *,
                            kl_okfn_t) { return verdict_of('L', KL_NF_ACCEPT); },
                         KL_PF_BRIDGE, KL_NF_BR_POST_ROUTING, 100, nullptr};
  kl_nf_hook_ops first = {[](unsigned int, kl_sk_buff *skb, const kl_net_device *, const kl_net_device *,
                             kl_okfn_t) { return verdict_of('F', skb->data[0] == 1 ? KL_NF_DROP : KL_NF_ACCEPT); },
                          KL_PF_BRIDGE, KL_NF_BR_POST_ROUTING, KL_NF_PRI_FIRST, nullptr};
  EXPECT_TRUE(kl_nf_hooks_empty(KL_PF_BRIDGE, KL_NF_BR_POST_ROUTING));
  // Registered in the reverse of their priority order, so "FL" below can only come from sorting by
  // priority.
  ASSERT_EQ(0, kl_nf_register_hook(&late));
  ASSERT_EQ(0, kl_nf_register_hook(&first));
  uint8_t frame[20] = {};
  kl_sk_buff *skb = kl_sim_skb_from_frame(frame, sizeof(frame), nullptr);
  ASSERT_NE(nullptr, skb);
  // 1 means that all hooks accepted; the buffer stays with the caller, who uses it again below.
  EXPECT_EQ(1, kl_nf_hook_thresh(KL_PF_BRIDGE, KL_NF_BR_POST_ROUTING, skb, nullptr, nullptr, nullptr, KL_NF_PRI_FIRST));
  EXPECT_EQ("FL", order);
  order.clear();
  // Threshold 0 passes over the hook at KL_NF_PRI_FIRST and starts with the one at priority 100.
  EXPECT_EQ(1, kl_nf_hook_thresh(KL_PF_BRIDGE, KL_NF_BR_POST_ROUTING, skb, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ("L", order);
  // A first byte of 1 makes the F hook drop the frame. The buffer is gone after the next call and
  // must not be touched again.
  skb->data[0] = 1;
  order.clear();
  EXPECT_EQ(-1, kl_nf_hook_thresh(KL_PF_BRIDGE, KL_NF_BR_POST_ROUTING, skb, nullptr, nullptr, nullptr, KL_NF_PRI_FIRST));
  EXPECT_EQ("F", order);  // dropped: freed, later hooks not run
  EXPECT_EQ(0, kl_skb_live());
  kl_nf_unregister_hook(&late);
  kl_nf_unregister_hook(&first);
  EXPECT_EQ(0, kl_nf_hooks_live());
}

TEST(Layer, ProcEntriesByPath) {
  // Static, so that the write handler can reach it without a capture; a lambda with captures would
  // not convert to a plain function pointer.
  static std::string written;
  kl_proc_entry *e = kl_proc_create(
      "/proc/driver/x", 0600,
      [](kl_seq *s, void *) { kl_seq_printf(s, "%s:%d\n", "value", 42); },
      [](const char *ubuf, size_t n, void *) -> long {
        written.assign(ubuf, n);
        return static_cast<long>(n);
      },
      nullptr);
  ASSERT_NE(nullptr, e);
  // A taken path is refused and the existing entry keeps its mode, 0600 rather than 0644.
  EXPECT_EQ(nullptr, kl_proc_create("/proc/driver/x", 0644, nullptr, nullptr, nullptr));
  EXPECT_EQ(0600, kl_proc_mode("/proc/driver/x"));
  // The text is handed over to the caller, who releases it with free.
  char *text = kl_proc_read("/proc/driver/x");
  EXPECT_STREQ("value:42\n", text);
  std::free(text);
  EXPECT_EQ(3, kl_proc_write("/proc/driver/x", "abc", 3));
  EXPECT_EQ("abc", written);
  // -2 is -ENOENT: there is no such entry.
  EXPECT_EQ(-2, kl_proc_write("/proc/driver/y", "abc", 3));
  EXPECT_EQ(nullptr, kl_proc_read("/proc/driver/y"));
  kl_proc_remove(e);
  EXPECT_EQ(0, kl_proc_live());
}

TEST(Layer, ProcEntriesNeedTheirDirectory) {
  // The kernel's own directories exist; any other must be made first.
  EXPECT_EQ(nullptr, kl_proc_create("/proc/env/env", 0444, nullptr, nullptr, nullptr));
  // Missing parents are not created along the way: /proc/env itself does not exist yet.
  EXPECT_EQ(nullptr, kl_proc_mkdir("/proc/env/sub"));
  EXPECT_EQ(nullptr, kl_proc_create("/tmp/x", 0444, nullptr, nullptr, nullptr));
  kl_proc_entry *dir = kl_proc_mkdir("/proc/env");
  ASSERT_NE(nullptr, dir);
  EXPECT_EQ(nullptr, kl_proc_mkdir("/proc/env"));  // taken
  EXPECT_EQ(0555, kl_proc_mode("/proc/env"));
  // A directory has a mode but no text, and a write to it fails like one to a missing entry.
  EXPECT_EQ(nullptr, kl_proc_read("/proc/env"));
  EXPECT_EQ(-2, kl_proc_write("/proc/env", "x", 1));
  kl_proc_entry *file = kl_proc_create("/proc/env/env", 0444, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, file);
  kl_proc_entry *drv = kl_proc_create("/proc/driver/b", 0444, nullptr, nullptr, nullptr);
  kl_proc_entry *net = kl_proc_create("/proc/net/netfilter/n", 0644, nullptr, nullptr, nullptr);
  EXPECT_NE(nullptr, drv);
  EXPECT_NE(nullptr, net);
  // The directory, its file, and the entries under driver and net; the kernel's own directories
  // are not counted.
  EXPECT_EQ(4, kl_proc_live());
  // With an empty log, index 0 from kl_log_find means that the warning is the first line written.
  kl_log_clear();
  kl_proc_remove(dir);  // before its file: reported, as the kernel warns
  EXPECT_EQ(0, kl_log_find("/proc/env removed before /proc/env/env"));
  // The file's handle stays valid after its directory has gone, and it still has to be removed for
  // the count to reach zero.
  kl_proc_remove(file);
  kl_proc_remove(drv);
  kl_proc_remove(net);
  EXPECT_EQ(0, kl_proc_live());
}

int unregistered;
int on_event(kl_notifier_block *, unsigned long event, kl_net_device *dev) {
  if (event == KL_NETDEV_UNREGISTER) {
    unregistered++;
    // Gives back the reference that the test took with kl_dev_get_by_name, so the device has none
    // left when unregistering finishes.
    kl_dev_put(dev);
  }
  return KL_NOTIFY_DONE;
}

TEST(Layer, DevicesAreFoundByNameAndReleasedOnUnregister) {
  kl_net_device *d = kl_sim_netdev_add("br0", KL_ARPHRD_ETHER);
  kl_notifier_block nb = {on_event, nullptr};
  ASSERT_EQ(0, kl_register_netdevice_notifier(&nb));
  EXPECT_EQ(nullptr, kl_dev_get_by_name("br1"));
  EXPECT_EQ(d, kl_dev_get_by_name("br0"));
  EXPECT_EQ(1, kl_sim_netdev_refs(d));
  EXPECT_TRUE(kl_netif_carrier_ok(d));
  kl_sim_netdev_carrier(d, 0);
  EXPECT_FALSE(kl_netif_carrier_ok(d));
  EXPECT_EQ(0, kl_sim_netdev_unregister(d));
  EXPECT_EQ(1, unregistered);
  EXPECT_EQ(nullptr, kl_dev_get_by_name("br0"));
  kl_unregister_netdevice_notifier(&nb);
  EXPECT_EQ(0, kl_netdev_notifiers_live());
  EXPECT_EQ(0, kl_sim_netdev_reset());
}

TEST(Layer, LogRecordsEachCallWithItsLevelPrefix) {
  kl_log_clear();
  kl_printk(KL_ERR "bad %d\n", 7);
  // Without a level or a newline the text still makes a record of its own, at index 1.
  kl_printk("plain");
  EXPECT_EQ(2, kl_log_count());
  EXPECT_STREQ("<3>bad 7\n", kl_log_line(0));
  EXPECT_EQ(1, kl_log_find("plain"));
  EXPECT_EQ(nullptr, kl_log_line(2));
  kl_log_clear();
  EXPECT_EQ(0, kl_log_count());
}

TEST(Layer, CommandWordsSplitAtBlankRunsUpToTheLimit) {
  struct Case {
    const char *text;
    int max;
    std::vector<std::string> words;
  } cases[] = {
      {"", 15, {}},
      {" \t\r\n", 15, {}},
      {"\r\n iface\t \tadd  eth0\r\n", 15, {"iface", "add", "eth0"}},
      {"a b c d", 3, {"a", "b", "c"}},  // the rest of the text is ignored
      {"url\nadd\rx", 2, {"url", "add"}},
  };
  for (const Case &c : cases) {
    // Each case works on a writable copy, because the splitter takes a non-const buffer and a
    // string literal must not be changed.
    std::string text = c.text;
    // One slot more than the largest limit used, 15.
    char *w[16];
    int n = kl_split_words(&text[0], w, c.max);
    EXPECT_EQ(std::vector<std::string>(w, w + n), c.words) << '"' << c.text << '"';
  }
}

}  // namespace
