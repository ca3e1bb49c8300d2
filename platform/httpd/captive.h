// The error-page mode of the httpd wrapper: what it reads of a browser's
// request head and of the gateway's redirect page, kept apart for their
// fuzzer.
#ifndef PLATFORM_HTTPD_CAPTIVE_H
#define PLATFORM_HTTPD_CAPTIVE_H

#include <cstddef>
#include <string>

// The longest request head looked at; a longer one is judged by this much.
constexpr size_t kCaptiveHeadMax = 8192;

// True when the text holds the blank line that ends a request head.
bool CaptiveHeadComplete(const std::string &head);

// The host a request head names in its Host header, in lower case and
// without a port ("" when there is none, or the head ends before it).
std::string CaptiveHost(const std::string &head);

// True when the request is a HEAD (the answer carries no body).
bool CaptiveIsHead(const std::string &head);

// The address the redirect page sends the browser to
// (window.location.href="..."), "" when the page names none that can stand
// in a header line.
std::string CaptiveTarget(const std::string &page);

// The whole answer for a request to another host: a 302 to the target
// with the page as its body (a 200 with the page when there is no target).
std::string CaptiveAnswer(const std::string &page, bool head_only);

#endif
