// The Set keys of "qos-0" with arbitrary values (the "_" and ":" splits,
// add_rule's scanner, the address checks): the input is "key\0value". The
// handlers run on a transaction copy without a running orch; whatever the
// value holds nothing overruns, an address the checks took is a plain dotted
// quad, and the lists read back through the Get keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gw/shellarg.h"
#include "orch.h"
#include "qos_orch.h"
#include "xmltree.h"

namespace {

const char kSettings[] =
    "<qos-0><settings><enabled>0</enabled><download_speed>2000</download_speed>"
    "<cos_db><cos id=\"1\" name=\"voice\"><min>20</min><max>80</max></cos></cos_db>"
    "<rules><rule id=\"1\" name=\"r\"><src><mac/><ip/><ip_range/></src><dest><mac/><ip/><ip_range/></dest>"
    "<src_ports><tcp><port/><port_range/></tcp></src_ports><dest_ports/><protocol>all</protocol>"
    "<dscp_tos/></rule></rules><mapping><map id=\"1\"><src_if>bridge_vlan-1</src_if><dest_if>wan-0</dest_if>"
    "<rule>1</rule><cos>1</cos></map></mapping></settings></qos-0>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t a = in.find('\0');
  std::string key = in.substr(0, a);
  std::string value = a == std::string::npos ? "" : in.substr(a + 1);
  value = value.substr(0, value.find('\0'));

  if (QosCheckIP(value.c_str()) == 0 && !gw_valid_ipv4(value.c_str(), nullptr)) std::abort();
  if (QosCheckIPRange(value.c_str()) == 0) {
    size_t dash = value.find('-');
    if (!gw_valid_ipv4(value.substr(0, dash).c_str(), nullptr) ||
        !gw_valid_ipv4(value.substr(dash + 1).c_str(), nullptr))
      std::abort();
  }

  XMLParser_s *parser = XMLCreateParser();
  if (!parser || XMLParseBuf(parser, kSettings) != 0) std::abort();
  char name[] = "qos-0";
  Instance_s inst{};
  inst.name = name;
  inst.transaction = parser->root;
  inst.state = INST_RUNNING;
  QosSetHandler(nullptr, &inst, nullptr, key.c_str(), value.c_str());
  // The same value under every key that parses one.
  for (const char *k : {"add_rule", "add_map", "add_cos", "cos", "cos_name", "cos_min", "rule_src_ip",
                        "rule_dest_ip_range", "rule_src_port", "rule_dest_port_range", "rule_name", "del_rule"})
    QosSetHandler(nullptr, &inst, nullptr, k, value.c_str());
  for (const char *k : {"enabled", "download_speed", "cos", "rules", "maps"})
    QosGetHandler(nullptr, &inst, nullptr, k, nullptr);
  XMLDeleteParser(parser);
  return 0;
}
