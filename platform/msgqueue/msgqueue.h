/* The queue library the UPnP daemon's answers go through: System V message
 * queues keyed by ftok of a folder and a project number. */
#ifndef MSGQUEUE_H
#define MSGQUEUE_H

#ifdef __cplusplus
extern "C" {
#endif

/* msgget(ftok(dir, project), flags): flags as msgget takes them (944 is
 * IPC_CREAT with mode 0660). A relative dir is taken below the device root,
 * so the key does not depend on the caller's working folder. The queue id,
 * or -1. */
int CreateQueue(const char *dir, int project, int flags);
/* Posts text with its NUL as one message of type (> 0), never waiting: a
 * full queue drops it. 0, or -1. */
int SendMessage(int queue, long type, const char *text);

#ifdef __cplusplus
}
#endif

#endif
