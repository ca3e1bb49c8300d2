/* The engine's role functions for reboots, factory resets, transfers,
 * uploads and boot events: commands and settings of tr069-0 and cfgmgr-0,
 * or files under /etc/tr069/download and /etc/tr069/upload. */
#ifndef AGENT_DEVICE_DEV_ROLES_H
#define AGENT_DEVICE_DEV_ROLES_H

int reboot_dev(void);
int factory_reset(void);
int diagnostic(void);
/* Never returns once orch accepted "download": orch stops agent. */
int dev_download_image(void);
int flash_image(char *data, int length);
int write_web(char *data, int length);
int write_config_file(char *data, int length);
int backup_config_file(void);
int dev_getsyslog(char *buf, int size);
int dev_getconfigfile(char *buf, int size);
int dev_first_install(void);
int dev_clr_bootstrap(void);
int dev_clr_boot(void);
void kill_all_apps(void);
int get_flash_free_size(void);
int parse_data(char *data, int size, int type);
/* Runs its argument through the shell: bound to no role, and never given
 * text from outside. */
int TR_sys_cmd(const char *command);

/* ConfigFile: the engine reads and writes the file itself. */
int dev_configure_ConfigFile(int op, void *value, int *locate, char **argv, int argc);

#endif
