// Abstract TCP socket; a socket is also a list node so that a whole list of
// sockets can be waited on at once.
#ifndef SELFTESTD_TCP_SOCKET_H
#define SELFTESTD_TCP_SOCKET_H

#include "double_linklist.h"
#include "qel_string.h"

// Each value is set explicitly, with gaps at 2 and 5, so adding a state need not shift the others.
enum enum_tcp_skt_state : qel_u32 {
  TCP_SKT_CLOSED = 1,
  TCP_SKT_LISTENING = 3,
  TCP_SKT_CONNECTED = 4,
  TCP_SKT_CONNECT_FAILED = 6,
};

class Tcp_Socket : public Double_Linklist_Node {
 public:
  virtual qel_ret_t close() = 0;
  virtual qel_ret_t connect(const Qel_String* address, qel_u16 port) = 0;
  virtual qel_ret_t listen(qel_u16 port, qel_u16 backlog) = 0;
  virtual qel_ret_t accept(Tcp_Socket** new_socket, Qel_String* peer_address) = 0;
  virtual qel_ret_t send(const qel_byte* data, qel_i32 length) = 0;
  virtual qel_ret_t send(const qel_byte* data, qel_i32 length, qel_i32 timeout_ms) = 0;
  virtual qel_ret_t receive(qel_byte* buffer, qel_i32 size, qel_i32* received) = 0;
  virtual qel_ret_t receive(qel_byte* buffer, qel_i32 size, qel_i32* received,
                            qel_i32 timeout_ms) = 0;
  virtual qel_ret_t select(Double_Linklist* sockets, Tcp_Socket** ready, qel_i32 timeout_ms,
                           qel_bool read, qel_bool write, qel_bool error) = 0;
  virtual enum_tcp_skt_state get_state() = 0;

  // Points into this object, so it is valid only as long as the socket is; the text is empty until
  // a derived class fills m_remote.
  const char* get_rmt_ip_str() const { return m_remote; }

 protected:
  enum_tcp_skt_state m_state = TCP_SKT_CLOSED;
  // Sized for dotted IPv4: four groups of up to three digits and three dots make 15 characters,
  // plus the terminator. A full IPv6 text would not fit.
  char m_remote[16] = {0};
};

#endif
