// Shared between the files of the core only.
#ifndef ORCH_CORE_INTERNAL_H
#define ORCH_CORE_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

void RegistryResetForTests(void);
void RequestResetForTests(void);

#ifdef __cplusplus
}
#endif

#endif
