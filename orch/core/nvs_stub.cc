// Board data until the flash library is linked in: boot variables come from
// $GW_ROOT/etc/bootenv.txt (NAME=VALUE lines); there is no ASD archive.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gw/root.h"

extern "C" char *BSDGet(const char *name) {
  std::string found;
  if (name && *name) {
    if (FILE *f = std::fopen(gw::path("/etc/bootenv.txt").c_str(), "r")) {
      char line[1024];
      size_t n = std::strlen(name);
      while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (std::strncmp(line, name, n) == 0 && line[n] == '=') {
          found = line + n + 1;
          break;
        }
      }
      std::fclose(f);
    }
  }
  return strdup(found.c_str());
}

extern "C" int ASDLoad(void) { return 0; }
