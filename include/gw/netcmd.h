/* The one list of programs that change a network (interfaces, addresses,
 * routes, bridges, filters, shaping, kernel network settings) or run as a
 * network daemon. In a development build every runner (orch's shell and
 * argument-vector runners, the process controller) runs such a program
 * only inside the device root's network namespace (gw/hostsafe.h:
 * gw_netns_allowed). Add every new one here. */
#ifndef GW_NETCMD_H
#define GW_NETCMD_H

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the program (a path or a bare name) is one of the list. */
static inline int gw_net_program(const char *prog) {
  /* Base names; a trailing '*' matches every name that begins so. */
  static const char *const gw_net_programs[] = {
      "arp",         "arptables*", "brctl",     "bridge",     "conntrack",  "dhclient",
      "dhcprelay",   "dhcrelay",   "dnsmasq",   "ebtables*",  "ethtool",    "hostapd",
      "hostapd_cli", "ifconfig",   "igmpproxy", "ip",         "ip6tables*", "ipset",
      "iptables*",   "iw",         "iwconfig",  "iwpriv",     "miniupnpd",  "nasd",
      "nft",         "pppd",       "pppoe",     "route",      "sysctl",     "tc",
      "udhcpc",      "udhcpd",     "vconfig",   "wpa_cli",    "wpa_supplicant",
      "xtables*",
  };
  const char *base;
  size_t i;
  if (!prog) return 0;
  base = strrchr(prog, '/');
  base = base ? base + 1 : prog;
  for (i = 0; i < sizeof gw_net_programs / sizeof gw_net_programs[0]; i++) {
    const char *name = gw_net_programs[i];
    size_t n = strlen(name);
    if (name[n - 1] == '*' ? strncmp(base, name, n - 1) == 0 : strcmp(base, name) == 0) return 1;
  }
  return 0;
}

#ifdef __cplusplus
}

#include <string>
#include <string_view>
#include <vector>

#include "gw/shellarg.h"

namespace gw {

namespace netcmd_detail {

// Programs that run the words after them as a command (or a shell line).
inline bool runs_its_arguments(std::string_view word) {
  size_t slash = word.rfind('/');
  std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
  static const char *const wrappers[] = {"ash",   "bash",   "busybox", "chroot", "command", "dash",
                                         "env",   "eval",   "exec",    "flock",  "ionice",  "nice",
                                         "nohup", "nsenter", "setsid", "sh",     "start-stop-daemon",
                                         "stdbuf", "su",    "sudo",    "taskset", "time",   "timeout",
                                         "unshare", "watch", "xargs"};
  for (const char *w : wrappers)
    if (base == w) return true;
  return false;
}

struct Word {
  std::string text;
  size_t quoted_at = std::string::npos; // where the first quoted part begins
};

// NAME=value with an unquoted NAME (a quoted one is a command word).
inline bool is_assignment(const Word &word) {
  const std::string &w = word.text;
  size_t eq = w.find('=');
  if (eq == std::string::npos || eq == 0 || word.quoted_at <= eq) return false;
  for (size_t i = 0; i < eq; i++) {
    char c = w[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

inline bool is_keyword(const std::string &w) {
  static const char *const words[] = {"!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done",
                                      "while", "until"};
  for (const char *k : words)
    if (w == k) return true;
  return false;
}

// A path to the kernel's network settings: /proc/sys, also spelt with
// doubled slashes or "/./" steps.
inline bool names_proc_sys(std::string_view text) {
  std::string flat;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool after_slash = !flat.empty() && flat.back() == '/';
    if (c == '/' && after_slash) continue;
    if (c == '.' && after_slash && (i + 1 == text.size() || text[i + 1] == '/')) continue;
    flat += c;
  }
  return flat.find("/proc/sys") != std::string::npos;
}

} // namespace netcmd_detail

/* 1 when a /bin/sh line runs a program of the list anywhere (each command
 * of a list or pipeline, inside $(...), `...`, a wrapper such as nohup,
 * env or sh -c) or names /proc/sys. Errs on the side of "yes": a line it
 * cannot see through too deeply counts as changing a network. */
inline bool shell_line_changes_network(std::string_view line, int depth = 0) {
  using namespace netcmd_detail;
  if (depth > 8) return true;
  if (names_proc_sys(line)) return true;
  std::vector<std::vector<Word>> commands(1);
  Word current;
  std::string &word = current.text;
  bool in_word = false, skip_next = false, proc_sys = false;
  auto quoted = [&]() {
    if (current.quoted_at == std::string::npos) current.quoted_at = word.size();
  };
  auto end_word = [&]() {
    if (in_word) {
      // Quotes removed, a word (a redirection's target too) may name it.
      proc_sys = proc_sys || names_proc_sys(word);
      if (skip_next) skip_next = false; // a redirection's target
      else commands.back().push_back(current);
    }
    current = Word();
    in_word = false;
  };
  auto end_command = [&]() {
    end_word();
    skip_next = false;
    if (!commands.back().empty()) commands.emplace_back();
  };
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\n') {
      i++; // a continued line: both characters go
    } else if (c == '\\' && i + 1 < line.size()) {
      quoted();
      word += line[++i];
      in_word = true;
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) close = line.size();
      quoted();
      word.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close;
    } else if (c == '"') {
      size_t j = i + 1;
      quoted();
      for (; j < line.size() && line[j] != '"'; j++) {
        if (line[j] == '\\' && j + 1 < line.size()) j++;
        word += line[j];
      }
      // Commands substituted inside double quotes run too.
      std::string_view inner = line.substr(i + 1, (j < line.size() ? j : line.size()) - i - 1);
      size_t sub = inner.find("$(");
      size_t tick = inner.find('`');
      if (sub != std::string_view::npos && shell_line_changes_network(inner.substr(sub + 2), depth + 1)) return true;
      if (tick != std::string_view::npos && shell_line_changes_network(inner.substr(tick + 1), depth + 1)) return true;
      in_word = true;
      i = j;
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '\n' || c == '`') {
      end_command();
    } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '(') {
      end_command();
      i++;
    } else if (c == '<' || c == '>') {
      // "2>" names a descriptor, not a word.
      bool digits = in_word && word.find_first_not_of("0123456789") == std::string::npos;
      if (!digits) end_word();
      current = Word();
      in_word = false;
      while (i + 1 < line.size() && (line[i + 1] == '<' || line[i + 1] == '>' || line[i + 1] == '|')) i++;
      if (i + 1 < line.size() && line[i + 1] == '&') {
        i++; // ">&2": a descriptor follows
        while (i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9') i++;
      } else {
        skip_next = true;
      }
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  if (proc_sys) return true;
  for (const std::vector<Word> &cmd : commands) {
    size_t k = 0;
    while (k < cmd.size() && (is_assignment(cmd[k]) || is_keyword(cmd[k].text))) k++;
    if (k >= cmd.size()) continue;
    if (gw_net_program(cmd[k].text.c_str())) return true;
    if (runs_its_arguments(cmd[k].text))
      for (size_t a = k + 1; a < cmd.size(); a++)
        if (shell_line_changes_network(cmd[a].text, depth + 1)) return true;
  }
  return false;
}

/* The same for an argument vector (argv[0] the program). */
inline bool argv_changes_network(const char *const *argv) {
  std::string line;
  for (size_t i = 0; argv && argv[i]; i++) line += (i ? " " : "") + shell_quote(argv[i]);
  return shell_line_changes_network(line);
}

} // namespace gw
#endif

#endif
