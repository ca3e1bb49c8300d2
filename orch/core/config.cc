// The running configuration tree and the configuration API.
#include "config.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config_internal.h"
#include "gw/root.h"
#include "log.h"
#include "orch.h"
#include "xmlwrite.h"

// Holds the running configuration as one parsed tree and serves every read and edit from it.
// Instance names are turned into paths below the root, and lookups and edits go through those
// paths. Reads hand out detached copies, and edits put in a copy of the caller's node, so
// ownership never crosses the interface except through the direct pointers of ConfigGetRoot and
// ConfigFindInstance. A tree must first be installed by ParseConfig or ConfigStartEmpty; until
// then lookups find nothing. Edits stay in memory until ConfigSaveToFile writes them out.
uint8_t bIsDefaultConfig = 0;

namespace {

// Owns the running tree. Replacing it frees every node, so a direct pointer into the tree must not
// be kept across a new parse or an empty start.
XMLParser_s *g_running = nullptr;

void log_error(const char *format, const char *arg) { OrchLog(3, format, arg); }

// Manager name of an instance name (text before the first dash); false for
// a name without a dash or one that would escape its place in the tree.
bool manager_of(const char *instance, std::string &manager) {
  if (!instance) return false;
  const char *dash = std::strchr(instance, '-');
  // The name is pasted into a tree path, so a slash would add levels to it. "wan-0" gives manager
  // "wan"; "-0" is refused because its manager part would be empty.
  if (!dash || dash == instance || std::strchr(instance, '/')) return false;
  manager.assign(instance, static_cast<size_t>(dash - instance));
  return true;
}

TreeNode_s *root_of(XMLParser_s *parser) { return parser ? parser->root : nullptr; }

TreeNode_s *find_instance(XMLParser_s *parser, const char *instance) {
  std::string manager;
  if (!manager_of(instance, manager)) return nullptr;
  return TreeFindNode(root_of(parser), ("config/" + manager + "/" + instance).c_str());
}

} // namespace

