/* The pending-transfer file dl.conf, the upgrade status file, and the
 * agent configuration records read and written through the device layer's
 * role functions. */
#ifndef AGENT_ENGINE_DL_CONF_H
#define AGENT_ENGINE_DL_CONF_H

#include <stdint.h>

#include "dev_func.h"

/* The Download arguments (1656 bytes on file). */
struct TR_download {
  char command_key[33];
  char file_type[65];
  char url[257];
  char username[257];
  char password[257];
  uint32_t file_size;
  char target_file_name[257];
  uint32_t delay_seconds;
  char success_url[257];
  char failure_url[257];
};
#define TR_DOWNLOAD_SIZE 1656

struct TR_fault_struct {
  int32_t fault_code;
  char fault_string[257];
};

/* One TransferComplete (308 bytes on file). */
struct TR_transfer_complete {
  char command_key[33];
  TR_fault_struct fault_struct;
  int32_t start_time;
  int32_t complete_time;
};
#define TR_TRANSFER_COMPLETE_SIZE 308

/* What read_dl_conf found: the state word and the record it announces. */
struct dl_conf_record {
  int32_t state;
  TR_download download;             /* state 0 */
  TR_transfer_complete transfer;    /* states 1 and 2 */
};

#define UPGRADE_STATUS_PATH "/var/asd/upgrade_status"
#define DL_ERROR_PATH "/var/asd/dl_error"

/* The state word; -2 for an empty file, -1 when it cannot be read. */
int flag_dl_conf(const char *path);
/* Reads the state word and its record; 0 or -1. */
int read_dl_conf(const char *path, dl_conf_record *rec);
/* Replaces the file (mode 0600, it holds the Download password) with the
 * state word and the record of that state: a TR_download for 0, a
 * TR_transfer_complete for 1 and 2; 0 or -1 (other states: untouched). */
int dlconfwrite(const char *path, int state, const void *record);
/* Empties the file and removes the upgrade status file; 0 or -1. */
int clear_dl_conf(const char *path);
/* 0 written, 1 still being written, 2 failed or undetermined. */
int isLastNVSWriteSucceded(const char *path);

/* The records behind the roles "getagentconf", "setagentconf" and
 * "gettr69conf": the function's result, or -1 when it cannot be found
 * ("ERROR, %s\n" on standard output). */
int get_agent_conf(agent_conf *record);
int set_agent_conf(agent_conf *record);
int get_tr069_conf(tr69_conf *record);
/* Creates agent.conf with the defaults when it does not exist; 0 or -1. */
int init_agent_conf();

/* The on-file forms, for the readers and writers above and their tests. */
void pack_download(const TR_download &d, unsigned char out[TR_DOWNLOAD_SIZE]);
void unpack_download(const unsigned char in[TR_DOWNLOAD_SIZE], TR_download *d);
void pack_transfer_complete(const TR_transfer_complete &t, unsigned char out[TR_TRANSFER_COMPLETE_SIZE]);
void unpack_transfer_complete(const unsigned char in[TR_TRANSFER_COMPLETE_SIZE], TR_transfer_complete *t);

#endif
