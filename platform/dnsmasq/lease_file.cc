/*
 * Rewrites the lease file's text for one lease event, purely on strings. LeaseFileApply filters
 * the old lines, collects vendor items through LineVendor when the event has none, and appends the
 * new line built by LeaseLine. LeaseField gives values the form used both for writing and for
 * comparing with old lines.
 */
#include "lease_file.h"

#include <sstream>

std::string LeaseField(const std::string &value, size_t max) {
  if (value.empty()) return "*";
  std::string out = value.substr(0, max);
  for (char &c : out)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) c = '_';
  return out;
}

std::string LeaseLine(const LeaseEvent &e) {
  // Only 1 to 15 digits pass as the expiry; "", "12x" or a longer number becomes "0", so the first
  // field is always a number.
  std::string expires = e.expires.find_first_not_of("0123456789") == std::string::npos && !e.expires.empty() &&
                                e.expires.size() <= 15
                            ? e.expires
                            : "0";
  return expires + " " + LeaseField(e.mac, 31) + " " + LeaseField(e.ip, 15) + " " + LeaseField(e.host, 127) + " " +
         LeaseField(e.client_id, 127) + " vendor 1:" + LeaseField(e.oui, 63) + " 2:" + LeaseField(e.serial, 63) +
         " 3:" + LeaseField(e.product_class, 63) + " " + std::to_string(e.ifindex) + "\n";
}

namespace {

// The vendor items of a whole lease line ("*" read as not sent); false for
// a line of another form.
bool LineVendor(std::istringstream &rest, LeaseEvent *v) {
  // Expects rest to stand just after the address, the first three words being already read.
  std::string host, client_id, vendor, oui, serial, product_class;
  if (!(rest >> host >> client_id >> vendor >> oui >> serial >> product_class) || vendor != "vendor" ||
      oui.rfind("1:", 0) != 0 || serial.rfind("2:", 0) != 0 || product_class.rfind("3:", 0) != 0)
    return false;
  auto value = [](const std::string &item) { return item == "*" ? std::string() : item; };
  v->oui = value(oui.substr(2));
  v->serial = value(serial.substr(2));
  v->product_class = value(product_class.substr(2));
  return true;
}

bool HasVendor(const LeaseEvent &e) { return !e.oui.empty() || !e.serial.empty() || !e.product_class.empty(); }

}  // namespace

std::string LeaseFileApply(const std::string &old, const LeaseEvent &e) {
  const bool put = e.action == "add" || e.action == "old";
  const bool drop = put || e.action == "del";
  // Old lines hold cleaned and cut values, so the event's address and MAC are compared in that
  // same form.
  const std::string ip = LeaseField(e.ip, 15), mac = LeaseField(e.mac, 31);
  // dnsmasq keeps no vendor items: its leases replayed at start, and
  // renewals without them, come without. What the device told before
  // stays, its own line's first.
  LeaseEvent line_event = e, known;
  bool keep = put && !HasVendor(e), kept_own = false;
  std::string out;
  std::istringstream in(old);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string expiry, line_mac, addr;
    if (!(words >> expiry >> line_mac >> addr)) continue;
    LeaseEvent v;
    // This runs before the lease's own line is dropped below, or its items would be lost. Among
    // lines of other addresses with this MAC the last one wins, until the own line sets kept_own
    // and ends the search.
    if (keep && line_mac == mac && !kept_own && LineVendor(words, &v) && HasVendor(v)) {
      known = v;
      kept_own = addr == ip;
    }
    if (drop && addr == ip) continue;
    out += line + "\n";
  }
  if (keep) {
    line_event.oui = known.oui;
    line_event.serial = known.serial;
    line_event.product_class = known.product_class;
  }
  // The new line goes at the end, so a renewed lease moves behind the others.
  if (put) out += LeaseLine(line_event);
  return out;
}
