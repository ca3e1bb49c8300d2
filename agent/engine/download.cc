// The Download RPC, one transfer, and the file download client.
#include "download.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "asd.h"
#include "comm.h"
#include "dev_bind.h"
#include "global_res.h"
#include "httpcodec.h"
#include "logger.h"
#include "set_param_val.h"
#include "settings.h"
#include "soap.h"
#include "TRF_param.h"

// Turns a Download request into a queued task and carries out one transfer. process_dl fills a
// TR_download from the request's XML, saves it with dlconfwrite when it is to run at once, builds
// the reply and queues the record. trf_download runs one record: file types beginning with '1' go
// to a device-layer function, the others to dev_download_file. That one fetches over fetch_once,
// repeats the request once with credentials after a 401, and leaves its result in the globals
// imageptr, dl_len and imagetype. The transfer functions return 0 or a numeric fault code such as
// 9010.
char *imageptr;
// Bytes of the body held in imageptr; this can be less than the declared file_size, which sets the
// size of the allocation.
int dl_len;
// What the device layer's parse function made of the image. 0 means it was not accepted, and
// trf_download resets it to 0 before a transfer.
int imagetype;
pthread_mutex_t transfer_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr char kLogSource[] = "download";
// A request strictly below both this size and kImmediateDelay is saved to dl.conf and flagged to
// run at once; 50000000 bytes or 10 seconds exactly is already outside.
constexpr uint32_t kImmediateSize = 50000000;
constexpr uint32_t kImmediateDelay = 10;
constexpr size_t kHeaderMax = 16384;  // a header block larger than this is no file server's
constexpr char kConfigFileType[] = "3 Vendor Configuration File";

// Stops at the first character that is not a digit, so "4096KB" gives 4096, and text without a
// leading number gives 0.
uint32_t decimal(const char *text) { return uint32_t(strtoul(text, nullptr, 10)); }

// The password is left out of the logged fields, and a field added here ends up in the log as
// plain text.
void dump_download(const TR_download *d) {
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER,
            "CommandKey: %s\nFileType: %s\nURL: %s\nUsername: %s\nFileSize: %u\nTargetFileName: %s\n"
            "DelaySeconds: %u\nSuccessURL: %s\nFailureURL: %s\n",
            d->command_key, d->file_type, d->url, d->username, unsigned(d->file_size), d->target_file_name,
            unsigned(d->delay_seconds), d->success_url, d->failure_url);
}

// HTTP header names ignore case. The size test comes first because a view need not be terminated,
// so strncasecmp could otherwise read past its end.
bool ci_prefix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
}

// A carriage return is stripped only at the end, which lets callers cut lines at '\n' and still
// handle "\r\n" endings.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The parts of a URL the client connects with.
struct server {
  char host[HOST_TEXT];
  char ip[HOST_TEXT];
  char port[PORT_TEXT];
  char path[PATH_URL_TEXT];
  int scheme;
  // Non-zero makes host_header leave the port out of the Host line.
  int no_port;
};

bool split_url(const char *url, server *s) {
  memset(s, 0, sizeof *s);
  if (dev_get_acs_ip_path(url, s->host, s->ip, s->port, s->path, &s->scheme, 1, &s->no_port) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Get file server ip and name unsuccessfully\n");
    return false;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The ssl flag is %d\n", s->scheme);
  return true;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int open_connection(const server &s) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Create Socket Unsuccessfully\r\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Download flag is %d, conn_mode is %d\n", s.scheme, s.scheme);
  if (connect_auth(s.ip, atoi(s.port), sock, s.scheme, s.no_port) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Download connect auth Unsuccessfully\r\n");
    close(sock);
    return -1;
  }
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "Download connect auth successfully\r\n");
  return sock;
}

// One exchange: its answer header and, for a 200, the body in *body.
struct exchange {
  file_answer a{};
  std::string header;  // the header block (401: the challenges)
  std::vector<char> body;
};

