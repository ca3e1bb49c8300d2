// What the security manager's source files share beyond security.h: the
// argument form of an iptables command, small XML tree helpers and the
// private-data accessor.
#ifndef ORCH_SECURITY_INTERNAL_H
#define ORCH_SECURITY_INTERNAL_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orch.h"
#include "security.h"
#include "xmltree.h"

namespace security {

// An iptables command built word by word: fixed text is split at blanks,
// an outside value (address, device, port, day list ...) always stays one
// argument. Printed as the words joined by blanks.
class Ipt {
 public:
  explicit Ipt(const char *fixed) { Words(fixed); }
  Ipt &Words(const char *fixed);        // fixed text, split at blanks
  Ipt &Arg(const std::string &value) {  // one argument, whatever it holds
    args_.push_back(value);
    return *this;
  }
  void Run() const;
  // The same, printed and timed under the caller's source name and line.
  void Run(const char *source, int line) const;

 private:
  std::vector<std::string> args_;
};

inline SecurityPrivate_s *Priv(Instance_s *inst) {
  return inst ? static_cast<SecurityPrivate_s *>(inst->private_data) : nullptr;
}

// First child named name (any when NULL), or NULL.
TreeNode_s *Child(TreeNode_s *node, const char *name);
// Text of the child named name ("" when it has none), NULL when missing.
const char *Leaf(TreeNode_s *node, const char *name);
// Attribute text ("" for an attribute without value), NULL when missing.
const char *Attr(TreeNode_s *node, const char *name);
// Appends a new element (with text when value is not NULL); NULL on failure.
TreeNode_s *AddNode(TreeNode_s *parent, const char *name, const char *value);
// Sets (or adds) an attribute: 0, non-zero on failure.
int SetAttr(TreeNode_s *node, const char *name, const char *value);
// Sets the text of the child named name, adding it when missing: 0 or 1.
int SetLeaf(TreeNode_s *node, const char *name, const char *value);
// Detaches and frees node.
void DropNode(TreeNode_s *node);
// The transaction copy's settings/<sub> of the instance, or NULL.
TreeNode_s *TxNode(Instance_s *inst, const char *sub);
// Copies text into a field of size bytes, cut and terminated.
void CopyText(char *field, size_t size, const char *text);

// A port (1-65535) or a range low:high, as iptables' --dport takes it.
bool ValidPortItem(const char *s);
// A comma list of such ports (no empty item).
bool ValidPortList(const char *s);
// The first and last port of such an item; false for anything else.
bool PortSpan(const char *s, uint32_t *lo, uint32_t *hi);

// A flag leaf: on unless its text begins with "0" (a missing leaf is off).
inline uint32_t Flag(const char *text) { return text && text[0] != '0'; }
// Decimal value of a text, 0 when missing.
int32_t Num(const char *text);
inline bool Named(TreeNode_s *n, const char *name) { return n && n->name && !std::strcmp(n->name, name); }
// First child named "rule" whose attribute attr equals value, or NULL.
TreeNode_s *RuleWithAttr(TreeNode_s *parent, const char *attr, const char *value);
// The smallest id from 1 to ids.size() + 1 that no id takes.
uint32_t NextFreeId(const std::vector<int32_t> &ids);

template <class Node>
void Append(Node **head, Node *node) {
  while (*head) head = &(*head)->next;
  *head = node;
}

// One application of settings/app_db and its command chain, as a rule's
// application table references it.
struct AppCmdCache {
  int32_t id = 0;
  AppDbCommand_s *chain = nullptr;
  ~AppCmdCache() { free_appdb_cmds(chain); }
};
using AppCache = std::vector<std::unique_ptr<AppCmdCache>>;
// The cache entry of application id, read from app_db when not cached yet;
// NULL (and "Unknown app_db rule id %d" logged) when it has no such rule.
AppCmdCache *CachedApp(TreeNode_s *app_db, AppCache &cache, int32_t id);

// The mac, ip and ip_range children of a blocked_clients node appended to
// clients; an entry that is no MAC, address or address range is passed
// over and logged with "<inst>-<tag>". Answers the entries taken.
uint32_t ReadClients(const char *inst, const char *tag, TreeNode_s *list, int32_t rule_id,
                     SecurityClients_s *clients);

// The schedule node of a rule, when it has one: 0 (has set, out filled, or
// has cleared when there is none), 2 when a leaf is not of its form (logged
// with "<inst>-<tag>": the rule is passed over).
int ReadSchedule(const char *inst, const char *tag, TreeNode_s *rule, int32_t id, bool *has,
                 SecuritySchedule_s *out);
// Why an enabled port-forwarding rule of the transaction copy that names
// application app_id clashes, with that application's ports as they now
// stand, with another enabled rule's WAN ports ("" when none does).
std::string NATAppClash(Instance_s *inst, const char *app_id);

// Set of a rule's blocked_clients.ip, .ip_range, .mac or schedule.days,
// .start_time, .end_time field: 0, 22 for a value not of its form (logged,
// nothing stored), 1 when the node cannot be made, -1 for any other field.
int SetClientOrSchedule(const char *inst, const char *tag, TreeNode_s *rule, const char *field, const char *value);

// One line of the connection-tracking table (at most 1023 characters) as
// an entry that the caller frees with free; NULL when out of memory.
ConnEntry_s *NATParseConnLine(const char *text);

}  // namespace security

#endif
