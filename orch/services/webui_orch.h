/* The web UI manager of orch (manager "webui", instance "webui-0"): keeps
 * httpd running through the process controller (in the error-page mode on
 * the captive portal's request), the login session, the admin password and
 * the user-interface language. */
#ifndef WEBUI_ORCH_H
#define WEBUI_ORCH_H

#ifdef __cplusplus
#include <cstdint>
#include <string>

extern "C" {
#endif

struct Manager_s *CreateWebUIOrch(void);

#ifdef __cplusplus
}

/* The two parsers of what httpd hands over, kept apart for their fuzzer. */
struct WebLogin_s {
  std::string user, password, address, port, tail;
};
/* Splits a "create_session" value at its first four colons; false when it
 * has fewer. */
bool WebUISplitLogin(const char *value, WebLogin_s *out);
/* The session index a "check_session" cookie names (0 or more), or the
 * check's code: 1 no cookie name, 2 no hexadecimal index, 3 index out of
 * the table. */
int WebUICookieIndex(const char *value, unsigned table_size);
/* True once a session last used at last_access (seconds of uptime) has been
 * idle for the whole limit at now: "check_session" then answers code 6. */
bool WebUISessionIdle(int32_t last_access, int32_t now);
#endif

#endif
