// Small helpers over configuration copies shared by the LAN managers.
#ifndef ORCH_LAN_TREE_H
#define ORCH_LAN_TREE_H

#include <cstdint>
#include <cstring>
#include <string>

#include "fieldtext.h"
#include "xmltree.h"

namespace lan {

// First child of node with that element name, or nullptr.
inline TreeNode_s *Child(TreeNode_s *node, const char *name) {
  for (TreeNode_s *c = node ? node->child : nullptr; c; c = c->next)
    if (c->name && std::strcmp(c->name, name) == 0) return c;
  return nullptr;
}

// Text of the child leaf, "" for an empty one, nullptr when missing.
inline const char *Leaf(TreeNode_s *node, const char *name) {
  TreeNode_s *c = Child(node, name);
  if (!c) return nullptr;
  return c->value ? c->value : "";
}

inline const char *Text(TreeNode_s *node) { return node && node->value ? node->value : ""; }

// Equal texts, false when either is missing.
using orch::Is;

inline bool StartsWith(const char *text, const char *prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Copies text into out (size bytes), cut to size - 1 characters.
inline void CopyCut(char *out, size_t size, const char *text) {
  size_t n = text ? std::strlen(text) : 0;
  if (n > size - 1) n = size - 1;
  if (n) std::memcpy(out, text, n);
  out[n] = '\0';
}

// Writes settings/<leaf> below top (the first child of an instance's
// transaction copy), making the leaf when it is missing: 0 done, 20 when
// the leaf cannot be made, 1 without settings or when the write fails.
inline uint32_t SetSetting(TreeNode_s *top, const char *leaf, const char *value) {
  TreeNode_s *settings = top ? TreeFindNode(top, "settings") : nullptr;
  if (!settings) return 1;
  const std::string path = std::string("settings/") + leaf;
  if (!TreeFindNode(top, path.c_str())) {
    TreeNode_s *node = TreeCreateNode();
    if (!node || TreeSetNodeName(node, leaf) != 0 || TreeAddChild(settings, node) != 0) {
      if (node) TreeDeleteNode(node);
      return 20;
    }
  }
  return TreeSetKeyContent(top, path.c_str(), value) == 0 ? 0 : 1;
}

}  // namespace lan

#endif
