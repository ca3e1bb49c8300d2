// The request keys and values of the firewall and the application
// database, and the splitter, with arbitrary texts: the input is "key\0value"
// (the rest after a second NUL is a text for Tokenize). The handlers run on
// a transaction copy of the factory's security settings without a running
// orch; whatever the texts hold, nothing overruns, and a port list the
// application database accepted holds only ports and ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orch.h"
#include "security.h"
#include "security_internal.h"
#include "xmltree.h"

namespace {

const char kSettings[] =
    "<security-0><settings><firewall><enabled>1</enabled><spi><wan-0>1</wan-0></spi>"
    "<access_control><enabled>1</enabled><rule id=\"1\" name=\"r\" active=\"1\"><interface><lan>ALL</lan>"
    "<wan>ALL</wan></interface><blocked_clients><ip>192.168.1.2</ip></blocked_clients>"
    "<all_traffic_blocked>0</all_traffic_blocked><blocked_applications><rule>1</rule></blocked_applications>"
    "<schedule><days>Mon</days><start_time>08:00</start_time><end_time>09:00</end_time></schedule></rule>"
    "</access_control><defaults><access_control><rule id=\"\" name=\"\" active=\"1\"><interface><lan>ALL</lan>"
    "<wan>ALL</wan></interface><blocked_clients/><all_traffic_blocked>0</all_traffic_blocked>"
    "<blocked_applications/></rule></access_control></defaults>"
    "<macfilter><enabled>0</enabled><filtered><mac>00:11:22:33:44:55</mac></filtered></macfilter>"
    "<antidos><enabled>0</enabled><rule id=\"1\" name=\"wan-0\" active=\"1\"><tcp><period>sec</period>"
    "<threshold>2</threshold></tcp></rule><defaults><wan><tcp><period>sec</period><threshold>20</threshold></tcp>"
    "</wan><lan><udp><period>min</period><threshold>3</threshold></udp></lan></defaults></antidos></firewall>"
    "<app_db><rule id=\"1\" name=\"HTTP\" hidden=\"0\"><tcp><port_number><lan>80</lan><wan>80</wan></port_number>"
    "</tcp><icmp><type>8</type></icmp></rule><rule id=\"2\" hidden=\"1\"/></app_db></settings></security-0>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t a = in.find('\0');
  std::string key = in.substr(0, a);
  std::string rest = a == std::string::npos ? "" : in.substr(a + 1);
  size_t b = rest.find('\0');
  std::string value = rest.substr(0, b);
  std::string text = b == std::string::npos ? "" : rest.substr(b + 1);

  uint32_t n = 0;
  char **tokens = nullptr;
  std::string copy = text;
  Tokenize(copy.data(), static_cast<char>(text.empty() ? ',' : text[0]), &n, &tokens);
  for (uint32_t i = 0; i < n; i++)
    if (tokens[i] < copy.data() || tokens[i] > copy.data() + copy.size()) std::abort();
  std::free(tokens);

  XMLParser_s *parser = XMLCreateParser();
  if (!parser || XMLParseBuf(parser, kSettings) != 0) std::abort();
  SecurityPrivate_s priv{};
  char name[] = "security-0";
  Instance_s inst{};
  inst.name = name;
  inst.transaction = parser->root;
  inst.private_data = &priv;
  inst.state = INST_RUNNING;
  FWSetHandler(nullptr, &inst, nullptr, key.c_str(), value.c_str());
  FWGetHandler(nullptr, &inst, nullptr, key.c_str(), value.c_str());
  uint32_t app = APPSetHandler(nullptr, &inst, nullptr, key.c_str(), value.c_str());
  APPGetHandler(nullptr, &inst, nullptr, key.c_str(), value.c_str());
  // A lone "0" (a new port mapping's "no port yet") is kept but never reaches
  // a rule line.
  if (app == 0 && key.find(".ports.") != std::string::npos && value != "0" &&
      !security::ValidPortList(value.c_str()))
    std::abort();
  // Everything the Sets left behind reads back.
  TreeNode_s *app_db = security::TxNode(&inst, "app_db");
  for (TreeNode_s *r = app_db ? app_db->child : nullptr; r; r = r->next) free_appdb_cmds(extract_rule_data(r));
  XMLDeleteParser(parser);
  return 0;
}
