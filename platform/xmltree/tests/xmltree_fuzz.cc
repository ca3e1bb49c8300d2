// Any input either parses or is refused cleanly; whatever parses is written
// out, must read back, and writing that again gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "xmltree.h"
#include "xmlwrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  XMLParser_s *p = XMLCreateParser();
  if (!p) return 0;
  int rc = XMLParseBuf(p, text.c_str());
  if (rc == XML_OK) {
    std::string first, second;
    if (XMLTreeToString(p->root, first) == XML_OK) {
      XMLParser_s *q = XMLCreateParser();
      if (XMLParseBuf(q, first.c_str()) != XML_OK) abort();
      if (XMLTreeToString(q->root, second) != XML_OK || second != first) abort();
      TreeNode_s *copy = TreeCopyNode(q->root);
      std::string third;
      if (!copy || XMLTreeToString(copy, third) != XML_OK || third != first) abort();
      TreeDeleteNode(copy);
      XMLDeleteParser(q);
    }
  } else if (p->root || (rc == XML_ERR_SYNTAX && (p->line < 1 || p->column < 1))) {
    abort();
  }
  XMLDeleteParser(p);
  return 0;
}
