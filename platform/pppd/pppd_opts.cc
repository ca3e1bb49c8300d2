// Options and scenario of the pppd stand-in. See pppd_opts.h.
#include "pppd_opts.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Takes plain digits only, so a sign, blank or fraction fails, and *out keeps its old value on
// failure. The ten-character cap bounds what strtol sees; a value too big for long is clamped to
// its maximum, which still exceeds the upper limits used here.
bool Number(const std::string &text, long lo, long hi, long *out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Whole seconds up to an hour. A negative can't be written, so the -1 defaults in PppdScenario,
// meaning for ever or never, are reached only by leaving the name out or giving a bad value.
bool Seconds(const std::string &text, double *out) {
  long v;
  if (!Number(text, 0, 3600, &v)) return false;
  *out = static_cast<double>(v);
  return true;
}

// a.b.c of decimal numbers: the PPPoA VC address.
bool VcAddress(const std::string &w) {
  int dots = 0;
  // True once the current group has a digit, which refuses empty groups: "0.8.35" passes, "0..35"
  // fails at the second dot and "0.8." at the final test.
  bool digit = false;
  for (char c : w) {
    if (c == '.') {
      if (!digit) return false;
      dots++;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return dots == 2 && digit && w.size() <= 20;
}

bool InterfaceName(const std::string &w) {
  // Linux interface names hold at most 15 characters plus the terminating null.
  if (w.empty() || w.size() > 15) return false;
  for (char c : w)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

// The value-less options a VPN connection may add to the PPTP line; they
// change nothing the stand-in plays.
bool ValuelessOption(const std::string &w) {
  static const char *const kOptions[] = {
      "refuse-pap",    "refuse-chap", "refuse-mschap", "refuse-mschap-v2", "refuse-eap", "require-mppe",
      "require-mppe-40", "require-mppe-128", "nomppe",  "mppe-stateful",    "nomppe-stateful", "nobsdcomp",
      "nodeflate",     "noccp",       "novj",          "novjccomp",        "nopcomp",    "noaccomp",
      "defaultroute",  "nodefaultroute", "persist"};
  for (const char *o : kOptions)
    if (w == o) return true;
  return false;
}

}  // namespace

bool PppdDotted(const std::string &text) {
  in_addr a;
  return !text.empty() && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Adds to *o without resetting it, so main can pass the command line and then each option file; a
// later value replaces an earlier one. On failure, the words already taken stay in *o.
bool PppdParseWords(const std::vector<std::string> &words, bool is_command_line, PppdOptions *o, std::string *bad) {
  for (size_t i = 0; i < words.size(); i++) {
    // Bound before take or take_number moves i, so w still names the option, not its value, when
    // *bad is set below.
    const std::string &w = words[i];
    const bool has_next = i + 1 < words.size();
    auto take = [&](std::string *into) {
      if (!has_next) return false;
      *into = words[++i];
      return true;
    };
    // Number leaves n at 0 on failure, so the callers may store it before ok is checked.
    auto take_number = [&](long lo, long hi, long *into) { return has_next && Number(words[++i], lo, hi, into); };
    long n = 0;
    bool ok = true;
    if (w == "nodetach") o->nodetach = true;
    else if (w == "noauth") o->noauth = true;
    else if (w == "usepeerdns") o->usepeerdns = true;
    else if (w == "debug") o->debug = true;
    else if (w == "demand") o->demand = true;
    else if (w == "validrx") o->validrx = true;
    else if (w == "noipdefault") o->noipdefault = true;
    else if (ValuelessOption(w)) o->flags.push_back(w);
    else if (w == "plugin") {
      ok = take(&o->plugin) && (o->plugin == "pppoe" || o->plugin == "pppoa" || o->plugin == "pptp");
      // Returns here because the common exit would name only "plugin"; take has already stored the
      // refused value, giving for example "plugin foo".
      if (!ok) {
        *bad = "plugin " + o->plugin;
        return false;
      }
    } else if (w == "user") ok = take(&o->user);
    else if (w == "password") ok = take(&o->password);
    else if (w == "name") ok = take(&o->name);
    else if (w == "remotename") ok = take(&o->remotename);
    else if (w == "pptp_server") ok = take(&o->pptp_server);
    else if (w == "call") ok = take(&o->call) && InterfaceName(o->call);
    else if (w == "file") {
      std::string f;
      ok = take(&f) && !f.empty();
      if (ok) o->files.push_back(f);
    } else if (w == "lcp-echo-interval") {
      ok = take_number(0, 100000, &n);
      o->lcp_echo_interval = static_cast<int>(n);
    } else if (w == "lcp-echo-failure") {
      ok = take_number(0, 100000, &n);
      o->lcp_echo_failure = static_cast<int>(n);
    } else if (w == "idle") {
      ok = take_number(0, 100000000, &n);
      o->idle = n;
    } else if (o->plugin == "pppoa" && o->vc.empty() && VcAddress(w)) {
      // Needs the plugin word first: "plugin pppoa 0.8.35" is taken, the reverse order is refused,
      // and so is a second address.
      o->vc = w;
    } else if (is_command_line && i + 1 == words.size() && o->plugin == "pppoe" && InterfaceName(w)) {
      // Tried after all option names, so an interface called "debug" would be read as the option.
      o->lower = w;
    } else {
      ok = false;
    }
    if (!ok) {
      *bad = w;
      return false;
    }
  }
  return true;
}

std::vector<std::string> PppdSplitOptionFile(const std::string &text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      i++;
      continue;
    }
    // Seen only where a word would begin; in "a#b" the mark is an ordinary character.
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') i++;
      continue;
    }
    std::string w;
    // Quotes toggle inside a word and are dropped, so pa"s s"w gives the single word "pas sw". An
    // unclosed quote runs on over line ends to the end of the text.
    bool quoted = false;
    while (i < text.size()) {
      c = text[i];
      if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) break;
      i++;
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i < text.size()) {
        char e = text[i++];
        w += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        w += c;
      }
    }
    // A bare "" pushes an empty word, which keeps an option's empty value in its place.
    words.push_back(w);
  }
  return words;
}

PppdScenario PppdParseScenario(const std::string &text) {
  PppdScenario s;
  // Set even for empty text: main then goes on to connect instead of waiting for ever.
  s.present = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=' without trimming, so a value may contain '=' but "delay = 5" has the
    // name "delay " and is skipped.
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    long n;
    if ((k == "local" || k == "remote" || k == "dns1" || k == "dns2") && PppdDotted(v)) {
      (k == "local" ? s.local : k == "remote" ? s.remote : k == "dns1" ? s.dns1 : s.dns2) = v;
    } else if (k == "session" && v.size() < 64) {
      s.session = v;
    } else if (k == "fail" && Number(v, 0, 255, &n)) {
      s.fail = static_cast<int>(n);
    } else if (k == "delay") {
      // The result is ignored on purpose: "delay=1.5" fails in Number and the earlier value or
      // default stays.
      Seconds(v, &s.delay);
    } else if (k == "demand_wait") {
      Seconds(v, &s.demand_wait);
    } else if (k == "idle_after") {
      Seconds(v, &s.idle_after);
    } else if (k == "noecho") {
      Seconds(v, &s.noecho);
    }
  }
  return s;
}
