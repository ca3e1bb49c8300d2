// get_head_method with filter, process_soap_head and the dispatch of the
// method found (unknown methods build fault 9000), then the request.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_root.h"
#include "http.h"
#include "logger.h"
#include "qbuf.h"
#include "soap.h"
#include "TRF_param.h"

// The handlers reached may open the message client: in a root of its own.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  MakeFuzzRoot({"/tmp/agent_soap_fuzz.XXXXXX"}, {"/var", "/var/socks", "/var/devstub"});
  // A small tree for the parameter RPCs to walk, set, add to and delete from.
  static const char kTree[] =
      "<!--Param.xml--><TR069><roles><lib name=\"devstub\"/><paramkey name=\"stub_paramkey\"/></roles>"
      "<obj name=\"InternetGatewayDevice\" rw=\"0\">"
      "<param name=\"Name\" type=\"string\" rw=\"2\" dev_func=\"stub_text#n\"/>"
      "<param name=\"Count\" type=\"unsignedInt\" rw=\"2\" dev_func=\"stub_int#c\"/>"
      "<param name=\"Secret\" type=\"string\" rw=\"1\" dev_func=\"stub_text#s\"/>"
      "<obj name=\"T\" rw=\"1\" max=\"2\" obj_dev_func=\"stub_obj\"><obj name=\"0\" rw=\"1\">"
      "<param name=\"On\" type=\"boolean\" rw=\"2\" dev_func=\"stub_int#on\"/></obj></obj></obj></TR069>";
  if (load_param_xml(kTree, sizeof kTree - 1) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  def_level = 0;
  if (size >= QBUF_SIZE) return 0;
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  if (get_head_method(text.data()) == 0) {
    process_soap_head(p[0].header);
    if (!std::memchr(header_id_val, '\0', sizeof header_id_val)) __builtin_trap();
    if (gen_xml_header()) {
      if (p[0].method) process_method(p[0].method);
      static std::vector<char> out(QBUF_SIZE);
      save_to_sendbuf(xmlroot, out.data());
    }
  }
  mxmlDelete(xmltop);
  xmltop = nullptr;
  mxmlDelete(xmlroot);
  xmlroot = nullptr;
  return 0;
}
