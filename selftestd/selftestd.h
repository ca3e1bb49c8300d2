// The test agent: serves built-in-test requests from any connected tester,
// runs the DSL line test and sends each result with its diagnostics file.
#ifndef SELFTESTD_SELFTESTD_H
#define SELFTESTD_SELFTESTD_H

#include <string>

#include "bit_objects.h"
#include "communicator.h"
#include "qel_object.h"
#include "qel_thread.h"
#include "request_assembler.h"

class Selftestd_Startup_Args : public Qel_Object {
 public:
  explicit Selftestd_Startup_Args(Communicator_Intf* comm) : m_comm(comm) {}
  Communicator_Intf* get_comm() const { return m_comm; }

 private:
  Communicator_Intf* m_comm;
};

class Selftestd : public Qel_Unit, public Qel_Thread {
 public:
  static constexpr qel_u32 kCommInstance = 0;
  static constexpr qel_u32 kConnections = 5;
  static constexpr qel_u32 kMinPort = 9000;
  static constexpr qel_i32 kResultTimeoutMs = 3000;
  static constexpr qel_u32 kChunkSize = 1400;
  static constexpr qel_i32 kChunkTimeoutMs = 1500;
  static constexpr qel_u32 kCrcBlock = 1024;
  static constexpr unsigned kLoopbackSettleSeconds = 6;

  Selftestd();
  ~Selftestd() override;

  qel_ret_t start(const Qel_Object* args) override;
  qel_ret_t start();
  qel_ret_t shut_down() override;
  qel_ret_t job() override;

  qel_ret_t test_exec(qel_u32 connection, enum_qel_bit test, Bit_Result* result);
  qel_ret_t compute_crc(const qel_byte* path, qel_u32* crc, qel_u32* size);
  qel_ret_t transmit_file(const qel_byte* path, qel_u32 connection);
  // Serves one whole 144-byte request received on a connection.
  qel_ret_t serve_request(qel_u32 connection, qel_byte* request);

  // Where the SNR report is written, under the device root.
  static std::string snr_path();

 private:
  static void on_close(void* self, qel_u32 connection);
  static bool on_request(void* self, qel_u32 connection, qel_byte* request);

  Communicator_Intf* m_comm = nullptr;
  Request_Assembler m_assembler;
  Bit_Request m_request;
  Bit_Result m_result;
  // The connection being served, and whether it went away meanwhile.
  qel_u32 m_serving = 0;
  bool m_serving_gone = false;
};

// Command-line entry: answers a result code whose low 8 bits are the exit status.
qel_ret_t selftestd_main(int argc, char** argv);
qel_ret_t arg_verify(char** argv, qel_u32* port);
qel_ret_t main_loop(qel_u32 port);

#endif
