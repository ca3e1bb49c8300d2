/* The TR-069 module of orch (manager "tr069", instance "tr069-0"): keeps
 * the TR-069 client `agent` running while TR-069 is enabled and a default
 * gateway exists, feeds it over its System V message queue, keeps the files
 * it exchanges with it under /var, and carries out the firmware upgrade,
 * factory reset and reboot after it exits.
 *
 * tr069c_orch.cc: the manager (settings, requests, events, timers, the
 *   supervision of agent, the firewall rules of the connection-request
 *   port).
 * tr069_queue.cc: the message queue, the notification list and the
 *   value-change matching.
 * tr069_files.cc: the exchange files (boot event, ACS settings, logger
 *   settings, pending-download records, delayed downloads).
 *
 * Everything runs on orch's one thread. The declarations below the C part
 * are shared by the three files, the tests, the fuzzers and bench. */
#ifndef TR069C_ORCH_H
#define TR069C_ORCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s *CreateTR069ModuleOrch(void);

#ifdef __cplusplus
}

#include <string>
#include <unordered_set>
#include <vector>

#include "netpayload.h"

struct Instance_s;
struct Event_s;

namespace tr069 {

/* Timers of "tr069-0". */
enum : uint32_t {
  kTimerFirstStart = 5,
  kTimerFirstInformWait = 6,
  kTimerDownloadDelay = 9,
  kTimerDummy = 10,
  kTimerNotification = 11,
  kTimerQueries = 12,
  kTimerSessionWait = 13, /* a restart waits for agent's session to end */
};

constexpr int kCrPort = 1050;        /* agent's connection-request port */
constexpr int kAgentPort = 1234;     /* agent's liveness port */
constexpr long kQueueType = 3;       /* type of every message orch posts */
constexpr size_t kQueueText = 4096;  /* text of one message, with its NUL */
constexpr size_t kMaxMessagePaths = 99; /* paths of one "2", "6" or "7" message */

/* One line of /var/tr069/noti.conf. */
struct NotiEntry {
  uint32_t kind = 0;      /* 0 configuration leaf, 1 event */
  uint32_t event_id = 0;  /* "evt": the event named by the key */
  std::string instance;   /* "cfg": the instance; "evt": the generator */
  std::string key;        /* before the first '#' */
  std::string sub_key;    /* after it */
  std::string path;       /* the parameter to report */
};

/* Last operation seen on an instance named "wan...". */
struct WanOp {
  uint32_t op = 0;
  std::string instance;
};

/* Private record of "tr069-0". */
struct Priv {
  char cur_event[64] = {};
  int enable = 0;
  int gw_counter = 0;
  char cfg_event[272] = {};
  int freset = 0;
  int connection = 0;
  int on_demand = 0;
  bool has_gw = false;
  IpInfo_s gw = {};
  std::vector<WanOp> wan_ops;
  int pending_flag = 0;
  std::vector<NotiEntry> noti;
  std::vector<std::string> pending;      /* in order of first change */
  std::unordered_set<std::string> pending_set;
  std::string message;                   /* the last value-change text */
  int wan_created = 0;
  int download_state = 0;
  int reboot_flag = 0;
  bool restart_waits = false;  /* a restart waits for agent's session to end */
  int session_lock = -1;       /* agent's session lock, held from a restart's stop to agent's end */
};

/* ---- tr069_queue.cc ---- */

/* The queue of agent (created when missing); -1 with "msgget failure.\n". */
int OpenAgentQueue();
/* Posts one text (at most kQueueText - 1 characters) without waiting: a
 * full queue drops it. 0, or -1 with "msgsnd failed.\n". */
int SendAgentMessage(int queue, const std::string &text);
/* 0 when agent accepts a connection on its liveness port, else -1. */
int IsAgentRunning();
/* Opens the queue and posts the text; 0 or -1. */
int PostToAgent(const std::string &text);
/* The messages that carry command word cmd followed by the units (a unit
 * is one path, or a path and its instance number): each message starts
 * with the command word and holds at most kMaxMessagePaths units and
 * kQueueText - 1 characters; a unit that does not fit even alone is left
 * out. No units: the command word alone. */
std::vector<std::string> SplitMessages(const std::string &cmd, const std::vector<std::string> &units);
/* Posts each message of SplitMessages; 0 when all were posted. */
int PostUnits(const std::string &cmd, const std::vector<std::string> &units);

/* Parses noti.conf text: four words per line group, as the file is read.
 * Event ids are looked up by name. */
std::vector<NotiEntry> ParseNotiConf(const std::string &text);
/* "refresh_noti": the list from /var/tr069/noti.conf, with the event
 * subscriptions of its "evt" lines; -1 when the file cannot be read. */
int RefreshNotiList(Instance_s *inst, Priv *p);
void ListNoti(const Priv *p);
void AddPendingChange(Instance_s *inst, Priv *p, const std::string &path);
/* Timer 11: the pending paths as "2" messages while agent runs; 0, or 1
 * when nothing could be built. */
uint32_t SendPendingChanges(Instance_s *inst, Priv *p);
/* Value-change matching of an event, and the object messages of the WAN
 * and forwarding events. */
void MatchEvent(Instance_s *inst, Priv *p, const Event_s *evt);
/* The object message of a WAN device or connection ("" when the names give
 * none). */
std::string WanObjectText(bool add, const std::string &wan, const std::string &conn);
/* The forwarding units and command word for a change of the static route
 * count; empty when the count did not change. */
std::vector<std::string> RouteUnits(int32_t old_count, int32_t new_count, std::string *cmd);
/* The forwarding messages of a route payload that names the indexes (old
 * and new count, how many went and came, then those indexes): one "7" per
 * entry gone, one "6" per entry come, each naming the entry by its index.
 * Empty for a payload of the counts alone. */
std::vector<std::string> RouteTexts(const void *data, uint32_t size);

/* ---- tr069_files.cc ---- */

/* Boot event codes. */
int ConvertEventWordToIntCode(const char *text); /* 0, 1, 4 or -1 */
const char *EventCodeText(int code);             /* NULL for other codes */
int ReadEventConf();                             /* the code, or -1 */
int WriteEventConf(int code);                    /* 0 or -1 */

/* Delayed-download record (tmr.conf, 40 bytes). */
struct TmrRecord {
  std::string key;
  int32_t due = 0;
};
constexpr size_t kTmrSize = 40;
std::string EncodeTmr(const TmrRecord &r);
bool DecodeTmr(const std::string &bytes, TmrRecord *r);

/* dl.conf records. */
constexpr size_t kDownloadSize = 1656;
constexpr size_t kTransferSize = 308;
struct TransferComplete {
  std::string key;
  int32_t fault_code = 0;
  std::string fault_string;
  int32_t start_time = 0;
  int32_t complete_time = 0;
};
std::string EncodeTransfer(const TransferComplete &t);
bool DecodeTransfer(const std::string &bytes, TransferComplete *t);
/* The parts of a TR_download this module uses. */
struct Download {
  std::string key, url;
};
bool DecodeDownload(const std::string &bytes, Download *d);
/* A dl.conf file: its state word and record. */
struct DlConf {
  bool empty = true;     /* missing or length 0 */
  int32_t state = -1;    /* -1: shorter than its state word */
  std::string record;    /* the bytes after the state word */
};
DlConf ParseDlConf(const std::string &bytes);
/* The command key announced by a tr069_event line holding "M Download"
 * (at most 32 characters); false when it announces nothing. */
bool ParseTr069Event(const std::string &line, std::string *key);
/* The fault code of an upgrade failure text. */
int32_t FaultOfDlError(const std::string &line);
/* A URL with the password of its user information shown as asterisks. */
std::string HideUrlPassword(const std::string &url);

/* Files. */
uint32_t WriteServerInfo(Instance_s *inst, void *response); /* Get "update_managementserver_info" */
uint32_t SetLoggerConf(const char *value);
uint32_t GetLoggerConf(Instance_s *inst, void *response);
int IpPingWriteResult(const void *data, uint32_t size);
int Opt125WriteFile(const void *data, uint32_t size);

/* Firmware download across agent's exit. Without want_cmd (agent is about
 * to start) a stored Download that never ran becomes a failed
 * TransferComplete; with it the argument vector of the upgrade tool is
 * returned in *cmd when a Download is pending. */
int CheckPendingDownload(bool want_cmd, std::vector<std::string> *cmd);
/* After the upgrade tool returned status (non-zero: it failed). */
void UpgradeFinished(int status);
/* Command "delayeddtimer". */
void DelayedDownloadArm(Instance_s *inst, const char *value);
/* Timer 9 and timer 6 (the window check after a start of agent). */
int DelayedDownloadTimer(Instance_s *inst);
int DelayedDownloadWindowCheck(Instance_s *inst);
/* The factory-reset step: /var/asd holds fr.conf and event.conf only. */
void FactoryResetFiles(Instance_s *inst);

/* ---- tr069c_orch.cc ---- */
Priv *PrivOf(Instance_s *inst);

}  // namespace tr069
#endif

#endif
