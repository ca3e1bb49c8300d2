/* Notification attributes: attri.conf (the ACS's attribute changes, kept
 * across restarts), /var/tr069/noti.conf and the "noti" marks in orch. */
#ifndef AGENT_ENGINE_PARAM_ATTRI_H
#define AGENT_ENGINE_PARAM_ATTRI_H

#include <mxml.h>
#include <stdint.h>

#include <vector>

#include "TRF_param.h"
#include "dev_func.h"

/* One attri.conf record (332 bytes on file; integers big-endian). */
struct TR_param_attr {
  char name[260];
  int32_t notification;
  char access_list[68];
};
#define ATTR_RECORD_SIZE 332

#define NOTI_CONF_PATH "/var/tr069/noti.conf"

extern int g_noti_count;
extern int g_noti_delta;

int init_attr();
int param_in_attri_conf(const char *path);
int handle_conf(int op, int access_changed, const char *path, int noti, const char *access_list);
int init_noti();
int gen_noti_msg(TR_object *obj, const char *prefix, dev_cmd_fn sender);

/* attri.conf as records: 0, or the first failure (the file cannot be
 * opened, its count word cannot be read, fewer records than it counts). */
enum { ATTR_OK = 0, ATTR_ERR_OPEN = -1, ATTR_ERR_COUNT = -2, ATTR_ERR_RECORDS = -3 };
int read_attri_conf(std::vector<TR_param_attr> &out);
/* The same with each failure logged under the caller's source name and
 * module; false on a failure. */
bool load_attri_conf(std::vector<TR_param_attr> &out, const char *source, int module);
/* Rewrites attri.conf whole (a temporary file renamed over the target). */
bool write_attri_conf(const std::vector<TR_param_attr> &records);

/* GetParameterAttributes and SetParameterAttributes: 0 when a response or a
 * fault envelope was built into xmlroot, -1 when nothing was built. Run
 * under tree_lock. */
int process_get_para_attr(mxml_node_t *method);
int process_set_para_attr(mxml_node_t *method);

#endif
