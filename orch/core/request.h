/* Requests from other processes: one datagram served per call, the items
 * run in order through the handler wrappers, one answer sent back; and the
 * request lock of "msgmgr-0". */
#ifndef ORCH_REQUEST_H
#define ORCH_REQUEST_H

#include <stdint.h>

#include "msgclient.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORCH_ENDPOINT "devmgr"
#define ORCH_ANSWER_KEY_MAX 126 /* "instance:key" of an answer item */
#define MSG_LOCK_TIMER_ID 41
#define MSG_LOCK_DEFAULT_MS 30000

/* Descriptor of orch's message endpoint; -1 until opened. */
extern int giUIFileDesc;

uint32_t ProcessMessage(int descriptor);
uint32_t ProcessUIMessage(int descriptor, CommPacket_s *packet);
/* Appends "instance:key" (cut to 126 characters) = value ("" for NULL). */
uint32_t QueryAddToResponse(const char *inst_name, UIKeyList_s *response, const char *key,
                            const char *value);

/* Why the handler refuses the request item it is handling, in words for
 * the requester ("too long (33 characters, at most 32)"): the answer of the
 * failed item ends with it under COMM_REFUSAL_KEY. printf-style; a later
 * call for the same item replaces it; control characters become blanks. */
void RequestRefusal(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* A boolean value of a Set: 0 for "0" or "1"; otherwise 1, with the
 * refusal "not a boolean (0 or 1)". */
int RequestCheckBoolean(const char *value);
/* A command key the instance does not know: logs "<instance>: unsupported
 * command <key>" and answers 2 with the refusal "unknown command", so that
 * no misspelt command is taken for done. */
uint32_t RequestUnknownCommand(const char *instance, const char *key);

uint32_t MessageLock(int32_t timeout_ms);
uint32_t MessageUnlock(void);
uint32_t MessageCheckLock(const char *name);
const char *MessageGetLockOwner(void);
int32_t MessageGetLockTO(void);

/* Kind-1 datagrams (process-controller reports) go here; defined by the
 * process-controller client. */
uint32_t ProcessPCMessage(int descriptor, CommPacket_s *packet);

struct Manager_s *CreateMessageOrch(void);

#ifdef __cplusplus
}
#endif

#endif
