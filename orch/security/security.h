/* The security manager ("security", one instance "security-0"): the
 * packet filter's chain skeleton, its view of the LAN and WAN interfaces,
 * the routines its sub-modules share, the application database (APP), the
 * firewall (FW), NAT, remote management (RM) and the content filter (CF). */
#ifndef ORCH_SECURITY_H
#define ORCH_SECURITY_H

#include <stdint.h>

#include "msgclient.h"
#include "xmltree.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;
struct Instance_s;
struct Event_s;
struct PCReport_s;

/* One entry of the LAN or WAN interface list. The head of each list is
 * named "ALL" and stands for every interface. An entry is usable when it
 * has both a device and an address. */
typedef struct SecurityIface_s {
  char name[32];    /* instance: lan-0, wan-1 ... */
  char dev[16];     /* device: br0, ppp0 ...; empty while down */
  char ip[32];
  char netmask[32];
  struct SecurityIface_s *next;
} SecurityIface_s;

/* One protocol child of an app_db rule. */
typedef struct AppDbCommand_s {
  char protocol[8];    /* "tcp", "udp", "icmp" */
  char lan_ports[128]; /* port_number / port_range lan leaves joined by "," */
  char wan_ports[128];
  char icmp_type[8];
  struct AppDbCommand_s *next;
} AppDbCommand_s;

typedef struct SecurityAddr_s {
  char addr[20]; /* MAC (17) or IPv4 (15) text */
  struct SecurityAddr_s *next;
} SecurityAddr_s;

typedef struct SecurityRange_s {
  char start[16];
  char end[16];
  struct SecurityRange_s *next;
} SecurityRange_s;

/* The clients a blocking rule names, each list in document order. */
typedef struct SecurityClients_s {
  SecurityAddr_s *macs;
  SecurityAddr_s *ips;
  SecurityRange_s *ranges;
} SecurityClients_s;

typedef struct SecuritySchedule_s {
  char days[28];      /* Mon,Tue,... */
  char start_time[6]; /* HH:MM */
  char end_time[6];
} SecuritySchedule_s;

struct AppDb_s;
struct Firewall_s;
struct Nat_s;
struct RemoteMgmt_s;
struct ContentFilter_s;

/* The private data of "security-0"; kept for the life of the process. */
typedef struct SecurityPrivate_s {
  SecurityIface_s *lan_ifaces; /* head "ALL" */
  SecurityIface_s *wan_ifaces; /* head "ALL" */
  struct AppDb_s *app;
  struct Firewall_s *fw;
  struct Nat_s *nat;
  struct RemoteMgmt_s *rm;
  struct ContentFilter_s *cf;
} SecurityPrivate_s;

/* Table index of ChainFlush. */
enum { SEC_TABLE_FILTER = 0, SEC_TABLE_NAT = 1, SEC_TABLE_MANGLE = 2 };

struct Manager_s *CreateSecurityOrch(void);

/* Splits text in place at each separator: the separator becomes a NUL and
 * the character after it, when there is one, begins the next token without
 * being looked at as a separator ("a,,b" gives "a" and ",b"). A separator
 * at the very end ends the list ("1,2," gives "1", "2"); an empty text gives
 * one empty token. *out is a malloc'd array of pointers into text that the
 * caller frees (never the tokens). When it cannot be allocated *count is 0
 * and *out is left as it was. */
void Tokenize(char *text, char separator, uint32_t *count, char ***out);

/* Runs one iptables command line whose words are separated by blanks; it
 * must hold no outside value (those go through the argument form of
 * security_internal.h). The exit status is not looked at. */
void run_iptables_cmd(const char *command);
/* Runs the rule builder of a group ("loggers", "macfilter-filter",
 * "accesscontrol-filter", "antidos-filter", "remote-mgmt", "nat-masquerade",
 * "portforwarding", "dmz", "urlfilter-forward"); 1 for an unknown group. */
int ChainInstall(struct Instance_s *inst, const char *group);
/* "iptables -t <table> -F <chain>"; 0. */
int ChainFlush(struct Instance_s *inst, const char *chain, int table);

/* Interface look-ups: 0 with the entry, 1 with NULL when unknown. */
int FindLANIf(struct Instance_s *inst, const char *name, SecurityIface_s **out);
int FindWANIf(struct Instance_s *inst, const char *name, SecurityIface_s **out);
int FindIface(struct Instance_s *inst, const char *name, SecurityIface_s **out);
/* 0 both usable; 1 an entry missing; 2 LAN not usable; 3 WAN not usable. */
int CheckIfs(const SecurityIface_s *lan, const SecurityIface_s *wan);

