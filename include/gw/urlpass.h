/* The password of a URL's user information ("http://user:pw@host/"), cut
 * out so that printed and recorded copies of the URL can hide it. */
#ifndef GW_URLPASS_H
#define GW_URLPASS_H

#ifdef __cplusplus
#include <string>

namespace gw {

// Splits a URL around the password of its user information: true when it
// has one (before ends with the ':', after begins with the '@').
inline bool SplitPassword(const std::string &url, std::string *before, std::string *pw, std::string *after) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  size_t auth = scheme + 3;
  size_t end = url.find_first_of("/?#", auth);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < auth) return false;
  size_t colon = url.find(':', auth);
  if (colon == std::string::npos || colon > at) return false;
  *before = url.substr(0, colon + 1);
  *pw = url.substr(colon + 1, at - colon - 1);
  *after = url.substr(at);
  return true;
}

// text with the password of every URL in it shown as asterisks (a reply
// body that names URLs, for a log).
inline std::string HideUrlPasswords(const std::string &text) {
  std::string out = text;
  for (size_t scheme = out.find("://"); scheme != std::string::npos; scheme = out.find("://", scheme + 3)) {
    size_t auth = scheme + 3;
    size_t end = out.find_first_of("/?#<>\"' \t\r\n", auth);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end - 1);
    if (end == auth || at == std::string::npos || at < auth) continue;
    size_t colon = out.find(':', auth);
    if (colon == std::string::npos || colon > at) continue;
    out.replace(colon + 1, at - colon - 1, "****");
  }
  return out;
}

}  // namespace gw
#endif

#endif
