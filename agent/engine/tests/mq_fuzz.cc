// The queue commands: any text (at most a message's 4096 bytes) through
// process_mq over a small tree with a table, as p_CLI runs it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CLI.h"
#include "TRF_param.h"
#include "fuzz_root.h"
#include "logger.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  MakeFuzzRoot({"/tmp/agent_mq_fuzz.XXXXXX"}, {"/var", "/var/devstub"});
  static const char kTree[] =
      "<!--Param.xml--><TR069><roles><lib name=\"devstub\"/></roles>"
      "<obj name=\"InternetGatewayDevice\" rw=\"0\">"
      "<param name=\"Name\" type=\"string\" rw=\"2\" dev_func=\"stub_text#n\" noti=\"2\"/>"
      "<param name=\"Count\" type=\"unsignedInt\" rw=\"2\" dev_func=\"stub_int#c\" noti=\"1\"/>"
      "<obj name=\"T\" rw=\"2\" max=\"4\" obj_dev_func=\"stub_obj\"><obj name=\"0\" rw=\"2\">"
      "<param name=\"On\" type=\"boolean\" rw=\"2\" dev_func=\"stub_int#on\"/></obj></obj></obj></TR069>";
  if (load_param_xml(kTree, sizeof kTree - 1) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size >= MQ_TEXT_MAX) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  // "3" may change the logger: back to silence for every input.
  set_logger(0, 0, 30, 0);
  process_mq(text.c_str());
  set_logger(0, 0, 30, 0);
  flush_changed_param_list();
  return 0;
}
