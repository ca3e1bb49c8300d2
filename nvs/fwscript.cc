// Boot-loader install scripts carried in firmware images: a script image is
// checked, and each of its lines that sets or saves a boot variable is
// handed to the environment tool env_test as an argument vector. Nothing
// from the image ever reaches a shell.
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "fwimage.h"
#include "gw/be.h"
#include "gw/root.h"
#include "nvs.h"

extern char **environ;

namespace {

const uint32_t kScriptMagic = 0x27051956;
const size_t kScriptHeader = 64;
const size_t kEnvField = 512;  // name and value room of the environment device
const size_t kCodeLen = 14;

// The value of a setenv line as the boot loader means it: a double-quoted
// value is taken literally; a bare one may carry "\;" for a semicolon, while
// a bare semicolon would start a second command and is refused.
bool value_of(const std::string &raw, std::string *out) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7F) return false;
  std::string v;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    v = raw.substr(1, raw.size() - 2);
    if (v.find('"') != std::string::npos) return false;
  } else {
    if (raw.find('"') != std::string::npos) return false;
    for (size_t i = 0; i < raw.size(); i++)
      if (raw[i] == ';' && (i == 0 || raw[i - 1] != '\\')) return false;
    v = replace_str(raw.c_str(), "\\;", ";");
  }
  if (v.size() >= kEnvField) return false;
  *out = v;
  return true;
}

// The words after the access code, or false for a line that is not
// "setenv NAME [VALUE]" or "saveenv".
bool words_of(std::string line, std::vector<std::string> *words) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  if (line == "saveenv") {
    *words = {"saveenv"};
    return true;
  }
  if (line.compare(0, 7, "setenv ") != 0) return false;
  std::string rest = line.substr(7);
  size_t sp = rest.find(' ');
  std::string name = rest.substr(0, sp);
  std::string value;
  if (!fw_env_name_ok(name.c_str()) || (sp != std::string::npos && !value_of(rest.substr(sp + 1), &value)))
    return false;
  *words = {"setenv", name, value};
  return true;
}

int run_env_test(const std::vector<std::string> &words) {
  char code[kCodeLen + 1];
  if (fw_env_access_code(code, sizeof code) != 0) return -12;
  std::vector<std::string> args = {"env_test", code};
  args.insert(args.end(), words.begin(), words.end());
  // The access code is a secret: the trace shows the rest only.
  std::string shown = "env_test \"***\"";
  for (const auto &w : words) shown += " \"" + w + "\"";
  fprintf(stderr, "execute: %s\n", shown.c_str());
  std::vector<char *> av;
  for (auto &a : args) av.push_back(&a[0]);
  av.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "env_test", nullptr, nullptr, av.data(), environ) != 0) return -12;
  int st;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -12;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -12;
}

}  // namespace

extern "C" {

int fw_env_access_code(char *out, size_t n) {
  if (!out || n < kCodeLen + 1) return -1;
  char p[PATH_MAX];
  FILE *f = gw_path(p, sizeof p, FW_ENV_CODE_FILE) ? fopen(p, "r") : nullptr;
  if (!f) {
    if (errno != ENOENT) return -1;
    snprintf(out, n, "%s", NVSEnvAccessCode());
    return 0;
  }
  char line[64] = "";
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  line[strcspn(line, "\r\n")] = 0;
  ok = ok && strlen(line) == kCodeLen;
  for (size_t i = 0; ok && i < kCodeLen; i++) ok = line[i] >= 0x20 && line[i] < 0x7F;
  if (!ok) {
    fprintf(stderr, "env access code in %s unusable\n", FW_ENV_CODE_FILE);
    return -1;
  }
  snprintf(out, n, "%s", line);
  return 0;
}

int fw_env_name_ok(const char *name) {
  size_t n = name ? strlen(name) : 0;
  if (n == 0 || n >= kEnvField) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return 0;
  }
  return 1;
}

