// chanpick: chooses the least crowded Wi-Fi channel of one band from a scan
// (or a list of channels on standard input), prints a weight graph of all
// channels and the chosen channel.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chanpick_scan.h"
#include "gw/root.h"
#include "nvs.h"
#include "gw/hostsafe.h"

namespace {

// One row of a band's table. A row with channel 0 ends the table, and the loops here stop on it
// rather than on a length. count, weight and noise start at zero and are only added to, so the
// tables serve one run per process.
struct ChannelEntry_s {
  int32_t channel;
  int32_t mhz;
  int32_t allowed;
  int32_t pair;  // +1 lower channel of a 40 MHz pair, -1 upper
  uint32_t count;
  uint32_t weight;
  uint32_t noise;
  uint32_t flags;
};

enum : uint32_t {
  kDfs = 0x01,        // DFS channel
  kFccOnly = 0x02,    // only allowed under FCC rules
  kFccExcl = 0x04,    // excluded under FCC rules
  kNeedDfsAll = 0x08, // excluded unless DFS_MODE is -1
  kHigh = 0x10,       // channel 100 and above
};

ChannelEntry_s g_bg[] = {
    {1, 2412, 1, 1, 0, 0, 0, 0},  {2, 2417, 1, 1, 0, 0, 0, 0},  {3, 2422, 1, 1, 0, 0, 0, 0},
    {4, 2427, 1, 1, 0, 0, 0, 0},  {5, 2432, 1, 1, 0, 0, 0, 0},  {6, 2437, 1, 1, 0, 0, 0, 0},
    {7, 2442, 1, -1, 0, 0, 0, 0}, {8, 2447, 1, -1, 0, 0, 0, 0}, {9, 2452, 1, -1, 0, 0, 0, 0},
    {10, 2457, 1, -1, 0, 0, 0, 0}, {11, 2462, 1, -1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0},
};

ChannelEntry_s g_a[] = {
    {36, 5180, 1, 1, 0, 0, 0, 0x00},   {40, 5200, 1, -1, 0, 0, 0, 0x00},
    {44, 5220, 1, 1, 0, 0, 0, 0x00},   {48, 5240, 1, -1, 0, 0, 0, 0x00},
    {52, 5260, 1, 1, 0, 0, 0, 0x01},   {56, 5280, 1, -1, 0, 0, 0, 0x01},
    {60, 5300, 1, 1, 0, 0, 0, 0x01},   {64, 5320, 1, -1, 0, 0, 0, 0x01},
    {100, 5500, 1, 1, 0, 0, 0, 0x15},  {104, 5520, 1, -1, 0, 0, 0, 0x15},
    {108, 5540, 1, 1, 0, 0, 0, 0x15},  {112, 5560, 1, -1, 0, 0, 0, 0x15},
    {116, 5580, 1, 1, 0, 0, 0, 0x1d},  {120, 5600, 1, -1, 0, 0, 0, 0x1d},
    {124, 5620, 1, 1, 0, 0, 0, 0x1d},  {128, 5640, 1, -1, 0, 0, 0, 0x1d},
    {132, 5660, 1, 1, 0, 0, 0, 0x15},  {136, 5680, 1, -1, 0, 0, 0, 0x15},
    {149, 5745, 1, 1, 0, 0, 0, 0x12},  {153, 5765, 1, -1, 0, 0, 0, 0x12},
    {157, 5785, 1, 1, 0, 0, 0, 0x12},  {161, 5805, 1, -1, 0, 0, 0, 0x12},
    {0, 0, 0, 0, 0, 0, 0, 0},
};

// Weight that one network adds to a channel, indexed by the distance in channel numbers. In the
// 2.4 GHz band a network on channel 6 adds 1000 to channel 6, 800 to 5 and 7, 500 to 4 and 8, 200
// to 3 and 9, and 100 to 2 and 10.
const uint32_t kWeightBg[5] = {1000, 800, 500, 200, 100};
// Channel numbers in g_a lie at least 4 apart, so only the entries for distance 0 and 4 come into
// use.
const uint32_t kWeightA[5] = {1000, 500, 500, 500, 500};

void Usage() {
  puts("Usage: chanpick [-a|-b] [-v|-s|-f <filename>] [-p] [-w]");
  puts("   -b    use 2.4 ghz band");
  puts("   -a    use 5 ghz band");
  puts("   -v    display graphic in stderr, return best to stdout");
  puts("   -s    display graphic in stdout");
  puts("   -f    dump graphic in file");
  puts("   -p    use stdin to get ap list as blank seperated list of ap's");
  puts("          example:  echo 36 36 40 40 44 | chanpick -a -s -p");
  puts("   -w    40mhz");
}

// Searches both tables, which share no channel number. A network of the other band is thus counted
// in its own table without a warning and leaves the weights of the chosen band alone.
ChannelEntry_s *FindChannel(int channel) {
  for (ChannelEntry_s *t : {g_bg, g_a})
    for (ChannelEntry_s *e = t; e->channel; e++)
      if (e->channel == channel) return e;
  return nullptr;
}

void CountChannel(FILE *out, int channel) {
  ChannelEntry_s *e = FindChannel(channel);
  if (e) e->count++;
  else fprintf(out, "warning! channel %d not found!\n", channel);
}

// A board variable as a number; an unset (or empty) variable takes def.
int ReadBoardVar(const char *name, int def) {
  char *v = BSDGet(name);
  // Text that is set but holds no number gives 0 through atoi, not def.
  int r = (v && v[0]) ? atoi(v) : def;
  free(v);
  return r;
}

std::string WeightBar(uint32_t weight) {
  std::string bar = "|";
  // One mark stands for 250 of weight: 2500 gives ten marks, four in the first colour, four in the
  // second and two in the third. The cap of 50 is reached at 12500.
  int n = (int)((double)weight * 4.0 / 1000.0);
  if (n > 50) n = 50;
  for (int k = 0; k < n; k++) {
    bar += k < 4 ? "\033[32;1m" : k < 8 ? "\033[32;2m" : k < 16 ? "\033[33;1m" : "\033[31;1m";
    bar += '=';
  }
  bar += "o\033[0m";
  return bar;
}

// Opens the graph file afresh: an old file (or a link planted in its place)
// is removed first and the new one is never opened through a link.
FILE *OpenGraphFile(const char *name) {
  char p[4096];
  const char *path = name[0] == '/' ? gw_path(p, sizeof p, name) : name;
  if (!path) return nullptr;
  if (unlink(path) != 0 && errno != ENOENT) return nullptr;
  // O_EXCL makes the open fail if anything has taken the name again since the unlink.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "w");
  // Without a stream nothing else owns the descriptor, so it is closed here.
  if (!f) close(fd);
  return f;
}

// Each number counts as one network, so a repeated channel weighs more. Input without a single
// number leaves all counts at zero.
void CountFromStdin(FILE *out) {
  for (;;) {
    int ch;
    int r = scanf("%d", &ch);
    if (r == EOF) break;
    if (r == 1) CountChannel(out, ch);
    else if (scanf("%*s") == EOF) break;  // skip a token that is not a number
  }
}

int CountFromScan(FILE *out, bool five) {
  char cmd[64];
  snprintf(cmd, sizeof cmd, "iwlist wl0 scanning %s", five ? "passive" : "");
  FILE *p = popen(cmd, "r");
  if (!p) {
    printf("\033[31;1mcommand: %s cannot be executed!\n\033[0m", cmd);
    return -1;
  }
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, p)) >= 0) {
    int ch;
    if (chanpick_scan_line(line, (size_t)n, &ch)) CountChannel(out, ch);
  }
  free(line);
  pclose(p);
  return 0;
}