int FreeClients(SecurityClients_s *clients);
/* Adds "<prefix>.<leaf>" with the node's attribute (attr != 0) or child
 * leaf named leaf, when it has a value. */
void GetRespVal(const char *inst_name, UIKeyList_s *response, int attr, TreeNode_s *node, const char *prefix,
                const char *leaf);
/* Sets schedule/<leaf> of the rule: 0; 1 no schedule node; 2 no leaf. */
int CreateSchedule(TreeNode_s *rule, const char *leaf, const char *value);
int safe_strcmp(const char *a, const char *b);

AppDbCommand_s *alloc_appdb_cmds(void);
void free_appdb_cmds(AppDbCommand_s *chain);
AppDbCommand_s *extract_rule_data(TreeNode_s *rule);
AppDbCommand_s *get_appdb_rule_by_id(TreeNode_s *app_db, const char *id);
int get_port_info(TreeNode_s *protocol, AppDbCommand_s *node);

/* Sub-modules. */
int APPInit(struct Instance_s *inst);
int32_t APPEventHnd(struct Manager_s *mgr, struct Instance_s *inst, struct Event_s *evt);
uint32_t APPCommandHnd(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                       const char *value);
uint32_t APPQueryHnd(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                     const char *value);
uint32_t APPGetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                       const char *value);
uint32_t APPSetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                       const char *value);

int FWInit(struct Instance_s *inst);
int32_t FWEventHnd(struct Manager_s *mgr, struct Instance_s *inst, struct Event_s *evt);
uint32_t FWCommandHnd(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                      const char *value);
uint32_t FWQueryHnd(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                    const char *value);
uint32_t FWGetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                      const char *value);
uint32_t FWSetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                      const char *value);
int CreateSPICmds(struct Instance_s *inst);
int CreateACCmds(struct Instance_s *inst);
int CreateACMacFilterCmds(struct Instance_s *inst);
int CreateACAntidosCmds(struct Instance_s *inst);

int NATInit(struct Instance_s *inst);
int32_t NATEventHnd(struct Manager_s *mgr, struct Instance_s *inst, struct Event_s *evt);
uint32_t NATCommandHnd(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                       const char *value);
uint32_t NATQueryHnd(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                     const char *value);
uint32_t NATGetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                       const char *value);
uint32_t NATSetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                       const char *value);
int CreateMasqCmds(struct Instance_s *inst);
/* One line of the connection-tracking table, one allocation: the copy of
 * the line follows the record and the fields point into it ("unknown" for
 * a field the line does not carry). In order: proto, orig_src_ip,
 * orig_src_port, orig_dst_ip, orig_dst_port, orig_packets, orig_bytes and
 * the same seven of the reply direction. */
typedef struct ConnEntry_s {
  struct ConnEntry_s *next;
  const char *field[13];
} ConnEntry_s;
/* Reads /proc/net/nf_conntrack afresh: the entry count, -1 on failure. */
int NATReadConnList(struct Nat_s *nat);
void NATFreeConnList(struct Nat_s *nat);
int CreatePFwCmds(struct Instance_s *inst);
int CreateDMZCmds(struct Instance_s *inst);

int RMInit(struct Instance_s *inst);
int32_t RMEventHnd(struct Manager_s *mgr, struct Instance_s *inst, struct Event_s *evt);
uint32_t RMCommandHnd(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                      const char *value);
uint32_t RMQueryHnd(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                    const char *value);
uint32_t RMGetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                      const char *value);
uint32_t RMSetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                      const char *value);
int CreateRMCmds(struct Instance_s *inst);

int CFInit(struct Instance_s *inst);
int32_t CFEventHnd(struct Manager_s *mgr, struct Instance_s *inst, struct Event_s *evt);
uint32_t CFCommandHnd(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                      const char *value);
uint32_t CFQueryHnd(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                    const char *value);
uint32_t CFGetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                      const char *value);
uint32_t CFSetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                      const char *value);
uint32_t CFReportHnd(struct Manager_s *mgr, struct Instance_s *inst, struct PCReport_s *report);
int CreateCFCmds(struct Instance_s *inst);
/* One command to the URL match's control file, formatted: 0, or -1 when the
 * file cannot be opened or the write falls short. */
int CFProcWrite(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
