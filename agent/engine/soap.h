/* The SOAP layer: outgoing envelopes and CWMP faults, the dateTime texts,
 * and on the receiving side the parsed ACS message, its header and the
 * dispatch of its method to the RPC handler that owns it. */
#ifndef AGENT_ENGINE_SOAP_H
#define AGENT_ENGINE_SOAP_H

#include <mxml.h>
#include <stddef.h>
#include <time.h>

#define FAULT_TEXT 260      /* a fault text and its NUL */
#define HEADER_ID_TEXT 257  /* a cwmp:ID and its NUL */
#define METHOD_NAME_MAX 54  /* longest method name a fault can echo */
#define TIME_TEXT 20        /* "YYYY-MM-DDTHH:MM:SS" and its NUL */

extern mxml_node_t *xmlroot;  /* outgoing document under construction */
extern mxml_node_t *xmltop;   /* parsed incoming message */

/* The envelope of the incoming message: the first pair is filled, the
 * second stays empty and ends the list. */
struct soap_head_method {
  mxml_node_t *header;
  mxml_node_t *method;
};
extern soap_head_method p[2];

extern short have_soap_head;                  /* the next envelope carries a header */
extern char header_id_val[HEADER_ID_TEXT];    /* cwmp:ID of that header */
extern short hold_req_val;                    /* HoldRequests of the last ACS message */
extern int cpe_env_num;                       /* envelopes in the message being built */

/* Building; each returns the element made, or NULL (logged). */
mxml_node_t *gen_xml_header();  /* also becomes xmlroot */
mxml_node_t *gen_env(mxml_node_t *parent);
mxml_node_t *gen_soap_header(mxml_node_t *env);  /* env itself without a header */
mxml_node_t *gen_soap_body(mxml_node_t *env);
mxml_node_t *gen_method_name(const char *name, mxml_node_t *body);
mxml_node_t *gen_soap_frame(const char *method);  /* method element under xmlroot */
mxml_node_t *gen_soap_fault(mxml_node_t *body);   /* its "detail" */
mxml_node_t *gen_cwmp_fault(mxml_node_t *detail, int code, const char *method);
mxml_node_t *gen_method_fault(mxml_node_t *doc, const char *method, int code);
mxml_node_t *gen_para_fault(mxml_node_t *cwmp_fault, const char *method, const char *param, int code);

/* Copies the fault table's text for code into dst (FAULT_TEXT bytes); 0, or
 * -1 for a code outside the table. */
int get_fault_string(int code, char *dst);

/* "YYYY-MM-DDTHH:MM:SS" (UTC) into dst (TIME_TEXT bytes); 0 or -1. */
int format_time(time_t secs, char *dst);

/* Results of strtimetosec. */
enum { STRTIME_OK = 0, STRTIME_UNKNOWN = 1, STRTIME_FAIL = -1 };
/* Reads a dateTime text as UTC into *secs. "0001-01-01T00:00:00" is the
 * protocol's unknown time (STRTIME_UNKNOWN, *secs untouched); a text that
 * does not read or lies outside the 32-bit range fails. */
int strtimetosec(const char *text, long long *secs);

/* Receiving. */
int get_head_method(char *text);               /* fills xmltop and p[0]; 0 or -1 */
int process_soap_head(mxml_node_t *header);    /* always 0 */
int process_method(mxml_node_t *method);       /* 0, or -1 when the handler failed */
int filter(char *text);                        /* 0 or -1 */

/* One row of the method table. */
typedef int (*soap_method_handler)(mxml_node_t *method);
struct soap_method_row {
  const char *name;
  soap_method_handler handler;
  bool tree_lock;  /* runs under tree_lock */
  bool counts;     /* a success added an envelope (cpe_env_num) */
};
/* process_method over a table ending with a row whose name is NULL. */
int dispatch_method(mxml_node_t *method, const soap_method_row *rows);

/* The first element in document order below top whose name contains part;
 * the element's first text, or "" when it has none. */
mxml_node_t *find_element_part(mxml_node_t *top, const char *part);
const char *element_text(mxml_node_t *element);

/* Element children: the first and the next element whose name contains
 * part (any element for NULL). */
mxml_node_t *child_element(mxml_node_t *parent, const char *part);
mxml_node_t *next_element(mxml_node_t *element, const char *part);
/* The value of the first attribute whose name contains part, or NULL. */
const char *attr_part(mxml_node_t *element, const char *part);

/* Drops what xmlroot holds so far (a fault replaces a response being built). */
void clear_reply();
/* An element with one text child under parent; NULL when it cannot be built. */
mxml_node_t *text_child(mxml_node_t *parent, const char *name, const char *text);

#endif
