/* The running configuration of orch (one XML tree whose root element is
 * "config": config/<manager>/<instance>/...), the configuration API through
 * which managers read and change it, and the manager "cfgmgr" (instance
 * "cfgmgr-0") with transactions, change notifications, save and attribute
 * commands.
 *
 * Copies handed out are detached trees that the caller frees with
 * ConfigFree. File paths given here are device paths (put under $GW_ROOT). */
#ifndef ORCH_CONFIG_H
#define ORCH_CONFIG_H

#include <stdint.h>

#include "xmltree.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONFIG_FACTORY_FILE "/etc/config.xml"
#define CONFIG_REQUESTER_TR069 "tr069-client"

/* Payload of EVT_SETTINGS_CHANGED: a watched leaf changed by a commit. */
typedef struct SettingsChange_s {
  char instance[32]; /* instance whose configuration changed */
  char path[256];    /* the leaf below the instance, "settings/enabled" */
} SettingsChange_s;

/* 1 while the running configuration came from the factory file. */
extern uint8_t bIsDefaultConfig;

/* 0 when the file became the running tree; 1 otherwise (no running tree). */
int ParseConfig(const char *path);
/* The running tree's root element itself, not a copy (NULL when none). */
TreeNode_s *ConfigGetRoot(void);
/* Copy of the node at path from the root ("config/wan"), or NULL. */
TreeNode_s *ConfigRead(const char *path);
/* Copy of child number index (from 0) of the node at path, or NULL. */
TreeNode_s *ConfigReadChildWithIndex(const char *path, int index);
/* Copy of config/<manager>/<instance> in the parser's tree, or of
 * <instance>/<sub_path> below it when sub_path is given, not empty and does
 * not begin with a blank; NULL when missing. */
TreeNode_s *ConfigReadInstanceFromXML(const char *instance, const char *sub_path, XMLParser_s *parser);
TreeNode_s *ConfigReadInstance(const char *instance, const char *sub_path);
/* Appends a copy of node under config/<manager>: 0; 1 name without "-";
 * 2 no element for the manager. */
int ConfigAddInstance(const char *instance, TreeNode_s *node);
/* Replaces the instance's element by a copy of node: 0; 1 missing argument;
 * 2 name without "-"; 3 no element; 4 copy failed; 5 replacement failed. */
int ConfigUpdateInstance(const char *instance, TreeNode_s *node);
/* Removes and frees the instance's element: 0; 1 name without "-"; 2 none. */
int ConfigDeleteInstance(const char *instance);
/* Writes the running tree to the file, replacing it only with a complete
 * document that reads back: 0, or -1. */
int ConfigSaveToFile(const char *path);
void ConfigFree(TreeNode_s *copy);
/* A new element named name, with text when text is not NULL: detached
 * (ConfigNewNode), or appended to parent (ConfigAppendNode, NULL parent:
 * none); NULL when it could not be made. For building default subtrees. */
TreeNode_s *ConfigNewNode(const char *name, const char *text);
TreeNode_s *ConfigAppendNode(TreeNode_s *parent, const char *name, const char *text);
uint8_t IsDefaultConfig(void);

struct Manager_s *CreateConfigOrch(void);

/* Test builds only: drops the running tree. */
void ConfigResetForTests(void);

#ifdef __cplusplus
}
#endif

#endif