extern "C" {

int ParseConfig(const char *path) {
  if (!path) return 1;
  XMLParser_s *parser = XMLCreateParser();
  if (!parser) return 1;
  int rc = XMLParseFile(parser, ConfigFilePath(path).c_str());
  if (rc != XML_OK) {
    OrchLog(2, "Cannot parse XML file Line=%d Col:%d. Error:%s\n", parser->line, parser->column,
            XMLGetErrString(rc));
    XMLDeleteParser(parser);
    // A failed parse also drops the previous tree, so the caller has to load another file or start
    // empty before lookups work again.
    XMLDeleteParser(g_running);
    g_running = nullptr;
    return 1;
  }
  XMLDeleteParser(g_running);
  g_running = parser;
  OrchLog(6, "XML file(%s) is parsed succesfully\n", path);
  return 0;
}

TreeNode_s *ConfigGetRoot(void) { return root_of(g_running); }

TreeNode_s *ConfigRead(const char *path) {
  return TreeCopyNode(TreeFindNode(ConfigGetRoot(), path));
}

TreeNode_s *ConfigReadChildWithIndex(const char *path, int index) {
  return TreeCopyNode(TreeFindChildWithIndex(TreeFindNode(ConfigGetRoot(), path), index));
}

TreeNode_s *ConfigReadInstanceFromXML(const char *instance, const char *sub_path, XMLParser_s *parser) {
  TreeNode_s *node = find_instance(parser, instance);
  // The search starts at the instance's children, so sub_path begins with a child's name, as in
  // "settings/enabled", not with the instance's own.
  if (node && sub_path && sub_path[0] && sub_path[0] != ' ')
    node = TreeFindNode(node->child, sub_path);
  return TreeCopyNode(node);
}

TreeNode_s *ConfigReadInstance(const char *instance, const char *sub_path) {
  return ConfigReadInstanceFromXML(instance, sub_path, g_running);
}

int ConfigAddInstance(const char *instance, TreeNode_s *node) {
  std::string manager;
  if (!manager_of(instance, manager)) {
    log_error("Invalid instance name %s\n", instance ? instance : "");
    return 1;
  }
  TreeNode_s *parent = TreeFindNode(ConfigGetRoot(), ("config/" + manager).c_str());
  if (!parent) return 2;
  // The caller keeps its node. An element of the same name is not looked for here, so the caller
  // checks first, as commit does with ConfigFindInstance.
  TreeNode_s *copy = TreeCopyNode(node);
  if (!copy || TreeAddChild(parent, copy) != 0) {
    TreeDeleteNode(copy);
    return 2;
  }
  return 0;
}

int ConfigUpdateInstance(const char *instance, TreeNode_s *node) {
  if (!instance || !node) return 1;
  std::string manager;
  if (!manager_of(instance, manager)) {
    log_error("Invalid instance name: %s\n", instance);
    return 2;
  }
  TreeNode_s *old = find_instance(g_running, instance);
  if (!old) return 3;
  TreeNode_s *copy = TreeCopyNode(node);
  if (!copy) return 4;
  // The old element is freed only once the copy has taken its place, so a failure leaves the
  // running configuration as it was. Pointers to the old element are dead afterwards, which is why
  // commit compares the two before calling this.
  if (TreeReplaceNode(old, copy) != 0) {
    TreeDeleteNode(copy);
    return 5;
  }
  TreeDeleteNode(old);
  return 0;
}

int ConfigDeleteInstance(const char *instance) {
  std::string manager;
  if (!manager_of(instance, manager)) {
    log_error("Invalid instance name %s\n", instance ? instance : "");
    return 1;
  }
  TreeNode_s *node = find_instance(g_running, instance);
  if (!node) return 2;
  TreeDeleteNode(node);
  return 0;
}

int ConfigSaveToFile(const char *path) {
  if (!g_running || !path) return -1;
  // The new document goes to a side file, is read back, and only then takes
  // the configuration file's place: the file that reaches flash is whole.
  const std::string file = ConfigFilePath(path);
  // The side file lies in the same directory, so the rename stays within one file system and
  // replaces the old file in a single step.
  const std::string side = file + ".new";
  if (XMLWriteToFile(g_running, side.c_str()) != XML_OK) {
    unlink(side.c_str());
    return -1;
  }
  XMLParser_s *check = XMLCreateParser();
  int rc = check ? XMLParseFile(check, side.c_str()) : XML_ERR_NOMEM;
  XMLDeleteParser(check);
  if (rc != XML_OK || rename(side.c_str(), file.c_str()) != 0) {
    unlink(side.c_str());
    return -1;
  }
  return 0;
}

TreeNode_s *ConfigFindInstance(const char *instance) { return find_instance(g_running, instance); }

long ConfigSavedSizeWith(const char *instance, const TreeNode_s *element, long *now) {
  // Elements are written without indentation, so each one's text is the
  // same inside the document as alone (after the declaration).
  std::string doc, before, after;
  if (!g_running || !element || XMLTreeToString(g_running->root, doc) != XML_OK ||
      XMLTreeToString(element, after) != XML_OK)
    return -1;
  // A new instance's element is added; otherwise it takes the old one's place.
  if (TreeNode_s *old = find_instance(g_running, instance)) {
    if (XMLTreeToString(old, before) != XML_OK) return -1;
  } else {
    // Only the declaration is subtracted, because the new element's text brings its own. With a
    // 1000-byte document, a 40-byte declaration and 140 bytes for the element with declaration,
    // the result is 1100. When replacing, both texts include the declaration and it cancels out.
    before.assign(doc, 0, doc.find("?>\n") + 3);
  }
  *now = static_cast<long>(doc.size());
  return static_cast<long>(doc.size() - before.size() + after.size());
}

int ConfigStartEmpty(void) {
  XMLParser_s *parser = XMLCreateParser();
  // Unlike a failed parse, a failure here leaves the running tree in place.
  if (!parser || !(parser->root = TreeCreateNode()) || TreeSetNodeName(parser->root, "config")) {
    XMLDeleteParser(parser);
    return 1;
  }
  XMLDeleteParser(g_running);
  g_running = parser;
  return 0;
}

void ConfigFree(TreeNode_s *copy) { TreeDeleteNode(copy); }

TreeNode_s *ConfigNewNode(const char *name, const char *text) {
  TreeNode_s *n = TreeCreateNode();
  if (!n) return nullptr;
  if (TreeSetNodeName(n, name) != 0 || (text && TreeSetNodeValue(n, text) != 0)) {
    TreeDeleteNode(n);
    return nullptr;
  }
  return n;
}

TreeNode_s *ConfigAppendNode(TreeNode_s *parent, const char *name, const char *text) {
  TreeNode_s *n = parent ? ConfigNewNode(name, text) : nullptr;
  // Once added, the node belongs to parent; the returned pointer is for filling it in, not for
  // ConfigFree.
  if (n && TreeAddChild(parent, n) != 0) {
    TreeDeleteNode(n);
    return nullptr;
  }
  return n;
}

uint8_t IsDefaultConfig(void) { return bIsDefaultConfig; }

void ConfigResetForTests(void) {
  XMLDeleteParser(g_running);
  g_running = nullptr;
  bIsDefaultConfig = 0;
}

} // extern "C"
