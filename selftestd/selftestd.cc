/*
 * Runs the agent process: checks the port argument, starts the communicator and a worker thread,
 * and waits for SIGTERM. The worker reads from the connections, lets the assembler cut the bytes
 * into requests, and runs the tests of each in turn. For a test it runs shell commands, computes
 * size and CRC of the report they write, sends a result packet and then the report itself. The
 * close hook tells the worker when the connection it serves has gone. Shutdown stops the worker
 * before the communicator, since the worker uses it.
 */
#include "selftestd.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "gw/root.h"
#include "gw/shellarg.h"
#include "qel_linux_socket.h"
#include "qel_thread.h"
#include "qel_math.h"

namespace {

const qel_u32 M = QEL_MOD_BIT;

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

std::string Selftestd::snr_path() { return gw::path("/var/snr.data"); }

Selftestd::Selftestd() { QEL_TRACE(M, "Selftestd::Selftestd()"); }

Selftestd::~Selftestd() {
  QEL_TRACE(M, "virtual Selftestd::~Selftestd()");
  if (m_started) shut_down();
  // The communicator may live on after the agent, so it must not keep a hook that points here. It
  // must therefore still exist when the agent is destroyed, even if already shut down.
  if (m_comm) m_comm->set_close_hook(nullptr, nullptr);
}

qel_ret_t Selftestd::start() {
  QEL_TRACE(M, "qel_ret_t Selftestd::start()");
  qel_err(M, ERROR_BIT_NO_START_ARGS, "Can not start with null parameters!");
  return ERROR_BIT_NO_START_ARGS;
}

qel_ret_t Selftestd::start(const Qel_Object* args) {
  QEL_TRACE(M, "virtual qel_ret_t Selftestd::start(const Qel_Object*)");
  if (!args) {
    qel_err(M, ERROR_BIT_INVALID_START, "Can not start with null parameters!");
    return ERROR_BIT_INVALID_START;
  }
  if (m_started) {
    qel_info(M, "Selftestd started before!");
    return 0;
  }
  auto* a = dynamic_cast<const Selftestd_Startup_Args*>(args);
  if (!a || !a->get_comm()) {
    qel_err(M, ERROR_BIT_INVALID_START, "Invalid comm handle!");
    return ERROR_BIT_INVALID_START;
  }
  m_comm = a->get_comm();
  m_comm->set_close_hook(&Selftestd::on_close, this);
  // Set before create(), because job() ends as soon as it reads 0.
  m_started = 1;
  Qel_Thread::create();
  return 0;
}

qel_ret_t Selftestd::shut_down() {
  QEL_TRACE(M, "virtual qel_ret_t Selftestd::shut_down()");
  if (m_started) {
    // Cleared first: a cancel stays pending while job() has cancellation disabled, and the flag is
    // what makes serve_request() begin no further test. This must not run on the agent's own
    // thread, which would then wait for itself.
    m_started = 0;
    Qel_Thread::kill();
    // The thread uses this object: it must be gone before the object is.
    hand_over();
  }
  return 0;
}

void Selftestd::on_close(void* self, qel_u32 connection) {
  auto* me = static_cast<Selftestd*>(self);
  me->m_assembler.forget(connection);
  if (connection == me->m_serving) me->m_serving_gone = true;
}

bool Selftestd::on_request(void* self, qel_u32 connection, qel_byte* request) {
  auto* me = static_cast<Selftestd*>(self);
  me->serve_request(connection, request);
  // False makes feed() drop the remaining requests. The code from serve_request() is not passed
  // on, so a rejected request alone does not stop the ones after it.
  return !me->m_serving_gone;
}

qel_ret_t Selftestd::job() {
  QEL_TRACE(M, "virtual qel_ret_t Selftestd::job()");
  // One read is at most one request long; added to an incomplete one it can finish one request,
  // never two.
  qel_byte buffer[Bit_Request::kSize];
  while (m_started) {
    qel_u32 connection = 0;
    qel_i32 received = 0;
    qel_ret_t r = m_comm->receive(&connection, buffer, sizeof buffer, &received, -1);
    if (r) {
      qel_info(M, "Selftestd receive error code :%d", static_cast<int>(r));
      // An interrupted wait is retried at once; a lasting failure (the
      // service socket is gone) must not spin.
      if (r != ERROR_COMM_LINUX_SOCKET_NEGATIVE_NUM_ACTIVE_SOCKET) qel_sleep_ms(1000);
      continue;
    }
    if (received <= 0) continue;
    // A stop waits for the test under way to be answered: cancelled in the
    // middle, it would leave its packet, its report file or a half-sent
    // answer behind.
    int state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    m_assembler.feed(connection, buffer, static_cast<qel_u32>(received), &Selftestd::on_request,
                     this);
    pthread_setcancelstate(state, nullptr);
  }
  return 0;
}

qel_ret_t Selftestd::serve_request(qel_u32 connection, qel_byte* request) {
  QEL_TRACE(M, "qel_ret_t Selftestd::serve_request(qel_u32, qel_byte*)");
  // Set before any test runs, so that on_close() can recognise this connection; the flag may still
  // be set from an earlier one.
  m_serving = connection;
  m_serving_gone = false;
  if (m_request.check_obj_id(request)) {
    qel_info(M, "Object integrity broken!");
    return ERROR_BIT_OBJ_ID;
  }
  m_request.obj_unwrap(request);
  qel_info(M, "Bit request segment: %d\nNum of tests: %d\n",
           static_cast<int>(m_request.get_segment()), static_cast<int>(m_request.get_numof_tests()));
  qel_u32 n = m_request.get_numof_tests();
  // The request holds only kMaxTests ids: a larger count is no request this
  // agent can serve, so none of it runs.
  if (n > Bit_Request::kMaxTests) {
    qel_info(M, "Too many tests in request: %u", static_cast<unsigned>(n));
    return ERROR_BIT_TEST_INDEX;
  }
  // A stop lets the test under way be answered whole and starts no other.
  for (qel_u32 i = 0; i < n && !m_serving_gone && m_started; i++) {
    m_result.set_segment(m_request.get_segment());
    enum_qel_bit id = QEL_BIT_DSL_LINE;
    if (m_request.test_get_id(i, &id)) break;
    m_result.set_test_id(id);
    // The code is ignored: after a failed send the next test still runs, unless on_close() has
    // reported the connection gone.
    test_exec(connection, id, &m_result);
  }
  return 0;
}

qel_ret_t Selftestd::test_exec(qel_u32 connection, enum_qel_bit test, Bit_Result* result) {
  QEL_TRACE(M, "qel_ret_t Selftestd::test_exec(qel_u32, enum_qel_bit, Bit_Result*)");
  if (test != QEL_BIT_DSL_LINE || !result) return static_cast<qel_ret_t>(-1);
  // The report path comes from the device root: quoted, it stays one word.
  const std::string snr = snr_path();
  const std::string quoted = gw::shell_quote(snr);
  if (run("xdslctl afelb --time 4 --signal 8 ")) qel_sleep_ms(kLoopbackSettleSeconds * 1000L);
  // The shell creates the file before it starts the command, so a report can exist though the test
  // failed; it is then still sent if not empty.
  bool passed = run("xdslctl info --SNR > " + quoted);
  result->set_result(passed ? BIT_RESULT_PASSED : BIT_RESULT_FAILED);
  qel_info(M, "Sending test: %d result...", static_cast<int>(QEL_BIT_DSL_LINE));
  qel_u32 crc = 0, size = 0;
  // An unreadable report turns even a passed test into a failed one, with size and CRC 0, so no
  // file follows the packet.
  if (compute_crc(snr.c_str(), &crc, &size)) {
    result->set_result(BIT_RESULT_FAILED);
    result->set_diags_size(0, 0);
  } else {
    result->set_diags_size(size, crc);
  }
  auto* hdl_pkt = new (std::nothrow) qel_byte[Bit_Result::kSize];
  if (hdl_pkt == nullptr) {
    std::fprintf(stderr, "selftestd: Assertion `__null != hdl_pkt' failed.\n");
    std::abort();
  }
  result->obj_wrap(hdl_pkt);
  // The result goes out before the file, whose chunks carry no header of their own; if this send
  // fails, the file is not sent.
  qel_ret_t r = m_comm->send(connection, hdl_pkt, Bit_Result::kSize, kResultTimeoutMs);
  if (r) {
    qel_info(M, "Bit result sent failed with error code :%d", static_cast<int>(r));
  } else if (result->get_diags_size() != 0) {
    r = transmit_file(snr.c_str(), connection);
  }
  delete[] hdl_pkt;
  // Runs after failed sends too, so that the next test does not find this report.
  run("rm " + quoted);
  return r;
}

qel_ret_t Selftestd::compute_crc(const qel_byte* path, qel_u32* crc, qel_u32* size) {
  QEL_TRACE(M, "qel_ret_t Selftestd::compute_crc(qel_byte*, qel_u32*, qel_u32*)");
  if (!crc || !size) return ERROR_BIT_INVALID_START;
  *crc = 0;
  *size = 0;
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    qel_err(M, ERROR_FILE_UNREADABLE, "%s can not be read!", path ? path : "(null)");
    return ERROR_FILE_UNREADABLE;
  }
  qel_ubyte block[kCrcBlock];
  qel_u32 c = 0;
  for (;;) {
    size_t n = std::fread(block, 1, sizeof block, f);
    c = Math::crc32(c, block, static_cast<qel_u32>(n));
    *size += static_cast<qel_u32>(n);
    // A short read ends the loop: 2500 bytes come as 1024, 1024 and 452, while 2048 take a third
    // read of 0 bytes.
    if (n < sizeof block) break;
  }
  std::fclose(f);
  *crc = c;
  qel_debug(M, "File %s computed crc is 0x%x", path, c);
  return 0;
}

