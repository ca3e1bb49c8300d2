// boxtrack: keeps firewall exceptions for the LAN's set-top boxes. Watches
// the DHCP lease file, accepts each box's address in three chains and keeps
// the boxes in a saved list that the flash library stores.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boxtrack.h"
#include "gw/root.h"
#include "nvs.h"
#include "gw/hostsafe.h"

extern char **environ;

namespace {

struct Options {
  char filter[64];
  char prerouting[64];
  char postrouting[64];
};

// What identifies one state of the lease file: two writes within the same
// second still differ in nanoseconds, size or inode.
struct Stamp {
  long long sec = 0, nsec = 0, size = 0;
  unsigned long long ino = 0, dev = 0;
  bool operator==(const Stamp &o) const {
    return sec == o.sec && nsec == o.nsec && size == o.size && ino == o.ino && dev == o.dev;
  }
};

using Pairs = std::set<std::pair<std::string, std::string>>;

int initial = 1;

// Runs a program by name with an argument vector and waits for it.
int run(const std::vector<std::string> &args) {
  std::vector<char *> av;
  for (const std::string &a : args) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  fflush(stdout);
  pid_t pid;
  if (posix_spawnp(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) return -1;
  int st = -1;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  return st;
}

// 1 when a line after the header of the ARP table holds the MAC text, 0 when
// none does, -1 when the table cannot be read.
int arp_has(const char *mac) {
  FILE *f = fopen(gw::path("/proc/net/arp").c_str(), "r");
  if (!f) {
    perror("fopen");
    return -1;
  }
  char line[256];
  int found = 0;
  if (fgets(line, sizeof line, f))
    while (!found && fgets(line, sizeof line, f)) found = strstr(line, mac) != nullptr;
  fclose(f);
  return found;
}

// Only the first absent box in the life of the process is pinged and
// waited for; later ones are judged on the ARP table alone.
int box_alive(const char *mac, const char *ip, void *) {
  int r = arp_has(mac);
  if (r != 0) return r < 0 ? -1 : 1;
  if (initial == 1) {
    run({"ping", ip, "-w", "1", "-c", "1"});
    for (int i = 0; i < 20 && r == 0; i++) {
      r = arp_has(mac);
      if (r == 0) sleep(1);
    }
    initial = 0;
  }
  return r != 0;
}

bool lease_changed(Stamp *last, bool *missing) {
  struct stat st;
  *missing = stat(gw::path(BOXTRACK_LEASE_FILE).c_str(), &st) != 0;
  if (*missing) return false;
  Stamp now;
  now.sec = st.st_mtim.tv_sec;
  now.nsec = st.st_mtim.tv_nsec;
  now.size = st.st_size;
  now.ino = st.st_ino;
  now.dev = st.st_dev;
  if (now == *last) return false;
  *last = now;
  return true;
}

// -1 when the lease file cannot be opened, else the scan's result.
int scan_leases(BoxScan_s *s, bool *opened) {
  boxscan_clear(s);
  FILE *f = fopen(gw::path(BOXTRACK_LEASE_FILE).c_str(), "r");
  *opened = f != nullptr;
  if (!f) {
    perror("fopen");
    return -1;
  }
  boxscan_leases(s, f);
  fclose(f);
  FILE *saved = fopen(gw::path(BOXTRACK_SAVED_FILE).c_str(), "r");
  if (!saved) return 2;
  int r = boxscan_saved(s, saved, box_alive, nullptr);
  fclose(saved);
  return r;
}

void apply_rules(const Options &o, const BoxScan_s &s) {
  run({"iptables", "-F", o.filter});
  run({"iptables", "-t", "nat", "-F", o.prerouting});
  run({"iptables", "-t", "nat", "-F", o.postrouting});
  for (const StbClient_s &c : s.clients) {
    if (!c.ip[0]) continue;
    run({"iptables", "-A", o.filter, "-s", c.ip, "-j", "ACCEPT"});
    run({"iptables", "-A", o.filter, "-d", c.ip, "-j", "ACCEPT"});
    run({"iptables", "-t", "nat", "-A", o.prerouting, "-s", c.ip, "-j", "ACCEPT"});
    run({"iptables", "-t", "nat", "-A", o.postrouting, "-d", c.ip, "-j", "ACCEPT"});
  }
}

void save_leases(const BoxScan_s &s) {
  FILE *f = fopen(gw::path(BOXTRACK_SAVED_FILE).c_str(), "w");
  if (!f) {
    perror("fopen");
    return;
  }
  boxtrack_write_saved(&s, f);
  fclose(f);
  ASDStore();
}

Pairs pairs_of(const BoxScan_s &s) {
  Pairs p;
  for (const StbClient_s &c : s.clients)
    if (c.ip[0]) p.emplace(c.mac, c.ip);
  return p;
}

// Rules are written on the first scan after start (the chains may be fresh
// and empty), whenever the set of boxes and addresses changed, and whenever
// the scan asks for it.
[[noreturn]] void track_loop(const Options &o) {
  Stamp last;
  BoxScan_s scan;
  boxscan_clear(&scan);
  Pairs applied;
  bool first = true;
  for (;;) {
    bool missing = false;
    if (!lease_changed(&last, &missing)) {
      sleep(missing ? 10 : 2);
      continue;
    }
    bool opened = false;
    int r = scan_leases(&scan, &opened);
    Pairs now = pairs_of(scan);
    if (opened && (first || r == 2 || now != applied)) {
      apply_rules(o, scan);
      save_leases(scan);
      applied = now;
      first = false;
      continue;
    }
    sleep(10);
  }
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("boxtrack");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4) {
    printf("Usage: boxtrack filter_chain_name prerouting_nat_chain_name postrouting_nat_chain_name\n");
    return -1;
  }
  Options o;
  snprintf(o.filter, sizeof o.filter, "%s", argv[1]);
  snprintf(o.prerouting, sizeof o.prerouting, "%s", argv[2]);
  snprintf(o.postrouting, sizeof o.postrouting, "%s", argv[3]);
  signal(SIGCHLD, SIG_DFL);
  track_loop(o);
}
