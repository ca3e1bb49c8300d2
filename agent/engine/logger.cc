// The engine's logger: stderr, cpe.log with one rotation to cpe.log.bak, and
// remote syslog lines over UDP to log_ip:514, all under mut.
#include "logger.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "redact.h"
#include "settings.h"

pthread_mutex_t mut = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char *const kKindNames[] = {"emerg", "err", "warning", "info", "debug"};

FILE *log_fp;          // cpe.log, opened for appending
bool logger_ready;     // init_logger has run
int syslog_fd = -1;    // made on first use, kept for the life of the process

// The 24-character local time text ("Wed Jun 30 21:49:08 1993").
void time_text(char out[32]) {
  time_t now = time(nullptr);
  char buf[64];
  if (!ctime_r(&now, buf)) buf[0] = '\0';
  size_t n = strnlen(buf, 24);
  memcpy(out, buf, n);
  out[n] = '\0';
}

std::string vformat(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  vsnprintf(big.data(), big.size(), fmt, ap);
  return std::string(big.data(), static_cast<size_t>(n));
}

void open_log_file() {
  std::string p = dev_path(log_file_path);
  log_fp = fopen(p.c_str(), "ae");
}

// Moves an oversized cpe.log to cpe.log.bak. A failed rename keeps the open
// file (it is tried again with the next message); a failed reopen leaves the
// file closed until a later message manages to open it.
int rotate_if_needed(const char *now) {
  struct stat st;
  std::string p = dev_path(log_file_path);
  if (stat(p.c_str(), &st) != 0) {
    printf("%s,logger[71](logger):read log file failure\n", now);
    fflush(stdout);
    return 0;
  }
  long limit = static_cast<long>(log_size.load()) * 1024;
  if (st.st_size <= limit) return 0;
  std::string bak = dev_path(log_file_bak);
  if (rename(p.c_str(), bak.c_str()) != 0) {
    printf("%s,logger[81](logger):%s\n", now, strerror(errno));
    fflush(stdout);
    return -1;
  }
  if (log_fp) fclose(log_fp);
  open_log_file();
  if (!log_fp) {
    fprintf(stderr, "%s, logger[89](logger): %s\n", now, strerror(errno));
    return -1;
  }
  return 0;
}

void send_syslog(int kind, const char *file, int line, const char *func, const std::string &msg) {
  struct in_addr addr;
  if (inet_pton(AF_INET, log_ip, &addr) != 1) return;
  if (syslog_fd < 0) {
    syslog_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (syslog_fd < 0) return;
  }
  time_t now = time(nullptr);
  char ct[64];
  if (!ctime_r(&now, ct)) return;
  char source[256];
  snprintf(source, sizeof source, "%s[%d](%s): ", file, line, func);
  const char *kname = (kind >= 0 && kind < 5) ? kKindNames[kind] : "";
  std::vector<char> buf(msg.size() + 384);
  int n = snprintf(buf.data(), buf.size(), "%.15s:%s\t%s\t(%s)%s\t:%s %s\n", ct + 4, "QUELMAR_RMTX", "AGENT",
                   "QM_TR069", kname, source, msg.c_str());
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < buf.size() ? static_cast<size_t>(n) : buf.size() - 1;
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(514);
  to.sin_addr = addr;
  (void)sendto(syslog_fd, buf.data(), len, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
}

}  // namespace

int init_logger() {
  pthread_mutex_lock(&mut);
  if (!log_fp) open_log_file();
  bool ok = log_fp != nullptr;
  if (!ok) {
    int e = errno;
    fprintf(stderr, "logger[155](init_logger):Create log file, %s\n", strerror(e));
  } else {
    logger_ready = true;
  }
  pthread_mutex_unlock(&mut);
  return ok ? 0 : -1;
}

int logger(int kind, const char *file, int line, const char *func, const char *fmt, ...) {
  if (!file) file = "";
  if (!func) func = "";
  if (!fmt) fmt = "";
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  // A URL may carry its user and password (a Location, a Download's URL).
  mask_url_credentials(&msg);

  pthread_mutex_lock(&mut);
  char now[32];
  time_text(now);
  int rc = 0;
  if (!logger_ready) {
    printf("%s,logger[72](logger):log file has not been open, must initial logger before use LOG(...)\n", now);
    fflush(stdout);
    rc = -1;
  } else {
    if (!log_fp) {
      open_log_file();
      if (!log_fp) {
        fprintf(stderr, "%s, logger[89](logger): %s\n", now, strerror(errno));
        rc = -1;
      }
    }
    if (log_fp && rotate_if_needed(now) != 0) rc = -1;
  }

  int mode = log_out_mode.load();
  if (mode >= 0 && mode <= 2) {
    char prefix[512];
    snprintf(prefix, sizeof prefix, "%s,%s[%d](Thread:%d)(%s): ", now, file, line, static_cast<int>(getpid()), func);
    if (mode == 0 || mode == 2) {
      fputs(prefix, stderr);
      fwrite(msg.data(), 1, msg.size(), stderr);
      fflush(stderr);
    }
    if ((mode == 1 || mode == 2) && log_fp) {
      fputs(prefix, log_fp);
      fwrite(msg.data(), 1, msg.size(), log_fp);
      fflush(log_fp);
    }
  } else if (mode == 3) {
    send_syslog(kind, file, line, func, msg);
    fflush(nullptr);
  } else {
    fflush(nullptr);
  }
  pthread_mutex_unlock(&mut);
  return rc;
}