const char *replace_str(const char *text, const char *pattern, const char *replacement) {
  static char buffer[4096];
  static char tmp[4096];
  snprintf(buffer, sizeof buffer, "%s", text ? text : "");
  size_t pl = pattern ? strlen(pattern) : 0;
  if (pl == 0 || !replacement) return buffer;
  char *from = buffer;
  for (;;) {
    fprintf(stderr, "buffer=%s\n", buffer);
    char *hit = strstr(from, pattern);
    if (!hit) break;
    snprintf(tmp, sizeof tmp, "%s", hit + pl);
    fprintf(stderr, "tmp=%s\n", tmp);
    *hit = 0;
    size_t used = (size_t)(hit - buffer);
    snprintf(hit, sizeof buffer - used, "%s%s", replacement, tmp);
    // Go on after the replacement, so a replacement holding the pattern
    // cannot loop.
    size_t rl = strlen(replacement);
    from = used + rl < sizeof buffer ? hit + rl : buffer + sizeof buffer - 1;
  }
  return buffer;
}

int RunEnvScriptLine(const char *line) {
  if (!line) return -11;
  std::vector<std::string> words;
  try {
    if (!words_of(line, &words)) {
      fprintf(stderr, "refused script line: %s\n", line);
      return -11;
    }
    return run_env_test(words);
  } catch (const std::bad_alloc &) {
    return -10;
  }
}

int RunInstallScript(const uint8_t *data, size_t length) {
  if (!data || length < kScriptHeader) {
    fprintf(stderr, "buffer too short\n");
    return -1;
  }
  if (gw_get_be32(data) != kScriptMagic) {
    fprintf(stderr, "Bad magic number\n");
    return -2;
  }
  uint8_t hdr[kScriptHeader];
  memcpy(hdr, data, sizeof hdr);
  gw_put_be32(hdr + 4, 0);
  if (fw_crc32(0, hdr, sizeof hdr) != gw_get_be32(data + 4)) {
    fprintf(stderr, "Bad header crc\n");
    return -3;
  }
  uint32_t dsize = gw_get_be32(data + 12);
  if (dsize > length - kScriptHeader ||
      fw_crc32(0, data + kScriptHeader, dsize) != gw_get_be32(data + 24)) {
    fprintf(stderr, "Bad data crc\n");
    return -4;
  }
  if (data[30] != 6) {
    fprintf(stderr, "Bad image type\n");
    return -5;
  }
  // Length words up to a zero word; the script follows it.
  const uint8_t *d = data + kScriptHeader;
  size_t pos = 0;
  uint32_t script_len = 0;
  bool ended = false;
  for (bool first = true; pos + 4 <= dsize; first = false) {
    uint32_t w = gw_get_be32(d + pos);
    pos += 4;
    if (w == 0) {
      ended = true;
      break;
    }
    if (first) script_len = w;
  }
  if (!ended || script_len == 0) {
    fprintf(stderr, "Empty Script\n");
    return -6;
  }
  if (script_len > dsize - pos) {
    fprintf(stderr, "Bad script length\n");
    return -6;
  }
  printf("** Script length: %ld\n", (long)script_len);
  std::string script;
  try {
    script.assign(reinterpret_cast<const char *>(d + pos), script_len);
  } catch (const std::bad_alloc &) {
    return -7;
  }
  // A NUL inside the script ends it, as it would in the boot loader.
  script.resize(strlen(script.c_str()));
  size_t at = 0, nl;
  while ((nl = script.find('\n', at)) != std::string::npos) {
    std::string line = script.substr(at, nl - at);
    at = nl + 1;
    if (line.size() < 2) continue;
    if (RunEnvScriptLine(line.c_str()) != 0) {
      fprintf(stderr, "\nexecution of \"%s\" failed. stopping running pre-install script!\n\n",
              line.c_str());
      return -8;
    }
  }
  return 0;
}

}  // extern "C"
