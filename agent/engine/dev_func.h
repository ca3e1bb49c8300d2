/* What the device layer sees of the engine: the table of device functions,
 * their calling shapes, the records and the globals the two share.
 *
 * A device function never calls call_dev_func, dev_object_func or any role
 * call of the engine: device functions run one at a time under
 * dev_func_sem, which is not recursive, so such a call would hang the
 * engine for good. */
#ifndef AGENT_ENGINE_DEV_FUNC_H
#define AGENT_ENGINE_DEV_FUNC_H

#include <semaphore.h>
#include <stdint.h>

#include <atomic>

#include "tr69_conf.h"

/* The generic pointer kept in the table; callers cast it back to the shape
 * the function has. */
typedef void (*dev_fn_ptr)(void);

struct dev_func_entry {
  const char *name;
  dev_fn_ptr function;
};

/* Generated at build time from the device layer's list (dev_func.list):
 * sorted in strcmp order, one function per name, then a NULL row. */
extern const dev_func_entry dev_func_table[];
extern const int dev_func_table_rows;

/* Size of the text buffer a get of a string, dateTime or base64 value fills. */
#define DEV_VALUE_SIZE 61440

enum { DEV_OP_GET = 0, DEV_OP_SET = 1, DEV_OP_NOTI = 2, DEV_OP_DONE = 3 };
/* A set's result when the function keeps the value to judge it with the
 * request's other values: once every set of the request went through, the
 * engine calls the function again, op DEV_OP_DONE, value an int: 1 when the
 * request holds (judge and write; the result as a set's), 0 when it failed
 * (drop what was kept). The check of the values (dev_set_probe on) calls it
 * with 1 too, once all are checked: judge with nothing written, the result
 * as a set's; the drop (0) follows all the same. */
#define DEV_SET_DEFERRED 4
/* A set's result when writing the value does more than store it (a port's
 * admin state taken from a link reading, the ACS address and its
 * bootstrap, a diagnostics start, a list flushed and filled again): the
 * function keeps the value, and the engine writes it last, once every
 * other value of the request is written and nothing else can fail, by the
 * call op DEV_OP_DONE, value 1 (the result as a set's: 0, 1 restart, 2
 * diagnostics task, or a fault); value 0 drops it. Under the check of the
 * values the set judges the value with nothing written or started and
 * returns DEV_SET_LAST; the call with 1 then returns 0 (or the value's
 * fault) and writes nothing.
 *
 * What the engine asks of every set function:
 * - the check (dev_set_probe on) judges the value as the set would, with
 *   nothing stored, removed, started, raised or waited for, and returns
 *   the set's result (a fault, 0 or a kept code); a request the check
 *   refuses runs no set at all;
 * - a set takes back the value its get read before the request (the
 *   engine puts back what a later failure of the request leaves written;
 *   a kept value by a set of the value read, then DEV_OP_DONE 1). */
#define DEV_SET_LAST 5
enum { DEV_OBJ_ADD = 0, DEV_OBJ_DEL = 1 };

/* Shapes 1 and 2, parameter and object functions (called through
 * call_dev_func under dev_func_sem): f(op, value, locate, argv, argc).
 * value: get: a DEV_VALUE_SIZE text buffer or an int; set: the text or an
 * int; op 2: a dev_noti_sources record. Object functions take an int.
 * argv/argc are the '#' arguments of the name (NULL and 0 without any).
 * locate: the instance numbers of the object, outermost first (4 slots). */
typedef int (*dev_param_fn)(int op, void *value, int *locate, char **argv, int argc);

/* Shape 3, instance lists: f(list, locate). The list has
 * DEV_INST_LIST_MIN or more zeroed entries. */
typedef int (*dev_inst_fn)(int *list, int *locate);
#define DEV_INST_LIST_MIN 32

/* Shape 4, role functions without arguments. */
typedef int (*dev_role_fn)(void);

/* Shape 5, the command sender of the role "ktp_send_cmd". */
typedef int (*dev_cmd_fn)(const char *module, const char *key, const char *value);

/* Other role shapes. The roles manu, oui, class, serial, product_id and
 * paramkey are parameter functions (dev_param_fn). */
typedef int (*dev_buf_fn)(char *buf);                           /* wandev */
typedef int (*dev_data_fn)(char *data, int length);             /* taskweb, taskwst, taskfla */
typedef int (*dev_parse_fn)(char *image, int size, int index);  /* downpar */
typedef void (*dev_void_fn)(void);                              /* downkil */
typedef int (*dev_log_fn)(char *buf, int size);                 /* uplog */

/* Notification sources (op 2): the function stores count and a heap array
 * of 2 x count heap texts, (first word, second word) pairs; the engine
 * frees them. */
struct dev_noti_sources {
  int32_t count;
  char **texts;
};

/* The agent state record, agent.conf (five text lines in field order). */
struct agent_conf {
  char periodic_inform_time[24];
  char parameter_key[36];
  int32_t max_try_time;
  char reboot_cmd_key[36];
  int32_t flag_reboot;
};
typedef int (*dev_agent_conf_fn)(agent_conf *record); /* getagentconf, setagentconf */

typedef int (*dev_tr69_conf_fn)(tr69_conf *record); /* gettr69conf */

/* Globals shared with the device layer (defined once, in the engine). */
extern std::atomic<int> gIGD;              /* a whole-tree GetParameterValues runs */
extern std::atomic<unsigned> gReadNumber;  /* counts the whole-tree reads begun */
extern std::atomic<unsigned> gGetRequest;  /* the GetParameterValues running (its number), 0 between them */
extern std::atomic<int> giSetPerformed;    /* a set went through in this session */
extern std::atomic<int> giDontStoreConfig; /* skip the end-of-session save */
extern std::atomic<int> auth_status;       /* 0 none, 1 Basic, 2 Digest */
extern std::atomic<int> auth_renew;        /* clear auth_status when the session ends (a new ACS URL) */

#endif
