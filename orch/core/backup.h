/* Backup, restore and merge of the configuration. A backup file is a 52-byte
 * header (big-endian integers, checksums of the POSIX cksum kind) followed
 * by the configuration file's text. The "extracted" variants leave out the
 * device-specific nodes that /etc/extract.xml marks, and put the device's own
 * values back on restore. Restores write the flash configuration area only;
 * the running tree is not touched. All paths are device paths. */
#ifndef ORCH_BACKUP_H
#define ORCH_BACKUP_H

#include <stddef.h>
#include <stdint.h>

#include "fwversion.h"
#include "msgclient.h"
#include "xmltree.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BACKUP_HEADER_LEN 52
#define BACKUP_MAGIC "CBKV"
#define BACKUP_VERSION 1
#define BACKUP_MODEL "Qor8163"
#define BACKUP_FILE "/var/tmp/config.bin"
#define BACKUP_REDUCED_FILE "/var/tmp/config.xml.bin"
#define BACKUP_RULES_FILE "/etc/extract.xml"
#define BACKUP_MERGED_FILE "/var/config_m.xml"
#define BACKUP_STACK_SIZE 15

/* The header as read from a file (host order here; big-endian on disk). */
typedef struct ConfigBackupHeader_s {
  char magic[4];
  uint32_t version;
  char model[16];
  char firmware[16];
  uint32_t time;
  uint32_t body_cksum;
  uint32_t header_cksum;
} ConfigBackupHeader_s;

/* Path of rules nodes from the root to the node being visited. */
typedef struct NodeStack_s {
  TreeNode_s **items;
  int count;
  int capacity;
} NodeStack_s;

typedef int (*NodeVisitor_f)(NodeStack_s *stack, TreeNode_s **current, TreeNode_s *target_root);
typedef int (*RootCheck_f)(TreeNode_s *rules_root, TreeNode_s *target_root);

/* 0 written; 17 source not examined; 14 not opened; 18 not mapped; 16 the
 * backup could not be written whole. */
int backup_config_file(const char *source, const char *backup);
/* The reduced backup of the running configuration file. */
int backup_extracted_config_file(void);
/* Bytes stored on success, else -1, or 14, 17, 18 as for the backup (14 also
 * for a path refused: only regular files below /var/tmp or
 * /etc/tr069/download are read). */
int restore_config_file(const char *path);
int restore_extracted_config_file(const char *path);
/* 0 when /var/config_m.xml was written from the backup body; -1 otherwise. */
int merge_extracted_config(const char *body);
/* 0 with a new zero-terminated copy of the whole file; -1. */
int read_file_to_buffer(const char *path, long *length, char **buffer);

int visit_nodes(TreeNode_s *rules_root, TreeNode_s *target_root, NodeVisitor_f visitor, NodeStack_s *stack,
                RootCheck_f root_check);
int compare_nodes(const TreeNode_s *a, const TreeNode_s *b);
int extract_nodes(NodeStack_s *stack, TreeNode_s **current, TreeNode_s *target_root);
int merge_extracted_nodes(NodeStack_s *stack, TreeNode_s **current, TreeNode_s *target_root);
int update_node_values(NodeStack_s *stack, TreeNode_s **current, TreeNode_s *target_root);
int add_config_version(TreeNode_s *rules_root, TreeNode_s *config_root);
int compare_config_versions(TreeNode_s *rules_root, TreeNode_s *backup_root);
int remove_config_version(TreeNode_s *backup_root, TreeNode_s *current_root);

NodeStack_s *NodeStackCreate(int capacity);
void NodeStackFree(NodeStack_s *stack);

/* Checks a whole backup file in memory: at least the header, both checksums
 * and the model right, and a body that parses as XML. 0 with the header and
 * the body's place; -1 otherwise. Prints the checksum line when told. */
int BackupCheck(const uint8_t *data, size_t length, ConfigBackupHeader_s *header, size_t *body_offset,
                int verbose);

/* The cfgmgr-0 commands "backup_file", "backup_extracted_file",
 * "restore_config" and "restore_extracted_config": 1 and *code set when key
 * is one of them, 0 otherwise. */
int BackupCommand(const char *instance, UIKeyList_s *response, const char *key, const char *value,
                  uint32_t *code);

#ifdef __cplusplus
}
#endif

#endif
