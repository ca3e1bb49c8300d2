// A device root in a temporary folder with orch (and pc when asked) running
// in a namespace box of their own, and clients that talk to orch over its
// socket with the message library. Programs find the build's stand-ins
// first on PATH.
#ifndef ORCH_FIXTURE_H
#define ORCH_FIXTURE_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "msgclient.h"
#include "nsbox.h"

struct Item {
  int type;
  std::string key, value;
};

struct Answer {
  bool got = false;
  uint32_t sequence = 0;
  int status = -1;
  std::vector<std::pair<std::string, std::string>> items;
};

class OrchRoot {
 public:
  // Makes the namespace box and, inside it, the device root with
  // scripts/mkroot (without /var/socks when told); sets GW_ROOT. The root
  // goes with the box. ipc: the box gets an IPC namespace of its own;
  // peers: peer namespaces of the box, by name (Box() reaches them);
  // hostname: the box gets a UTS namespace of its own with that name, where
  // the gateway sets the kernel's host name itself.
  explicit OrchRoot(bool socks = true, const char *product_id = "TESTPROD", bool ipc = false,
                    const std::vector<std::string> &peers = {}, const char *hostname = nullptr);
  ~OrchRoot();
  // Starts orch (or orch-probe) in the box with the arguments given; waits
  // for its endpoint unless told not to.
  bool Start(const char *binary, bool wait_ready = true, const std::vector<std::string> &args = {});
  // Waits for orch to exit (ms scaled); its status, or -1 on time-out.
  int Wait(int ms);
  void Stop();
  // Keeps the root as it is now (in a folder inside it); Restore stops orch
  // and pc and brings that state back, with GW_ROOT naming the root again,
  // so the cases of a program share one root (and box) made once.
  bool Keep();
  bool Restore();
  // The stand-in process controller in the box (standard error in
  // /tmp/pc.err); StopPc gives its exit status.
  bool StartPc();
  int StopPc();
  gw::NsBox &Box() { return *box_; }
  std::string Read(const std::string &rel) const;
  std::string Out() const { return Read("/tmp/orch.out"); }
  std::string Err() const { return Read("/tmp/orch.err"); }
  const std::string &Root() const { return root_; }
  bool Made() const { return mkroot_ok_; }
  pid_t Pid() const { return pid_; }

 private:
  std::string root_;
  std::unique_ptr<gw::NsBox> box_;
  pid_t pid_ = -1, pc_ = -1;
  bool mkroot_ok_ = false;
};

// Sets and saves a variable of the boot environment of the device root
// GW_ROOT names; false when it could not.
bool SetBootVar(const char *name, const char *value);

class Client {
 public:
  explicit Client(const std::string &name);
  ~Client();
  bool Send(uint32_t sequence, const std::vector<Item> &items, const char *source = nullptr);
  Answer Receive(int ms);
  // Send and wait for the answer with that sequence number.
  Answer Request(const std::vector<Item> &items, int ms = 15000);
  int fd() const { return fd_; }

 private:
  std::string name_;
  int fd_ = -1;
  uint32_t next_ = 1;
};

// The default root shared by the cases of a test program that can share
// it: made by the first call and kept, brought back to that state by every
// later one (orch and pc stopped); it goes when the program ends.
OrchRoot &SharedRoot();

// Standard output of a command line built by a test from its own paths.
std::string ShellOutput(const std::string &cmd);

inline Item Q(const std::string &k, const std::string &v = "") { return {UIKEY_QUERY, k, v}; }
inline Item C(const std::string &k, const std::string &v = "") { return {UIKEY_COMMAND, k, v}; }

#endif
