// The configuration file utilities: whole-file reads and writes and the
// "bs64" Base64 file form.
#include "chksum.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth.h"
#include "fileio.h"
#include "logger.h"
#include "settings.h"

namespace {
// Loads and stores whole files and converts them to and from the marked Base64 form. Both
// converters read the input completely and close it before write_contents truncates the output,
// which is what lets one path serve as both.
constexpr char kLogSource[] = "chksum";
constexpr size_t kMarkerLen = sizeof BS64_MARKER - 1;
}  // namespace

// The outputs are cleared first, so after a failure the caller holds a null buffer and length 0.
int read_file_contents(const char *path, long *length, char **buffer) {
  *buffer = nullptr;
  *length = 0;
  int fd = open(dev_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // st_size gives the content length for a regular file, so other file types are refused.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't open file %s\n", path);
    if (fd >= 0) close(fd);
    return 9002;
  }
  size_t len = size_t(st.st_size);
  // The extra zeroed byte ends the text and gives an empty file a real buffer.
  char *buf = static_cast<char *>(calloc(len + 1, 1));
  if (!buf) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can not allocate memory\n");
    close(fd);
    return 9002;
  }
  if (!read_all(fd, buf, len)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Read file %s error\n", path);
    close(fd);
    free(buf);
    return 9002;
  }
  close(fd);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Read %ld btyes from  file %s  %ld\n", long(len), path, long(strlen(buf)));
  *length = long(len);
  *buffer = buf;
  return 0;
}

int write_contents(const char *path, const char *data, long length) {
  int fd = open(dev_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't open file %s\n", path);
    return 9002;
  }
  // A length of zero or less writes nothing and succeeds, leaving an empty file.
  bool ok = length <= 0 || write_all(fd, data, size_t(length));
  close(fd);
  if (!ok) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Write file %s error\n", path);
    return 9002;
  }
  return 0;
}

int encode64_file(const char *in_path, const char *out_path) {
  long len = 0;
  char *in = nullptr;
  int rc = read_file_contents(in_path, &len, &in);
  if (rc != 0) return rc;
  // A 10-byte file needs 4 + 4 * 4 + 1 = 21 bytes: marker, four groups and the NUL.
  size_t room = kMarkerLen + 4 * ((size_t(len) + 2) / 3) + 1;
  char *out = static_cast<char *>(malloc(room));
  if (!out) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can not allocate memory\n");
    free(in);
    return 9002;
  }
  memcpy(out, BS64_MARKER, kMarkerLen);
  int n = Base64Enc(out + kMarkerLen, reinterpret_cast<const unsigned char *>(in), int(len));
  free(in);
  rc = write_contents(out_path, out, long(kMarkerLen) + n);
  free(out);
  return rc;
}

int decode64_file(const char *in_path, const char *out_path) {
  long len = 0;
  char *in = nullptr;
  int rc = read_file_contents(in_path, &len, &in);
  if (rc != 0) return rc;
  if (size_t(len) < kMarkerLen || memcmp(in, BS64_MARKER, kMarkerLen) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Config file is not base64 encoded\n");
    free(in);
    return -1;
  }
  // Decoding happens in place behind the marker and stops at the NUL read_file_contents added. The
  // returned length is passed on because decoded data may contain zero bytes.
  int n = Base64Decode(in + kMarkerLen);
  rc = write_contents(out_path, in + kMarkerLen, n);
  free(in);
  return rc;
}
