// Header-block judging: request line, Host, absolute targets, bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "weburl_http.h"

namespace {

// Context handed through weburl_judge to listed. seen stays empty when the judge decides without
// asking the list.
struct List {
  std::vector<std::string> urls;
  std::string seen;  // URL the judge built, as host+target
};

// Plays the part of the module's URL list: a is the host, b the target. Returns 1 at the first
// non-empty entry found in the two joined, even across the seam, as "example/a" is in
// "media.example" + "/a/b".
int listed(void *ctx, const char *a, size_t an, const char *b, size_t bn) {
  auto *l = static_cast<List *>(ctx);
  l->seen = std::string(a, an) + std::string(b, bn);
  for (const auto &u : l->urls)
    if (!u.empty() && weburl_occurs_joined(a, an, b, bn, u.data(), u.size())) return 1;
  return 0;
}

struct Result {
  weburl_verdict v;
  uint32_t q;
  std::string url;
};

// Runs one judgement on a buffer shaped like the one gather() fills: 4096 bytes, zeroed, at most
// 4095 of them used. The zero left at the end terminates the text, so longer input is cut, not
// left open.
Result judge(const std::string &text, std::vector<std::string> urls = {}) {
  std::vector<char> buf(4096, 0);
  std::copy(text.begin(), text.begin() + std::min(text.size(), size_t(4095)), buf.begin());
  List l{std::move(urls), ""};
  uint32_t q = 0;
  weburl_verdict v = weburl_judge(buf.data(), buf.size(), listed, &l, &q);
  return {v, q, l.seen};
}

TEST(WeburlHttp, RequestTable) {
  struct Case {
    const char *name;
    std::string req;
    std::vector<std::string> urls;
    weburl_verdict v;
    const char *url;  // URL handed to the list, nullptr when not reached
    // expected length of the request in the stream; 0 means not compared
    uint32_t q;
  };
  // 42 bytes: 19 for the request line, 21 for Host and 2 for the blank line, so a pass must report
  // q = 42.
  const std::string get = "GET /a/b HTTP/1.1\r\nHost: media.example\r\n\r\n";
  const Case cases[] = {
      {"plain pass", get, {"other"}, WEBURL_PASS, "media.example/a/b", uint32_t(get.size())},
      {"entry spans host and target", get, {"example/a"}, WEBURL_MATCH, "media.example/a/b", 0},
      {"entries are case-sensitive", get, {"Example/a"}, WEBURL_PASS, "media.example/a/b", uint32_t(get.size())},
      {"header name any case", "GET /x HTTP/1.0\r\nHOST:\tsite.test\r\n\r\n", {"site.test/x"}, WEBURL_MATCH, "site.test/x", 0},
      {"host on first line not seen", "GET /x Host:h\r\n\r\n", {"h"}, WEBURL_PASS, "/x", 0},
      {"absolute target ignores host", "GET http://abs.test/p HTTP/1.1\r\nHost: other\r\n\r\n", {}, WEBURL_PASS, "abs.test/p", 0},
      {"absolute target without host", "GET http://abs.test/p HTTP/1.1\r\n\r\n", {"abs.test/p"}, WEBURL_MATCH, "abs.test/p", 0},
      {"bare http:// not stripped", "GET http:// HTTP/1.1\r\nHost: h\r\n\r\n", {}, WEBURL_PASS, "hhttp://", 0},
      {"no host header", "GET /only HTTP/1.1\r\nAccept: */*\r\n\r\n", {}, WEBURL_PASS, "/only", 0},
      {"empty host at end of block", "GET / HTTP/1.1\r\nHost:  \r\n\r\n", {}, WEBURL_MATCH, nullptr, 0},
      {"empty host mid block", "GET / HTTP/1.1\r\nHost:\r\nX: y\r\n\r\n", {}, WEBURL_PASS, "/", 0},
      {"no version", "GET /\r\n\r\n", {}, WEBURL_MATCH, nullptr, 0},
      {"one-word request line", "GET\r\nHost: h\r\n\r\n", {}, WEBURL_MATCH, nullptr, 0},
      {"leading empty line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", {}, WEBURL_MATCH, nullptr, 0},
      {"lf-only terminator", "GET /l HTTP/1.1\nHost: lf.test\n\nrest", {}, WEBURL_PASS, "lf.test/l", 0},
      {"incomplete block waits", "GET / HTTP/1.1\r\nHost: h\r\n", {"h"}, WEBURL_WAIT, nullptr, 0},
      {"content-length skipped", "POST /f HTTP/1.1\r\nHost: h\r\ncontent-LENGTH:  10\r\n\r\n0123456789", {}, WEBURL_PASS, "h/f", 0},
      {"content-length not a number", "POST /f HTTP/1.1\r\nHost: h\r\nContent-length: abc\r\n\r\n", {}, WEBURL_MATCH, "h/f", 0},
      {"content-length negative", "POST /f HTTP/1.1\r\nHost: h\r\nContent-length: -4\r\n\r\n", {}, WEBURL_MATCH, "h/f", 0},
      {"content-length beyond sequence space", "POST /f HTTP/1.1\r\nContent-length: 99999999999\r\n\r\n", {}, WEBURL_MATCH, "/f", 0},
      {"empty list entry ignored", get, {""}, WEBURL_PASS, "media.example/a/b", uint32_t(get.size())},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = judge(c.req, c.urls);
    EXPECT_EQ(r.v, c.v);
    if (c.url) {
      EXPECT_EQ(r.url, c.url);
    }
    if (c.q) {
      EXPECT_EQ(r.q, c.q);
    }
  }
  // q counts the announced body although it is not in the buffer: 49 bytes of header block plus 10
  // give 59. The core moves its stream base by that much, so the body is skipped when it arrives.
  Result post = judge("POST /f HTTP/1.1\r\nHost: h\r\nContent-length: 10\r\n\r\n");
  EXPECT_EQ(post.q, std::string("POST /f HTTP/1.1\r\nHost: h\r\nContent-length: 10\r\n\r\n").size() + 10);
  // Two bare line feeds end the block as well and count as they stand: 16 + 14 + 1 = 31 bytes.
  Result lf = judge("GET /l HTTP/1.1\nHost: lf.test\n\n");
  EXPECT_EQ(lf.q, std::string("GET /l HTTP/1.1\nHost: lf.test\n\n").size());
}

TEST(WeburlHttp, EarlierTerminatorWinsAndTextEndsAtGap) {
  // "\n\n" before "\r\n\r\n": the block ends at the first one.
  Result r = judge("GET /a HTTP/1.1\nHost: x\n\nGET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.v, WEBURL_PASS);
  EXPECT_EQ(r.url, "x/a");
  // A zero byte (a gap in the stream) hides the terminator after it.
  std::string gap = std::string("GET / HTTP/1.1\r\nHost: h") + '\0' + "\r\n\r\n";
  // The core zeroes its buffer, so a segment that has not arrived reads as zero bytes; judging
  // past them would decide on a request with a hole in it.
  EXPECT_EQ(judge(gap).v, WEBURL_WAIT);
}

TEST(WeburlHttp, CaseFoldFollowsKernelTable) {
  // The result points into the searched text, so that text's own case and the leading newline come
  // back.
  EXPECT_STREQ(weburl_strcasestr("xx\nhOsT: y", "\nHost:"), "\nhOsT: y");
  EXPECT_EQ(weburl_strcasestr("abc", "abcd"), nullptr);
  EXPECT_STREQ(weburl_strcasestr("abc", ""), "abc");
  // Latin-1 capitals fold like ASCII ones; the multiplication sign does not.
  EXPECT_NE(weburl_strcasestr("\xe0", "\xc0"), nullptr);
  // 0xd7 and 0xf7 differ by 0x20 just as a capital and its small letter do, so a fold by plain
  // arithmetic would wrongly join them.
  EXPECT_EQ(weburl_strcasestr("\xf7", "\xd7"), nullptr);
}

}  // namespace