// Reads the answer until the server closes. Fault code or 0.
int receive_answer(int sock, uint32_t file_size, exchange *x) {
  std::vector<char> buf;
  std::vector<char> chunk(FETCH_CHUNK + 1);
  bool have_header = false;
  // What may arrive: the headers, the file and, when chunked, its size lines.
  const size_t cap = kHeaderMax + size_t(file_size) + size_t(file_size) / 8 + 4096;
  for (;;) {
    int n = sock_recv(sock, chunk.data(), FETCH_CHUNK, FETCH_WAIT_S);
    if (n == -4) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Receive error (maybe timeout).\r\n");
      return 9010;
    }
    if (n == -3) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "FD_ISSET error!\r\n");
      return 9002;
    }
    if (n < 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Recv data from file server unsuccessfully\r\n");
      return 9010;
    }
    // 0 means the server closed the connection. Whether the body is whole is decided after the
    // loop.
    if (n == 0) break;
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The size of recv data is %d\r\n", n);
    // Tested before the insert, so an endless answer cannot keep growing the buffer. For a
    // file_size of 1000000 the cap is 16384 + 1000000 + 125000 + 4096 = 1145480 bytes.
    if (buf.size() + size_t(n) > cap) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Failed on over size image\n");
      return 9002;
    }
    buf.insert(buf.end(), chunk.data(), chunk.data() + n);
    if (!have_header) {
      // The header is parsed again from the start of buf after each receive until it is complete,
      // because the blank line that ends it may be split between two chunks.
      int h = parse_file_answer(buf.data(), buf.size(), &x->a);
      if (h < 0 || (h == 0 && buf.size() > kHeaderMax)) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't find the begining of data.\n");
        return 9010;
      }
      if (h == 0) continue;
      have_header = true;
      x->header.assign(buf.data(), x->a.header_end);
      // Only the status matters for anything but a 200.
      if (x->a.status != 200) return 0;
      // content_length is -1 when the server gave none or sends chunks. Such answers pass here and
      // are measured once the body is in.
      if (x->a.content_length > long(file_size)) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Falied on Over size image\n");
        return 9002;
      }
    }
    // A server that keeps the connection after the whole body is not
    // waited for.
    if (!x->a.chunked && x->a.content_length >= 0 && buf.size() - x->a.body >= size_t(x->a.content_length)) break;
  }
  // The server closed before a whole header block arrived, which includes an answer of no bytes at
  // all.
  if (!have_header) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Download file unsuccessfully\n.");
    return 9010;
  }
  if (x->a.status != 200) return 0;
  size_t len = buf.size() - x->a.body;
  if (x->a.chunked) {
    // The terminator lies just behind the data and is not counted in the length passed to dechunk.
    buf.push_back('\0');
    size_t decoded = 0;
    if (httpcodec::dechunk(buf.data(), buf.size() - 1, x->a.body, &decoded, file_size) !=
        httpcodec::Chunks::Complete) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "The chunked body is cut or damaged\n");
      return 9010;
    }
    len = decoded;
  } else if (x->a.content_length >= 0 && len != size_t(x->a.content_length)) {
    // A cut connection: the file is not whole. Bytes beyond the length are
    // no part of it either.
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Received %ld of %ld bytes\n", long(len), x->a.content_length);
    // With a Content-Length of 1000, 990 received bytes are a failed transfer, while 1010 are cut
    // back to 1000.
    if (len < size_t(x->a.content_length)) return 9010;
    len = size_t(x->a.content_length);
  }
  // A body that is ended only by the close has no announced length, so this is its first exact
  // comparison with file_size; the cap in the loop leaves room for headers and chunk lines.
  if (len > file_size) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Failed on over size image\n");
    return 9002;
  }
  x->body.assign(buf.begin() + long(x->a.body), buf.begin() + long(x->a.body + len));
  return 0;
}

