// ACS transport: the URL state the session reads and the URL parser.
#include "comm.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "logger.h"

int conn_mode_flag;
int no_port_flag;
char g_acs_name[HOST_TEXT];
char acs_ip[HOST_TEXT];
char http_port[PORT_TEXT];
char acs_path[PATH_URL_TEXT];
int retry_interval;

namespace {

constexpr char kLogSource[] = "comm";

bool fits(const std::string &s, size_t size) { return s.size() < size; }

}  // namespace

int dev_get_acs_ip_path(const char *url, char *host, char *ip, char *port, char *path, int *scheme,
                        int want_host, int *no_port) {
  if (!url || !*url) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "The ACS URL is empty\n");
    return -1;
  }
  if (std::strlen(url) >= URL_TEXT) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "The URL is longer than %d characters\n", URL_TEXT - 1);
    return -1;
  }
  const char *rest = url;
  if (const char *at = std::strstr(url, "http://")) {
    rest = at + 7;
    *scheme = 0;
  } else {
    AGENT_LOG(KIND_DEBUG, MOD_COMM, "There is no \"http://\" in given url.\n");
    if (const char *tls = std::strstr(url, "https://")) {
      rest = tls + 8;
      *scheme = 1;
    } else {
      AGENT_LOG(KIND_DEBUG, MOD_COMM, "There is no \"https://\" in given url.\n");
      *scheme = -1;
    }
  }
  res_init();
  _res.options |= RES_USEVC;

  const char *slash = std::strchr(rest, '/');
  std::string hostpart = slash ? std::string(rest, size_t(slash - rest)) : std::string(rest);
  std::string name = hostpart;
  std::string port_text;
  size_t colon = hostpart.find(':');
  if (colon != std::string::npos) {
    name = hostpart.substr(0, colon);
    port_text = hostpart.substr(colon + 1);
    *no_port = 0;
  } else {
    port_text = *scheme == 0 ? "80" : "443";
    *no_port = 1;
  }
  std::string path_text = slash ? std::string(slash) : std::string("/");
  if (!fits(name, HOST_TEXT) || !fits(port_text, PORT_TEXT) || !fits(path_text, PATH_URL_TEXT)) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "The host, port or path of the URL is too long\n");
    return -1;
  }
  if (want_host) std::memcpy(host, name.c_str(), name.size() + 1);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) {
    if (slash)
      AGENT_LOG(KIND_ERR, MOD_COMM, "gethostname unsuccessfully.\n");
    else
      AGENT_LOG(KIND_ERR, MOD_COMM, "gethostbyname unsuccessfully.\n");
    return -1;
  }
  const in_addr addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  if (!inet_ntop(AF_INET, &addr, ip, HOST_TEXT)) return -1;
  std::memcpy(port, port_text.c_str(), port_text.size() + 1);
  std::memcpy(path, path_text.c_str(), path_text.size() + 1);
  if (want_host) AGENT_LOG(KIND_DEBUG, MOD_COMM, "The acs name is %s\n", host);
  AGENT_LOG(KIND_DEBUG, MOD_COMM, "The acs ip is %s\n", ip);
  AGENT_LOG(KIND_DEBUG, MOD_COMM, "The acs port is %s\n", port);
  AGENT_LOG(KIND_DEBUG, MOD_COMM, "The acs path is %s\n", path);
  return 0;
}
