// Backup, restore and merge of the configuration.
#include "backup.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <nvs.h>

#include "config.h"
#include "config_internal.h"
#include "gw/be.h"
#include "gw/root.h"
#include "gw/safefile.h"
#include "log.h"
#include "mainloop.h"
#include "request.h"
#include "xmlwrite.h"

namespace {

// A file mapped whole (an empty file has no mapping and no bytes).
struct Mapped {
  int fd = -1;
  const uint8_t *data = nullptr;
  size_t size = 0;
  ~Mapped() {
    if (data) munmap(const_cast<uint8_t *>(data), size);
    if (fd >= 0) close(fd);
  }
  // 0, or the code of the step that failed: 14 open, 17 stat, 18 map.
  int map(int opened) {
    fd = opened;
    if (fd < 0) return NVS_OPEN_FAILED;
    struct stat st;
    if (fstat(fd, &st) != 0) return NVS_STAT_FAILED;
    size = static_cast<size_t>(st.st_size);
    if (size == 0) return 0;
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return NVS_MAP_FAILED;
    data = static_cast<const uint8_t *>(p);
    return 0;
  }
};

// A restore reads only a regular file that a download or an upload put
// below one of these folders; each step is opened without following a
// symbolic link, so the request cannot name any other file of the device.
const char *const kRestoreDirs[] = {"/var/tmp/", "/etc/tr069/download/"};

int open_restore_source(const char *path) {
  if (!path) return -1;
  bool allowed = false;
  for (const char *dir : kRestoreDirs)
    if (std::strncmp(path, dir, std::strlen(dir)) == 0 && path[std::strlen(dir)]) allowed = true;
  if (!allowed || std::strstr(path, "..")) {
    OrchLog(3, "Refused backup file path %s\n", path);
    return -1;
  }
  std::string root = gw::path("/");
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string rest = path + 1;
  while (fd >= 0) {
    size_t slash = rest.find('/');
    std::string part = rest.substr(0, slash);
    bool last = slash == std::string::npos;
    int next = -1;
    if (part.empty() && !last) { // "//": same folder
      rest.erase(0, 1);
      continue;
    }
    next = openat(fd, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY));
    close(fd);
    fd = next;
    if (last) break;
    rest.erase(0, slash + 1);
  }
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) OrchLog(3, "Refused backup file path %s\n", path);
  return fd;
}

void put_text(uint8_t *field, size_t size, const char *text) {
  std::memset(field, 0, size);
  std::memcpy(field, text, std::min(std::strlen(text), size - 1));
}

std::string field_text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// A parser holding text, or nothing when it does not parse.
XMLParser_s *parse_text(const char *text) {
  XMLParser_s *p = XMLCreateParser();
  if (p && XMLParseBuf(p, text) != XML_OK) {
    XMLDeleteParser(p);
    p = nullptr;
  }
  return p;
}

// Configuration paths follow the rule of the configuration file itself: a
// device path under the root, a relative one (orch's argument) as it is.
XMLParser_s *parse_file(const char *path) {
  XMLParser_s *p = XMLCreateParser();
  if (p && XMLParseFile(p, ConfigFilePath(path).c_str()) != XML_OK) {
    XMLDeleteParser(p);
    p = nullptr;
  }
  return p;
}

bool marked_extract(TreeNode_s *node) {
  const char *update = node ? TreeGetAttrValue(node, "update") : nullptr;
  return update && std::strncmp(update, "extract", 7) == 0;
}

// The node of target_root at the path of the first depth items of the stack.
TreeNode_s *find_target(const NodeStack_s *stack, int depth, TreeNode_s *target_root) {
  TreeNode_s *candidates = target_root, *match = nullptr;
  for (int i = 0; i < depth; i++) {
    match = nullptr;
    for (TreeNode_s *c = candidates; c; c = c->next)
      if (compare_nodes(c, stack->items[i]) == 0) {
        match = c;
        break;
      }
    if (!match) return nullptr;
    candidates = match->child;
  }
  return match;
}