// Sends the request with an optional Authorization line and reads the
// answer. Fault code or 0.
int fetch_once(const server &s, const TR_download *d, const char *auth_line, exchange *x) {
  // The socket lives for one request only, so the retry after a 401 opens a new connection.
  int sock = open_connection(s);
  if (sock < 0) return 9002;
  // "Connection: close" matters to receive_answer: without a Content-Length, its loop ends only
  // when the server closes.
  std::string req = std::string("GET ") + s.path + " HTTP/1.1\r\n" + host_header(s.host, s.port, s.no_port) +
                    "Accept: */*\r\nUser-Agent: Mozilla/4.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                    "Connection: close\r\n";
  // Logged before the Authorization line is appended, which keeps the credentials out of the log.
  // Keep this order.
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Now the sendbuf is\n%s\n", req.c_str());
  if (auth_line && *auth_line) req += std::string(auth_line) + "\r\n";
  req += "\r\n";
  int rc = sock_send(sock, req.c_str(), FETCH_WAIT_S);
  // The request may contain credentials, so it is wiped whether or not the send worked.
  explicit_bzero(&req[0], req.size());
  if (rc != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Send unsuccessfully\r\n");
    close(sock);
    return 9002;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Send success!\r\n");
  rc = receive_answer(sock, d->file_size, x);
  close(sock);
  return rc;
}

// Gives the index handed to the device layer's parse function, or -1, which the caller turns into
// fault 9003. The match is exact, including case.
int kind_index(const char *file_type) {
  if (strcmp(file_type, "2 Web Content") == 0) return 1;
  if (strcmp(file_type, kConfigFileType) == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER,
              "The file type is 3 vendor configuration file, will call parse image data function\n");
    return 2;
  }
  return -1;
}

// The pointer is cleared after the free, so calling this again, or with no image held, does
// nothing harmful.
void drop_image() {
  free(imageptr);
  imageptr = nullptr;
  dl_len = 0;
}

}  // namespace

// Host "srv" with port "8080" gives "Host: srv:8080", or "Host: srv" when no_port is set; the line
// end is included.
std::string host_header(const char *host, const char *port, int no_port) {
  std::string h = std::string("Host: ") + host;
  if (!no_port) h += std::string(":") + port;
  return h + "\r\n";
}

// Returns 1 when the header is complete and *a is filled, 0 when more bytes are needed, and -1
// when the answer is malformed.
int parse_file_answer(const char *buf, size_t len, file_answer *a) {
  std::string_view all(buf, len);
  size_t end = all.find("\r\n\r\n");
  size_t skip = 4;
  size_t lf_end = all.find("\n\n");
  // Whichever blank line comes first ends the header, so bare "\n" line ends work too. For
  // "HTTP/1.1 200 OK\r\n\r\n" end is 15 and the body starts at 19.
  if (lf_end != std::string_view::npos && (end == std::string_view::npos || lf_end < end)) {
    end = lf_end;
    skip = 2;
  }
  // The status line first: "HTTP/1.x NNN".
  if (len >= 5 && strncmp(buf, "HTTP/", 5) != 0) return -1;
  if (end == std::string_view::npos) return 0;
  a->status = -1;
  a->content_length = -1;
  a->chunked = false;
  a->header_end = end;
  a->body = end + skip;
  size_t at = 0;
  bool first = true;
  while (at < end) {
    size_t nl = all.find('\n', at);
    // The last header line has no '\n' before end, so the search would run into the blank line or
    // the body; it is held at end.
    if (nl == std::string_view::npos || nl > end) nl = end;
    std::string_view line = trim(all.substr(at, nl - at));
    at = nl + 1;
    if (first) {
      first = false;
      size_t sp = line.find(' ');
      // The size test guarantees that the three digits after the space can be read. In "HTTP/1.1
      // 401 X" sp is 8 and the digits are at 9 to 11.
      if (!ci_prefix(line, "HTTP/1.") || sp == std::string_view::npos || line.size() < sp + 4) return -1;
      int st = 0;
      for (size_t i = sp + 1; i < sp + 4; i++) {
        if (line[i] < '0' || line[i] > '9') return -1;
        st = st * 10 + (line[i] - '0');
      }
      // A fourth digit, as in "2000", makes the status malformed instead of being read as 200.
      if (line.size() > sp + 4 && line[sp + 4] != ' ') return -1;
      a->status = st;
    } else if (ci_prefix(line, "Content-Length:")) {
      std::string_view v = trim(line.substr(15));
      long n = 0;
      if (v.empty()) return -1;
      for (char c : v) {
        // A sign, a space inside the number or any other non-digit makes the answer malformed. n
        // is tested before it is multiplied, so an overlong run of digits ends here.
        if (c < '0' || c > '9' || n > 0x7fffffffL / 10) return -1;
        n = n * 10 + (c - '0');
      }
      if (a->content_length >= 0 && a->content_length != n) return -1;  // two lengths: no framing to trust
      a->content_length = n;
    } else if (ci_prefix(line, "Transfer-Encoding:")) {
      std::string_view v = line.substr(18);
      // Looks at each position, so "gzip, chunked" counts too. Adding 7 to i instead of
      // subtracting it from the size avoids unsigned wrap-around on values shorter than 7.
      for (size_t i = 0; i + 7 <= v.size(); i++)
        if (strncasecmp(v.data() + i, "chunked", 7) == 0) a->chunked = true;
    }
  }
  // Still -1 when the blank line stands at the very start, since the loop then never sees a status
  // line.
  if (a->status < 0) return -1;
  if (a->chunked) a->content_length = -1;  // chunks frame the body
  return 1;
}

