/* The connection-request server: the ACS's HTTP GET with a Digest
 * Authorization on the ConnectionRequest port starts a session with
 * "6 CONNECTION REQUEST". */
#ifndef AGENT_ENGINE_CONN_REQ_SERVER_H
#define AGENT_ENGINE_CONN_REQ_SERVER_H

#include <stddef.h>

#include <string>

/* Longest request (its header block) read, and longest header line and
 * Authorization parameter value accepted: room for a user name of 256
 * characters (TR-098's ConnectionRequestUsername) beside the rest. */
#define CRS_REQUEST_MAX 2047
#define CRS_LINE_MAX 1024
#define CRS_PARAM_MAX 256

/* One parsed request. */
struct crs_request {
  std::string method, path;
  bool has_auth = false;
  std::string username, realm, qop, algorithm, uri, nonce, nc, cnonce, response;
};

/* Results of crs_parse. */
enum { CRS_AUTH = 0, CRS_NO_AUTH = 1, CRS_DROP = -1 };

/* The end of the header block (the empty line) lies in the first len bytes. */
bool crs_header_complete(const char *text, size_t len);

/* Reads a GET request's first line and its header up to the Authorization
 * line or the end of the header block: CRS_AUTH with the Digest parameters,
 * CRS_NO_AUTH when the block ends without one, CRS_DROP for anything that
 * gets no answer (another method, a malformed line or Authorization, a
 * scheme other than Digest, an overlong line or value). */
int crs_parse(const char *text, size_t len, crs_request *out);

/* Starts the detached thread p_CRS; 0 or -1. */
int init_CRS();

#endif
