// The snooping manager's read-out parser on small fixtures, and the device
// side of the brsnoop control-file seam on a plain file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "igmpproxy_orch.h"
#include "igmpsnoop_seam.h"

namespace {

// The module's own dump: one port, one group, one member.
const char kDump[] =
    "igmp_join_filter: enabled\ndetect_router_port: disabled\nflood_when_no_router_port: disabled\n"
    "early_drop: enabled\ndrop_all_mcast: enabled\nigmp query timeout: 60\nigmp leave timeout: 10\n"
    "igmp querier port expire: 0\nrunning_state_tracking_timeout: 30\nignorelist:\n\t224.0.0.0/255.255.255.0\n"
    "wl0: mcast2ucast \n\tgroups:\n\t\tgroup 239.1.1.1 :\n\t\t\t00:11:22:33:44:55 - 192.168.1.10 - 0\n\n";

// The table as text: "name in[group(ip mac,...)...] out[...]" per interface.
std::string Show(const std::vector<igmpsnoop::Iface> &t) {
  std::ostringstream o;
  auto groups = [&](const std::vector<igmpsnoop::Group> &gs) {
    o << "[";
    for (auto &g : gs) {
      o << g.addr << "(";
      for (auto &c : g.clients) o << c.ip << " " << c.mac << ",";
      o << ")";
    }
    o << "]";
  };
  for (auto &f : t) {
    o << f.name << " ";
    groups(f.in);
    o << " ";
    groups(f.out);
    o << ";";
  }
  return o.str();
}

TEST(IgmpReadout, Table) {
  const struct {
    const char *text, *want;
  } cases[] = {
      {kDump, "wl0 [239.1.1.1(192.168.1.10 00:11:22:33:44:55,)] [];"},
      // Header only: the settings and ignore list are no interfaces.
      {"igmp_join_filter: enabled\nigmp query timeout: 60\nignorelist:\n\t224.0.0.0/255.255.255.0\n\t239.1.0.0/255.255.0.0\n", ""},
      // The input/output form; later entries first.
      {"eth0: \n\tinput\n\t\tgroup 239.0.0.1 :\n\t\t\t00:11:22:33:44:55 - 10.0.0.1 - 3\n"
       "\t\t\t00:11:22:33:44:66 - 10.0.0.2 - 3\n\toutput\n\t\tgroup 239.0.0.2 :\n\t\tgroup 239.0.0.3 :\nwl0:\n",
       "wl0 [] [];eth0 [239.0.0.1(10.0.0.2 00:11:22:33:44:66,10.0.0.1 00:11:22:33:44:55,)] [239.0.0.3()239.0.0.2()];"},
      // Another depth-1 line ends the group list; deeper, short and dashless
      // lines are ignored; a line without ":" is no interface.
      {"eth1: \n\tgroups:\n\t\tgroup 239.2.2.2 :\n\t\t\t\t00:11:22:33:44:55 - 1.1.1.1\n\t\t\tno dash here\n"
       "\t\tab\n\tstats:\n\t\tgroup 239.9.9.9 :\nnot an interface\n",
       "eth1 [239.2.2.2()] [];"},
      // Group and client lines before any interface or list.
      {"\t\tgroup 239.1.1.1 :\n\t\t\t00:11:22:33:44:55 - 1.1.1.1\n\tinput\n", ""},
      // A name cut to 15 characters.
      {"abcdefghijklmnopqrs: \n", "abcdefghijklmno [] [];"},
  };
  for (auto &c : cases) EXPECT_EQ(Show(igmpsnoop::ParseReadout(c.text)), c.want) << c.text;
}

TEST(IgmpSnoopSeam, DeviceSideWritesTextAndOneNul) {
  char dir[] = "/tmp/igmpseamXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/igmp_snoop_info";
  // The file is never made: no module, no write.
  EXPECT_EQ(igmpsnoop_seam_write_file(file.c_str(), "iface purge"), -1);
  std::ofstream(file).close();
  EXPECT_EQ(igmpsnoop_seam_write_file(file.c_str(), "iface add eth1"), 0);
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, std::string("iface add eth1", 15));
  unlink(file.c_str());
  rmdir(dir);
}

}  // namespace