// Gives the path part of the URL, which digest_from uses as the digest uri. Only the lower-case
// http and https prefixes are accepted.
int get_file_ser_path(const char *url, char *path, size_t size) {
  const char *rest = nullptr;
  if (strncmp(url, "http://", 7) == 0) {
    rest = url + 7;
  } else {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "There is no \"http://\" in url.\n");
    if (strncmp(url, "https://", 8) != 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "There is no \"https://\" in given url.\n");
      return -1;
    }
    rest = url + 8;
  }
  // After the scheme, "h/a/b.bin" gives "/a/b.bin", and "h" alone gives "/".
  const char *slash = strchr(rest, '/');
  int n = snprintf(path, size, "%s", slash ? slash : "/");
  // snprintf returns the length it needed, so n >= size means the path was cut; that is an error
  // because a digest over a shortened uri would not match.
  return n < 0 || size_t(n) >= size ? -1 : 0;
}

// Takes the last segment of the URL if there is one, then target_file_name, then a fixed name, so
// the result is not empty.
void get_down_file_name(const TR_download *d, char *name, size_t size) {
  const char *last = strlen(d->url) > 7 ? strrchr(d->url + 7, '/') : nullptr;
  if (last && last[1])
    snprintf(name, size, "%s", last + 1);
  else if (d->target_file_name[0])
    snprintf(name, size, "%s", d->target_file_name);
  else
    snprintf(name, size, "%s", "download_file");
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The download file name is %s\n", name);
}

namespace {

// Refuses a value that does not fit, terminator included, instead of cutting it: a shortened nonce
// or password would give a wrong digest.
template <size_t N>
bool put_field(char (&dst)[N], const std::string &v) {
  if (v.size() >= N) return false;
  memcpy(dst, v.c_str(), v.size() + 1);
  return true;
}

// Digest from one parsed challenge.
int digest_from(const httpcodec::Challenge &c, digest_au *d, const char *url, const char *user, const char *password,
                const char *method) {
  memset(d, 0, sizeof *d);
  const std::string empty;
  for (const auto &kv : c.params) AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "digest parameter : %s\n", kv.first.c_str());
  const std::string *realm = c.get("realm"), *nonce = c.get("nonce"), *alg = c.get("algorithm");
  const std::string *qop = c.get("qop"), *opaque = c.get("opaque");
  std::string chosen;
  // A challenge without qop is accepted and leaves chosen empty; one that offers only unknown
  // values is refused.
  if (qop) {
    // "auth" when offered, else "auth-int" alone.
    std::string_view q(*qop);
    bool auth = false, auth_int = false;
    size_t a = 0;
    // For "auth-int,auth" the passes cover 0 to 8 and 9 to 13, set both flags, and "auth" is
    // chosen.
    while (a <= q.size()) {
      size_t b = q.find(',', a);
      if (b == std::string_view::npos) b = q.size();
      std::string_view opt = trim(q.substr(a, b - a));
      // The size is compared as well, otherwise "auth-int" would also count as "auth".
      if (opt.size() == 4 && strncasecmp(opt.data(), "auth", 4) == 0) auth = true;
      if (opt.size() == 8 && strncasecmp(opt.data(), "auth-int", 8) == 0) auth_int = true;
      a = b + 1;
    }
    chosen = auth ? "auth" : auth_int ? "auth-int" : "";
    if (chosen.empty()) return -1;
  }
  // A missing or empty algorithm is accepted, as MD5 is the HTTP default. Another algorithm is
  // refused here, which lets get_auth_info try the next challenge.
  if (alg && !alg->empty() && strcasecmp(alg->c_str(), "MD5") != 0 && strcasecmp(alg->c_str(), "MD5-sess") != 0)
    return -1;
  if (!password || !*password) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Password is empty\n");
    return -1;
  }
  char uri[sizeof d->uri];
  if (get_file_ser_path(url, uri, sizeof uri) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't get URI in url in download method.\n");
    return -1;
  }
  if (!put_field(d->realm, realm ? *realm : empty) || !put_field(d->nonce, nonce ? *nonce : empty) ||
      !put_field(d->algorithm, alg ? *alg : empty) || !put_field(d->qop, chosen) ||
      !put_field(d->opaque, opaque ? *opaque : empty) || !put_field(d->username, user) ||
      !put_field(d->password, password) || !put_field(d->uri, uri) || !put_field(d->method, method)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "a Digest value is too long\n");
    return -1;
  }
  if (!httpcodec::fresh_cnonce(d->cnonce, sizeof d->cnonce)) return -1;
  // The nonce serves a single request, so its request count is 1.
  snprintf(d->nc, sizeof d->nc, "%s", "00000001");
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "realm %s nonce %s algorithm %s qop %s username %s uri %s\n", d->realm, d->nonce,
            d->algorithm, d->qop, d->username, d->uri);
  return 0;
}

}  // namespace

