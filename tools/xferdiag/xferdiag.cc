// xferdiag: one TR-143 download or upload test over HTTP or FTP with
// libcurl; the results go back to orch's "tr143-0" through the cli tool.
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "xferdiag_util.h"
#include "gw/hostsafe.h"

namespace {

constexpr size_t kField = 512;

// A table is an array of these rows ended by one with an empty name. Numbers are kept as decimal
// text too, and an empty value means nothing has been recorded yet.
struct Parameter_s {
  char name[kField];
  char value[kField];
};

typedef int (*Handler)(Parameter_s *table);

struct TransportHandler_s {
  const char *name;
  Handler handler;
};

struct TestAction_s {
  const char *name;
  const TransportHandler_s *handlers;
  Parameter_s *table;
};

Parameter_s g_download[] = {
    {"DiagnosticsStateResult", ""}, {"Interface", ""}, {"DownloadURL", ""}, {"DSCP", ""},
    {"EthernetPriority", ""}, {"ROMTime", ""}, {"BOMTime", ""}, {"EOMTime", ""},
    {"TestBytesReceived", ""}, {"TotalBytesReceived", ""}, {"MethodResponse", ""}, {"", ""},
};
Parameter_s g_upload[] = {
    {"DiagnosticsStateResult", ""}, {"Interface", ""}, {"UploadURL", ""}, {"DSCP", ""},
    {"EthernetPriority", ""}, {"TestFileLength", ""}, {"ROMTime", ""}, {"BOMTime", ""},
    {"EOMTime", ""}, {"TotalBytesSent", ""}, {"MethodResponse", ""}, {"Username", ""},
    {"Password", ""}, {"", ""},
};

// Seconds that may pass without data moving, not a limit on the whole test; -s replaces it.
int timeoutRequested = 60;
// Set just before a transfer starts and again by both data callbacks; progress_callback measures
// the silence from here.
time_t timeoutLastResponse;
char upload_payload[16384] = {'A'};

void Usage() {
  puts("Usage: xferdiag -d -a url -i interface -t protocol -q tos -n username -p password");
  puts("\td: download\n\tu: upload\n\turl: the address to be downloaded or upload to\n\tinterface: "
       "traffic interface\n\tprotocol: protocol to communicate with\n\ttos: dscp parameter(value "
       "in hex)");
}

// The upload's length: decimal digits only, at most TR-143's unsignedInt
// (and what a long holds), so that no text becomes 0 or a saturated value.
bool parse_length(const char *text, long *out) {
  // Where long has 32 bits LONG_MAX is the smaller bound, so the final cast cannot turn negative.
  const unsigned long long most = LONG_MAX < 4294967295LL ? LONG_MAX : 4294967295LL;
  unsigned long long v = 0;
  if (!*text) return false;
  for (const char *c = text; *c; c++) {
    if (*c < '0' || *c > '9') return false;
    // v is at most 4294967295 before this step, so the product fits in 64 bits. With a 64-bit
    // long, "4294967296" stands at 429496729 after nine digits and is refused on the tenth; *out
    // is then left untouched.
    v = v * 10 + (unsigned)(*c - '0');
    if (v > most) return false;
  }
  *out = (long)v;
  return true;
}

// The result points into the table itself, so a later Set on that row changes the text seen
// through it. The end row is never returned, not even for an empty name.
Parameter_s *Find(Parameter_s *t, const char *name) {
  for (; t->name[0]; t++)
    if (!strcmp(t->name, name)) return t;
  return nullptr;
}
// A name the table lacks reads like an empty value, so callers need no null check and atol or atoi
// of the result gives 0.
const char *Get(Parameter_s *t, const char *name) {
  Parameter_s *p = Find(t, name);
  return p ? p->value : "";
}
// A name the table lacks is ignored without notice, so the strings passed here must match the rows
// exactly. Values are cut at 511 characters.
void Set(Parameter_s *t, const char *name, const char *value) {
  if (Parameter_s *p = Find(t, name)) snprintf(p->value, sizeof p->value, "%s", value);
}
void SetNow(Parameter_s *t, const char *name) {
  char s[64];
  time_str(s, sizeof s);
  Set(t, name, s);
}
void init_parameters(Parameter_s *t) {
  for (; t->name[0]; t++) t->value[0] = 0;
}

void Dump(Parameter_s *t) {
  puts("================");
  puts("|**Parameters**|");
  puts("================");
  for (; t->name[0]; t++) {
    if (!strcmp(t->name, "Password")) continue;  // never shown
    printf("%s=%s\n", t->name, t->value);
  }
}

// The body is counted and dropped. The running total lives in the table as text: an empty value
// plus a chunk of 1448 gives "1448", and a further 1000 gives "2448".
size_t download_write_callback(char *, size_t size, size_t count, void *data) {
  Parameter_s *t = static_cast<Parameter_s *>(data);
  timeoutLastResponse = time(nullptr);
  // Only the first chunk finds BOMTime empty, so it keeps the time the first body data arrived.
  // This relies on init_parameters having cleared the table.
  if (!Get(t, "BOMTime")[0]) SetNow(t, "BOMTime");
  char n[32];
  snprintf(n, sizeof n, "%ld", atol(Get(t, "TestBytesReceived")) + (long)(size * count));
  Set(t, "TestBytesReceived", n);
  // libcurl takes any other count as a write error and ends the transfer.
  return size * count;
}

size_t upload_read_callback(char *buffer, size_t size, size_t count, void *data) {
  Parameter_s *t = static_cast<Parameter_s *>(data);
  timeoutLastResponse = time(nullptr);
  if (!Get(t, "BOMTime")[0]) SetNow(t, "BOMTime");
  long total = atol(Get(t, "TestFileLength")), sent = atol(Get(t, "TotalBytesSent"));
  // Returning 0 tells libcurl that the upload's data has ended.
  if (sent >= total) return 0;
  size_t n = (size_t)(total - sent);
  if (n > size * count) n = size * count;
  // The payload array is the only source, so a larger request is served in pieces. With a
  // TestFileLength of 20000 and a 64 KiB buffer, the calls supply 16384 and then 3616 bytes.
  if (n > sizeof upload_payload) n = sizeof upload_payload;
  memcpy(buffer, upload_payload, n);
  char s[32];
  snprintf(s, sizeof s, "%ld", sent + (long)n);
  Set(t, "TotalBytesSent", s);
  return n;
}

// libcurl also calls this while no data moves, which is what lets a stalled transfer end. A result
// of 1 aborts it with an error that curl_error_to_diag maps to state 0.
int progress_callback(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return time(nullptr) - timeoutLastResponse >= timeoutRequested ? 1 : 0;
}

// The DSCP value is the upper six bits of the TOS byte.
int sockoptfunction(void *data, curl_socket_t sock, curlsocktype) {
  // data is the DSCP row alone, not the whole table as in the other callbacks.
  int dscp = atoi(static_cast<Parameter_s *>(data)->value);
  if (dscp > 0 && dscp <= 63) {
    // For example, DSCP 46 becomes TOS 184 (0xB8).
    int tos = dscp << 2;
    // A failure is only printed; the test goes on with the default marking.
    if (setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) perror("setsockopt");
  }
  return CURL_SOCKOPT_OK;
}

// Options both directions share. Only the test's own protocol is allowed,
// also after redirects, so a URL cannot reach local files or other schemes.
void CommonOptions(CURL *c, Parameter_s *t, const char *url, bool http) {
  const char *proto = http ? "http" : "ftp";
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, proto);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, proto);
  curl_easy_setopt(c, CURLOPT_INTERFACE, Get(t, "Interface"));
  // Without this libcurl leaves the progress callback uncalled, and the response time-out would
  // not work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_callback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, t);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  if (atoi(Get(t, "DSCP")) > 0) {
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, sockoptfunction);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, Find(t, "DSCP"));
  }
  // Redirects are followed, but a loop of them ends the test at once (state
  // "None") instead of running on until the response time-out.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
}

