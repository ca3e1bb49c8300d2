// Secrets are never written to a log: passwords, keys, configuration files,
// Authorization and cookie values are replaced before a SOAP or HTTP text is shown.
#include "redact.h"

#include <strings.h>

#include <cstring>

namespace {

const char *const kSecretParts[] = {"Password", "Passphrase", "PreSharedKey", "WEPKey", "ConfigFile"};

bool starts_with_ci(const char *s, const char *end, const char *prefix) {
  size_t n = std::strlen(prefix);
  return size_t(end - s) >= n && strncasecmp(s, prefix, n) == 0;
}

bool cookie_header(const char *s, const char *end) {
  for (const char *h : {"Cookie:", "Cookie2:", "Set-Cookie:", "Set-Cookie2:"})
    if (starts_with_ci(s, end, h)) return true;
  return false;
}

// Local name of the start tag at lt ("<cwmp:Value a=...>" gives "Value");
// empty for end tags, declarations and comments.
std::string local_start_name(const char *lt, const char *end) {
  if (lt + 1 >= end || lt[1] == '/' || lt[1] == '?' || lt[1] == '!') return std::string();
  const char *a = lt + 1;
  const char *e = a;
  while (e < end && *e != '>' && *e != '/' && *e != ' ' && *e != '\t' && *e != '\r' && *e != '\n') e++;
  const char *colon = static_cast<const char *>(std::memchr(a, ':', size_t(e - a)));
  if (colon) a = colon + 1;
  return std::string(a, size_t(e - a));
}

// Where the content of the element whose start tag ends at gt stops: the
// end tag with the same local name, or the end of the text.
const char *content_end(const char *gt, const char *end, const std::string &local) {
  for (const char *s = gt + 1; s < end; s++) {
    if (*s != '<' || s + 1 >= end || s[1] != '/') continue;
    const char *a = s + 2;
    const char *e = a;
    while (e < end && *e != '>' && *e != ' ') e++;
    const char *colon = static_cast<const char *>(std::memchr(a, ':', size_t(e - a)));
    if (colon) a = colon + 1;
    if (size_t(e - a) == local.size() && std::strncmp(a, local.data(), local.size()) == 0) return s;
  }
  return end;
}

// Characters that end the authority of a URL, or the URL itself in a text.
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '<' || c == '>' || c == '"' || c == '\'' || c == ' ' ||
         c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

}  // namespace

void mask_url_credentials(std::string *text) {
  size_t at = 0;
  while ((at = text->find("://", at)) != std::string::npos) {
    size_t start = at + 3, end = start;
    size_t last_at = std::string::npos;
    for (; end < text->size() && !ends_authority((*text)[end]); end++)
      if ((*text)[end] == '@') last_at = end;
    if (last_at != std::string::npos && last_at > start) {
      text->replace(start, last_at - start, REDACTED);
      end = start + std::strlen(REDACTED) + 1;
    }
    at = end;
  }
}

std::string redact_head(const char *text, size_t len, size_t max) {
  // The whole text first, then the cut: a secret that runs past the cut
  // (a URL's "@" however far behind it) is masked before any of it shows.
  std::string out = redact_for_log(text, len);
  mask_url_credentials(&out);
  if (out.size() > max) out.resize(max);
  return out;
}

bool param_is_secret(const char *name) {
  if (!name) return false;
  for (const char *part : kSecretParts)
    if (std::strstr(name, part)) return true;
  return false;
}

std::string redact_for_log(const char *text, size_t len) {
  std::string out;
  out.reserve(len);
  const char *s = text;
  const char *end = text + len;
  bool line_start = true;
  bool secret_name = false;  // the last Name element named a secret parameter
  while (s < end) {
    if (line_start && cookie_header(s, end)) {
      // Session cookies are credentials too: the name stays, the value goes.
      const char *colon = static_cast<const char *>(std::memchr(s, ':', size_t(end - s)));
      out.append(s, size_t(colon + 1 - s));
      s = colon + 1;
      while (s < end && *s != '\r' && *s != '\n') s++;
      out += " " REDACTED;
      line_start = false;
      continue;
    }
    if (line_start && starts_with_ci(s, end, "Authorization:")) {
      const char *v = s + std::strlen("Authorization:");
      while (v < end && (*v == ' ' || *v == '\t')) v++;
      const char *scheme_end = v;
      while (scheme_end < end && *scheme_end != ' ' && *scheme_end != '\r' && *scheme_end != '\n') scheme_end++;
      out.append(s, size_t(scheme_end - s));
      out += " " REDACTED;
      s = scheme_end;
      while (s < end && *s != '\r' && *s != '\n') s++;
      line_start = false;
      continue;
    }
    if (*s == '<') {
      const char *gt = static_cast<const char *>(std::memchr(s, '>', size_t(end - s)));
      if (!gt) {
        out.append(s, size_t(end - s));
        break;
      }
      std::string local = local_start_name(s, end);
      out.append(s, size_t(gt + 1 - s));
      const char *after = gt + 1;
      bool empty_element = gt[-1] == '/';
      if (!local.empty() && !empty_element) {
        if (local == "Name") {
          // A name holds no markup: it ends at the next tag, so a text of
          // names without end tags is read once, not once for each.
          const char *stop = static_cast<const char *>(std::memchr(after, '<', size_t(end - after)));
          if (!stop) stop = end;
          secret_name = param_is_secret(std::string(after, size_t(stop - after)).c_str());
        } else if (local == "Password" || (local == "Value" && secret_name)) {
          const char *stop = content_end(gt, end, local);
          if (stop > after) out += REDACTED;
          after = stop;
          if (local == "Value") secret_name = false;
        }
      }
      s = after;
      line_start = false;
      continue;
    }
    line_start = *s == '\n';
    out += *s++;
  }
  return out;
}
