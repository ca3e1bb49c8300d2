// A backup file comes from outside (upload or download): its check (header,
// checksums, model, body as XML) must hold for any bytes, and a body that
// passes is walked by the merging restore. Each input is checked as it is
// and again with its checksums made right, so the body's parse and the
// merge walks are reached, here against fixed rules and a fixed device tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nvs.h>

#include "backup.h"
#include "gw/be.h"

namespace {

const char kRules[] =
    "<config e_version=\"1\"><a><a-0><mac update=\"extract\">0</mac>"
    "<x id=\"1\" update=\"extract\"><y/></x></a-0></a><b update=\"extract\"/></config>";
const char kDevice[] =
    "<config><a><a-0><mac>1</mac><x id=\"1\"><y>2</y><z/></x></a-0></a><b><c/></b></config>";

XMLParser_s *Parse(const char *text) {
  XMLParser_s *p = XMLCreateParser();
  if (!p || XMLParseBuf(p, text) != XML_OK) abort();
  return p;
}

void Merge(const uint8_t *body, size_t length) {
  static XMLParser_s *rules = Parse(kRules);
  static XMLParser_s *device = Parse(kDevice);
  std::string text(reinterpret_cast<const char *>(body), length);
  XMLParser_s *backup = XMLCreateParser();
  NodeStack_s *stack = NodeStackCreate(BACKUP_STACK_SIZE);
  if (backup && stack && XMLParseBuf(backup, text.c_str()) == XML_OK &&
      visit_nodes(rules->root, backup->root, merge_extracted_nodes, stack, compare_config_versions) == 0) {
    visit_nodes(backup->root, device->root, update_node_values, stack, remove_config_version);
    if (stack->count != 0) abort();
  }
  NodeStackFree(stack);
  XMLDeleteParser(backup);
}

void Check(std::vector<uint8_t> &file) {
  ConfigBackupHeader_s header;
  size_t body = 0;
  if (BackupCheck(file.data(), file.size(), &header, &body, 0) != 0) return;
  if (body != BACKUP_HEADER_LEN || body > file.size()) abort();
  Merge(file.data() + body, file.size() - body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  Check(copy);
  if (size >= BACKUP_HEADER_LEN) {
    gw_put_be32(copy.data() + 44, CalcCksum(copy.data() + BACKUP_HEADER_LEN, size - BACKUP_HEADER_LEN));
    gw_put_be32(copy.data() + 48, CalcCksum(copy.data(), 48));
    Check(copy);
  }
  return 0;
}
