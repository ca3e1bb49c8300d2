/* Reboot and FactoryReset, and the one-word flag files fr.conf, diag.conf
 * and diag_state.conf (one big-endian signed 32-bit word at offset 0). */
#ifndef AGENT_ENGINE_FACTORY_RESET_H
#define AGENT_ENGINE_FACTORY_RESET_H

#include <mxml.h>

/* The flag; 0 when the file did not exist and was created empty, -2 for an
 * empty file, -1 when it cannot be created or read. */
int read_fr_conf(const char *path);
/* Creates or truncates the file and writes the word; 0 or -1. */
int write_fr_conf(const char *path, int value);

/* The RPC handlers: 0 when a response or a fault envelope was built, -1
 * otherwise (FactoryReset builds no fault). */
int process_reboot(mxml_node_t *method);
int process_factoryreset(mxml_node_t *method);

#endif
