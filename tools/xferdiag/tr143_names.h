/* TR-143 transport types and diagnostics states (DiagnosticsState) as
 * numbers and as the texts xferdiag and orch's "tr143" manager exchange. */
#ifndef TR143_NAMES_H
#define TR143_NAMES_H

#ifdef __cplusplus
extern "C" {
#endif

enum { XFER_HTTP = 0, XFER_FTP = 1, XFER_NONE = 2 };

/* "HTTP" 0, "FTP" 1, any other text 2. */
int string_to_transport(const char *s);
/* "HTTP", "FTP", else "Unkown". */
const char *transport_to_string(int t);
/* "None" .. "Error_NoTransferComplete" for 0 .. 11, else "DIAG_STATE_NONE". */
const char *diagnostics_to_string(int state);
/* The state number of one of those texts; 0 for any other. */
int string_to_diagnostics(const char *s);

#ifdef __cplusplus
}
#endif

#endif
