// The Upload RPC, one upload, and the configuration as a parameter value
// (backup header line and "bs64" text) both ways.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "asd.h"
#include "chksum.h"
#include "comm.h"
#include "dev_bind.h"
#include "download.h"
#include "fileio.h"
#include "get_param_val.h"
#include "global_res.h"
#include "gw/be.h"
#include "gw/shellarg.h"
#include "logger.h"
#include "set_param_val.h"
#include "settings.h"
#include "soap.h"
#include "TRF_param.h"

namespace {

constexpr char kLogSource[] = "upload";
constexpr char kBackup[] = "/var/tmp/config.bin";
constexpr char kWorkText[] = "/var/tmp/config.bin.tmp";
constexpr char kWorkBs64[] = "/var/tmp/config.bin.tmp.bs64";
constexpr char kRestore[] = "/etc/tr069/download/config.bin";
constexpr char kTmpDir[] = "/var/tmp";
// Layout in big-endian words: magic at 0, version at 4, the model field at 8, the firmware field
// at 24, time at 40, CRC at 44 and header CRC at 48. header_line, log_header and
// scan_config_header all use these offsets and must change together.
constexpr size_t kHeaderSize = 52;
// Counts the characters without the NUL, and bounds the line both when it is written and when it
// is read back.
constexpr size_t kHeaderLineMax = 127;
constexpr size_t kHeaderTextMax = 15;  // model and firmware: 16-byte fields
constexpr int kLogRoom = 20244;
// An answer whose header block is not complete within this many bytes is given up by post_once
// with fault 9011.
constexpr int kAnswerRoom = 27000;
constexpr int kUploadWaitS = 20;
// The system's TFTP client (busybox's: -l local file, -p put, HOST[:PORT]).
constexpr char kTftpClient[] = "/bin/busybox";
constexpr int kTftpWaitS = 60;

void remove_file(const char *device_path) { unlink(dev_path(device_path).c_str()); }

// The identity texts of the roles "serial" and "product_id".
bool identity(const char *role, std::string &out) {
  std::vector<char> v(DEV_VALUE_SIZE, '\0');
  int locate[4] = {0, 0, 0, 0};
  if (call_dev_func(role, DEV_OP_GET, v.data(), locate) != 0) return false;
  // Cuts the value to 64 characters, which also ends it whatever the device function wrote before
  // that place.
  v[64] = '\0';
  out = v.data();
  return true;
}

// The TFTP server of a URL: its host, with ":port" when it names one; only
// a host name or IPv4 address and a port 1-65535 pass, so the text is one
// argument the client cannot take for an option.
bool tftp_server(const char *url, std::string &out) {
  const char *p = strstr(url, "://");
  p = p ? p + 3 : url;
  size_t n = strcspn(p, "/");
  std::string hostport(p, n);
  std::string host = hostport, port;
  size_t colon = hostport.find(':');
  if (colon != std::string::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    // The limit of five digits is tested before atoi, so the number cannot overflow. "host:" with
    // nothing behind the colon is refused, and so is port 0.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        atoi(port.c_str()) < 1 || atoi(port.c_str()) > 65535)
      return false;
  }
  if (!gw_valid_hostname(host.c_str())) return false;
  out = hostport;
  return true;
}

// Runs argv in dir and waits at most wait_s seconds; true when it exited 0.
bool run_in(const char *dir, const char *const argv[], int wait_s) {
  pid_t pid = fork();
  if (pid < 0) return false;
  // Between fork and execv the child makes only async-signal-safe calls, because a lock held by
  // another thread at the fork would never be released in the child. The exit code 127 reaches the
  // parent as a plain failure.
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    if (chdir(dir) != 0) _exit(127);
    execv(argv[0], const_cast<char *const *>(argv));
    _exit(127);
  }
  struct timespec start;
  // The monotonic clock keeps the limit independent of changes to the wall clock. Only whole
  // seconds are compared, so a wait from 10.9 to 70.0 already counts as 60 and ends after 59.1
  // seconds.
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Only a normal exit with status 0 counts; a child ended by a signal gives false.
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= wait_s) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon, and it reaps the child so that
      // no zombie is left behind.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    struct timespec tick = {0, 20 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
}

