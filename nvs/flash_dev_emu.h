/* Emulation-only hooks of the flash seam, for the tools that prepare an
 * emulated device root. */
#ifndef NVS_FLASH_DEV_EMU_H
#define NVS_FLASH_DEV_EMU_H

#include "bootenv_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host table that drives the boot-environment core over the emulated
 * "BootloaderConfig" partition of $GW_ROOT. */
const struct bootenv_host *flash_dev_bootenv_host(void);

#ifdef __cplusplus
}
#endif

#endif
