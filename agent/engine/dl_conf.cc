// dl.conf, the upgrade status file and the agent configuration records.
#include "dl_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "asd.h"
#include "dev_bind.h"
#include "fileio.h"
#include "gw/be.h"
#include "logger.h"
#include "settings.h"
#include "TRF_param.h"

namespace {

// Stores the state of a transfer as a four-byte word followed by a fixed-size record: a Download
// for state 0, a TransferComplete for 1 or 2. dlconfwrite replaces the whole file, flag_dl_conf
// and read_dl_conf both start in open_state_word, and clear_dl_conf cuts the file to nothing, a
// condition the readers tell apart from a failed read. A separate status file answers whether the
// last write ended well. The agent records take another path, through role functions found by
// name.
constexpr char kLogSource[] = "dl_conf";

// Fills exactly N bytes, N being the size of the source array, so the offsets used by the pack
// functions depend on the array sizes in the record types. At most N - 1 characters are kept and
// the rest is zeroed, which leaves a terminator in each field.
template <size_t N>
void put_text(unsigned char *out, size_t at, const char (&src)[N]) {
  size_t n = strnlen(src, N - 1);
  std::memcpy(out + at, src, n);
  std::memset(out + at + n, 0, N - n);
}

template <size_t N>
void get_text(const unsigned char *in, size_t at, char (&dst)[N]) {
  std::memcpy(dst, in + at, N);
  // Bytes from a file may lack a terminator, so one is forced. Text written by put_text loses
  // nothing, as its last byte is already zero.
  dst[N - 1] = '\0';
}

// Fn is the record type, not a function type. The cast trusts that the role takes a pointer to
// that record; an unknown role gives -1 without a call.
template <typename Fn>
int call_record_role(const char *role, Fn *record) {
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(role, &err);
  if (!fn) {
    std::printf("ERROR, %s\n", err ? err : "");
    return -1;
  }
  return reinterpret_cast<int (*)(Fn *)>(fn)(record);
}

}  // namespace

void pack_download(const TR_download &d, unsigned char out[TR_DOWNLOAD_SIZE]) {
  // Clears the bytes that no field covers, which would otherwise carry old stack content into the
  // file.
  std::memset(out, 0, TR_DOWNLOAD_SIZE);
  put_text(out, 0, d.command_key);
  put_text(out, 33, d.file_type);
  put_text(out, 98, d.url);
  put_text(out, 355, d.username);
  put_text(out, 612, d.password);
  gw_put_be32(out + 872, d.file_size);
  put_text(out, 876, d.target_file_name);
  gw_put_be32(out + 1136, d.delay_seconds);
  put_text(out, 1140, d.success_url);
  put_text(out, 1397, d.failure_url);
}

// Uses the same offsets as pack_download; a change to one must be made in both, and files already
// written keep the old layout.
void unpack_download(const unsigned char in[TR_DOWNLOAD_SIZE], TR_download *d) {
  get_text(in, 0, d->command_key);
  get_text(in, 33, d->file_type);
  get_text(in, 98, d->url);
  get_text(in, 355, d->username);
  get_text(in, 612, d->password);
  d->file_size = gw_get_be32(in + 872);
  get_text(in, 876, d->target_file_name);
  d->delay_seconds = gw_get_be32(in + 1136);
  get_text(in, 1140, d->success_url);
  get_text(in, 1397, d->failure_url);
}

void pack_transfer_complete(const TR_transfer_complete &t, unsigned char out[TR_TRANSFER_COMPLETE_SIZE]) {
  std::memset(out, 0, TR_TRANSFER_COMPLETE_SIZE);
  put_text(out, 0, t.command_key);
  // The casts keep the bit pattern of signed values: -1 is stored as four FF bytes and unpacks to
  // -1 again.
  gw_put_be32(out + 36, uint32_t(t.fault_struct.fault_code));
  put_text(out, 40, t.fault_struct.fault_string);
  gw_put_be32(out + 300, uint32_t(t.start_time));
  gw_put_be32(out + 304, uint32_t(t.complete_time));
}

void unpack_transfer_complete(const unsigned char in[TR_TRANSFER_COMPLETE_SIZE], TR_transfer_complete *t) {
  get_text(in, 0, t->command_key);
  t->fault_struct.fault_code = int32_t(gw_get_be32(in + 36));
  get_text(in, 40, t->fault_struct.fault_string);
  t->start_time = int32_t(gw_get_be32(in + 300));
  t->complete_time = int32_t(gw_get_be32(in + 304));
}