qel_ret_t Selftestd::transmit_file(const qel_byte* path, qel_u32 connection) {
  QEL_TRACE(M, "qel_ret_t Selftestd::transmit_file(qel_byte*, qel_u32)");
  auto* buffer = static_cast<qel_byte*>(std::calloc(kChunkSize, 1));
  if (!buffer) {
    qel_err(M, ERROR_BIT_OUT_OF_MEMORY, "Out of memory");
    return ERROR_BIT_OUT_OF_MEMORY;
  }
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    qel_err(M, ERROR_FILE_UNREADABLE, "%s can not be read!", path ? path : "(null)");
    std::free(buffer);
    return ERROR_BIT_FILE_OPEN;
  }
  qel_ret_t r = 0;
  qel_u32 chunks = 0;
  for (;;) {
    size_t n = std::fread(buffer, 1, kChunkSize, f);
    if (n > 0) {
      if (m_comm->send(connection, buffer, static_cast<qel_u32>(n), kChunkTimeoutMs)) {
        // Chunks before this one were full, as a short one ends the loop, so the product is the
        // exact count: failing on the third reports 2800 bytes.
        qel_err(M, ERROR_BIT_COMM_START, "File transmission error![sent: %d bytes so far...",
                static_cast<int>(kChunkSize * chunks));
        r = ERROR_BIT_COMM_START;
        break;
      }
      chunks++;
    }
    if (n < kChunkSize) break;
  }
  std::fclose(f);
  std::free(buffer);
  return r;
}

