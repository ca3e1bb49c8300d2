/* The SNTP manager of orch (manager "sntp", instance "sntp-0"): runs the
 * SNTP client msntp once per poll interval while a default gateway exists,
 * announces a set clock (EVT_SNTP_UPDATE) and keeps the time-zone file
 * /var/tmp/TZ from the configured zone. */
#ifndef SNTP_ORCH_H
#define SNTP_ORCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s *CreateSNTPOrch(void);

/* The TZ rule of a display name ("GMT+02:00") with daylight saving or
 * without; NULL for a name the table does not hold. */
const char *SntpZoneRule(const char *display, int daylight);

#ifdef __cplusplus
}
#endif

#endif
