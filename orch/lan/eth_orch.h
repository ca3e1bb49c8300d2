/* The manager "eth": the wired interface behind the internal switch, its
 * switch modules, its link poll and its port settings. */
#ifndef ORCH_LAN_ETH_ORCH_H
#define ORCH_LAN_ETH_ORCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

/* Instance record of eth-<n>, attached as the instance's private data. */
typedef struct EthPrivate_s {
  char name[16];
  uint32_t txqueuelen;
  uint32_t admin_state;
  char mac[20];
  uint32_t link_state;
  uint8_t checklink;
  uint32_t switch_type;
  uint32_t speed;
  uint32_t duplex;
} EthPrivate_s;

/* One line of the switch driver's /proc/linkstatus:
 * "eth<port>\tLink<state>\t<speed>Mbps\t<duplex>Duplex\n". */
typedef struct EthLinkLine_s {
  int port;
  char state[16];
  int speed;
  char duplex[16];
} EthLinkLine_s;

enum { ETH_LINK_PARSED = 0, ETH_LINK_NOT_FOUND = 1, ETH_LINK_UNPARSABLE = 2 };

/* Finds the line of text (n bytes, no terminator needed) that begins with
 * ifname and a tab, and parses it into out. */
int EthParseLinkStatus(const char *text, size_t n, const char *ifname, EthLinkLine_s *out);

/* 1 when the record's interface is linked up, else 0; a parsed line also
 * refreshes the record's speed and duplex. */
uint32_t EthNetlibCheckLinkState(EthPrivate_s *record);
/* Port speed in Mbit/s of the named interface, 0 on any failure. */
uint32_t EthNetlibCheckLinkSpeed(const char *ifname);

struct Manager_s *CreateEthOrch(void);

#ifdef __cplusplus
}
#endif

#endif
