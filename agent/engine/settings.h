/* Process-wide directories and the paths built from them at start-up.
 * Each is a device path (the device root is put in front when a file is
 * opened, gw/root.h) of at most PATH_TEXT - 1 characters. */
#ifndef AGENT_ENGINE_SETTINGS_H
#define AGENT_ENGINE_SETTINGS_H

#include <string>

#define PATH_TEXT 48

extern char conf_dir[PATH_TEXT]; /* default "/etc/tr069/", option -F */
extern char log_dir[PATH_TEXT];  /* default "/var/tr069/", option -P */

extern char dl_conf_path[PATH_TEXT];
extern char attri_conf_path[PATH_TEXT];
extern char param_conf_path[PATH_TEXT];
extern char agent_conf_path[PATH_TEXT];
extern char fr_conf_path[PATH_TEXT];
extern char diag_conf_path[PATH_TEXT];
extern char diag_path[PATH_TEXT];
extern char task_conf_path[PATH_TEXT];
extern char log_file_path[PATH_TEXT];
extern char log_file_bak[PATH_TEXT];

/* The host path of a device path ($GW_ROOT in front). */
std::string dev_path(const char *device_path);

#endif