// params comes without its scheme word, so "Digest " is put in front for parse_challenges. Only
// the first challenge is used.
int get_digest_param_value(const char *params, digest_au *d, const char *url, const char *user,
                           const char *password, const char *method) {
  std::vector<httpcodec::Challenge> c;
  std::string text = std::string("Digest ") + params;
  if (!httpcodec::parse_challenges(text, &c) || c.empty()) return -1;
  return digest_from(c.front(), d, url, user, password, method);
}

// Returns 0 with the header line in line, -2 when no Digest challenge was usable but Basic was
// offered, so the caller can build that line, and -1 otherwise. A usable Digest wins over Basic
// whatever their order.
int get_auth_info(const char *answer, char *line, size_t size, const char *url, const char *user,
                  const char *password, const char *method) {
  if (size) line[0] = '\0';
  std::string_view all(answer);
  std::vector<httpcodec::Challenge> offered;
  bool any = false;
  size_t at = 0;
  while (at < all.size()) {
    size_t nl = all.find('\n', at);
    if (nl == std::string_view::npos) nl = all.size();
    std::string_view l = trim(all.substr(at, nl - at));
    at = nl + 1;
    if (!ci_prefix(l, "WWW-Authenticate:")) continue;
    any = true;
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "%.*s\n", int(l.size()), l.data());
    (void)httpcodec::parse_challenges(l.substr(17), &offered);
  }
  if (!any) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "WWW-Authenticate: can't find WWW-Authenticate\n");
    return -1;
  }
  bool basic = false;
  digest_au d;
  for (const auto &c : offered) {
    if (c.has_scheme("Digest") && digest_from(c, &d, url, user, password, method) == 0) {
      int rc = get_digest_auth_info(&d, line, size);
      // The structure holds the password in plain text, so it is wiped as soon as the line is
      // built.
      explicit_bzero(&d, sizeof d);
      if (rc != 0) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Get digest parameter values failed\n");
        return -1;
      }
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Get auth info success\n");
      return 0;
    }
    if (c.has_scheme("Basic")) basic = true;
  }
  // A digest_from that failed late, for instance for want of a cnonce, has already copied the
  // password into d.
  explicit_bzero(&d, sizeof d);
  return basic ? -2 : -1;
}

