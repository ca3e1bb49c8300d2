// A backup file comes from outside (upload or download): its check (header,
// checksums, model, body as XML) must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  ConfigBackupHeader_s header;
  size_t body = 0;
  BackupCheck(copy.data(), copy.size(), &header, &body, 0);
  return 0;
}