// Copies a device file in C++ (no shell); true when whole.
bool copy_file(const char *from, const char *to) {
  std::string data;
  return read_whole_file(from, data) && write_contents(to, data.data(), long(data.size())) == 0;
}

// Everything that can be refused cheaply, the identities, the server and the file name, is checked
// before the device is asked for a backup. All failures give fault 9002, and the log line tells
// them apart.
int upload_config_tftp(const char *url) {
  std::string serial, product;
  if (!identity(serial_dev_func, serial)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "UPLOAD : Could not get Device Id before upload\n");
    return 9002;
  }
  if (!identity(product_id_dev_func, product)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "UPLOAD :Could not get product Id before upload\n");
    return 9002;
  }
  std::string server;
  if (!tftp_server(url, server)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "UPLOAD : no usable TFTP server in the URL\n");
    return 9002;
  }
  // The name goes on the server: board data that would make it a path is
  // refused.
  std::string name = "config_" + product + "_" + serial + ".bin";
  if (name.find('/') != std::string::npos || name.size() > 200 || !gw_valid_text(name.c_str(), name.size() + 1)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "UPLOAD : Could not copy config file\n");
    return 9002;
  }
  if (dev_config_backup_func() != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "UPLOAD :Could not backup config file\n");
    return 9002;
  }
  // Input and output are the same path, so from here on kBackup holds the base64 text and no
  // longer the raw backup.
  if (encode64_file(kBackup, kBackup) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "UPLOAD :Could not backup config file\n");
    return 9002;
  }
  std::string copy = std::string(kTmpDir) + "/" + name;
  if (!copy_file(kBackup, copy.c_str())) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "UPLOAD : Could not copy config file\n");
    remove_file(copy.c_str());
    return 9002;
  }
  // busybox picks its applet from the second word when it is called by its own name. The local
  // file is given without a directory because run_in changes into the temporary directory first,
  // so the name on the server carries no device path.
  const char *argv[] = {kTftpClient, "tftp", "-l", name.c_str(), "-p", server.c_str(), nullptr};
  bool sent = run_in(dev_path(kTmpDir).c_str(), argv, kTftpWaitS);
  // Removed before the result is looked at, so a failed transfer leaves no copy under this name
  // either.
  remove_file(copy.c_str());
  if (!sent) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "UPLOAD : Could not copy tftp and the nremove file\n");
    return 9002;
  }
  return 0;
}

// One POST on a new connection: the answer's status with its header block
// in *header, or -fault.
int post_once(const char *ip, const char *port, int scheme, int no_port, const std::string &request,
              std::string *header) {
  // The negative sign keeps faults apart from HTTP statuses: 401 is an answer, -9011 a failure.
  // Trouble with the socket, the connection or sending gives -9002; a timeout or an unusable
  // answer gives -9011. The socket is closed on every way out.
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Socket error\n");
    return -9002;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Upload flag is %d, conn_mode is %d\n", scheme, scheme);
  if (connect_auth(ip, atoi(port), sock, scheme, no_port) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Upload connect auth Unsuccessfully!\n");
    close(sock);
    return -9002;
  }
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "Upload connect auth successfully!\n");
  if (sock_send(sock, request.c_str(), kUploadWaitS) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Send unsuccessfully!\n");
    close(sock);
    return -9002;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Send success!\n");
  std::vector<char> buf(kAnswerRoom + 1);
  size_t have = 0;
  file_answer a{};
  int parsed = 0;
  // The whole prefix received so far is parsed again after each read: 0 asks for more bytes, 1
  // means the header block is complete, and -1 ends the loop as malformed. The upload needs only
  // the status, so the body is not awaited.
  while (parsed == 0 && have < size_t(kAnswerRoom)) {
    int n = sock_recv(sock, buf.data() + have, kAnswerRoom - int(have), kUploadWaitS);
    if (n == -4) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Receive error (maybe timeout)!\n");
      close(sock);
      return -9011;
    }
    if (n == -3) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "FD_ISSET error!\n");
      close(sock);
      return -9002;
    }
    // A closed connection or another receive error is not reported here; parsed is then still 0,
    // and the check behind the loop turns it into -9011.
    if (n <= 0) break;
    have += size_t(n);
    parsed = parse_file_answer(buf.data(), have, &a);
  }
  close(sock);
  if (parsed != 1) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Recv data from file server unsuccessfully!\n");
    return -9011;
  }
  header->assign(buf.data(), a.header_end);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "receive data\n%s\n", header->c_str());
  return a.status;
}

