// Lease-file and saved-list parsing. Both files come from outside (the DHCP
// server, flash), so a box enters a slot only with a well-formed MAC and
// IPv4 address: those two later reach iptables and ping.
#include <stdlib.h>
#include <string.h>

#include "boxtrack.h"
#include "gw/shellarg.h"

namespace {

const int kLeaseFields = 10;
const int kSavedFields = 5;

template <size_t N>
void put(char (&field)[N], const char *text) {
  snprintf(field, N, "%s", text ? text : "");
}

// A field without its first two characters ("1:" of the option text).
const char *after_tag(const char *f) { return strlen(f) >= 2 ? f + 2 : ""; }

StbClient_s *free_slot(BoxScan_s *s) {
  for (StbClient_s &c : s->clients)
    if (!c.ip[0]) return &c;
  return nullptr;
}

bool well_formed(const char *mac, const char *ip) { return gw_valid_mac(mac) && gw_valid_ipv4(ip, nullptr); }

// Lines are read whole: a saved line of full-length fields is longer than
// any small fixed piece, and a piece of it would read as another line.
struct LineReader {
  char *line = nullptr;
  size_t cap = 0;
  ~LineReader() { free(line); }
  bool next(FILE *f) { return getline(&line, &cap, f) > 0; }
};

}  // namespace

extern "C" void boxscan_clear(BoxScan_s *s) { memset(s, 0, sizeof *s); }

extern "C" int boxtrack_split(char *line, char **fields, int max) {
  int n = 0;
  char *p = line;
  for (;;) {
    if (n < max) fields[n] = p;
    n++;
    // The field's first character is its own, even a blank.
    char *sep = *p ? strchr(p + 1, ' ') : nullptr;
    if (!sep) break;
    *sep = '\0';
    p = sep + 1;
  }
  return n;
}

extern "C" void boxscan_leases(BoxScan_s *s, FILE *leases) {
  LineReader r;
  while (r.next(leases)) {
    char *line = r.line;
    if (line[0] == '\n' || line[0] == '\0') break;
    char *f[kLeaseFields];
    bool vendor = strstr(line, "vendor") != nullptr;
    if (!vendor || boxtrack_split(line, f, kLeaseFields) != kLeaseFields) {
      s->result = -1;
      continue;
    }
    if (f[6][0] != '1' || f[7][0] != '2' || f[8][0] != '3') continue;
    if (!well_formed(f[1], f[2])) {
      s->result = -1;  // ignored like any other client's line
      continue;
    }
    s->leases++;
    s->box_seen = 1;
    StbClient_s *c = free_slot(s);
    if (!c) continue;  // beyond ten boxes nothing is tracked
    put(c->mac, f[1]);
    put(c->ip, f[2]);
    put(c->host, f[3]);
    put(c->oui, after_tag(f[6]));
    put(c->serial, after_tag(f[7]));
    put(c->pclass, after_tag(f[8]));
  }
}

extern "C" int boxscan_saved(BoxScan_s *s, FILE *saved, BoxAliveFn alive, void *ctx) {
  int lines = 0;
  LineReader r;
  while (r.next(saved)) {
    char *line = r.line;
    lines++;
    if (line[0] == '\n' || line[0] == '#' || line[0] == ' ' || line[0] == '\0' || !strchr(line, ':'))
      continue;
    // The line end is not part of the product class: kept, it would come
    // back as an empty line at the next save.
    line[strcspn(line, "\r\n")] = '\0';
    char *f[kSavedFields] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    boxtrack_split(line, f, kSavedFields);
    const char *mac = f[0], *ip = f[1] ? f[1] : "";
    bool matched = false;
    for (StbClient_s &c : s->clients)
      if (c.ip[0] && strcmp(c.mac, mac) == 0) {
        c.seen = 1;
        matched = true;
      }
    if (matched || !well_formed(mac, ip)) continue;
    if (!alive(mac, ip, ctx)) continue;
    StbClient_s *c = free_slot(s);
    if (!c) continue;
    put(c->mac, mac);
    put(c->ip, ip);
    put(c->host, f[2]);
    put(c->serial, f[3]);
    put(c->pclass, f[4]);
    s->result = 2;
  }
  int seen = 0;
  for (const StbClient_s &c : s->clients) seen += c.seen != 0;
  if ((lines == 0 && s->box_seen) || lines < seen || lines < s->leases) s->result = 2;
  return s->result;
}

extern "C" void boxtrack_write_saved(const BoxScan_s *s, FILE *out) {
  for (int i = 0; i < BOXTRACK_SLOTS && s->clients[i].ip[0]; i++) {
    const StbClient_s &c = s->clients[i];
    fprintf(out, "%s%s %s %s %s %s", i ? "\n" : "", c.mac, c.ip, c.host, c.serial, c.pclass);
  }
}
