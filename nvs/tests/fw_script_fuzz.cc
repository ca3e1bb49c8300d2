// Install scripts from an image: the script image checks and the line
// filter. env_test is kept out of reach (an empty PATH), so an accepted
// line fails to start instead of touching any environment.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fwimage.h"
#include "gw/be.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    setenv("PATH", "/nonexistent-fw-fuzz", 1);
    setenv("GW_ROOT", "/nonexistent-fw-fuzz", 1);
    return true;
  }();
  (void)once;
  std::string line(reinterpret_cast<const char *>(data), size);
  int r = RunEnvScriptLine(line.c_str());
  if (r != -11 && r != -12 && r != -10) abort();
  // The same bytes as a script image, with a header that passes its checks,
  // and raw (mostly refused early).
  std::vector<uint8_t> img(64 + 8 + size);
  gw_put_be32(&img[64], (uint32_t)size);
  gw_put_be32(&img[68], 0);
  memcpy(&img[72], data, size);
  gw_put_be32(&img[0], 0x27051956);
  gw_put_be32(&img[12], (uint32_t)(8 + size));
  gw_put_be32(&img[24], fw_crc32(0, &img[64], 8 + size));
  img[30] = 6;
  gw_put_be32(&img[4], fw_crc32(0, img.data(), 64));
  r = RunInstallScript(img.data(), img.size());
  if (r != 0 && r != -6 && r != -8) abort();
  std::vector<uint8_t> raw(data, data + size);
  RunInstallScript(raw.data(), raw.size());
  return 0;
}
