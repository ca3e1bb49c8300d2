// The connection-request parser: request line, header lines and the
// Authorization parameters of any text up to the server's read limit.
#include <cstdint>
#include <cstdlib>

#include "conn_req_server.h"
#include "logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  def_level = 0;
  if (size > CRS_REQUEST_MAX) return 0;
  crs_request r;
  const char *text = reinterpret_cast<const char *>(data);
  bool complete = crs_header_complete(text, size);
  int rc = crs_parse(text, size, &r);
  if (rc == CRS_AUTH) {
    if (!r.has_auth || r.method != "GET") std::abort();
    for (const std::string *v : {&r.username, &r.realm, &r.qop, &r.algorithm, &r.uri, &r.nonce, &r.nc, &r.cnonce,
                                 &r.response})
      if (v->size() > CRS_PARAM_MAX) std::abort();
  }
  if (rc == CRS_NO_AUTH && !complete) std::abort();
  return 0;
}