// Settles which 5 GHz channels may be chosen. The first pass sets allowed from the start channel
// and count; the second only clears it, so a channel must pass both.
void ApplyBoardRules(FILE *out, ChannelEntry_s *t) {
  int s = ReadBoardVar("cca_start_chan", 0), n = ReadBoardVar("cca_chan_count", 0);
  if (s > 0 && n > 0) {
    fprintf(out, "cca_start_chan=%d cca_chan_count=%d\n", s, n);
    int left = 0;
    // The window counts table rows, not channel numbers: start 36 with count 4 allows 36, 40, 44
    // and 48. A start channel that is not in the table allows nothing.
    for (ChannelEntry_s *e = t; e->channel; e++) {
      if (e->channel == s) left = n;
      e->allowed = left > 0 ? 1 : 0;
      if (left > 0) left--;
    }
  }
  int d = ReadBoardVar("DFS_MODE", 2), f = ReadBoardVar("FCC_REG", 0);
  fprintf(out, "dfs_mode=%d fcc_reg=%d\n", d, f);
  for (ChannelEntry_s *e = t; e->channel; e++) {
    // The upper channel of a pair is excluded in every mode, with or without -w, so the answer is
    // a pair's lower channel. With both variables unset (2 and 0) only 36 and 44 remain; FCC_REG=1
    // adds 149 and 157.
    bool x = e->pair == -1;
    if (d != -1) {
      x = x || (f != 0 && (e->flags & kFccExcl)) || (f == 0 && (e->flags & kFccOnly)) ||
          (e->flags & kNeedDfsAll) || ((d == 0 || d == 2) && (e->flags & kDfs)) ||
          (d == 1 && !(e->flags & kDfs));
    }
    if (x) e->allowed = 0;
  }
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("chanpick");
  char upath[4096];
  int ufd = gw_path(upath, sizeof upath, "/dev/urandom") ? open(upath, O_RDONLY | O_CLOEXEC) : -1;
  unsigned seed = 0;
  // The seed feeds the random noise that decides between channels of equal weight; a short read
  // counts as a failure.
  if (ufd < 0 || read(ufd, &seed, sizeof seed) != (ssize_t)sizeof seed) {
    puts("cannot open urandom!");
    if (ufd >= 0) close(ufd);
    return -1;
  }
  close(ufd);
  srandom(seed);

  if (argc < 3) {
    Usage();
    return 0;
  }
  const bool five = strcmp(argv[1], "-a") == 0;
  char mode = 's';
  if (!strcmp(argv[2], "-v")) mode = 'v';
  else if (!strcmp(argv[2], "-f")) mode = 'f';
  if (mode == 'f' && argc < 4) {
    Usage();
    return 0;
  }
  // With -f the third argument is the file name, so -p is looked for only in the other modes.
  const bool from_stdin = mode != 'f' && argc >= 4 && !strcmp(argv[3], "-p");
  const bool wide = (argc == 4 || argc == 5) && !strcmp(argv[argc - 1], "-w");

  FILE *out = mode == 'v' ? stderr : stdout;
  if (mode == 'f') {
    out = OpenGraphFile(argv[3]);
    if (!out) {
      printf("Cannot open %s!\n", argv[3]);
      return -1;
    }
  }
  ChannelEntry_s *t = five ? g_a : g_bg;
  const uint32_t *w = five ? kWeightA : kWeightBg;
  if (five) ApplyBoardRules(out, t);

  if (from_stdin) {
    CountFromStdin(out);
  } else if (CountFromScan(out, five) != 0) {
    if (out != stdout && out != stderr) fclose(out);
    return -1;
  }

  // Needs the finished counts. Excluded channels get a weight too, as the graph shows them.
  for (ChannelEntry_s *i = t; i->channel; i++) {
    for (ChannelEntry_s *j = t; j->channel; j++) {
      int dist = abs(i->channel - j->channel);
      if (dist <= 4) i->weight += w[dist] * j->count;
      // Drawn once for each row of the table, whatever the distance. The smaller range for
      // channels from 100 up gives them lower sums, so they tend to win ties.
      i->noise += (uint32_t)(random() % ((i->flags & kHigh) ? 50 : 500));
    }
  }
  // Both halves of a pair take the sum of the two, so the lower channel speaks for the whole 40
  // MHz. With one network on 36 and two on 44, channels 36 and 40 weigh 1000 and 1500 and become
  // 2500 each, while 44 and 48 weigh 2000 and 1000 and become 3000 each.
  if (five && wide) {
    for (ChannelEntry_s *e = t; e->channel; e++) {
      if (e->pair != 1 || !e[1].channel) continue;
      uint32_t sw = e->weight + e[1].weight, sn = e->noise + e[1].noise;
      e->weight = e[1].weight = sw;
      e->noise = e[1].noise = sn;
      e++;
    }
  }

  ChannelEntry_s *best = nullptr;
  for (ChannelEntry_s *e = t; e->channel; e++) {
    if (!e->allowed) continue;
    // Noise counts only between equal weights; if that is equal too, the earlier row stays.
    if (!best || e->weight < best->weight || (e->weight == best->weight && e->noise < best->noise))
      best = e;
  }
  for (ChannelEntry_s *e = t; e->channel; e++) {
    if (e == best) fputs("\033[37;1m", out);
    fprintf(out, " %s chan %3i (%2u) w[%6u(+%3u)] |%s\n", e == best ? "*" : e->allowed ? " " : "x",
            e->channel, e->count, e->weight, e->noise, WeightBar(e->weight).c_str());
    fputs("\033[0m", out);
  }
  int rc = 0;
  if (!best) {
    // Nothing may be used: say so and answer channel 0, which no band has.
    fprintf(out, "no channel allowed!\n");
    rc = 1;
  }
  // Closed before the channel is printed, so the graph file is written out by then. The standard
  // streams are left open.
  if (out != stdout && out != stderr) fclose(out);
  if (mode == 'v' || mode == 'f') printf("%i\n", best ? best->channel : 0);
  return rc;
}
