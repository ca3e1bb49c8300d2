/*
 * Finds the host named in a request head and builds the HTTP answer that sends a browser to the
 * address a page names. The request side (CaptiveHeadComplete, CaptiveHost, CaptiveIsHead) and the
 * page side are independent; CaptiveAnswer joins them only through its head_only flag and takes
 * its Location from CaptiveTarget. Nothing is kept between calls, and a host or target that cannot
 * be used comes back as an empty string.
 */
#include "captive.h"

#include <cctype>
#include <cstring>

namespace {

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

bool CaptiveHeadComplete(const std::string &head) {
  return head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos;
}

std::string CaptiveHost(const std::string &head) {
  size_t at = head.find('\n');  // the request line is no header
  while (at != std::string::npos && at + 1 < head.size()) {
    size_t start = at + 1, end = head.find('\n', start);
    if (end == std::string::npos) return "";  // a line cut short names nothing sure
    std::string line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return "";
    size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(Trim(line.substr(0, colon))) == "host") {
      std::string host = Trim(line.substr(colon + 1));
      // An IPv6 literal has colons of its own, so the cut is at the bracket: "[FE80::1]:80" gives
      // "[fe80::1]".
      if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        return close == std::string::npos ? "" : Lower(host.substr(0, close + 1));
      }
      return Lower(host.substr(0, host.find(':')));
    }
    at = end;
  }
  return "";
}

bool CaptiveIsHead(const std::string &head) { return head.compare(0, 5, "HEAD ") == 0; }

std::string CaptiveTarget(const std::string &page) {
  static const char kMark[] = "window.location.href=\"";
  size_t at = page.find(kMark);
  if (at == std::string::npos) return "";
  at += std::strlen(kMark);
  size_t end = page.find('"', at);
  if (end == std::string::npos || end == at || end - at > 2048) return "";
  std::string target = page.substr(at, end - at);
  // Refusing spaces, control bytes and non-ASCII keeps a CR or LF in the page from starting
  // another header line.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return "";
  return target;
}

std::string CaptiveAnswer(const std::string &page, bool head_only) {
  const std::string target = CaptiveTarget(page);
  std::string out = target.empty() ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\n";
  // The length is the page's even when head_only leaves the body out, as HTTP allows for HEAD.
  out += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_only) out += page;
  return out;
}
