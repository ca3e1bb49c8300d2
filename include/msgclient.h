/* Message client library: request/answer datagrams over AF_UNIX sockets
 * between the processes of the gateway. Every integer on the wire is
 * big-endian. */
#ifndef MSGCLIENT_H
#define MSGCLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COMM_SOCK_DIR "/var/socks"          /* under the device root */
#define COMM_SOCK_PREFIX "/var/socks/comm"   /* endpoint N is <prefix>_N.sock */
#define COMM_NAME_SIZE 32                    /* name field, zero included */
#define COMM_HEADER_SIZE 76
#define COMM_MAX_DATAGRAM 32768
#define PCMSG_SIZE 5984                      /* kind-1 payload, one PCMsg_s */
#define UIFX_SERVER_NAME "devmgr"
#define UIFX_DEFAULT_TIMEOUT 10              /* seconds */

/* Status of an answer that did not fit in one datagram: it carries the items
 * that fit (a request whose own status is not 0 keeps that status). No
 * handler answers this code. */
#define COMM_STATUS_ANSWER_CUT 65536u

/* Status of an answer whose handler refused the value of the failing item
 * as invalid; the device layer's setters tell it from every other failure
 * (their -2, the ACS's 9007). */
#define COMM_STATUS_BAD_VALUE 22

/* Key of the last item of an answer whose status is not 0, when the handler
 * that refused the failing item said why: its value is that reason in
 * words, one line. No "instance:key" item has this form. */
#define COMM_REFUSAL_KEY "refusal"

/* Payload kinds. */
#define COMM_KIND_KEYLIST 0
#define COMM_KIND_PCMSG 1

/* Item type codes. */
enum {
  UIKEY_QUERY = 0,
  UIKEY_GET = 1,
  UIKEY_SET = 2,
  UIKEY_COMMAND = 3,
  UIKEY_RESPONSE = 4,
  UIKEY_INVALID = 5
};

/* Result codes of the Comm and UIFX calls. */
enum {
  COMM_OK = 0,
  COMM_ERR_SOCKET = 1,      /* CommOpen: socket(); UIFXSendRecv*: not open */
  COMM_ERR_BIND = 2,        /* CommOpen: bind; UIFXInit: CommOpen failed */
  COMM_ERR_SEND = 3,        /* CommSendPacket: sendto gave 0 or less */
  COMM_ERR_RECV = 4,        /* CommRecvPacket: nothing waiting or error */
  COMM_ERR_NOMEM = 5,       /* buffer allocation; UIFXSendRecv*: send failed */
  COMM_ERR_SERIALIZE = 6,   /* CommSendPacket; UIFXSendRecv*: receive failed */
  COMM_ERR_SHORT = 7,       /* CommRecvPacket: < 76 bytes; UIFXSendRecv*: select */
  COMM_ERR_MALFORMED = 8    /* CommRecvPacket; UIFXSendRecv*: time-out */
};

typedef struct UIKey_s {
  char *key;             /* owned */
  char *value;           /* owned, never NULL ("" when empty) */
  int type;              /* UIKEY_* */
  struct UIKey_s *next;
} UIKey_s;

typedef struct UIKeyList_s {
  UIKey_s *head;
  UIKey_s *tail;
} UIKeyList_s;

struct PCMsg_s; /* the process-controller record, PCMSG_SIZE bytes, opaque here */

typedef struct CommPacket_s {
  uint32_t sequence;
  char source[COMM_NAME_SIZE];
  char destination[COMM_NAME_SIZE];
  uint32_t kind;
  uint32_t status;
  UIKeyList_s *keys;      /* kind 0 */
  struct PCMsg_s *pcmsg;  /* kind 1 */
} CommPacket_s;

typedef int (*PacketWriter_f)(unsigned char *room, int size, CommPacket_s *pkt);
typedef int (*PacketReader_f)(const unsigned char *payload, int length, CommPacket_s *pkt);

typedef struct PacketCodec_s {
  uint32_t kind;
  PacketWriter_f writer;
  PacketReader_f reader;
} PacketCodec_s;

/* Key lists. */
UIKeyList_s *UIUtilsAddKey(UIKeyList_s *list, int type, const char *key, const char *value);
UIKeyList_s *UIUtilsFreeKeys(UIKeyList_s *list);
int GetPacketType(const char *name);
const char *GetPacketTypeStr(int code);

/* Bytes one item takes in a kind-0 payload, and a whole list. */
size_t UIKeyWireSize(const UIKey_s *item);
size_t KeyListWireSize(const UIKeyList_s *list);

/* Server primitives. */
/* A name whose socket file a live process still serves is not taken over:
 * 2 with errno EADDRINUSE. A file left by a dead process is replaced. */
int CommOpen(int *descriptor, const char *name);
int CommClose(int descriptor, const char *name);
/* Blocks while the receiver's queue is full (clients). On failure errno
 * tells why; EMSGSIZE with 6 when the packet does not fit a datagram. */
int CommSendPacket(int descriptor, CommPacket_s *packet);
/* The same for servers, which never block: 3 with errno EAGAIN when the
 * receiver's queue is full (the datagram is not sent). */
int CommSendPacketNoWait(int descriptor, CommPacket_s *packet);
int CommRecvPacket(int descriptor, CommPacket_s *packet);
/* CommRecvPacket that also hands back the sender's socket path (empty when
 * the sender is unbound), so a server can check the source field. */
int CommRecvPacketFrom(int descriptor, CommPacket_s *packet, char *sender, size_t sender_size);
/* Frees what a receive put in the packet (key list and record). */
void CommFreePacket(CommPacket_s *packet);
/* The socket path of endpoint name, under the device root. NULL if too long. */
char *CommEndpointPath(char *out, size_t size, const char *name);
/* 1 while a process serves the endpoint name (or it cannot be told), 0
 * when nobody does: its socket file is gone or left by a process that
 * closed or lost it. */
int CommEndpointLive(const char *name);

int PacketSerialize(unsigned char *buffer, int size, CommPacket_s *packet);
int PacketDeserialize(const unsigned char *buffer, int length, CommPacket_s *packet);
int KeyListSerialize(unsigned char *room, int size, CommPacket_s *packet);
int KeyListDeserialize(const unsigned char *payload, int length, CommPacket_s *packet);
int PCMsgSerialize(unsigned char *room, int size, CommPacket_s *packet);
int PCMsgDeserialize(const unsigned char *payload, int length, CommPacket_s *packet);

/* Client calls (one client state per process). */
int UIFXInit(const char *name);
int UIFXUninit(void);
int UIFXSendRecvTimeout(UIKeyList_s *request, int *status, UIKeyList_s *answer, int seconds);
int UIFXSendRecv(UIKeyList_s *request, int *status, UIKeyList_s *answer);

#ifdef __cplusplus
}
#endif

#endif