// 0 on a completed test, -1 on a transfer error, -3 on an HTTP status other than 200.
int Finish(CURL *c, CURLcode res, Parameter_s *t, bool http, bool download, unsigned long r0) {
  int state, result;
  if (res != CURLE_OK) {
    fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
    state = curl_error_to_diag(res);
    result = -1;
  } else {
    if (download) {
      char n[32];
      // The difference is taken modulo 2^32, so a 32-bit counter that wraps once still gives the
      // right amount: from 4294967000 to 704 is 1000 bytes. It covers all traffic the interface
      // received meanwhile, not just this test's.
      snprintf(n, sizeof n, "%lu",
               (unsigned long)(uint32_t)(get_iface_stats(0, Get(t, "Interface")) - r0));
      Set(t, "TotalBytesReceived", n);
    }
    // FTP keeps this preset value, so there a transfer without a libcurl error is enough to pass
    // the check below.
    long code = 200;
    if (http) {
      code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      printf("Response code = [%ld]\n", code);
    }
    if (code != 200) {
      state = 0;
      result = -3;
    } else {
      // Set only on success; after an error or another HTTP status EOMTime stays empty.
      SetNow(t, "EOMTime");
      state = 2;
      result = 0;
    }
  }
  Set(t, "DiagnosticsStateResult", diagnostics_to_string(state));
  curl_easy_cleanup(c);
  Dump(t);
  return result;
}

