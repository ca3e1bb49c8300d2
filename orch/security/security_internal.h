// What the security manager's source files share beyond security.h: the
// argument form of an iptables command, small XML tree helpers and the
// private-data accessor.
#ifndef ORCH_SECURITY_INTERNAL_H
#define ORCH_SECURITY_INTERNAL_H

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

}  // namespace security

#endif
