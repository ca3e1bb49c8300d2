// Tests only: apache2 (mod_auth_digest) and lighttpd (mod_auth) started on
// 127.0.0.1 of the test's own network namespace, from a folder the caller
// owns; the caller adds what is served and how it is protected.
#ifndef AGENT_ENGINE_TESTS_HTTP_PEERS_H
#define AGENT_ENGINE_TESTS_HTTP_PEERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "toolrun.h"

namespace httppeers {

constexpr int kStartMs = 20000;  // a server's start on a loaded machine

inline bool Answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// apache2 serving dir (its workers run as nobody: dir must be readable),
// with the modules for files, CGI and Digest; conf is appended (locations,
// aliases). Its log is dir/apache.log; nullptr-like when it did not start.
inline std::unique_ptr<toolrun::Bg> StartApache(const std::string &dir, int port, const std::string &conf) {
  ::WriteFile(dir + "/httpd.conf",
                     "ServerRoot " + dir + "\nServerName localhost\nListen 127.0.0.1:" + std::to_string(port) +
                         "\nPidFile " + dir + "/httpd.pid\nErrorLog " + dir + "/apache.log\nDefaultRuntimeDir " +
                         dir + "\nMutex file:" + dir +
                         "\n"
                         "LoadModule mpm_prefork_module /usr/lib/apache2/modules/mod_mpm_prefork.so\n"
                         "LoadModule authn_core_module /usr/lib/apache2/modules/mod_authn_core.so\n"
                         "LoadModule authn_file_module /usr/lib/apache2/modules/mod_authn_file.so\n"
                         "LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so\n"
                         "LoadModule authz_user_module /usr/lib/apache2/modules/mod_authz_user.so\n"
                         "LoadModule auth_digest_module /usr/lib/apache2/modules/mod_auth_digest.so\n"
                         "LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so\n"
                         "LoadModule cgi_module /usr/lib/apache2/modules/mod_cgi.so\n"
                         "User nobody\nGroup nogroup\nDocumentRoot " +
                         dir + "\n" + conf);
  // A session of its own: at its end apache signals its whole process group.
  auto bg = std::make_unique<toolrun::Bg>(
      std::vector<std::string>{"setsid", "/usr/sbin/apache2", "-f", dir + "/httpd.conf", "-DFOREGROUND"},
      dir + "/apache.out", dir + "/apache.out");
  if (!toolrun::WaitFor([port] { return Answers(port); }, kStartMs)) return nullptr;
  return bg;
}

// lighttpd serving docroot with mod_auth, mod_authn_file and mod_cgi; conf
// is appended (auth backends, auth.require, cgi). Its log is
// dir/lighttpd.log.
inline std::unique_ptr<toolrun::Bg> StartLighttpd(const std::string &dir, const std::string &docroot, int port,
                                                  const std::string &conf) {
  ::WriteFile(dir + "/lighttpd.conf",
                     "server.document-root = \"" + docroot + "\"\nserver.bind = \"127.0.0.1\"\nserver.port = " +
                         std::to_string(port) + "\nserver.errorlog = \"" + dir +
                         "/lighttpd.log\"\n"
                         "server.modules = ( \"mod_auth\", \"mod_authn_file\", \"mod_cgi\" )\n" +
                         conf);
  auto bg = std::make_unique<toolrun::Bg>(
      std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", dir + "/lighttpd.conf"}, dir + "/lighttpd.out",
      dir + "/lighttpd.out");
  if (!toolrun::WaitFor([port] { return Answers(port); }, kStartMs)) return nullptr;
  return bg;
}

}  // namespace httppeers

#endif