// Makes at most two POSTs, each on its own connection: one without credentials, and after a 401
// one that answers the challenge. The result is 0 or a fault code: 9002 for local failures, 9011
// for the transfer, 9012 for authentication.
int upload_log(const char *url, const char *user, const char *password) {
  const char *err = nullptr;
  dev_log_fn get = reinterpret_cast<dev_log_fn>(devbind::lookup(get_uplog, &err));
  // One zeroed byte more than the function is told about, so the text ends even when the log fills
  // all the room.
  std::vector<char> log(kLogRoom + 1, '\0');
  int rc = -1;
  if (!get) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s\n", err ? err : "");
  } else {
    // The wait is repeated when a signal interrupts it; going on without the semaphore would call
    // the device function unprotected, and the post below would raise the count by one too many.
    while (sem_wait(&dev_func_sem) != 0 && errno == EINTR) {
    }
    rc = get(log.data(), kLogRoom);
    sem_post(&dev_func_sem);
    if (rc != 0) AGENT_LOG(KIND_ERR, MOD_HANDLER, "call vendor upload function fail!\n");
  }
  if (rc != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Get device syslog fail!\n");
    return 9002;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Get device syslog success!\n");
  // The log is taken up to its first NUL, and Content-Length is derived from this string so that
  // both agree.
  std::string text(log.data());
  std::string length = std::to_string(text.size());
  char host[HOST_TEXT], ip[HOST_TEXT], port[PORT_TEXT], path[PATH_URL_TEXT];
  int scheme = 0, no_port = 0;
  if (dev_get_acs_ip_path(url, host, ip, port, path, &scheme, 1, &no_port) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Get file server ip and name unsuccessfully\n");
    return 9002;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The ssl flag is %d\n", scheme);
  // No credentials unasked: they go only to a server that challenges.
  std::string req = std::string("POST ") + path + " HTTP/1.1\r\n" + host_header(host, port, no_port) +
                    "User-Agent: Mozilla/5.0\r\nConnection:keep-alive\r\nContent-Type: text/plain\r\n"
                    "Content-Length:" + length + "\r\n\r\n" + text + "\r\n";
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "send:\n%s\n", req.c_str());
  std::string header;
  int st = post_once(ip, port, scheme, no_port, req, &header);
  // Turns the negative result back into the fault code: -9011 becomes 9011.
  if (st < 0) return -st;
  // Only 200 is success here; any other status except 401, such as 204 or a redirect, ends in
  // 9011.
  if (st != 401) {
    if (st == 200) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Upload success and http code is 200 OK!");
      return 0;
    }
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Upload file unsuccessfully\n.");
    return 9011;
  }
  // Without a user name the challenge cannot be answered, so no second request is made.
  if (!user[0]) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "auth failed\n");
    return 9012;
  }
  char line[AUTH_LINE_MAX];
  int a = get_auth_info(header.c_str(), line, sizeof line, url, user, password, "POST");
  // The result -2 selects Basic in place of Digest; any other nonzero result ends with 9012 below.
  if (a == -2) a = get_basic_auth_info(line, sizeof line, user, password);
  if (a != 0) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "auth failed\n");
    explicit_bzero(line, sizeof line);
    return 9012;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "calculate the digest response success!\n");
  req = std::string("POST ") + path + " HTTP/1.1\r\n" + host_header(host, port, no_port) +
        "User-Agent: gSOAP/2.7\r\nConnection:keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: " + length + "\r\n";
  // Logged before the authorization line is appended, so that line does not reach the log. Keep
  // this order.
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "send data\n%s\n", req.c_str());
  req += std::string(line) + "\r\n\r\n" + text;
  // The buffer is wiped as soon as it has been copied into req, and req itself after the POST,
  // whatever its result.
  explicit_bzero(line, sizeof line);
  st = post_once(ip, port, scheme, no_port, req, &header);
  explicit_bzero(&req[0], req.size());
  if (st < 0) return -st;
  if (st == 200) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Upload success and http code is 200 OK!\n");
    return 0;
  }
  // A second 401 means that the credentials were refused; there is no third attempt.
  if (st == 401) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Digest authentication unsccessfully!\n");
    return 9012;
  }
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "Upload file unsuccessfully!\n");
  return 9011;
}