bool push(NodeStack_s *s, TreeNode_s *n) {
  if (s->count + 1 > s->capacity) return false;
  s->items[s->count++] = n;
  return true;
}

TreeNode_s *pop(NodeStack_s *s) {
  if (s->count == 0) return nullptr;
  TreeNode_s *n = s->items[--s->count];
  s->items[s->count] = nullptr;
  return n;
}

int depth_of(const TreeNode_s *n) {
  int d = 0;
  for (const TreeNode_s *c = n ? n->child : nullptr; c; c = c->next) d = std::max(d, depth_of(c));
  return n ? d + 1 : 0;
}

// Dotted decimal version: the numbers, or false for any other text.
bool version_numbers(const char *text, std::vector<unsigned long> &out) {
  out.clear();
  const char *p = text;
  for (;;) {
    if (*p < '0' || *p > '9') return false;
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9') {
      if (v > 100000000UL) return false;
      v = v * 10 + static_cast<unsigned long>(*p++ - '0');
    }
    out.push_back(v);
    if (*p == '\0') return true;
    if (*p++ != '.') return false;
  }
}

// What orch cannot run without: the root "config" and the elements of the
// core managers, the logger's with its settings.
const char *const kRequiredNodes[] = {"config/core",   "config/devmgr",
                                      "config/cfgmgr", "config/tmrmgr",
                                      "config/msgmgr", "config/event",
                                      "config/logger/logger-0/settings"};

// A body may become the stored configuration only when it parses, has the
// core's elements and writes back (every later save writes it again).
bool restorable(const void *body, size_t length) {
  if (length > XML_MAX_SIZE || std::memchr(body, '\0', length)) return false;
  XMLParser_s *p = nullptr;
  bool ok = false;
  try {
    p = parse_text(std::string(static_cast<const char *>(body), length).c_str());
    std::string out;
    ok = p && std::strcmp(p->root->name, "config") == 0 && XMLTreeToString(p->root, out) == XML_OK;
  } catch (const std::bad_alloc &) {
    ok = false;
  }
  for (const char *path : kRequiredNodes)
    if (ok && !TreeFindNode(p->root, path)) {
      OrchLog(3, "Restored configuration lacks %s\n", path);
      ok = false;
    }
  XMLDeleteParser(p);
  return ok;
}

// Stores a body in the flash configuration area: the bytes stored, or -1.
int store_body(const void *body, size_t length) {
  if (!restorable(body, length)) {
    OrchLog(3, "Backup body is no configuration of this device\n");
    return -1;
  }
  int rc = ConfigStoreBuffer(body, static_cast<unsigned int>(length));
  // The library also answers small positive codes for failures: only the
  // whole image (header and body) counts as stored.
  if (rc < 0 || static_cast<size_t>(rc) < length + CFG_HEADER_LEN) {
    OrchLog(3, "Couldn't store the restored configuration (%d)\n", rc);
    return -1;
  }
  return rc;
}

// Opens, maps and checks a backup file; 0 with the body's place.
int load_backup(const char *path, Mapped &file, size_t &body_offset) {
  if (int rc = file.map(open_restore_source(path))) return rc;
  ConfigBackupHeader_s header;
  return BackupCheck(file.data, file.size, &header, &body_offset, 1);
}

} // namespace

