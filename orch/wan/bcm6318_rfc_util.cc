// The xtm device layer: adding the ATM connection of a circuit.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bcm6318_rfc.h"
#include "exec.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "log.h"
#include "orch.h"
#include "rfc2684_orch.h"

namespace {

// Adds a circuit's ATM connection by running xtmctl lines. For the four known traffic classes
// xtmVccAdd first has the descriptor table written to this file, which TdteLookup scans with
// XtmTdteMatch. The interface is then enabled before the connection and its queue are added.
const char kTdteFile[] = "/var/tdteshow";

const char *TdteClass(uint32_t traffic_class) {
  switch (traffic_class) {
    case PVC_CLASS_UBR: return "ubr";
    case PVC_CLASS_CBR: return "cbr";
    case PVC_CLASS_VBR_NRT: return "nrtvbr";
    case PVC_CLASS_VBR_RT: return "rtvbr";
    default: return nullptr;
  }
}

// The driver's traffic descriptor entry for the circuit, -1 when none.
int TdteLookup(const PvcInfo_s &c, const char *cls) {
  std::string file = gw::path(kTdteFile);
  ExecTimedCommand(__FILE__, __LINE__, "xtmctl operate tdte --show > %s", gw::shell_quote(file).c_str());
  FILE *f = std::fopen(file.c_str(), "re");
  if (!f) {
    OrchLog(3, "Failed to get %s\n", kTdteFile);
    return -1;
  }
  // Stays -1 until a line matches, so the first match ends the scan.
  int index = -1;
  char line[264];
  while (index < 0 && std::fgets(line, sizeof line, f)) index = XtmTdteMatch(line, cls, c.pcr, c.scr, c.mbs);
  std::fclose(f);
  unlink(file.c_str());
  return index;
}

}  // namespace

extern "C" int XtmTdteMatch(const char *line, const char *cls, uint32_t pcr, uint32_t scr, uint32_t mbs) {
  if (!line || !cls || !std::strstr(line, cls)) return -1;
  int index = 0;
  char word[16];
  unsigned long p = 0, s = 0, m = 0;
  // Catches a sixth word, which raises the count from 5 to 6 and rejects the line.
  char tail[2];
  if (std::sscanf(line, "%d %15s %lu %lu %lu %1s", &index, word, &p, &s, &m, tail) != 5) return -1;
  // The strstr test above is only a quick filter: rtvbr is also found inside nrtvbr, so the whole
  // word is compared here.
  if (index < 0 || std::strcmp(word, cls) != 0 || p != pcr || s != scr || m != mbs) return -1;
  return index;
}

extern "C" int xtmVccAdd(Instance_s *inst) {
  const auto *p = static_cast<const Rfc2684Private_s *>(inst->private_data);
  PvcInfo_s c{};
  if (p) c = p->circuit;
  if (const char *cls = TdteClass(c.traffic_class)) {
    // The index only goes to the log; with -1 the connection is added all the same.
    int index = TdteLookup(c, cls);
    OrchLog(7, "Traffic descriptor of %s: %d\n", inst->name, index);
  }
  char conn[24];
  XtmConnText(c.vpi, c.vci, conn, sizeof conn);
  ExecTimedCommand(__FILE__, __LINE__, "xtmctl operate intf --state 1 enable");
  ExecTimedCommand(__FILE__, __LINE__, "xtmctl operate conn --add %s aal5 llcsnap_eth 1", conn);
  ExecTimedCommand(__FILE__, __LINE__, "xtmctl operate conn --addq %s 400 0 wrr 1", conn);
  return 0;
}