// The header line of a 52-byte backup header; false when a text does not
// fit the line's form.
bool header_line(const unsigned char *h, std::string &out) {
  char model[17], firmware[17];
  memcpy(model, h + 8, 16);
  model[16] = '\0';
  memcpy(firmware, h + 24, 16);
  firmware[16] = '\0';
  // The device fields have 16 bytes and need not end in a NUL, hence the copies of 17. A text that
  // fills all 16 is refused, because scan_config_header accepts at most 15.
  if (strlen(model) > kHeaderTextMax || strlen(firmware) > kHeaderTextMax) return false;
  char line[kHeaderLineMax + 2];
  // A header could read "1 | 2 | M | F | -1 | 3 | 4 | o_O": the time is printed signed, so
  // 0xffffffff appears as -1, and the other numbers unsigned.
  int n = snprintf(line, sizeof line, "%u | %u | %s | %s | %d | %u | %u | o_O", unsigned(gw_get_be32(h)),
                   unsigned(gw_get_be32(h + 4)), model, firmware, int(int32_t(gw_get_be32(h + 40))),
                   unsigned(gw_get_be32(h + 44)), unsigned(gw_get_be32(h + 48)));
  // The longest possible line has 81 characters in its seven values, 21 in the separators and 3 in
  // the end mark, 105 in all. The check guards the limit should the format grow.
  if (n < 0 || size_t(n) > kHeaderLineMax) return false;
  out.assign(line, size_t(n));
  return true;
}

void log_header(const char *fn, const std::string &line, const unsigned char *h) {
  // Both arrays start zeroed and only 16 bytes are copied, so the last byte still ends the text
  // when a field is full.
  char model[17] = "", firmware[17] = "";
  memcpy(model, h + 8, 16);
  memcpy(firmware, h + 24, 16);
  AGENT_LOG(KIND_ERR, MOD_HANDLER,
            "%s: Header as str %s, as values: Magic %u, Version %u, Product ID %s, FW Version %s, Time %i, CRC %u "
            "HeaderCRC %u\n",
            fn, line.c_str(), unsigned(gw_get_be32(h)), unsigned(gw_get_be32(h + 4)), model, firmware,
            int(int32_t(gw_get_be32(h + 40))), unsigned(gw_get_be32(h + 44)), unsigned(gw_get_be32(h + 48)));
}

// Unsigned decimal within 32 bits (negative allowed when sign).
bool read_number(const std::string &t, bool sign, uint32_t *out) {
  size_t i = 0;
  bool neg = false;
  if (sign && !t.empty() && t[0] == '-') {
    neg = true;
    i = 1;
  }
  // Ten digits hold every 32-bit value and keep the 64-bit sum far from overflow. An empty text
  // and a lone "-" are refused here too.
  if (i >= t.size() || t.size() - i > 10) return false;
  uint64_t v = 0;
  for (; i < t.size(); i++) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + uint64_t(t[i] - '0');
  }
  if (sign) {
    // The negative range reaches one further than the positive one: "-2147483648" passes while
    // "2147483648" does not. A negative value is stored as its two's complement, so "-1" becomes
    // 0xffffffff.
    if (neg ? v > 0x80000000ULL : v > 0x7fffffffULL) return false;
    *out = uint32_t(neg ? -int64_t(v) : int64_t(v));
  } else {
    if (v > 0xffffffffULL) return false;
    *out = uint32_t(v);
  }
  return true;
}

}  // namespace

