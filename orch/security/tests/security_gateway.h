// The security tests' gateway: orch-probe in a namespace box made for its
// device root, the probe sending the LAN, WAN and time instances' events in
// their names, requests in security-0 transactions, and iptables-save
// reading what the box's tables hold.
#ifndef ORCH_SECURITY_TESTS_SECURITY_GATEWAY_H
#define ORCH_SECURITY_TESTS_SECURITY_GATEWAY_H

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gw/testtime.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "orch_trace.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;
using Edits = std::vector<std::pair<std::string, std::string>>;

using orchtest::Hex;

std::string IfaceHex(const char *dev) {
  IfaceInfo_s f;
  std::memset(&f, 0, sizeof f);
  PayloadSetText(f.ifname, sizeof f.ifname, dev);
  return Hex(&f, sizeof f);
}

std::string IpHex(const char *dev, const char *ip) {
  IpInfo_s r;
  std::memset(&r, 0, sizeof r);
  PayloadSetText(r.ifname, sizeof r.ifname, dev);
  PayloadSetText(r.ip, sizeof r.ip, ip);
  PayloadSetText(r.netmask, sizeof r.netmask, "255.255.255.0");
  return Hex(&r, sizeof r);
}

// The factory configuration with the logger keeping debug lines. Unless
// whole, without the line, bridge and WAN managers: their instances take
// most of a start, and the probe stands in for them.
std::string Factory(const OrchRoot &root, bool whole) {
  std::string c = root.Read("/etc/config.xml");
  auto swap = [&c](const std::string &from, const std::string &to) {
    size_t at = c.find(from);
    if (at != std::string::npos) c.replace(at, from.size(), to);
  };
  swap("<level>info</level>", "<level>debug</level>");
  swap("<count>100</count>", "<count>3000</count>");
  if (!whole)
    for (const char *mgr :
         {"dsl", "pvc", "rfc2684", "bridge_vlan", "port_vlan", "wireless_ap", "wireless_core", "wan"}) {
      std::string open = std::string("\n  <") + mgr + ">", close = std::string("</") + mgr + ">\n";
      size_t from = c.find(open), to = c.find(close, from);
      if (from != std::string::npos && to != std::string::npos) c.erase(from, to + close.size() - 1 - from);
    }
  return c;
}

class Gateway {
 public:
  // edit: changes made to the factory configuration's text before the
  // start; whole: with every factory manager.
  // peers: namespaces joined to the box (LAN and WAN hosts).
  explicit Gateway(const Edits &edit = {}, bool whole = false, const std::vector<std::string> &peers = {})
      : root_(true, "TESTPROD", false, peers) {
    if (!root_.Made()) return;
    std::string c = Factory(root_, whole);
    for (auto &e : edit) {
      size_t at = c.find(e.first);
      if (at == std::string::npos) return;  // the edit must apply
      c.replace(at, e.first.size(), e.second);
    }
    std::ofstream(root_.Root() + "/etc/config.xml") << c;
    ready_ = root_.Start(ORCH_PROBE_BIN);
  }
  bool ready() const { return ready_; }
  OrchRoot &root() { return root_; }
  gw::NsBox &box() { return root_.Box(); }
  bool Restart() {
    root_.Stop();
    return ready_ = root_.Start(ORCH_PROBE_BIN);
  }

  Answer Req(const std::vector<Item> &items) { return c_.Request(items, gw::Scaled(30000)); }
  int Cmd(const std::string &key, const std::string &value = "") {
    return Req({C("security-0:" + key, value)}).status;
  }
  Answer Query(const std::string &key, const std::string &value = "") {
    return Req({Q("security-0:" + key, value)});
  }
  std::string QueryValue(const std::string &key, const std::string &value = "") {
    Answer a = Query(key, value);
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  }
  // Items inside one security-0 transaction; committed when asked.
  Answer Tx(const std::vector<Item> &items, bool commit) {
    std::vector<Item> all{C("cfgmgr-0:begin_transaction", "security-0")};
    all.insert(all.end(), items.begin(), items.end());
    if (commit) all.push_back(C("cfgmgr-0:commit", "security-0"));
    all.push_back(C("cfgmgr-0:end_transaction", "security-0"));
    Answer r = Req(all);
    if (r.status != 0) Req({C("cfgmgr-0:end_transaction", "security-0")});
    return r;
  }
  int Set(const std::string &key, const std::string &value) {
    return Tx({{UIKEY_SET, "security-0:" + key, value}}, true).status;
  }
  Answer Get(const std::string &key, const std::string &value = "") {
    return Tx({{UIKEY_GET, "security-0:" + key, value}}, false);
  }
  int Send(const std::string &type, const std::string &from, const std::string &hex, const std::string &to = "") {
    std::string words = "type=" + type + " from=" + from + (hex.empty() ? "" : " data=" + hex);
    if (!to.empty()) words += " to=" + to;
    return Req({C("probe-0:send", words)}).status;
  }
  // wan-N (or lan-N) up with its device and address.
  // Settled: what follows sees the interface's address (a forward's client
  // is judged by the LAN's subnet).
  void Up(const std::string &inst, const char *dev, const char *ip) {
    Send("EVT_IFACE_UP", inst, IfaceHex(dev));
    Send("EVT_IP_ASSIGNED", inst, IpHex(dev, ip));
    Settle();
  }
  // Every request is served after the events queued before it, but one
  // event runs per turn of the loop: a query that follows them settles it.
  void Settle() {
    for (int i = 0; i < 8; i++) Req({Q("security-0:FWL.acr_count")});
  }

  std::string Save(const char *table = "filter") { return box().Run({"iptables-save", "-t", table}).out; }
  // The rules of one chain, as iptables-save prints them.
  Lines Chain(const std::string &chain, const char *table = "filter") {
    Lines out;
    std::istringstream in(Save(table));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("-A " + chain + " ", 0) == 0) out.push_back(line);
    return out;
  }
  bool HasChain(const std::string &chain, const char *table = "filter") {
    return Save(table).find(":" + chain + " ") != std::string::npos;
  }
  // Waits for the chain to hold exactly want.
  bool ChainIs(const std::string &chain, const Lines &want, const char *table = "filter") {
    return gw::WaitUntil([&] { return Chain(chain, table) == want; }, 30000, 20);
  }
  std::string Log() {
    Answer a = Req({Q("logger-0:getlog", "3000")});
    std::string all;
    for (auto &kv : a.items) all += kv.second + "\n";
    return all;
  }
  bool Logged(const std::string &text) {
    return gw::WaitUntil([&] { return Log().find(text) != std::string::npos; }, 30000, 20);
  }
  std::string Out() { return root_.Out(); }

 private:
  OrchRoot root_;
  Client c_{"cli"};
  bool ready_ = false;
};

const Lines kNone;

}  // namespace

#endif
