/* ManagementServer: the ACS settings of tr069-0 (with their copy in
 * /var/asd/rescue.conf), agent's own state in /etc/tr069/agent.conf, the
 * connection-request URL, and the engine's record roles over both. */
#ifndef AGENT_DEVICE_MAN_SERVER_H
#define AGENT_DEVICE_MAN_SERVER_H

#include <stddef.h>

#include "dev_func.h"

#define MS_TEXT_SIZE TR69_TEXT_SIZE /* the text a man_ser_* role fills */

/* Record roles: gettr69conf, settr69conf, getagentconf, setagentconf. */
int dev_get_tr69_conf(tr69_conf *record);
int dev_set_tr69_conf(tr69_conf *record);
int dev_get_agent_conf(agent_conf *record);
int dev_set_agent_conf(agent_conf *record);
/* The text of agent.conf (size bytes) into the record, as the getter reads
 * the file: 0, or -1 for a sixth line. */
int dev_parse_agent_conf(const char *text, size_t size, agent_conf *record);

/* man_ser_* roles: each fills a text of MS_TEXT_SIZE bytes. */
int devManageServerURL(char *text);
int devManageServerUsername(char *text);
int devManageServerPassword(char *text);
int devManageServerPeriodicInformEnable(char *text);
int devManageServerPeriodicInformInterval(char *text);
int devManageServerConnectionRequestUsername(char *text);
int devManageServerConnectionRequestPassword(char *text);
int devManageServerConnectionRequestURL(char *text);
int devManageServerUpgradesManaged(char *text);

/* Parameter functions (op, value, locate, argv, argc). */
int dev_ManageServer_URL(int op, void *value, int *locate, char **argv, int argc);
int dev_ManageServer_Username(int op, void *value, int *locate, char **argv, int argc);
int dev_ManageServer_Password(int op, void *value, int *locate, char **argv, int argc);
int dev_ManageServer_PeriodicInformEnable(int op, void *value, int *locate, char **argv, int argc);
int dev_ManageServer_PeriodicInformInterval(int op, void *value, int *locate, char **argv, int argc);
int dev_ManageServer_ConnectionRequestUsername(int op, void *value, int *locate, char **argv, int argc);
int dev_ManageServer_ConnectionRequestPassword(int op, void *value, int *locate, char **argv, int argc);
int dev_ManageServer_ConnectionRequestURL(int op, void *value, int *locate, char **argv, int argc);
int dev_ManageServer_ParameterKey(int op, void *value, int *locate, char **argv, int argc);
int dev_ManageServer_PeriodicInformTime(int op, void *value, int *locate, char **argv, int argc);

#endif