// The former image is freed first and every failure leaves imageptr null. After success the image
// stays allocated until the next call frees it.
int dev_download_file(const TR_download *d) {
  drop_image();
  const char *err = nullptr;
  dev_role_fn flash_size = reinterpret_cast<dev_role_fn>(devbind::lookup(dev_sysflashsizeget_func, &err));
  // Only its presence is checked here: if one of the three device functions is missing, the
  // transfer is refused before any network traffic.
  dev_fn_ptr kill = flash_size ? devbind::lookup(dev_killallapps_func, &err) : nullptr;
  dev_parse_fn parse =
      kill ? reinterpret_cast<dev_parse_fn>(devbind::lookup(dev_parseimagedata_func, &err)) : nullptr;
  if (!parse) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s\n", err ? err : "");
    return 9002;
  }
  // A missing FileSize also arrives as 0. The receive limits and the allocation below are based on
  // this value.
  if (d->file_size == 0) return 9002;
  // For a reported flash size of 1000000, s is 1000256 and the limit is 1000256 + 5 + 500128 =
  // 1500389 bytes. The sums are 64-bit so that a large size does not overflow them.
  int64_t s = int64_t(call_role(flash_size)) + 256;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Device flash size is : %d\n", int(s));
  int64_t limit = s + 5 + s / 2;
  if (int64_t(d->file_size) > limit) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "File Size is over by %d\n", int(int64_t(d->file_size) - limit));
    return 9001;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Download start with len = %d with flash size = %d\n", int(d->file_size),
            int(limit));
  server srv;
  if (!split_url(d->url, &srv)) return 9002;
  char name[257];
  get_down_file_name(d, name, sizeof name);
  // The first request carries no credentials: they go only to a server
  // that asks, in the form it asks for.
  exchange x;
  int rc = fetch_once(srv, d, nullptr, &x);
  if (rc != 0) return rc;
  // Without both a username and a password, a 401 drops through to the status test below and
  // becomes fault 9010.
  if (x.a.status == 401 && d->username[0] && d->password[0]) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The recvbuf is \n%s\n", x.header.c_str());
    char line[AUTH_LINE_MAX];
    int a = get_auth_info(x.header.c_str(), line, sizeof line, d->url, d->username, d->password, "GET");
    if (a == -2) a = get_basic_auth_info(line, sizeof line, d->username, d->password);
    if (a != 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Get authorization information unsuccessfully\n");
      explicit_bzero(line, sizeof line);
      return 9002;
    }
    // Starts from an empty exchange so that nothing of the 401 answer is mixed with the second
    // one.
    x = exchange();
    rc = fetch_once(srv, d, line, &x);
    explicit_bzero(line, sizeof line);
    if (rc != 0) return rc;
    // The credentials were sent and refused; there is no third attempt.
    if (x.a.status == 401) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Digest authentication unsccessfully.\n");
      return 9012;
    }
  }
  if (x.a.status != 200) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Download file unsuccessfully\n.");
    return 9010;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Allocating %d bytes buffer\n", int(d->file_size));
  imageptr = static_cast<char *>(malloc(d->file_size));
  if (!imageptr) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Failed to allocate memory for the image. size required : [%d].\n",
              int(d->file_size));
    return 9002;
  }
  // This fits because receive_answer never hands back a body larger than file_size.
  if (!x.body.empty()) memcpy(imageptr, x.body.data(), x.body.size());
  dl_len = int(x.body.size());
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Download size is : %d\n", dl_len);
  int index = kind_index(d->file_type);
  if (index < 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "The invalid file type : %s\n", d->file_type);
    drop_image();
    return 9003;
  }
  // A signal can interrupt the wait, so EINTR is retried. The semaphore is held around the parse
  // call only, not during the download.
  while (sem_wait(&dev_func_sem) != 0 && errno == EINTR) {
  }
  imagetype = parse(imageptr, dl_len, index);
  sem_post(&dev_func_sem);
  if (imagetype == 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Invalid file\n");
    drop_image();
    return 9010;
  }
  return 0;
}

// True while giDontStoreConfig is 1 or a configuration file download is still queued. The task
// list is circular, so the walk ends on reaching its head again.
bool config_restore_pending() {
  if (giDontStoreConfig == 1) return true;
  for (const cpe_task_list_node *p = cpe_task_list_head.next; p != &cpe_task_list_head; p = p->next)
    if (strcmp(p->name, TASK_TRF_DOWNLOAD) == 0 && p->arg &&
        strcmp(static_cast<const TR_download *>(p->arg)->file_type, kConfigFileType) == 0)
      return true;
  return false;
}