int download_transfer(Parameter_s *t, bool http) {
  CURL *c = curl_easy_init();
  if (!c) {
    puts("Failed to initialize curl");
    return -1;
  }
  CommonOptions(c, t, Get(t, "DownloadURL"), http);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, download_write_callback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
  SetNow(t, "ROMTime");
  // Read before the transfer so that Finish can subtract it from the reading afterwards.
  unsigned long r0 = get_iface_stats(0, Get(t, "Interface"));
  // Starts the time-out's clock. Left at its initial 0, the first progress call would see a huge
  // gap and abort.
  timeoutLastResponse = time(nullptr);
  CURLcode res = curl_easy_perform(c);
  return Finish(c, res, t, http, true, r0);
}

int upload_transfer(Parameter_s *t, bool http) {
  CURL *c = curl_easy_init();
  if (!c) {
    puts("Failed to initialize curl");
    return -1;
  }
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);  // a PUT over HTTP
  CommonOptions(c, t, Get(t, "UploadURL"), http);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, upload_read_callback);
  curl_easy_setopt(c, CURLOPT_READDATA, t);
  // Announces the size from the same row upload_read_callback counts against, so the promised and
  // the supplied length agree.
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, (curl_off_t)atol(Get(t, "TestFileLength")));
  SetNow(t, "ROMTime");
  timeoutLastResponse = time(nullptr);
  CURLcode res = curl_easy_perform(c);
  return Finish(c, res, t, http, false, 0);
}

int DownloadHttp(Parameter_s *t) { return download_transfer(t, true); }
int DownloadFtp(Parameter_s *t) { return download_transfer(t, false); }
int UploadHttp(Parameter_s *t) { return upload_transfer(t, true); }
int UploadFtp(Parameter_s *t) { return upload_transfer(t, false); }

const TransportHandler_s kDownloadHandlers[] = {{"HTTP", DownloadHttp}, {"FTP", DownloadFtp}, {"", nullptr}};
const TransportHandler_s kUploadHandlers[] = {{"HTTP", UploadHttp}, {"FTP", UploadFtp}, {"", nullptr}};
// main selects by position, 0 for download and 1 for upload, so the order matters.
const TestAction_s kActions[] = {{"DownloadAction", kDownloadHandlers, g_download},
                                 {"UploadAction", kUploadHandlers, g_upload}};

// The transport must match a handler name exactly; otherwise the result is null, which main treats
// as a failed test.
Handler get_function(const TestAction_s &a, const char *transport) {
  for (const TransportHandler_s *h = a.handlers; h->name[0]; h++)
    if (!strcmp(h->name, transport)) return h->handler;
  return nullptr;
}

// Runs cli with an argument vector: the values never pass through a shell.
// An empty value is left out, as a blank at the end of a command line would be.
void Cli(const std::vector<std::string> &args) {
  // The pointers borrow the strings in args, which outlive the fork and the exec.
  std::vector<char *> av;
  av.push_back(const_cast<char *>("cli"));
  for (const auto &a : args)
    if (!a.empty()) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  // Puts this program's buffered text ahead of anything cli prints to the same output.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    execvp("cli", av.data());
    // Reached only if cli could not be started. _exit ends the child without running the parent's
    // exit handlers or flushing its copied buffers.
    _exit(127);
  }
  if (pid > 0) {
    int st;
    // Waiting also keeps the commands in order: each cli has ended before the next one starts.
    waitpid(pid, &st, 0);  // cli's answer is not looked at
  }
}

