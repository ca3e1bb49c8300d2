// The session handler: one thread per session.
#include "handler.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "comm.h"
#include "cpe_req_list.h"
#include "cpe_task_list.h"
#include "dev_func.h"
#include "event.h"
#include "http.h"
#include "inform.h"
#include "init.h"
#include "logger.h"
#include "qbuf.h"
#include "redact.h"
#include "soap.h"
#include "TRF_param.h"

// Runs one session with the ACS on a detached thread: it sends the Inform, handles the ACS's
// messages one at a time, sends the CPE's own pending requests and then cleans up. Message text
// travels in buffers that move between the empty, send and receive lists, with SEM_RECV waking
// this thread and SEM_SEND waking the sender. Outgoing XML is built in the global xmlroot, and
// save_send_data must queue it before SEM_SEND is posted. Whichever way the session ends,
// handle_termination runs last on this thread.
std::atomic<unsigned> ACS_MAX_ENVELOPES{1};
std::atomic<int> inform_flag{0};

namespace {

constexpr char kLogSource[] = "handler";
constexpr int kLogDataMax = 1024;

// Requests still to be sent. handle_hold_req counts it down, so it must be refreshed from
// cpe_request_count before that call.
int req_num;
// The message being parsed. This thread owns the buffer until release_rbuf returns it, and keeps
// it across loop rounds only while the message is incomplete.
qbuf *rbuf;

void sem_wait_intr(sem_t *s) {
  // A signal can interrupt the wait; without the retry the loop would look for a buffer that was
  // never announced and end the session.
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}

// Clearing the pointer makes a second call do nothing, so a buffer cannot enter the empty list
// twice.
void release_rbuf() {
  if (rbuf) empty_qbuf_list.put(&empty_qbuf_list, rbuf);
  rbuf = nullptr;
}

void drop_xmltop() {
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Now delete the xmltop\n");
  mxmlDelete(xmltop);
  xmltop = nullptr;
}

// One ACS message with a SOAP body; false ends the session.
bool process_message() {
  if (!gen_xml_header()) return false;
  // Must be reset before the method is processed, because handle_hold_req later reads it to tell
  // whether the reply has an envelope of its own.
  cpe_env_num = 0;
  process_soap_head(p[0].header);
  if (process_method(p[0].method) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Process method error\n");
    drop_xmltop();
    return false;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Process data package end, NOW start check cpe request list\n");
  req_num = cpe_request_count();
  // The CPE's own requests may go out only when some are pending, the ACS is not holding them back
  // and the InformResponse was accepted. Otherwise the reply is sent alone and the requests stay
  // pending.
  if (req_num < 1 || hold_req_val != 0 || inform_flag != 1) {
    if (save_send_data() != 0) {
      drop_xmltop();
      return false;
    }
    sem_post(&SEM_SEND);
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Post SEM_SEND to send thread\n");
  } else if (handle_hold_req() != 0) {
    drop_xmltop();
    return false;
  }
  drop_xmltop();
  return true;
}

// The message loop; returns when the session is to end.
void message_loop() {
  // True when the last round left an unfinished message in rbuf, so that the next buffer is
  // appended to it instead of replacing it.
  bool partial = false;
  for (;;) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "WAITTING SEM_RECV ........\n");
    sem_wait_intr(&SEM_RECV);
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "GET SEM_RECV Successful\n");
    qbuf *b = recv_qbuf_list.get(&recv_qbuf_list);
    // A wake-up with no buffer queued ends the session without a retry, unlike the empty text
    // below, which posts one.
    if (!b) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Recv buffer is NULL\n");
      release_rbuf();
      return;
    }
    char *text = b->get_data(b);
    if (!text[0]) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Need to retry\n");
      empty_qbuf_list.put(&empty_qbuf_list, b);
      release_rbuf();
      post_retry();
      return;
    }
    size_t len = strnlen(text, QBUF_SIZE - 1);
    AGENT_LOG(KIND_INFO, MOD_HANDLER, "Recv Data : %s\n", redact_head(text, len, kLogDataMax).c_str());
    if (partial && rbuf) {
      char *whole = rbuf->get_data(rbuf);
      size_t have = strnlen(whole, QBUF_SIZE - 1);
      // The sum may reach QBUF_SIZE - 1, which leaves one byte for the NUL. With a size of 100, 60
      // + 39 fits and 60 + 40 ends the session.
      if (have + len > QBUF_SIZE - 1) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "The message does not fit one buffer\n");
        empty_qbuf_list.put(&empty_qbuf_list, b);
        release_rbuf();
        return;
      }
      memcpy(whole + have, text, len + 1);
      empty_qbuf_list.put(&empty_qbuf_list, b);
    } else {
      release_rbuf();
      rbuf = b;
    }
    partial = false;
    AGENT_LOG(KIND_INFO, MOD_HANDLER, "Start Parse http header\n");
    // After each added part the joined text is parsed again from its start, where the header is.
    int rc = parse_http_header(rbuf->get_data(rbuf));
    switch (rc) {
      case HTTP_SOAP: {
        if (get_head_method(rbuf->get_data(rbuf)) != 0) {
          AGENT_LOG(KIND_ERR, MOD_HANDLER, "get_head_method: can't get memory avliable");
          release_rbuf();
          return;
        }
        // The buffer goes back before the reply is built, because save_send_data takes its own
        // from the same empty list.
        release_rbuf();
        AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Release buf successful\n");
        if (!process_message()) return;
        break;
      }
      // Neither answer is dealt with inside this session: a retry is posted and the loop ends.
      case HTTP_AUTH:
      case HTTP_REDIRECT:
        AGENT_LOG(KIND_INFO, MOD_HANDLER, rc == HTTP_AUTH ? "NEED AUTH\n" : "REDIRECT \n");
        release_rbuf();
        post_retry();
        AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "POST SEM INFORM \n");
        return;
      // An empty message means the ACS has nothing more to ask. Pending requests now get their
      // turn under the same conditions as after a message; with none to send, the session is over.
      case HTTP_EMPTY:
        AGENT_LOG(KIND_INFO, MOD_HANDLER, "HTTP data is NULL\n");
        release_rbuf();
        AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Release buf successful\n");
        req_num = cpe_request_count();
        if (req_num > 0 && hold_req_val == 0 && inform_flag == 1) {
          if (handle_hold_req() != 0) return;
          break;
        }
        return;
      case HTTP_RETRY_AFTER:
        AGENT_LOG(KIND_INFO, MOD_HANDLER, "Retry-After\n");
        release_rbuf();
        post_retry_without_interval();
        return;
      case HTTP_TIMEOUT:
        AGENT_LOG(KIND_INFO, MOD_HANDLER, "408 Timeout \n");
        release_rbuf();
        post_retry();
        return;
      // The one case that keeps rbuf, since the next buffer will be appended to it.
      case HTTP_PARTIAL:
        AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Data is not full\n");
        partial = true;
        break;
      case HTTP_BAD:
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "HTTP PARSER ERROR\n");
        release_rbuf();
        return;
      default:
        release_rbuf();
        return;
    }
  }
}

