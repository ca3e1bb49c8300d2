// The ACS URL parser the session, its redirects and the device layer's
// check of a new ACS URL share; nothing is resolved here.
#include <cstring>
#include <string>

#include "comm.h"
#include "logger.h"

namespace {

constexpr char kLogSource[] = "acs_url";

bool fits(const std::string &s, size_t size) { return s.size() < size; }

}  // namespace

// Splits url without resolving it; false (logged) when it is no URL this
// client can connect to. A fragment is never sent, and nothing the request
// line or a host look-up could misread (blanks, control characters, a user
// name and password, a port that is no port number) is taken.
bool split_url(const char *text, UrlParts *out) {
  // Blanks around the URL (a Location header's leading one) are no part of it.
  std::string whole = text ? text : "";
  size_t first = whole.find_first_not_of(" \t");
  whole = first == std::string::npos ? std::string() : whole.substr(first, whole.find_last_not_of(" \t") + 1 - first);
  const char *url = whole.c_str();
  if (!*url) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "The ACS URL is empty\n");
    return false;
  }
  if (std::strlen(url) >= URL_TEXT) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "The URL is longer than %d characters\n", URL_TEXT - 1);
    return false;
  }
  for (const char *c = url; *c; c++)
    if (*c <= ' ' || *c >= 0x7f) {
      AGENT_LOG(KIND_ERR, MOD_COMM, "The URL holds a blank or a control character\n");
      return false;
    }
  const char *rest = url;
  if (const char *at = std::strstr(url, "http://")) {
    rest = at + 7;
    out->scheme = 0;
  } else {
    AGENT_LOG(KIND_DEBUG, MOD_COMM, "There is no \"http://\" in given url.\n");
    if (const char *tls = std::strstr(url, "https://")) {
      rest = tls + 8;
      out->scheme = 1;
    } else {
      AGENT_LOG(KIND_DEBUG, MOD_COMM, "There is no \"https://\" in given url.\n");
      out->scheme = -1;
    }
  }
  std::string body(rest, std::strcspn(rest, "#"));
  size_t slash = body.find('/');
  std::string hostpart = body.substr(0, slash);
  if (hostpart.find('@') != std::string::npos) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "The URL holds a user name or password\n");
    return false;
  }
  size_t colon = hostpart.find(':');
  out->name = hostpart.substr(0, colon);
  if (colon != std::string::npos) {
    out->port = hostpart.substr(colon + 1);
    out->no_port = false;
    long n = 0;
    for (char c : out->port) n = n > 65535 || c < '0' || c > '9' ? 65536 : n * 10 + (c - '0');
    if (out->port.empty() || n < 1 || n > 65535) {
      AGENT_LOG(KIND_ERR, MOD_COMM, "The port of the URL is not a number of 1 to 65535\n");
      return false;
    }
  } else {
    out->port = out->scheme == 0 ? "80" : "443";
    out->no_port = true;
  }
  out->has_path = slash != std::string::npos;
  out->path = out->has_path ? body.substr(slash) : std::string("/");
  if (out->name.empty()) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "The URL names no host\n");
    return false;
  }
  if (!fits(out->name, HOST_TEXT) || !fits(out->port, PORT_TEXT) || !fits(out->path, PATH_URL_TEXT)) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "The host, port or path of the URL is too long\n");
    return false;
  }
  return true;
}

bool acs_url_usable(const char *url) {
  UrlParts parts;
  return split_url(url, &parts);
}