extern "C" {

NodeStack_s *NodeStackCreate(int capacity) {
  if (capacity <= 0) return nullptr;
  auto *s = static_cast<NodeStack_s *>(std::calloc(1, sizeof(NodeStack_s)));
  if (!s) return nullptr;
  s->items = static_cast<TreeNode_s **>(std::calloc(static_cast<size_t>(capacity), sizeof(TreeNode_s *)));
  if (!s->items) {
    std::free(s);
    return nullptr;
  }
  s->capacity = capacity;
  return s;
}

void NodeStackFree(NodeStack_s *stack) {
  if (!stack) return;
  std::free(stack->items);
  std::free(stack);
}

int BackupCheck(const uint8_t *data, size_t length, ConfigBackupHeader_s *header, size_t *body_offset,
                int verbose) {
  // A file shorter than its header has no body length at all.
  if (!data || length < BACKUP_HEADER_LEN) {
    if (verbose) OrchLog(3, "Backup file too short (%zu bytes)\n", length);
    return -1;
  }
  std::memcpy(header->magic, data, 4);
  header->version = gw_get_be32(data + 4);
  std::memcpy(header->model, data + 8, 16);
  std::memcpy(header->firmware, data + 24, 16);
  header->time = gw_get_be32(data + 40);
  header->body_cksum = gw_get_be32(data + 44);
  header->header_cksum = gw_get_be32(data + 48);
  uint32_t body = CalcCksum(data + BACKUP_HEADER_LEN, length - BACKUP_HEADER_LEN);
  uint32_t head = CalcCksum(data, 48);
  std::string model = field_text(header->model, sizeof header->model);
  if (verbose) {
    std::printf("\nuidataCRC %d p:%d, uiHeaderCRC %d p: %d,headerprID=%s, productName=%s\n\n",
                static_cast<int>(body), static_cast<int>(header->body_cksum), static_cast<int>(head),
                static_cast<int>(header->header_cksum), model.c_str(), BACKUP_MODEL);
    std::fflush(stdout);
  }
  if (body != header->body_cksum || head != header->header_cksum || model != BACKUP_MODEL) return -1;
  // Only a configuration that reads back may replace the stored one; a body
  // beyond what the parser takes is not even copied.
  const size_t body_len = length - BACKUP_HEADER_LEN;
  XMLParser_s *p = nullptr;
  if (body_len <= XML_MAX_SIZE && !std::memchr(data + BACKUP_HEADER_LEN, '\0', body_len)) {
    try {
      p = parse_text(std::string(reinterpret_cast<const char *>(data) + BACKUP_HEADER_LEN, body_len).c_str());
    } catch (const std::bad_alloc &) {
      p = nullptr;
    }
  }
  if (!p) {
    if (verbose) OrchLog(3, "Backup body is no configuration\n");
    return -1;
  }
  XMLDeleteParser(p);
  *body_offset = BACKUP_HEADER_LEN;
  return 0;
}

int backup_config_file(const char *source, const char *backup) {
  const std::string src = ConfigFilePath(source ? source : "");
  struct stat st;
  if (stat(src.c_str(), &st) != 0) return NVS_STAT_FAILED;
  Mapped in;
  if (int rc = in.map(open(src.c_str(), O_RDONLY | O_CLOEXEC))) return rc;

  std::string file;
  try {
    file.resize(BACKUP_HEADER_LEN);
    file.append(reinterpret_cast<const char *>(in.data), in.size);
  } catch (const std::bad_alloc &) {
    return NVS_MAP_FAILED;
  }
  uint8_t *header = reinterpret_cast<uint8_t *>(&file[0]);
  std::memcpy(header, BACKUP_MAGIC, 4);
  gw_put_be32(header + 4, BACKUP_VERSION);
  put_text(header + 8, 16, BACKUP_MODEL);
  put_text(header + 24, 16, BACKUP_FIRMWARE);
  gw_put_be32(header + 40, static_cast<uint32_t>(std::time(nullptr)));
  gw_put_be32(header + 44, CalcCksum(in.data, in.size));
  gw_put_be32(header + 48, CalcCksum(header, 48));

  // The backup's folder (/var/tmp) is open to everyone, and the backup holds
  // the device's secrets.
  if (gw::write_file(ConfigFilePath(backup ? backup : ""), file.data(), file.size(), 0600) != 0)
    return NVS_WRITE_INCOMPLETE;
  return 0;
}

int backup_extracted_config_file(void) {
  XMLParser_s *config = parse_file(gpcConfigFile);
  XMLParser_s *rules = parse_file(BACKUP_RULES_FILE);
  NodeStack_s *stack = NodeStackCreate(BACKUP_STACK_SIZE);
  int rc;
  if (!config || !rules || !stack) {
    rc = backup_config_file(gpcConfigFile, BACKUP_FILE);
  } else if (visit_nodes(rules->root, config->root, extract_nodes, stack, add_config_version) != 0) {
    rc = -1;
  } else if (XMLWriteToFile(config, ConfigFilePath(BACKUP_REDUCED_FILE).c_str()) != XML_OK) {
    rc = -1;
  } else {
    rc = backup_config_file(BACKUP_REDUCED_FILE, BACKUP_FILE);
  }
  NodeStackFree(stack);
  XMLDeleteParser(rules);
  XMLDeleteParser(config);
  return rc;
}

int restore_config_file(const char *path) {
  Mapped file;
  size_t body = 0;
  if (int rc = load_backup(path, file, body)) return rc;
  return store_body(file.data + body, file.size - body);
}

int restore_extracted_config_file(const char *path) {
  std::string text;
  {
    Mapped file;
    size_t body = 0;
    if (int rc = load_backup(path, file, body)) return rc;
    try {
      text.assign(reinterpret_cast<const char *>(file.data) + body, file.size - body);
    } catch (const std::bad_alloc &) {
      return NVS_MAP_FAILED; // no memory for the copy
    }
  }
  if (merge_extracted_config(text.c_str()) != 0) return -1;
  long length = 0;
  char *merged = nullptr;
  if (read_file_to_buffer(BACKUP_MERGED_FILE, &length, &merged) != 0) return -1;
  int rc = store_body(merged, static_cast<size_t>(length));
  std::free(merged);
  return rc;
}

int merge_extracted_config(const char *body) {
  XMLParser_s *backup = XMLCreateParser();
  if (!backup) return -1;
  // A body that does not parse is never stored.
  if (!body || XMLParseBuf(backup, body) != XML_OK) {
    XMLDeleteParser(backup);
    return -1;
  }
  XMLParser_s *rules = parse_file(BACKUP_RULES_FILE);
  XMLParser_s *current = parse_file(gpcConfigFile);
  NodeStack_s *stack = NodeStackCreate(BACKUP_STACK_SIZE);
  bool merged = true;
  // Without rules or a current configuration the backup goes in unchanged.
  if (rules && current && stack) {
    merged = visit_nodes(rules->root, backup->root, merge_extracted_nodes, stack, compare_config_versions) == 0 &&
             visit_nodes(backup->root, current->root, update_node_values, stack, remove_config_version) == 0;
  }
  // The merged configuration follows the rules it was merged under: it
  // carries their version, so that a backup of it restores again.
  if (merged && rules && current && stack) merged = add_config_version(rules->root, backup->root) == 0;
  int rc = -1;
  if (merged && XMLWriteToFile(backup, ConfigFilePath(BACKUP_MERGED_FILE).c_str()) == XML_OK) rc = 0;
  NodeStackFree(stack);
  XMLDeleteParser(current);
  XMLDeleteParser(rules);
  XMLDeleteParser(backup);
  return rc;
}

int read_file_to_buffer(const char *path, long *length, char **buffer) {
  const std::string file = gw::path(path ? path : "");
  FILE *f = std::fopen(file.c_str(), "rb");
  if (!f) {
    OrchLog(4, "Can't open file %s\n", path ? path : "");
    return -1;
  }
  long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
  std::rewind(f);
  char *buf = size >= 0 ? static_cast<char *>(std::calloc(static_cast<size_t>(size) + 1, 1)) : nullptr;
  if (!buf) {
    OrchLog(4, "Can not allocate memory\n");
    std::fclose(f);
    return -1;
  }
  size_t got = std::fread(buf, 1, static_cast<size_t>(size), f);
  std::fclose(f);
  if (got != static_cast<size_t>(size)) {
    OrchLog(4, "Read file %s error\n", path);
    std::free(buf);
    return -1;
  }
  OrchLog(4, "Read %ld btyes from  file %s  %ld\n", size, path, static_cast<long>(std::strlen(buf)));
  *length = size;
  *buffer = buf;
  return 0;
}

int visit_nodes(TreeNode_s *rules_root, TreeNode_s *target_root, NodeVisitor_f visitor, NodeStack_s *stack,
                RootCheck_f root_check) {
  if (!rules_root || !target_root || !visitor || !stack) return -1;
  // A path deeper than the stack could not be followed: refuse the walk.
  if (depth_of(rules_root) > stack->capacity - stack->count) {
    OrchLog(3, "Rules nested deeper than %d levels\n", stack->capacity);
    return -1;
  }
  if (root_check && root_check(rules_root, target_root) != 0) return -1;
  int base = stack->count;
  TreeNode_s *current = rules_root;
  for (;;) {
    // A replacement can be deeper than the rules were: stop rather than
    // lose track of the path.
    if (!push(stack, current)) {
      while (stack->count > base) pop(stack);
      return -1;
    }
    visitor(stack, &current, target_root);
    if (current->child) {
      current = current->child;
      continue;
    }
    TreeNode_s *popped = pop(stack);
    while (popped && !popped->next && stack->count > base) popped = pop(stack);
    // The root's own siblings are not part of the walk.
    if (!popped || stack->count <= base) break;
    current = popped->next;
  }
  while (stack->count > base) pop(stack);
  return 0;
}

int compare_nodes(const TreeNode_s *a, const TreeNode_s *b) {
  if (!a || !b || !a->name || !b->name || std::strcmp(a->name, b->name) != 0) return -1;
  const char *ia = TreeGetAttrValue(const_cast<TreeNode_s *>(a), "id");
  const char *ib = TreeGetAttrValue(const_cast<TreeNode_s *>(b), "id");
  TreeAttr_s *fa = TreeFindAttr(const_cast<TreeNode_s *>(a), "id");
  TreeAttr_s *fb = TreeFindAttr(const_cast<TreeNode_s *>(b), "id");
  if (!fa && !fb) return 0;
  if (!fa || !fb) return -1;
  if (!ia && !ib) return 0;
  if (!ia || !ib) return -1;
  return std::strcmp(ia, ib) == 0 ? 0 : -1;
}

int extract_nodes(NodeStack_s *stack, TreeNode_s **current, TreeNode_s *target_root) {
  if (!marked_extract(*current)) return 0;
  TreeNode_s *target = find_target(stack, stack->count, target_root);
  if (!target || !target->parent) return -1;
  TreeDeleteNode(target);
  return 0;
}

int merge_extracted_nodes(NodeStack_s *stack, TreeNode_s **current, TreeNode_s *target_root) {
  if (stack->count < 2 || !marked_extract(*current)) return -1;
  TreeNode_s *parent = find_target(stack, stack->count - 1, target_root);
  if (!parent) return -1;
  TreeNode_s *copy = TreeCopyNode(*current);
  if (!copy) return -1;
  // The backup's own node at that path gives way to the placeholder, so
  // the merged configuration holds the node once.
  TreeNode_s *existing = nullptr;
  for (TreeNode_s *c = parent->child; c; c = c->next)
    if (compare_nodes(c, *current) == 0) {
      existing = c;
      break;
    }
  if (existing ? TreeReplaceNode(existing, copy) != 0 : TreeAddChild(parent, copy) != 0) {
    TreeDeleteNode(copy);
    return -1;
  }
  TreeDeleteNode(existing);
  return 0;
}

int update_node_values(NodeStack_s *stack, TreeNode_s **current, TreeNode_s *target_root) {
  if (!marked_extract(*current)) return 0;
  TreeNode_s *device = find_target(stack, stack->count, target_root);
  if (!device) return -1; // the placeholder stays
  if (stack->count == 0 || stack->items[stack->count - 1] != *current) return -2;
  TreeNode_s *copy = TreeCopyNode(device);
  if (!copy || TreeReplaceNode(*current, copy) != 0) {
    TreeDeleteNode(copy);
    return -1;
  }
  TreeDeleteNode(*current);
  *current = copy;
  stack->items[stack->count - 1] = copy;
  return 0;
}

int add_config_version(TreeNode_s *rules_root, TreeNode_s *config_root) {
  const char *version = TreeGetAttrValue(rules_root, "e_version");
  if (compare_nodes(rules_root, config_root) != 0 || !version) return -1;
  // Set, not added: a second attribute of one name would make the file
  // ill-formed.
  if (TreeAttr_s *a = TreeFindAttr(config_root, "e_version")) return TreeSetAttrValue(a, version) == 0 ? 0 : -1;
  TreeAttr_s *a = TreeCreateAttr();
  if (!a || TreeSetAttrName(a, "e_version") || TreeSetAttrValue(a, version) || TreeAddAttr(config_root, a)) {
    TreeDeleteAttr(a);
    return -1;
  }
  return 0;
}

int compare_config_versions(TreeNode_s *rules_root, TreeNode_s *backup_root) {
  if (compare_nodes(rules_root, backup_root) != 0) return -1;
  const char *rules = TreeGetAttrValue(rules_root, "e_version");
  const char *backup = TreeGetAttrValue(backup_root, "e_version");
  std::vector<unsigned long> r, b;
  if (!rules || !backup || !version_numbers(rules, r) || !version_numbers(backup, b)) return -1;
  // Compared number by number: rules 2.5 take a backup 2, rules 21 do not
  // take a backup 2, nor rules 1.10 a backup 1.1.
  if (b.size() > r.size()) return -1;
  for (size_t i = 0; i < b.size(); i++)
    if (b[i] != r[i]) return -1;
  return 0;
}

int remove_config_version(TreeNode_s *backup_root, TreeNode_s *current_root) {
  if (compare_nodes(backup_root, current_root) != 0) return -1;
  TreeAttr_s *a = TreeFindAttr(backup_root, "e_version");
  if (!a || !a->value || !a->value[0]) return -1;
  TreeRemoveAttr(backup_root, a);
  TreeDeleteAttr(a);
  return 0;
}

int BackupCommand(const char *instance, UIKeyList_s *response, const char *key, const char *value,
                  uint32_t *code) {
  const bool plain_backup = std::strcmp(key, "backup_file") == 0;
  const bool plain_restore = std::strcmp(key, "restore_config") == 0;
  if (plain_backup || std::strcmp(key, "backup_extracted_file") == 0) {
    int rc = plain_backup ? backup_config_file(gpcConfigFile, BACKUP_FILE) : backup_extracted_config_file();
    char text[16];
    std::snprintf(text, sizeof text, "%d", rc);
    QueryAddToResponse(instance, response, key, text);
    *code = 0;
    return 1;
  }
  if (plain_restore || std::strcmp(key, "restore_extracted_config") == 0) {
    int rc = plain_restore ? restore_config_file(value) : restore_extracted_config_file(value);
    // A stored image is at least its 16-byte header and a 4-byte document,
    // so the small codes of the file steps never read as success.
    bool ok = rc > NVS_MAP_FAILED;
    if (ok) bIsDefaultConfig = 0;
    QueryAddToResponse(instance, response, key, ok ? "0" : "-1");
    *code = ok ? 0 : static_cast<uint32_t>(-1);
    return 1;
  }
  return 0;
}

} // extern "C"