// Needs argv[1], which selftestd_main() checks for. port is written only on success. Reading stops
// at the first non-digit: "9998x" gives 9998, while "abc" gives 0 and is refused as below 9000.
qel_ret_t arg_verify(char** argv, qel_u32* port) {
  const char* s = argv[1];
  // Read the way atoi does, but defined for every input: the value wraps as
  // an unsigned 32-bit number.
  const char* p = s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  qel_u32 v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10u + static_cast<qel_u32>(*p++ - '0');
  if (neg) v = 0u - v;
  if (v < Selftestd::kMinPort) {
    qel_err(M, ERROR_BIT_INVALID_PORT, "Invalid port: %s", s);
    return ERROR_BIT_INVALID_PORT;
  }
  *port = v;
  return 0;
}

qel_ret_t main_loop(qel_u32 port) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Must come before any thread starts: threads inherit the mask, and an unblocked one would let
  // SIGTERM end the process instead of reaching sigwait().
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  Selftestd agent;
  Communicator_Intf* comm = Communicator_Intf::get_instance(Selftestd::kCommInstance);
  if (!comm || comm->start(Selftestd::kConnections, port)) {
    qel_err(M, ERROR_BIT_COMM_START, "Communicator can not be started up!");
    return ERROR_BIT_COMM_START;
  }
  auto* args = new Selftestd_Startup_Args(comm);
  qel_ret_t r = agent.start(args);
  // The agent never ends by itself: a terminate request ends the run, taken
  // here (every thread inherited it blocked), so that the agent and the
  // communicator stop in order and everything is released.
  if (!r) {
    int sig = 0;
    sigwait(&term, &sig);
  } else {
    qel_err(M, ERROR_BIT_AGENT_START, "Can not start selftestd!");
  }
  // Has no effect after a failed start, as m_started is still 0. The agent stops first because its
  // thread may be using the communicator.
  agent.shut_down();
  comm->shut_down();
  delete args;
  return r ? ERROR_BIT_AGENT_START : QEL_OK;
}

qel_ret_t selftestd_main(int argc, char** argv) {
  const char* name = argc > 0 && argv[0] ? argv[0] : "selftestd";
  if (argc < 2) {
    std::fprintf(stderr, "Usage: %s  <port>  \nex: %s 9998\n", name, name);
    return ERROR_BIT_USAGE;
  }
  qel_u32 port = 0;
  if (arg_verify(argv, &port)) {
    qel_err(M, ERROR_BIT_INVALID_ARGS, "Invalid arguments given! Terminating...");
    std::fprintf(stderr, "invalid arguments error code: %u\n", ERROR_BIT_INVALID_ARGS);
    return ERROR_BIT_INVALID_ARGS;
  }
  std::printf("starting qel-selftestd...\n");
  // The run lasts until SIGTERM, and redirected output is buffered: without the flush this line
  // could stay unseen until then.
  std::fflush(stdout);
  qel_ret_t r = main_loop(port);
  std::printf("exit code: %u\n", r);
  return r;
}