// The inverse of header_line. Returns 0 with all 52 bytes set, or -1 with header untouched, since
// nothing is written until every field has passed.
int scan_config_header(const char *line, size_t len, unsigned char header[52]) {
  // The fields stand between " | " separators and the line ends with "o_O".
  std::string s(line, len);
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    size_t sep = s.find(" | ", at);
    if (sep == std::string::npos) {
      f.push_back(s.substr(at));
      break;
    }
    f.push_back(s.substr(at, sep - at));
    // Steps over the three characters of the separator. Two separators in a row give an empty
    // field, which the number check refuses and the two text fields allow.
    at = sep + 3;
  }
  // Exactly eight fields are needed, so a separator too many fails just like a missing one.
  if (f.size() != 8 || f[7] != "o_O") return -1;
  uint32_t magic, version, when, crc, hcrc;
  if (!read_number(f[0], false, &magic) || !read_number(f[1], false, &version) || !read_number(f[4], true, &when) ||
      !read_number(f[5], false, &crc) || !read_number(f[6], false, &hcrc))
    return -1;
  for (int i : {2, 3})
    if (f[size_t(i)].size() > kHeaderTextMax || f[size_t(i)].find_first_of(" \t|") != std::string::npos) return -1;
  // Zeroing first fills the rest of both 16-byte text fields; with at most 15 characters copied,
  // each still ends in a NUL.
  memset(header, 0, kHeaderSize);
  gw_put_be32(header, magic);
  gw_put_be32(header + 4, version);
  memcpy(header + 8, f[2].data(), f[2].size());
  memcpy(header + 24, f[3].data(), f[3].size());
  gw_put_be32(header + 40, when);
  gw_put_be32(header + 44, crc);
  gw_put_be32(header + 48, hcrc);
  return 0;
}

char *base64en(const char *text) {
  size_t len = strlen(text);
  // Every started group of three bytes takes four characters, plus the NUL: 5 bytes need 4 * 2 + 1
  // = 9. The caller frees the result.
  size_t room = 4 * ((len + 2) / 3) + 1;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "!!!!sizeof malloc:%d\n", int(room));
  char *out = static_cast<char *>(malloc(room));
  if (!out) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Unable allocate memory for base64!\n");
    return nullptr;
  }
  Base64Enc(out, reinterpret_cast<const unsigned char *>(text), int(len));
  return out;
}

// Returns -1 when the role has no function, otherwise the function's own result, 0 for success.
// Callers then read the backup from kBackup, so that path has to match what the device function
// writes.
int dev_config_backup_func() {
  const char *err = nullptr;
  dev_role_fn fn = reinterpret_cast<dev_role_fn>(devbind::lookup(dev_backupconfig_func, &err));
  if (!fn) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s\n", err ? err : "");
    return -1;
  }
  int rc = call_role(fn);
  if (rc != 0)
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "call cfg backup function fail!\n");
  else
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "call cfg backup function success!\n");
  return rc;
}

// Returns 0 or a CWMP fault code. The file type must match the whole text, number included, and a
// configuration upload uses neither user nor password.
int dev_upload(const char *file_type, const char *url, const char *user, const char *password) {
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "FileType is %s\n", file_type);
  if (strcmp(file_type, "1 Vendor Configuration File") == 0) return upload_config_tftp(url);
  if (strcmp(file_type, "2 Vendor Log File") == 0) return upload_log(url, user, password);
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "FileType is unvalid\n");
  return 9003;
}

// Both times are set whether the upload worked or not, so the caller can report them for a failure
// as well.
int trf_upload(const TR_upload *u, int *start_time, int *complete_time) {
  *start_time = dev_get_cur_time();
  int rc = dev_upload(u->file_type, u->url, u->username, u->password);
  *complete_time = dev_get_cur_time();
  return rc;
}

