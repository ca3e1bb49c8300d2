/* What the library's files share and keep from their callers. */
#ifndef MSGCLIENT_INTERNAL_H
#define MSGCLIENT_INTERNAL_H

#include <stddef.h>

/* Type code of a type name of n bytes (exact, case-sensitive). */
int msgclient_type_code(const char *name, size_t n);

#endif