int gen_dl_resp(int status, int start_time, int complete_time) {
  mxml_node_t *m = gen_soap_frame("DownloadResponse");
  // A time not yet known is the protocol's unknown time: an empty
  // dateTime is no valid value.
  char st[12], start[TIME_TEXT] = "0001-01-01T00:00:00", complete[TIME_TEXT] = "0001-01-01T00:00:00";
  // 12 characters hold the longest int, "-2147483648", and its terminator.
  snprintf(st, sizeof st, "%d", status);
  // A missing frame or a failed child stops the chain, and the remaining steps are skipped.
  bool ok = m && text_child(m, "Status", st);
  if (ok && start_time) ok = format_time(time_t(start_time), start) == 0;
  if (ok && complete_time) ok = format_time(time_t(complete_time), complete) == 0;
  ok = ok && text_child(m, "StartTime", start) && text_child(m, "CompleteTime", complete);
  if (!ok) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "generate download response argnment failed\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "generate download response success\n");
  return 0;
}

// The record belongs to this function until add_task_list succeeds; each failure path after the
// allocation frees it.
int process_dl(mxml_node_t *method) {
  // One transfer of a kind per session: a second one would overwrite the
  // first one's record in dl.conf and share its image buffers.
  if (task_queued(TASK_TRF_DOWNLOAD)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "A Download is already queued in this session\n");
    clear_reply();
    return gen_method_fault(xmlroot, "Download", 9004) ? 0 : -1;
  }
  // Zeroed memory gives absent or empty elements the values "" and 0.
  TR_download *d = static_cast<TR_download *>(calloc(1, sizeof(TR_download)));
  if (!d) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Unable allocate memory for down\n");
    return -1;
  }
  for (mxml_node_t *c = child_element(method, nullptr); c; c = next_element(c, nullptr)) {
    const char *t = element_text(c);
    if (!*t) continue;
    if (local_name_is(c, "CommandKey")) cut_copy(d->command_key, t);
    else if (local_name_is(c, "FileType")) cut_copy(d->file_type, t);
    else if (local_name_is(c, "URL")) cut_copy(d->url, t);
    else if (local_name_is(c, "Username")) cut_copy(d->username, t);
    else if (local_name_is(c, "Password")) cut_copy(d->password, t);
    else if (local_name_is(c, "TargetFileName")) cut_copy(d->target_file_name, t);
    else if (local_name_is(c, "SuccessURL")) cut_copy(d->success_url, t);
    else if (local_name_is(c, "FailureURL")) cut_copy(d->failure_url, t);
    else if (local_name_is(c, "FileSize")) d->file_size = decimal(t);
    else if (local_name_is(c, "DelaySeconds")) d->delay_seconds = decimal(t);
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Get Download param finished\n");
  dump_download(d);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "size:%d & filesize:%d        delay_seconds:%d & delayseconds:%d\n",
            int(d->file_size), int(kImmediateSize), int(d->delay_seconds), int(kImmediateDelay));
  // A FileSize of 1000000 with a delay of 0 runs at once; the same file with a delay of 10 does
  // not and is not written to dl.conf here.
  if (d->file_size < kImmediateSize && d->delay_seconds < kImmediateDelay) {
    download_at_once_flag = 1;
    if (dlconfwrite(dl_conf_path, 0, d) != 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Write doamload to dl_conf failed\n");
      free(d);
      return -1;
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Write download to dl_conf success\n");
    (void)ManagerSaveAsd();
  } else {
    download_at_once_flag = 0;
  }
  // The reply is built before the task is queued, so a failed reply leaves no queued task pointing
  // at the freed record. Both times are passed as 0 because the transfer has not begun.
  if (gen_dl_resp(1, 0, 0) != 0 || add_task_list(TASK_TRF_DOWNLOAD, d) != 0) {
    free(d);
    return -1;
  }
  return 0;
}

int trf_download(const TR_download *d, int *start_time, int *complete_time) {
  *start_time = dev_get_cur_time();
  // Clears the result of an earlier transfer, which would otherwise remain when this one fails
  // before the parse.
  imagetype = 0;
  // Only the first character decides. This type bypasses dev_download_file, so imageptr and dl_len
  // are not touched.
  if (d->file_type[0] == '1') {
    const char *err = nullptr;
    dev_role_fn fw = reinterpret_cast<dev_role_fn>(devbind::lookup(dev_download_func, &err));
    if (!fw) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s\n", err ? err : "");
      return 9002;
    }
    // orch stops agent while this waits: it returns only on a refusal.
    return call_role(fw) >= 0 ? 0 : 9002;
  }
  int rc = dev_download_file(d);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The download return value is %d\n", rc);
  *complete_time = dev_get_cur_time();
  return rc;
}