namespace {

// Opens dl.conf and reads its state word: the open descriptor, or -1 (the
// failure logged; empty_kind is the kind of the "empty" line) with *empty
// set for an empty file.
int open_state_word(const char *path, int32_t *word, bool *empty, int empty_kind) {
  *empty = false;
  int fd = open(dev_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_SETTINGS, "Can't open dl configure file\n");
    return -1;
  }
  struct stat st;
  // Tested before the read, since a four-byte read of an empty file would fail and look like a
  // damaged one.
  if (fstat(fd, &st) == 0 && st.st_size == 0) {
    close(fd);
    *empty = true;
    AGENT_LOG(empty_kind, MOD_SETTINGS, "dl confgiure file is empty\n");
    return -1;
  }
  unsigned char w[4];
  if (!read_all(fd, w, 4)) {
    close(fd);
    AGENT_LOG(KIND_ERR, MOD_SETTINGS, "Can't read flag from dl configure file\n");
    return -1;
  }
  *word = int32_t(gw_get_be32(w));
  // The descriptor now stands just past the word, where the record begins; the caller reads on
  // from there and must close it.
  return fd;
}

}  // namespace

int flag_dl_conf(const char *path) {
  int32_t flag = 0;
  bool empty = false;
  int fd = open_state_word(path, &flag, &empty, KIND_DEBUG);
  // -2 means an emptied file, -1 one that could not be opened or read; other results are the
  // stored word, unchecked.
  if (fd < 0) return empty ? -2 : -1;
  close(fd);
  AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "The flag read from dl configure file is %d\n", int(flag));
  return int(flag);
}

int read_dl_conf(const char *path, dl_conf_record *rec) {
  // After a failure the record may still show state 0, which also stands for a Download, so
  // callers must go by the return value. A body that is cut short leaves its fields zero.
  std::memset(rec, 0, sizeof *rec);
  bool empty = false;
  int fd = open_state_word(path, &rec->state, &empty, KIND_ERR);
  if (fd < 0) return -1;
  int rc = 0;
  if (rec->state == 0) {
    unsigned char b[TR_DOWNLOAD_SIZE];
    if (!read_all(fd, b, sizeof b)) {
      AGENT_LOG(KIND_ERR, MOD_SETTINGS, "Can't read Download parameters from dl configure file\n");
      rc = -1;
    } else {
      unpack_download(b, &rec->download);
    }
    // The raw bytes include the password. A plain memset on a buffer that is not used again could
    // be optimized away.
    explicit_bzero(b, sizeof b);
  } else if (rec->state == 1 || rec->state == 2) {
    unsigned char b[TR_TRANSFER_COMPLETE_SIZE];
    if (!read_all(fd, b, sizeof b)) {
      AGENT_LOG(KIND_ERR, MOD_SETTINGS, "Can't read TransferComplete parameters from dl configure file\n");
      rc = -1;
    } else {
      unpack_transfer_complete(b, &rec->transfer);
    }
  }
  close(fd);
  return rc;
}

