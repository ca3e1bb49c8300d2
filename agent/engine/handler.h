/* The session handler p_handler: the Inform, the ACS messages one by one,
 * the CPE's own requests and the end of the session. */
#ifndef AGENT_ENGINE_HANDLER_H
#define AGENT_ENGINE_HANDLER_H

#include <atomic>

extern std::atomic<unsigned> ACS_MAX_ENVELOPES; /* envelopes one message may carry */
extern std::atomic<int> inform_flag;            /* the InformResponse was accepted */

/* Starts p_handler (detached); 0 or -1. */
int init_handler();
/* Turns xmlroot into a request in a free buffer and queues it; 0 or -1. */
int save_send_data();
/* Sends one message with up to ACS_MAX_ENVELOPES pending CPE requests (the
 * rest follow the ACS's answer); 0 or -1. */
int handle_hold_req();
/* The end of the session: save, deferred tasks, transport stopped, apply. */
void handle_termination();

#endif
