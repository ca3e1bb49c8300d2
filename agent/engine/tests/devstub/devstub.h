/* The test device layer of agent-devstub: device functions of every
 * calling shape and one per role the engine calls. Their answers come from
 * files under $GW_ROOT/var/devstub/ and every call is appended to
 * $GW_ROOT/var/devstub/calls.log as one line of five tab-separated fields:
 * name, operation, locate, '#' arguments, value ("-" when a field does not
 * apply).
 *
 * Files (KEY is the function name, then "#" and each '#' argument, then
 * "@" and the non-zero instance numbers joined by "."; a file for the full
 * key wins over one without "@...", which wins over the bare name):
 *   value/KEY      the value a get answers (a set writes it, so a later get
 *                  reads it back); for stub_obj the next instance number
 *   result/KEY     the decimal result to return (default 0)
 *   sources/KEY    notification sources, one "first second" pair a line
 *   instances/KEY  instance numbers, blank-separated
 *   set_performed  while it exists, every parameter call sets giSetPerformed
 * agent.conf and /var/tr069serverinfo.conf are read and written in the
 * device layer's own line formats. */
#ifndef AGENT_DEVSTUB_H
#define AGENT_DEVSTUB_H

#include "dev_func.h"

/* Shape 1: parameters with a text value and with an int value. */
int stub_text(int op, void *value, int *locate, char **argv, int argc);
int stub_int(int op, void *value, int *locate, char **argv, int argc);
/* The same, also noting gIGD and the client socket in igd.log (rpcstub.cc). */
int stub_igd_text(int op, void *value, int *locate, char **argv, int argc);
int stub_igd_int(int op, void *value, int *locate, char **argv, int argc);
/* The ACS URL (a text): a set renews the authentication at the session's end. */
int stub_acs_url(int op, void *value, int *locate, char **argv, int argc);
/* Shape 2: objects (add stores the next number from value/KEY, default 1). */
int stub_obj(int op, void *value, int *locate, char **argv, int argc);
/* Shape 3: instance lists. */
int stub_inst(int *list, int *locate);
int stub_inst2(int *list, int *locate); /* the same under a name of its own */
/* Shape 5: commands to orch. */
int stub_ktp_send_cmd(const char *module, const char *key, const char *value);

/* Roles. */
int stub_install(void);
int stub_manu(int op, void *value, int *locate, char **argv, int argc);
int stub_oui(int op, void *value, int *locate, char **argv, int argc);
int stub_class(int op, void *value, int *locate, char **argv, int argc);
int stub_serial(int op, void *value, int *locate, char **argv, int argc);
int stub_product_id(int op, void *value, int *locate, char **argv, int argc);
int stub_paramkey(int op, void *value, int *locate, char **argv, int argc);
int stub_wandev(char *buf);
int stub_getagentconf(agent_conf *record);
int stub_setagentconf(agent_conf *record);
int stub_gettr69conf(tr69_conf *record);
int stub_saveconfig(void);
int stub_applycmd(void);
int stub_asdsave(void);
int stub_bootflag(void);
int stub_bootstrapflag(void);
int stub_taskreb(void);
int stub_factory_reset(void);
int stub_diagnostic(void);
int stub_download(void); /* blocks unless result/stub_download says otherwise */
int stub_downsys(void);
void stub_downkil(void);
int stub_downpar(char *image, int size, int index);
int stub_taskweb(char *data, int length);
int stub_taskwst(char *data, int length);
int stub_taskfla(char *data, int length);
int stub_configbackup(void);
int stub_uplog(char *buf, int size);
int dev_set_probe(int on);
/* The apply list of the sets: its length, from the file apply_mark (0
 * without), and its cut back to a mark, logged. */
int dev_apply_mark(void);
int dev_apply_drop(int mark);

#endif
