// Tcp_Socket over the BSD socket interface of Linux.
#ifndef SELFTESTD_QEL_LINUX_SOCKET_H
#define SELFTESTD_QEL_LINUX_SOCKET_H

#include <atomic>

#include "tcp_socket.h"

class Qel_Linux_Socket : public Tcp_Socket {
 public:
  static constexpr qel_i32 kNoDescriptor = -2;

  Qel_Linux_Socket();
  ~Qel_Linux_Socket() override;

  qel_ret_t close() override;
  qel_ret_t connect(const Qel_String* address, qel_u16 port) override;
  qel_ret_t listen(qel_u16 port, qel_u16 backlog) override;
  qel_ret_t accept(Tcp_Socket** new_socket, Qel_String* peer_address) override;
  qel_ret_t send(const qel_byte* data, qel_i32 length) override;
  qel_ret_t send(const qel_byte* data, qel_i32 length, qel_i32 timeout_ms) override;
  qel_ret_t receive(qel_byte* buffer, qel_i32 size, qel_i32* received) override;
  qel_ret_t receive(qel_byte* buffer, qel_i32 size, qel_i32* received,
                    qel_i32 timeout_ms) override;
  qel_ret_t select(Double_Linklist* sockets, Tcp_Socket** ready, qel_i32 timeout_ms,
                   qel_bool read, qel_bool write, qel_bool error) override;
  enum_tcp_skt_state get_state() override;
  virtual qel_ret_t open();

  qel_ret_t set_fd(qel_u16 descriptor);
  // A node that is waited on but never opened (the read end of a pipe).
  void watch_fd(qel_i32 descriptor) { m_fd = descriptor; }
  qel_i32 get_fd() const { return m_fd; }
  // The system error number of the last failed call.
  int last_errno() const { return m_errno; }

 private:
  // Descriptor 0 is a valid descriptor: only negative means none.
  bool has_fd() const { return m_fd >= 0; }

  qel_i32 m_fd = kNoDescriptor;
  // Written by both threads: the listening socket's select serves the
  // accept thread and the receiving user alike.
  std::atomic<int> m_errno{0};
};

#endif
