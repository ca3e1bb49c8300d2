// tr069_upgrade IMAGE URL: fetches the firmware image at URL (http or https)
// into the device path IMAGE, checks it whole and writes it with the
// firmware writer, then restarts the device through the reboot seam. A
// failure leaves one line in /var/asd/dl_error, "Download failed: ..." or
// "Flash image failed: ...", and exits with 1. Each call is logged to
// /var/log/<name>.calls under the name it was run by (tr069_upgrade for the
// TR-069 module, http_upgrade for the update manager). The image carries no
// signature and comes over plain HTTP: it is checked whole (magic,
// sections, CRCs) before anything is written, which is all the format
// allows.
#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "calllog.h"
#include "fwimage.h"
#include "gw/hostsafe.h"
#include "gw/root.h"
#include "reboot_seam.h"

namespace {

const char kCurl[] = "/usr/bin/curl";

// The name this program was run by, for its call log and messages.
std::string gName = "tr069_upgrade";

int Fail(const std::string &text) {
  std::ofstream(gw::path("/var/asd/dl_error"), std::ios::trunc) << text << "\n";
  std::fprintf(stderr, "%s: %s\n", gName.c_str(), text.c_str());
  return 1;
}

bool HttpUrl(const std::string &url) {
  auto starts = [&](const char *p) { return strncasecmp(url.c_str(), p, std::strlen(p)) == 0; };
  return starts("http://") || starts("https://");
}

// curl's exit status, or -1 when it could not run.
int Fetch(const std::string &url, const std::string &out) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const char *argv[] = {kCurl, "-sS", "-f", "-L", "--proto", "=http,https", "--proto-redir", "=http,https",
                          "--max-time", "600", "-o", out.c_str(), "--url", url.c_str(), nullptr};
    execv(kCurl, const_cast<char *const *>(argv));
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0] && argv[0][0]) {
    const char *slash = std::strrchr(argv[0], '/');
    if (std::strcmp(slash ? slash + 1 : argv[0], "http_upgrade") == 0) gName = "http_upgrade";
  }
  gw_require_root(gName.c_str());
  gw_call_log(gName.c_str(), argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IMAGE URL\n", gName.c_str());
    return 2;
  }
  const std::string image = gw::path(argv[1]);
  const std::string url = argv[2];
  if (!HttpUrl(url)) return Fail("Download failed: only http and https URLs are fetched");
  unlink(image.c_str());
  int got = Fetch(url, image);
  if (got != 0) return Fail("Download failed: transfer ended with status " + std::to_string(got));
  std::ifstream in(image, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return Fail("Download failed: empty file");
  int r = fw_image_verify(data.data(), data.size());
  if (r != 0) return Fail("Flash image failed: image refused (" + std::to_string(r) + ")");
  r = NVSFWUpgrade(data.data(), data.size());
  if (r != 0) return Fail("Flash image failed: write failed (" + std::to_string(r) + ")");
  if (gw_reboot(RB_AUTOBOOT) != 0) {
    std::perror("reboot");
    return 1;
  }
  return 0;
}