// Only answers and queues: the upload itself is left to the task, so the response says "not done
// yet". Returns 0 when a reply was built, a fault reply included, and -1 when none could be made
// or the task could not be queued.
int process_ul(mxml_node_t *method) {
  if (task_queued(TASK_TRF_UPLOAD)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "An Upload is already queued in this session\n");
    // Whatever was already built of the reply has to go first, or the fault would be added to it.
    clear_reply();
    return gen_method_fault(xmlroot, "Upload", 9004) ? 0 : -1;
  }
  TR_upload *u = static_cast<TR_upload *>(calloc(1, sizeof(TR_upload)));
  if (!u) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Unable allocate memory for upload\n");
    clear_reply();
    return gen_method_fault(xmlroot, "Upload", 9002) ? 0 : -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "!!!!sizeof(TR_upload):%d\n", int(sizeof(TR_upload)));
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Get Upload param\n");
  // Children are matched by local name, whatever their prefix, and one with an unknown name is
  // passed over.
  for (mxml_node_t *c = child_element(method, nullptr); c; c = next_element(c, nullptr)) {
    const char *t = element_text(c);
    bool must = local_name_is(c, "FileType") || local_name_is(c, "URL") || local_name_is(c, "DelaySeconds");
    if (must && !*t) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "element child is NULL, fail!\n");
      break;
    }
    if (local_name_is(c, "CommandKey")) {
      if (!*t) AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "the CommandKey is empty!\n");
      cut_copy(u->command_key, t);
    } else if (local_name_is(c, "FileType")) {
      cut_copy(u->file_type, t);
    } else if (local_name_is(c, "URL")) {
      cut_copy(u->url, t);
    } else if (local_name_is(c, "Username")) {
      if (!*t) AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "the username is empty!\n");
      cut_copy(u->username, t);
    } else if (local_name_is(c, "Password")) {
      if (!*t) AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "the password is empty!\n");
      cut_copy(u->password, t);
    } else if (local_name_is(c, "DelaySeconds")) {
      u->delay_seconds = int32_t(strtol(t, nullptr, 10));
    }
  }
  // The password is left out of this line on purpose; keep it so when fields are added.
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "CommandKey: %s\nFileType: %s\nURL: %s\nUsername: %s\nDelaySeconds: %d\n",
            u->command_key, u->file_type, u->url, u->username, int(u->delay_seconds));
  mxml_node_t *m = gen_soap_frame("UploadResponse");
  // Status 1: not done yet, the times unknown.
  if (!m || !text_child(m, "Status", "1") || !text_child(m, "StartTime", "0001-01-01T00:00:00") ||
      !text_child(m, "CompleteTime", "0001-01-01T00:00:00")) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Generate upload response failure\n");
    free(u);
    return -1;
  }
  // Queued only once the response exists, so an upload is not started without an answer to the
  // ACS. From here the list owns u; when adding fails it is still ours and is freed.
  if (add_task_list(TASK_TRF_UPLOAD, u) != 0) {
    free(u);
    return -1;
  }
  return 0;
}

// On success *out is a malloc'd text that the caller frees, and the result is 0. On any failure
// *out stays null and the result is 9002.
int dev_upload_config(char **out) {
  *out = nullptr;
  if (dev_config_backup_func() != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "UPLOAD :Could not backup config file\n");
    return 9002;
  }
  long len = 0;
  char *file = nullptr;
  char *encoded = nullptr;
  std::string line;
  // Starts as a failure and becomes 0 only after the last step, so every branch can fall through
  // to the common cleanup.
  int rc = 9002;
  if (read_file_contents(kBackup, &len, &file) == 0 && size_t(len) >= kHeaderSize &&
      header_line(reinterpret_cast<unsigned char *>(file), line)) {
    log_header("serialize_header", line, reinterpret_cast<unsigned char *>(file));
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Saving extracted config to %s\n", kWorkText);
    long enc_len = 0;
    // The length comes from strlen, so the configuration is text that ends at its first NUL, and
    // the contents read must be NUL-terminated.
    bool saved = write_contents(kWorkText, file + kHeaderSize, long(strlen(file + kHeaderSize))) == 0;
    if (!saved) AGENT_LOG(KIND_ERR, MOD_HANDLER, "serialize_config: Saving failed for %s\n", kWorkText);
    else AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Encode %s in Base64!\n", kWorkText);
    if (!saved) {
    } else if (encode64_file(kWorkText, kWorkBs64) != 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Base64 encode failed for %s!\n", kWorkText);
    } else if (read_file_contents(kWorkBs64, &enc_len, &encoded) == 0) {
      char *text = static_cast<char *>(malloc(line.size() + size_t(enc_len) + 1));
      if (text) {
        memcpy(text, line.data(), line.size());
        // The encoded text follows the end mark directly, as in "... | 4 | o_OQUJD", where
        // decode_config expects it. The one byte extra copies the NUL.
        memcpy(text + line.size(), encoded, size_t(enc_len) + 1);
        *out = text;
        rc = 0;
      }
    }
  } else if (file) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "serialize_header: the backup header does not fit a ConfigFile line\n");
  }
  // Reached on success and failure alike; free accepts the pointers that are still null, and the
  // work files and the backup go in both cases.
  free(file);
  free(encoded);
  remove_file(kWorkText);
  remove_file(kWorkBs64);
  remove_file(kBackup);
  return rc;
}

