/* The Inform that opens every session, and the InformResponse. */
#ifndef AGENT_ENGINE_INFORM_H
#define AGENT_ENGINE_INFORM_H

#include <mxml.h>

#include <string>
#include <utility>
#include <vector>

/* One entry of the ParameterList. Text values are kept whole, whatever
 * their length. */
struct inform_param {
  std::string name;
  char type = 's';
  int ivalue = 0;
  std::string text;
  bool may_skip = false;
  bool skipped = false;
};

struct inform_record {
  std::string manufacturer, oui, product_class, serial;
  std::vector<std::pair<std::string, std::string>> events; /* code, command key */
  int max_envelopes = 1;
  int retry_count = 0;
  std::vector<inform_param> params;
};

/* Builds the Inform (or the 9002 fault that replaces it) into xmlroot; 0
 * when an envelope was built, -1 otherwise. */
int init_inform();
/* Reads one entry's type and value from the tree and the device; 0 or -1. */
int get_para_val(inform_param &entry);
int gen_inform_argument(const inform_record &rec, mxml_node_t *method);
int gen_para_list(const inform_record &rec, mxml_node_t *method);
/* The InformResponse; 0 or -1. */
int process_inform_resp(mxml_node_t *method);

#endif