// The state alone decides how record is cast: 0 needs a TR_download, 1 and 2 a
// TR_transfer_complete.
int dlconfwrite(const char *path, int state, const void *record) {
  // Checked before the open, because O_TRUNC discards the old content at once.
  if (state < 0 || state > 2) {
    AGENT_LOG(KIND_ERR, MOD_SETTINGS, "The flag write to dl configure file is not 0 or 1 or 2\n");
    return -1;
  }
  int fd = open(dev_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_SETTINGS, state == 0 ? "Can't open or create dl configure file\n" : "Can't open dl configure file\n");
    return -1;
  }
  // An older file may have been created with a wider mode.
  if (fchmod(fd, 0600) != 0) AGENT_LOG(KIND_ERR, MOD_SETTINGS, "Can't restrict the mode of dl configure file\n");
  unsigned char w[4];
  gw_put_be32(w, uint32_t(state));
  if (!write_all(fd, w, 4)) {
    AGENT_LOG(KIND_ERR, MOD_SETTINGS, "Can't write flag %d into dl configure file\n", state);
    close(fd);
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "Write flag %d into dl configure file\n", state);
  bool ok;
  if (state == 0) {
    unsigned char b[TR_DOWNLOAD_SIZE];
    pack_download(*static_cast<const TR_download *>(record), b);
    ok = write_all(fd, b, sizeof b);
    explicit_bzero(b, sizeof b);
    if (!ok) AGENT_LOG(KIND_ERR, MOD_SETTINGS, "Can't write Download parameters into dl configure file\n");
    else AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "Write Download parameters into dl configure file\n");
  } else {
    unsigned char b[TR_TRANSFER_COMPLETE_SIZE];
    pack_transfer_complete(*static_cast<const TR_transfer_complete *>(record), b);
    ok = write_all(fd, b, sizeof b);
    if (!ok) AGENT_LOG(KIND_ERR, MOD_SETTINGS, "Can't write TransferComplete parameters into dl configure file\n");
    else AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "Write TransferComplete parameters into dl configure file\n");
  }
  // close can report a write error that was held back until then, so its failure counts as a
  // failed write.
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

int clear_dl_conf(const char *path) {
  // Without O_CREAT a missing file is a failure, and the status file is then left alone.
  int fd = open(dev_path(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_SETTINGS, "Can't open dl configure file\n");
    return -1;
  }
  if (ftruncate(fd, 0) != 0) {
    AGENT_LOG(KIND_ERR, MOD_SETTINGS, "Change dl configure file size to 0 failure\n");
    close(fd);
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "Change dl configure file size to 0 sucessfully\n");
  unlink(dev_path(UPGRADE_STATUS_PATH).c_str());
  AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "Removed upgrade_status sucessfully\n");
  (void)ManagerSaveAsd();
  close(fd);
  return 0;
}

// Despite the name, 0 is the good answer: 1 means still upgrading, 2 failed or unknown. When the
// status file cannot be opened, the error file decides: 2 if it opens, else 0.
int isLastNVSWriteSucceded(const char *path) {
  AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "Check %s for NVS write Failure\n", path);
  int fd = open(dev_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "Can't open %s\n", path);
    int e = open(dev_path(DL_ERROR_PATH).c_str(), O_RDONLY | O_CLOEXEC);
    if (e < 0) return 0;
    close(e);
    return 2;
  }
  // One byte more than is read, so the text stays terminated even when all 32 bytes arrive.
  char buf[33] = {};
  ssize_t n = read(fd, buf, 32);
  close(fd);
  if (n == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "%s file is empty\n", path);
    return 2;
  }
  if (n < 0) {
    AGENT_LOG(KIND_ERR, MOD_SETTINGS, "Can't read from %s configure file\n", path);
    return 2;
  }
  if (std::strncmp(buf, "upgrading", 9) == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "%s file status is upgrading\n", path);
    return 1;
  }
  // Only the prefix counts, so "done" followed by a newline also gives 0.
  if (std::strncmp(buf, "done", 4) == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "%s file status is DONE\n", path);
    return 0;
  }
  AGENT_LOG(KIND_DEBUG, MOD_SETTINGS, "%s file status is UNKNOWN\n", path);
  return 2;
}

// The argument's type selects the function shape in call_record_role, here int (*)(agent_conf *),
// so each role must be paired with its own record.
int get_agent_conf(agent_conf *record) { return call_record_role(dev_getagentconf_func, record); }
int set_agent_conf(agent_conf *record) { return call_record_role(dev_setagentconf_func, record); }
int get_tr069_conf(tr69_conf *record) { return call_record_role(dev_gettr069conf_func, record); }

int init_agent_conf() {
  // Only existence is tested; a file already there is kept whatever it holds.
  if (access(dev_path(agent_conf_path).c_str(), F_OK) == 0) return 0;
  std::printf("File %s does not exist\n", agent_conf_path);
  // Zeroing leaves both key texts empty; only the fields set below get other defaults.
  agent_conf ac{};
  std::snprintf(ac.periodic_inform_time, sizeof ac.periodic_inform_time, "%s", "0000-00-00T00:00:00");
  ac.max_try_time = 10;
  ac.flag_reboot = 0;
  if (set_agent_conf(&ac) == -1) {
    std::printf("Set agent info error");
    return -1;
  }
  return 0;
}