namespace {

// A ConfigFile value read into the restore's image (the 52-byte header,
// then the decoded text up to its first NUL); false, logged, when it is no
// configuration text.
bool decode_config(const char *text, std::string *image) {
  if (!text || !*text) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Config file is empty\n");
    return false;
  }
  // The first end mark closes the header line. Its three characters are part of the line, and the
  // length is checked before scanning so that a far-off mark is refused at once.
  const char *end = strstr(text, "o_O");
  unsigned char header[kHeaderSize];
  bool ok = end && size_t(end + 3 - text) <= kHeaderLineMax &&
            scan_config_header(text, size_t(end + 3 - text), header) == 0;
  if (!ok && end) AGENT_LOG(KIND_ERR, MOD_HANDLER, "deserialize_header: Can not scan Header %.*s\n",
                            int(std::min<size_t>(size_t(end + 3 - text), 200)), text);
  // Stays null until the decoded file is read, which makes the free at the end right on every
  // path.
  char *decoded = nullptr;
  long dec_len = 0;
  if (ok) {
    log_header("deserialize_header", std::string(text, size_t(end + 3 - text)), header);
    const char *body = end + 3;
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Saving extracted config to %s\n", kWorkBs64);
    if (write_contents(kWorkBs64, body, long(strlen(body))) != 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Saving failed for %s\n", kWorkBs64);
      ok = false;
    } else {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Decode %s from Base64!\n", kWorkBs64);
      if (decode64_file(kWorkBs64, kWorkText) != 0) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Base64 decode failed for %s!\n", kWorkBs64);
        ok = false;
      } else {
        ok = read_file_contents(kWorkText, &dec_len, &decoded) == 0;
      }
    }
    // Done after either result, so neither work file outlives the call.
    remove_file(kWorkBs64);
    remove_file(kWorkText);
  }
  if (ok) {
    image->assign(reinterpret_cast<char *>(header), kHeaderSize);
    *image += decoded;  // up to its first NUL
  }
  free(decoded);
  if (!ok) AGENT_LOG(KIND_ERR, MOD_HANDLER, "Could not deserialize config\n");
  return ok;
}

}  // namespace

// Runs the same decoding as dev_restore_config but drops the image, so a value can be refused
// before anything is restored. The work files are used in passing; kRestore is not touched.
int dev_check_config(const char *text) {
  std::string image;
  return decode_config(text, &image) ? 0 : 9002;
}

// Returns 1 when the configuration was restored and 9002 otherwise, never 0; a caller must not
// test for zero as success.
int dev_restore_config(const char *text) {
  std::string image;
  bool ok = decode_config(text, &image);
  if (ok) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Saving config to %s\n", kRestore);
    if (write_contents(kRestore, image.data(), long(image.size())) != 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "deserialize_config: Can't open file %s\n", kRestore);
      ok = false;
    }
  }
  if (!ok) {
    // A failed write may have left part of the image behind, so the file is removed on this path
    // too.
    remove_file(kRestore);
    return 9002;
  }
  const char *err = nullptr;
  dev_data_fn write = reinterpret_cast<dev_data_fn>(devbind::lookup(dev_writestreamtoflash_func, &err));
  if (!write) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s\n", err ? err : "");
    remove_file(kRestore);
    return 9002;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Start write configure file to flash\n");
  while (sem_wait(&dev_func_sem) != 0 && errno == EINTR) {
  }
  // The arguments carry no data: the image waits in kRestore, so that file must be complete before
  // the call and may be removed only after it returns.
  int written = write(nullptr, 0);
  sem_post(&dev_func_sem);
  remove_file(kRestore);
  // A text orch refused restored nothing: no restart is asked for it.
  if (written != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "The configuration was not restored\n");
    return 9002;
  }
  (void)ManagerSaveAsd();
  return 1;
}
