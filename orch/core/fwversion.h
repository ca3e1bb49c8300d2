/* The firmware version this build reports: the system manager's fallback
 * when no version file is readable, the update manager's current version and
 * the firmware field of a configuration backup's header. */
#ifndef ORCH_FWVERSION_H
#define ORCH_FWVERSION_H

#define BACKUP_FIRMWARE "1.0.0.11"

#endif
