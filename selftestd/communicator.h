// TCP server unit: accepts connections on a thread of its own and lets its
// user receive from whichever connection speaks first and reply by id.
#ifndef SELFTESTD_COMMUNICATOR_H
#define SELFTESTD_COMMUNICATOR_H

#include <atomic>
#include <mutex>

#include "double_linklist.h"
#include "qel_linux_socket.h"
#include "qel_object.h"
#include "qel_string.h"
#include "qel_thread.h"

// A peer for an outgoing connection.
class Connection_Definition : public Qel_Object {
 public:
  Connection_Definition(const qel_byte* address, qel_u16 port) : m_address(address, 0), m_port(port) {}
  const Qel_String& address() const { return m_address; }
  qel_u16 port() const { return m_port; }

 private:
  Qel_String m_address;
  qel_u16 m_port;
};

// What start(const Qel_Object*) takes: the number of connections and the port.
class Communicator_Start_Args : public Qel_Object {
 public:
  Communicator_Start_Args(qel_u32 connections, qel_u32 port)
      : connections(connections), port(port) {}
  qel_u32 connections;
  qel_u32 port;
};

class Communicator_Intf : public Qel_Unit {
 public:
  // Called on the user's thread when a connection is released, so that the
  // user can forget what it kept for that id (ids are descriptors and return).
  typedef void (*Close_Hook)(void* ctx, qel_u32 connection);

  using Qel_Unit::start;
  virtual qel_ret_t start(qel_u32 connections, qel_u32 port) = 0;
  virtual qel_ret_t send(Connection_Definition* peer, const qel_byte* data, qel_u32 length,
                         qel_u32* id, qel_i32 timeout) = 0;
  virtual qel_ret_t send(qel_u32 connection, const qel_byte* data, qel_u32 length,
                         qel_i32 timeout) = 0;
  virtual qel_ret_t receive(qel_u32* connection, qel_byte* buffer, qel_u32 length,
                            qel_i32* received, qel_i32 timeout) = 0;

  static Communicator_Intf* get_instance(qel_u32 index);

  void set_close_hook(Close_Hook hook, void* ctx) {
    m_close_hook = hook;
    m_close_ctx = ctx;
  }

 protected:
  Close_Hook m_close_hook = nullptr;
  void* m_close_ctx = nullptr;
};

class Communicator : public Communicator_Intf, public Qel_Thread {
 public:
  Communicator();
  ~Communicator() override;

  qel_ret_t start(const Qel_Object* args) override;
  qel_ret_t start(qel_u32 connections, qel_u32 port) override;
  qel_ret_t shut_down() override;
  qel_ret_t send(Connection_Definition* peer, const qel_byte* data, qel_u32 length, qel_u32* id,
                 qel_i32 timeout) override;
  qel_ret_t send(qel_u32 connection, const qel_byte* data, qel_u32 length,
                 qel_i32 timeout) override;
  qel_ret_t receive(qel_u32* connection, qel_byte* buffer, qel_u32 length, qel_i32* received,
                    qel_i32 timeout) override;
  qel_ret_t job() override;
  qel_ret_t reset();

  // Connections open now (accepted or connected, not yet released).
  qel_u32 live_connections() const { return m_live.load(); }

 private:
  // Takes over the connections the accept thread handed in.
  void merge_pending();
  // Closes, unlists and deletes a connection whose id was id.
  void release(Qel_Linux_Socket* s, qel_i32 id);
  void poke(int fd);
  // The refusals both sends share.
  qel_ret_t send_refusal(const qel_byte* data, qel_u32 length);
  static void drain(int fd);

  qel_u32 m_port = 0;
  Qel_Linux_Socket* m_listening = nullptr;
  Qel_Linux_Socket m_wake;
  qel_u32 m_connections = 0;
  std::atomic<qel_i32> m_starting{0};
  // Touched only by the user's thread.
  Double_Linklist m_list;
  int m_pipe[2] = {-1, -1};

  // Accepted connections on their way from the accept thread to the user.
  std::mutex m_pending_lock;
  Double_Linklist m_pending;
  // Wakes the accept thread when the unit shuts down.
  Qel_Linux_Socket m_stop;
  int m_stop_pipe[2] = {-1, -1};
  bool m_thread_running = false;
  std::atomic<bool> m_accept_dead{false};
  std::atomic<qel_u32> m_live{0};
};

#endif
