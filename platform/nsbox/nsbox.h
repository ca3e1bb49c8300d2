// Namespace box: the network, mount and PID namespaces a device root runs
// in on a development machine, for tests (this library) and for scripts
// (the nsbox program and scripts/nsbox.sh over it).
//
// A box is a new network namespace with only "lo" (up), a mount namespace
// with a fresh sysfs on /sys (so /sys/class/net lists only the box's
// interfaces), a fresh /proc, the machine's /etc under a copy-on-write
// layer of its own and a /run of its own (what its programs write there
// stays in the box and goes with it), a PID namespace, and on request its
// own IPC and UTS namespaces.
// Peers (each with an /etc and /run of their own too) are further network, mount, UTS
// and PID namespaces (LAN hosts, the provider: the box sees none of their
// processes), joined to the box by veth pairs; the box's processes reach a
// peer's network through a descriptor the box's first process holds
// (PeerNetPath). When the box is made for a device root, the inode of its network
// namespace is written to ROOT/etc/netns.inode (gw/hostsafe.h): commands
// that change a network run there and nowhere else. Likewise a box with a
// UTS namespace writes its inode to ROOT/etc/utsns.inode, the one place
// where the gateway may set the kernel's host name. Such a box resolves
// names as the device does: its /etc/resolv.conf links to
// ROOT/var/resolv.conf, the resolver file the gateway's managers write.
//
// Everything goes away with the box's owner, also when the owner is killed
// with SIGKILL: a keeper process, a child of the owner, notices the owner's
// end (a pipe closes), kills the first process of each PID namespace (so the
// kernel kills every process of the box and of the peers, and with the last
// of them the namespaces and their mounts go) and removes the device root when the
// box owns it. Nothing is bind-mounted outside the box.
//
// Processes started with Spawn or Run are the owner's children (their exit
// status can be waited for) but live in every namespace of the box or of a
// peer. An owner waits for the ones it started before the box ends.
#ifndef GW_NSBOX_H
#define GW_NSBOX_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace gw {

struct NsBoxOptions {
  std::string root;           // device root whose etc/netns.inode names the box
  bool own_root = false;      // remove the root with the box
  bool ipc = false;           // an IPC namespace of its own
  std::string hostname;       // non-empty: a UTS namespace with this host name
  std::vector<std::string> peers;  // peer namespaces, by name
};

struct NsResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it could not run
  std::string out, err;
};

struct NsSpawn {
  int in = -1, out = -1, err = -1;  // descriptors for 0, 1, 2; -1: /dev/null
  std::vector<std::string> env;     // NAME=VALUE entries set for the program
};

class NsBox {
 public:
  explicit NsBox(const NsBoxOptions &options);
  ~NsBox();
  NsBox(const NsBox &) = delete;
  NsBox &operator=(const NsBox &) = delete;

  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  // The process holding the box's (or a peer's) namespaces, as this
  // process sees it; -1 for an unknown peer.
  pid_t Holder(const std::string &peer = "") const;
  // The path under which the box's processes open a peer's network
  // namespace (for setns or IFLA_NET_NS_FD); empty for an unknown peer.
  std::string PeerNetPath(const std::string &peer) const;
  // The inode of the box's (or a peer's) network namespace.
  unsigned long long NetInode(const std::string &peer = "") const;
  unsigned long long PidInode() const { return pid_inode_; }

  // A veth pair: `here` in the box, `there` in the peer; both ends up.
  bool Veth(const std::string &here, const std::string &peer, const std::string &there);
  // Starts argv (looked up on PATH) inside the box or a peer; its pid as
  // this process sees it, or -1.
  pid_t Spawn(const std::vector<std::string> &argv, const NsSpawn &io = {}, const std::string &peer = "");
  // Spawns argv with its output collected and waits for it; killed after
  // timeout_ms.
  NsResult Run(const std::vector<std::string> &argv, int timeout_ms = 10000, const std::string &peer = "");
  // A socket of the box's (or a peer's) network, or -1.
  int Socket(int domain, int type, int protocol, const std::string &peer = "");
  // True when pid lives in this box's PID namespace (a peer's processes do
  // not).
  bool Contains(pid_t pid) const;
  // Every process of the box (this process's view of their pids).
  std::vector<pid_t> Processes() const;
  // The pid a process of the box has inside it (as its own logs show it).
  static pid_t InnerPid(pid_t pid);

 private:
  struct Ns {
    pid_t pid = -1;  // holder, as this process sees it
    std::string inner;  // its network as the box's processes open it
    unsigned long long net = 0;
  };
  const Ns *Find(const std::string &peer) const;
  // Spawn and Run in ns; net_only: its network only, nothing else of it.
  pid_t Start(const std::vector<std::string> &argv, const NsSpawn &io, const Ns *ns, bool net_only);
  NsResult RunIn(const std::vector<std::string> &argv, int timeout_ms, const Ns *ns, bool net_only);
  void End();

  bool ok_ = false;
  std::string error_;
  NsBoxOptions options_;
  pid_t keeper_ = -1;
  int life_ = -1;  // write end; its closing ends the keeper's wait
  Ns box_;
  std::map<std::string, Ns> peers_;
  unsigned long long pid_inode_ = 0;
};

}  // namespace gw

#endif
