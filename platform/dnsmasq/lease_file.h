// The lease file the gateway's managers read, /var/lib/misc/dnsmasq.leases,
// kept by the dnsmasq wrapper's lease helper: one line a lease,
//   <expiry> <mac> <ip> <host> <client id> vendor 1:<oui> 2:<serial> 3:<class> <ifindex>
// with "*" for a value not sent and no blank or control character inside a
// field.
#ifndef PLATFORM_DNSMASQ_LEASE_FILE_H
#define PLATFORM_DNSMASQ_LEASE_FILE_H

#include <string>

struct LeaseEvent {
  std::string action;  // "add", "old", "del" (others change nothing)
  std::string mac, ip, host;
  std::string expires, client_id, oui, serial, product_class;
  int ifindex = 0;
};

// One field as the line holds it: "*" when empty, blanks and control
// characters replaced by '_', at most max characters.
std::string LeaseField(const std::string &value, size_t max);

// The line of a lease (with its line end).
std::string LeaseLine(const LeaseEvent &e);

// The file after the event: every line of another address kept as it was
// (a line without three fields goes), the lease's own line replaced for
// "add" and "old", removed for "del". An "add" or "old" without any vendor
// item keeps those the file knew for the MAC (the lease's own line first).
std::string LeaseFileApply(const std::string &old, const LeaseEvent &e);

#endif