// Body of the session thread. The globals outlive the thread before, so they are all reset before
// the Inform is built. If the Inform cannot be built a retry is posted, and on every path
// handle_termination still runs.
void *handle_recv_data(void *) {
  ACS_MAX_ENVELOPES = 1;
  cpe_env_num = 0;
  hold_req_val = 0;
  inform_flag = 0;
  req_num = 0;
  rbuf = nullptr;
  have_soap_head = 0;
  header_id_val[0] = '\0';
  begin_request_session();
  reset_http_session();
  // Nodes a session before left behind (it ended before its run) are freed.
  if (count_task_list(&cpe_task_list_head) > 0) destroy_task_list();
  init_task_list();
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Send Indorm \n");
  if (!gen_xml_header() || init_inform() != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Trigger Inform Failed\n");
    post_retry();
  } else {
    printf("trigger_inform starts");
    fflush(stdout);
    // The buffer is queued before SEM_SEND is posted, so the sender finds it when it wakes.
    if (save_send_data() == 0) {
      sem_post(&SEM_SEND);
      message_loop();
    }
  }
  handle_termination();
  return nullptr;
}

}  // namespace

int init_handler() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "pthread_attr_init failed .\n");
    return -1;
  }
  // Nothing joins this thread, so it must be detached for its resources to be freed when it ends.
  if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
    pthread_attr_destroy(&attr);
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "pthread_attr_setdetachstate Failed.\n");
    return -1;
  }
  session_thread_attr(&attr);
  pthread_t t;
  int rc = create_session_thread(&t, &attr, handle_recv_data);
  // The attributes matter only while the thread is created, so they are destroyed whether or not
  // that worked.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    if (rc == EAGAIN)
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "pthread_create(p_handler) failed, show cause: ? too much thread numbers.\n");
    else if (rc == EINVAL)
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "pthread_create(p_handler) failed, show cause: ? thread id illegality.\n");
    else
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "pthread_create(p_handler) failed, show cause: ? unknown.\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Init handler successful\n");
  return 0;
}

