/* Look-up of device functions by name in dev_func_table, behind the shape
 * of a plug-in interface (open, look up, call, close). Engine-private: the
 * names live in their own namespace so that they never stand in for the C
 * library's dynamic loader. */
#ifndef AGENT_ENGINE_DEV_BIND_H
#define AGENT_ENGINE_DEV_BIND_H

#include "dev_func.h"

namespace devbind {

/* A new dummy handle (NULL when memory runs out); clears the error text. */
void *dlopen(const char *lib, int mode);
/* The function of that name, or NULL with the error text "UNKNOWN SYMBOL\n"
 * ("BAD PARAMETER\n" for a NULL name). */
dev_fn_ptr dlsym(void *handle, const char *name);
/* Frees the handle; clears the error text; 0. */
int dlclose(void *handle);
/* The last error text, NULL after a success; reading does not clear it. */
const char *dlerror();

/* Open, look up and close in one: the function, or NULL with *err set to
 * the text to log (the look-up's error text). */
dev_fn_ptr lookup(const char *name, const char **err);

}  // namespace devbind

#endif
