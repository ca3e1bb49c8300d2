// The engine's role functions: reboot, factory reset, image download,
// files written for a transfer or read for an upload, configuration backup
// and restore, and the boot event that the next Inform reports.
#include "dev_roles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <type_traits>

#include "dev_common.h"
#include "gw/root.h"

// A function whose signature drifts from its role type stops the build here. One function stands
// for each type, so others of the same shape are not checked.
static_assert(std::is_same<decltype(&reboot_dev), dev_role_fn>::value, "taskreb shape");
static_assert(std::is_same<decltype(&write_web), dev_data_fn>::value, "taskweb shape");
static_assert(std::is_same<decltype(&dev_getsyslog), dev_log_fn>::value, "uplog shape");
static_assert(std::is_same<decltype(&parse_data), dev_parse_fn>::value, "downpar shape");
static_assert(std::is_same<decltype(&kill_all_apps), dev_void_fn>::value, "downkil shape");
static_assert(std::is_same<decltype(&dev_configure_ConfigFile), dev_param_fn>::value, "parameter shape");

namespace {

const char kImageFile[] = "/etc/tr069/download/image";
const char kWebFile[] = "/etc/tr069/download/web";
// Passed to cfgmgr-0 as it stands, whereas the files opened in this process go through gw::path
// first.
const char kConfigFile[] = "/etc/tr069/download/config.bin";
const char kSyslogFile[] = "/etc/tr069/upload/upsyslog.txt";
const char kUpConfigFile[] = "/etc/tr069/upload/upconf.txt";

// One command of tr069-0: 0 when orch took it, else -1.
int tr069_command(const char *key) { return dev_send_command("tr069-0", key, nullptr) == 0 ? 0 : -1; }

// The bytes written to a download file, created or truncated.
int write_download(const char *path, const char *data, int length, const char *done, const char *failed) {
  // The old content is gone as soon as the open succeeds, so a later failure leaves an empty or
  // partial file behind.
  int fd = open(gw::path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A length of zero or less succeeds with an empty file, even with null data. A positive length
  // needs data.
  bool ok = fd >= 0 && (length <= 0 || data);
  size_t left = ok && length > 0 ? static_cast<size_t>(length) : 0;
  while (ok && left > 0) {
    ssize_t w = write(fd, data, left);
    // A signal that arrives before anything was written is no error; the same bytes are tried
    // again. A short write is handled below by moving data on and reducing left.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    data += w;
    left -= static_cast<size_t>(w);
  }
  // Some write errors are reported only by close, so its result counts towards success too.
  if (fd >= 0 && close(fd) != 0) ok = false;
  dev_say(ok ? done : failed);
  return ok ? 0 : -1;
}

// A whole upload file into the caller's buffer of size bytes.
int read_upload(const char *path, char *buf, int size, const char *open_failed, const char *lost) {
  int fd = open(gw::path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    dev_say(open_failed);
    return -1;
  }
  struct stat st;
  // A file of exactly size bytes still fits, because no terminating NUL is added to buf. A failed
  // fstat, a null buf or a negative size ends here as well.
  if (fstat(fd, &st) != 0 || !buf || size < 0 || st.st_size > size) {
    close(fd);
    dev_say("file is too big!");
    return -1;
  }
  size_t want = static_cast<size_t>(st.st_size), got = 0;
  while (got < want) {
    ssize_t r = read(fd, buf + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    // An early end of file, as when the file shrinks after fstat, or a read error leaves got below
    // want, which is reported as a loss after the loop.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  if (got != want) {
    // The caller's text is the format itself and must take exactly two ints: bytes read, then
    // bytes expected.
    printf(lost, static_cast<int>(got), static_cast<int>(want));
    fflush(stdout);
    return -1;
  }
  return 0;
}

// The boot event of tr069-0 set (wrapped, marks a performed set).
int set_event(const char *event, const char *failed) {
  // A null result is the only sign of failure. Otherwise the request belongs to this function and
  // is freed without looking at the reply.
  Request_s *r = get_trnx_response_from_manager("tr069-0", REQ_SET, "EVENT", event, nullptr);
  if (!r) {
    dev_say(failed);
    return -1;
  }
  RequestFree(r);
  return 0;
}

}  // namespace

// Returns 0 once the command was accepted, which says nothing about the reboot being done.
int reboot_dev(void) {
  dev_say("Call reboot function!");
  return tr069_command("reboot");
}

int factory_reset(void) {
  dev_say("Call factory reset");
  return tr069_command("freset");
}

// Starts no test: it leaves a trace and reports success.
int diagnostic(void) {
  dev_say("Call diagnostic success!");
  return 0;
}

int dev_download_image(void) {
  dev_say("Call download image function!");
  // Only a refusal gets back to the caller. The pause that follows sits in a loop because it
  // returns after each handled signal.
  if (tr069_command("download") != 0) return -1;
  // orch stops agent about five seconds from now and writes the image
  // itself; nothing is left to do here.
  for (;;) pause();
}

// Only stores the data in kImageFile; nothing in this function writes to flash.
int flash_image(char *data, int length) {
  dev_say("Call flashimage function!");
  return write_download(kImageFile, data, length, "flash image successful", "write image failed");
}

int write_web(char *data, int length) {
  dev_say("Call write_web function!");
  return write_download(kWebFile, data, length, "write web successful", "write web failed");
}

// Both arguments are ignored. cfgmgr-0 gets the path of kConfigFile, so the configuration has to
// be in that file before the call.
int write_config_file(char *, int) {
  dev_say("Call write config file function!");
  Request_s *r = RequestGenerateHead(REQ_COMMAND, "cfgmgr-0", "restore_extracted_config", kConfigFile, nullptr);
  // Two answers are needed: orch must take the command, and the reply value must be "0". A reply
  // without a value counts as a failed restore.
  bool ok = r && RequestSend(r) == REQ_OK && r->pstResponse && r->pstResponse->value &&
            strcmp(r->pstResponse->value, "0") == 0;
  RequestFree(r);
  if (!ok) {
    dev_say("Incorrect config file- could not restore");
    return -1;
  }
  return 0;
}

int backup_config_file(void) {
  dev_say("Call config backup!");
  Request_s *r = RequestGenerateHead(REQ_COMMAND, "cfgmgr-0", "backup_extracted_file", nullptr, nullptr);
  if (!r || RequestSend(r) != REQ_OK) {
    RequestFree(r);
    dev_say("@@@ Call config backup fails 3 !!! ");
    return -1;
  }
  // Points into the reply, so the request is freed only after the comparison. The traces tell the
  // failures apart: 3 for no request or a refusal, none for a missing value, 2 for a value other
  // than "0".
  const char *v = r->pstResponse ? r->pstResponse->value : nullptr;
  int rc = 0;
  if (!v) {
    dev_say("@@@ Call config backup fails !!! ");
    rc = -1;
  } else if (strcmp(v, "0") != 0) {
    dev_say("@@@ Call config backup fails 2 !!! ");
    rc = -1;
  }
  RequestFree(r);
  return rc;
}

int dev_getsyslog(char *buf, int size) {
  return read_upload(kSyslogFile, buf, size, "open file fail!", "lose some:%d %d");
}

int dev_getconfigfile(char *buf, int size) {
  return read_upload(kUpConfigFile, buf, size, "file open fail!", "lose some.%d %d\n");
}

// Gives 0 for "0 BOOTSTRAP", 4 for "4 VALUE CHANGE" and 1 for other texts, "1 BOOT" among them; -1
// means the event could not be read. The texts must match exactly.
int dev_first_install(void) {
  Request_s *r = get_trnx_response_from_manager("tr069-0", REQ_GET, "EVENT", nullptr, nullptr);
  if (!r) {
    dev_say("\n------- FAILED TO GET event from tr069 manager ---- ");
    return -1;
  }
  std::string event = r->pstResponse->value;
  RequestFree(r);
  printf("@@@ tr069 event value : %s\n", event.c_str());
  fflush(stdout);
  if (event == "0 BOOTSTRAP") return 0;
  if (event == "4 VALUE CHANGE") return 4;
  return 1;
}

// Moves the event on to "1 BOOT", for which dev_first_install returns 1 instead of 0.
int dev_clr_bootstrap(void) {
  return set_event("1 BOOT", "\n------- FAILED TO SET 0 BOOTSTRAP  event from tr069 manager ---- ");
}

// The step after dev_clr_bootstrap: with "4 VALUE CHANGE" set, dev_first_install returns 4.
int dev_clr_boot(void) {
  return set_event("4 VALUE CHANGE", "\n------- FAILED TO SET 4 VALUE CHANGE event from tr069 manager ---- ");
}

// Stops no process; the trace is its whole effect.
void kill_all_apps(void) { dev_say("Call killallapps function!"); }

// A fixed answer, not a measurement of the flash.
int get_flash_free_size(void) {
  dev_say("Call get flash free size function!");
  return 65536;
}

// Maps types 0, 1 and 2 to 1, 2 and 3, and other types to 0. The data is not examined, and size is
// only traced.
int parse_data(char *, int size, int type) {
  printf("Call parse data function!\nThe size is %d\n", size);
  fflush(stdout);
  switch (type) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      return 0;
  }
}

// -1 means a null command or that system could not create or wait for its child. The command's own
// exit status is dropped, so 0 does not show that it succeeded.
int TR_sys_cmd(const char *command) {
  if (!command) return -1;
  return system(command) == -1 ? -1 : 0;
}

// A get yields the empty text; other operations change nothing and still return 0.
int dev_configure_ConfigFile(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_GET && value) static_cast<char *>(value)[0] = '\0';
  return 0;
}