// Tries three times for a free buffer, sleeping one second after the first and second miss but not
// after the last. On failure xmlroot is deleted and cleared, so later cleanup does not free it
// again, and the caller must not post SEM_SEND.
int save_send_data() {
  qbuf *b = nullptr;
  for (int attempt = 0; attempt < 3 && !b; attempt++) {
    b = empty_qbuf_list.get(&empty_qbuf_list);
    if (!b) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "empty buffer is NULL\n");
      if (attempt < 2) sleep(1);
    }
  }
  if (!b) {
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't get empty buffer\n");
    return -1;
  }
  if (save_to_sendbuf(xmlroot, b->get_data(b)) < 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "savd send data error\n");
    // The unused buffer has to go back, or each failed save would leave one fewer for later
    // messages.
    empty_qbuf_list.put(&empty_qbuf_list, b);
    if (xmlroot) mxmlDelete(xmlroot);
    xmlroot = nullptr;
    return -1;
  }
  // The envelopes counted so far belong to the message being queued; the next one starts from 0.
  cpe_env_num = 0;
  send_qbuf_list.put(&send_qbuf_list, b);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Insert send_qbuf successful \n");
  return 0;
}

// One message at a time: the requests that do not fit wait for the ACS's
// answer to this one (HTTP has one request outstanding, and a request sent
// again before its answer would reach the ACS twice).
int handle_hold_req() {
  if (cpe_env_num == 0) {
    // A message without an envelope of its own (after an InformResponse
    // or a Fault) is replaced by the requests.
    if (xmlroot) mxmlDelete(xmlroot);
    xmlroot = nullptr;
    if (!gen_xml_header()) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Generate xml root failed\n");
      return -1;
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Generate xml header successs \n");
  }
  // With a limit of 1, no envelope yet and three requests pending, one is inserted and two wait
  // for the next answer. If cpe_env_num is already 1, none is added and the message goes out as it
  // is.
  while (unsigned(cpe_env_num) < ACS_MAX_ENVELOPES && req_num > 0) {
    // Each one sent is awaited from now on: the next one is again the first.
    if (insert_request(0) != 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Insert request to xml failed\n");
      return -1;
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Insert request to xml successful\n");
    cpe_env_num++;
    req_num--;
  }
  if (save_send_data() != 0) return -1;
  sem_post(&SEM_SEND);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Post SEM_SEND to send thread\n");
  return 0;
}

void handle_termination() {
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Start exec task\n");
  // Remembers the save for the end of this function: giSetPerformed is cleared right away, but the
  // changes are applied only after the transport has stopped.
  bool apply = false;
  if (giSetPerformed == 1 && giDontStoreConfig == 0) {
    if (dev_func(dev_saveconfig_func) != 0) AGENT_LOG(KIND_ERR, MOD_HANDLER, "call vendor device func fail!\n");
    giSetPerformed = 0;
    apply = true;
  }
  // A configuration restored in this session stops its save alone (what
  // the session set before it is no longer the configuration): the next
  // session's changes are saved and applied again.
  if (giDontStoreConfig == 1) giSetPerformed = 0;
  giDontStoreConfig = 0;
  exec_task();
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Exec task successful\n");
  rearm_waiting_requests();
  empty_qbuf_list.display(&empty_qbuf_list);
  send_qbuf_list.display(&send_qbuf_list);
  recv_qbuf_list.display(&recv_qbuf_list);
  // Frees a message that was built but is still held here when the session ends.
  if (xmlroot) {
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
  }
  release_rbuf();
  stop_transport();
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Stopped p_send p_recv\n");
  // A new ACS URL set in this session: its requests all went out with the
  // session's authentication; the next session, at the new ACS, starts
  // without one.
  if (auth_renew.exchange(0)) auth_status = 0;
  if (apply && dev_func(dev_applycmd_func) != 0) AGENT_LOG(KIND_ERR, MOD_HANDLER, "call vendor device func fail!\n");
  // The session's work is done: agent may be restarted now.
  release_session();
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Handler thread will closed\n");
}