// Runs after failed tests too. The values are set between begin_transaction and end_transaction,
// and transfer_complete follows once they are all in. A time that was never recorded is empty, so
// cli gets just "set" and the key.
void report_results(Parameter_s *t, const char *action, bool download) {
  const std::string inst = std::string("tr143-0:") + action + ".";
  Cli({"command", "cfgmgr-0:begin_transaction", "tr143-0"});
  for (const char *key : {"DiagnosticsStateResult", "ROMTime", "BOMTime", "EOMTime"})
    Cli({"set", inst + key, Get(t, key)});
  if (download) {
    Cli({"set", inst + "TestBytesReceived", Get(t, "TestBytesReceived")});
    Cli({"set", inst + "TotalBytesReceived", Get(t, "TotalBytesReceived")});
  } else {
    Cli({"set", inst + "TotalBytesSent", Get(t, "TotalBytesSent")});
  }
  Cli({"command", "cfgmgr-0:end_transaction", "tr143-0"});
  Cli({"command", "tr143-0:transfer_complete"});
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("xferdiag");
  const char *url = nullptr, *iface = nullptr, *user = nullptr, *pass = "";
  int transport = XFER_NONE, direction = 0;  // 'd', 'u', or -1 when given twice
  unsigned int dscp = 0;
  long length = 0;
  bool too_long = false;
  int opt;
  while ((opt = getopt(argc, argv, "l:p:n:uda:t:i:v:s:q:h")) != -1) {
    if (optarg && strlen(optarg) >= kField) too_long = true;  // the tables hold 511
    switch (opt) {
      case 'd':
      // Any second -d or -u, even a repeat of the same one, makes this -1, and it stays there; the
      // check after the loop then refuses it.
      case 'u': direction = direction == 0 ? opt : -1; break;
      case 'a': url = optarg; break;
      case 'i': iface = optarg; break;
      case 't': transport = string_to_transport(optarg); break;
      case 'q':
        // Read as hex but stored in the table as decimal: "2e" and "0x2e" both become "46", which
        // is what sockoptfunction's atoi expects.
        if (sscanf(optarg, "%x", &dscp) != 1) dscp = 0;
        break;
      case 'l':
        if (!parse_length(optarg, &length)) {
          fprintf(stderr, "xferdiag: invalid test file length: %s\n", optarg);
          return -1;
        }
        break;
      case 'n': user = optarg; break;
      case 'p': pass = optarg; break;
      case 's': timeoutRequested = atoi(optarg); break;
      case 'v': break;
      case 'h': Usage(); break;
      default: Usage(); return -1;
    }
  }
  if (!url || !iface || transport == XFER_NONE || direction <= 0 || too_long) {
    Usage();
    return -1;
  }

  curl_global_init(CURL_GLOBAL_ALL);
  const bool download = direction == 'd';
  const TestAction_s &action = kActions[download ? 0 : 1];
  Parameter_s *t = action.table;
  init_parameters(t);
  Set(t, "MethodResponse", "OK");
  char n[32];
  Set(t, "Interface", iface);
  if (download) {
    Set(t, "DownloadURL", url);
    snprintf(n, sizeof n, "%d", (int)dscp);
    Set(t, "DSCP", n);
  } else {
    Set(t, "UploadURL", url);
    if (user) Set(t, "Username", user);
    Set(t, "Password", pass);
    // A larger value leaves the row empty, which reads as 0, so no marking is requested.
    if (dscp <= 65535) {
      snprintf(n, sizeof n, "%d", (int)dscp);
      Set(t, "DSCP", n);
    }
    snprintf(n, sizeof n, "%ld", length);
    Set(t, "TestFileLength", n);
  }
  Handler h = get_function(action, transport_to_string(transport));
  // The null check comes first, so a missing handler is never called. Any nonzero result, whether
  // -1 or -3, counts as failure.
  if (!h || h(t) != 0) Set(t, "MethodResponse", "ERR");
  if (!strcmp(Get(t, "MethodResponse"), "ERR"))
    printf("%s failed[ERR:%s]\n", download ? "Download" : "Upload", Get(t, "DiagnosticsStateResult"));
  report_results(t, download ? "Download" : "Upload", download);
  curl_global_cleanup();
  // The exit status is 0 even when the transfer failed; the outcome travels through
  // report_results.
  return 0;
}
