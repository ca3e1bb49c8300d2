// XML tree library: Mini-XML reads the document as a stream of SAX events
// and we build our own TreeNode_s tree from them, so mxml never holds more
// than the chain of open elements. Writing is ours as well.
#include "xmltree.h"

#include "xmlwrite.h"

#include "gw/safefile.h"

#include <mxml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

char *dup_text(const char *s) {
  return s ? strdup(s) : nullptr;
}

// Replaces *slot by a copy of text; 0 on success.
int store_text(char **slot, const char *text) {
  char *copy = nullptr;
  if (text && !(copy = strdup(text))) return 1;
  free(*slot);
  *slot = copy;
  return 0;
}

void free_attrs(TreeAttr_s *a) {
  while (a) {
    TreeAttr_s *next = a->next;
    TreeDeleteAttr(a);
    a = next;
  }
}

// Frees a node, its following siblings and everything below them without
// recursion: children are spliced into the sibling chain before their parent
// is freed.
void free_chain(TreeNode_s *n) {
  while (n) {
    if (n->child) {
      TreeNode_s *last = n->child;
      while (last->next) last = last->next;
      last->next = n->next;
      n->next = n->child;
      n->child = nullptr;
    }
    TreeNode_s *next = n->next;
    free(n->name);
    free(n->value);
    free_attrs(n->attr);
    free(n);
    n = next;
  }
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool all_ws(const char *s) {
  for (; *s; ++s)
    if (!is_ws(*s)) return false;
  return true;
}

// Names are the ASCII subset of XML names, for the reader and the writer
// alike: a document that reads always writes back.
bool name_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool name_char(unsigned char c) {
  return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool valid_name(const char *s) {
  if (!s || !name_start(static_cast<unsigned char>(*s))) return false;
  for (++s; *s; ++s)
    if (!name_char(static_cast<unsigned char>(*s))) return false;
  return true;
}

// --- parsing ---------------------------------------------------------------

struct Frame {
  TreeNode_s *node;
  TreeNode_s *tail;  // last child, for appending in order
  std::string text;
};

struct ParseState {
  FILE *fp = nullptr;
  TreeNode_s *root = nullptr;
  std::vector<Frame> stack;
  size_t nodes = 0;
  int error = XML_OK;
  long error_pos = -1;
  long root_end = -1;  // input offset just after the document element
  bool mxml_failed = false;
};

thread_local ParseState *t_parse = nullptr;

void on_mxml_error(const char *) {
  if (t_parse) t_parse->mxml_failed = true;
}

// Records the first error and makes mxml see the end of the input, so a
// hostile document costs no more work once it has been refused.
void fail(ParseState *st, int code) {
  if (st->error != XML_OK) return;
  st->error = code;
  st->error_pos = ftell(st->fp);
  fseek(st->fp, 0, SEEK_END);
}

bool count_node(ParseState *st) {
  if (++st->nodes > XML_MAX_NODES) {
    fail(st, XML_ERR_TOO_MANY);
    return false;
  }
  return true;
}

void open_element(ParseState *st, mxml_node_t *mn) {
  if (st->stack.empty() && st->root) return fail(st, XML_ERR_SYNTAX);
  if (st->stack.size() >= XML_MAX_DEPTH) return fail(st, XML_ERR_TOO_DEEP);
  if (!valid_name(mxmlGetElement(mn))) return fail(st, XML_ERR_BAD_NAME);
  if (!count_node(st)) return;
  TreeNode_s *n = TreeCreateNode();
  if (!n || TreeSetNodeName(n, mxmlGetElement(mn))) {
    TreeDeleteNode(n);
    return fail(st, XML_ERR_NOMEM);
  }
  // Attach first so the node is freed with the tree whatever happens next.
  if (st->stack.empty()) {
    st->root = n;
  } else {
    Frame &top = st->stack.back();
    n->parent = top.node;
    if (top.tail) top.tail->next = n; else top.node->child = n;
    top.tail = n;
  }
  TreeAttr_s *tail = nullptr;
  int count = mxmlElementGetAttrCount(mn);
  for (int i = 0; i < count; ++i) {
    const char *name = nullptr;
    const char *value = mxmlElementGetAttrByIndex(mn, i, &name);
    if (!name) continue;
    if (!valid_name(name)) return fail(st, XML_ERR_BAD_NAME);
    if (!count_node(st)) return;
    TreeAttr_s *a = TreeCreateAttr();
    if (!a || TreeSetAttrName(a, name) || TreeSetAttrValue(a, value ? value : "")) {
      TreeDeleteAttr(a);
      return fail(st, XML_ERR_NOMEM);
    }
    if (tail) tail->next = a; else n->attr = a;
    tail = a;
  }
  try {
    st->stack.push_back(Frame{n, nullptr, std::string()});
  } catch (...) {
    fail(st, XML_ERR_NOMEM);
  }
}

void close_element(ParseState *st) {
  if (st->stack.empty()) return fail(st, XML_ERR_SYNTAX);
  Frame &top = st->stack.back();
  std::string &t = top.text;
  if (top.node->child) {
    // Between child elements only the text itself counts, not the layout.
    size_t b = 0, e = t.size();
    while (b < e && is_ws(t[b])) ++b;
    while (e > b && is_ws(t[e - 1])) --e;
    t = t.substr(b, e - b);
  }
  if (!t.empty() && TreeSetNodeValue(top.node, t.c_str())) fail(st, XML_ERR_NOMEM);
  st->stack.pop_back();
  if (st->stack.empty()) st->root_end = ftell(st->fp);
}

// mxml drops text after the document element at the end of the input, so
// what follows the element is checked here: only layout, comments and
// processing instructions may stand there.
bool only_misc(const char *s, const char *end) {
  while (s < end) {
    if (is_ws(*s)) {
      ++s;
      continue;
    }
    const char *close;
    if (end - s >= 4 && memcmp(s, "<!--", 4) == 0) close = "-->";
    else if (end - s >= 2 && memcmp(s, "<?", 2) == 0) close = "?>";
    else return false;
    const char *found = static_cast<const char *>(memmem(s + 2, static_cast<size_t>(end - s - 2), close, strlen(close)));
    if (!found) return false;
    s = found + strlen(close);
  }
  return true;
}

void add_text(ParseState *st, const char *text) {
  if (!text) return;
  if (st->stack.empty()) {
    if (!all_ws(text)) fail(st, XML_ERR_SYNTAX);
    return;
  }
  std::string &t = st->stack.back().text;
  size_t len = strlen(text);
  if (t.size() + len > XML_MAX_SIZE) return fail(st, XML_ERR_TOO_BIG);
  try {
    t.append(text, len);
  } catch (...) {
    fail(st, XML_ERR_NOMEM);
  }
}

void on_sax(mxml_node_t *mn, mxml_sax_event_t ev, void *data) {
  auto *st = static_cast<ParseState *>(data);
  if (st->error != XML_OK) return;
  switch (ev) {
    case MXML_SAX_ELEMENT_OPEN: open_element(st, mn); break;
    case MXML_SAX_ELEMENT_CLOSE: close_element(st); break;
    case MXML_SAX_DATA: add_text(st, mxmlGetOpaque(mn)); break;
    case MXML_SAX_CDATA:
      if (st->stack.empty()) fail(st, XML_ERR_SYNTAX); else add_text(st, mxmlGetCDATA(mn));
      break;
    default: break;  // comments and processing instructions carry no data
  }
}

void set_position(XMLParser_s *p, const char *buf, size_t len, long pos) {
  size_t end = pos > 0 ? static_cast<size_t>(pos - 1) : 0;
  if (end > len) end = len;
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < end; ++i)
    if (buf[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  p->line = line;
  p->column = static_cast<int>(end - line_start) + 1;
}

int parse_buffer(XMLParser_s *p, const char *buf, size_t len) {
  p->line = p->column = 0;
  if (len > XML_MAX_SIZE) return XML_ERR_TOO_BIG;
  if (len == 0) return XML_ERR_NO_ROOT;
  FILE *fp = fmemopen(const_cast<char *>(buf), len, "r");
  if (!fp) return XML_ERR_NOMEM;
  ParseState st;
  st.fp = fp;
  ParseState *saved = t_parse;
  t_parse = &st;
  mxmlSetErrorCallback(on_mxml_error);
  // Everything mxml allocates hangs below this node, so deleting it frees
  // whatever an error path of mxml leaves behind.
  mxml_node_t *top = mxmlNewElement(MXML_NO_PARENT, "top");
  // A stray "</top>" in the text closes this node too, and mxml then
  // releases it: the extra reference keeps it for the delete below, which
  // frees it whatever its count.
  if (top) mxmlRetain(top);
  // With a top node mxml answers it on success and NULL on any failure.
  bool loaded = false;
  if (!top) st.error = XML_ERR_NOMEM;
  else loaded = mxmlSAXLoadFile(top, fp, MXML_OPAQUE_CALLBACK, on_sax, &st) != nullptr;
  if (st.error == XML_OK && (!loaded || st.mxml_failed || !st.stack.empty())) {
    st.error = XML_ERR_SYNTAX;
    st.error_pos = ftell(fp);
  }
  if (st.error == XML_OK && st.root_end >= 0 && !only_misc(buf + st.root_end, buf + len)) {
    st.error = XML_ERR_SYNTAX;
    st.error_pos = st.root_end + 1;
  }
  mxmlDelete(top);
  t_parse = saved;
  fclose(fp);
  if (st.error == XML_OK && !st.root) st.error = XML_ERR_NO_ROOT;
  if (st.error != XML_OK) {
    free_chain(st.root);
    set_position(p, buf, len, st.error_pos < 0 ? static_cast<long>(len) : st.error_pos);
    return st.error;
  }
  TreeDeleteNode(p->root);
  p->root = st.root;
  return XML_OK;
}

// --- writing ---------------------------------------------------------------

// Length of a well-formed UTF-8 sequence at s holding a character XML
// allows, or 0.
size_t utf8_char(const unsigned char *s) {
  unsigned c = s[0];
  size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return n;
}

// Escapes text so that any byte string yields a well-formed document:
// control characters XML cannot carry are dropped and bytes that are not
// UTF-8 are taken as Latin-1.
void escape(std::string &out, const char *text, bool attribute) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  while (*s) {
    unsigned char c = *s;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      default:
        if (c < 0x20) break;
        if (size_t n = utf8_char(s)) {
          out.append(reinterpret_cast<const char *>(s), n);
          s += n;
          continue;
        }
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    ++s;
  }
}

// One element a line without indentation: the saved configuration must fit
// the flash area (with its backup copy in the ASD archive, under 64 KiB), and
// indentation would cost a third of that.
int write_node(std::string &out, const TreeNode_s *n) {
  if (!valid_name(n->name)) return XML_ERR_BAD_NAME;
  out += '<';
  out += n->name;
  for (const TreeAttr_s *a = n->attr; a; a = a->next) {
    if (!valid_name(a->name)) return XML_ERR_BAD_NAME;
    out += ' ';
    out += a->name;
    out += "=\"";
    escape(out, a->value ? a->value : "", true);
    out += '"';
  }
  bool has_value = n->value && *n->value;
  if (!has_value && !n->child) {
    out += "/>\n";
    return XML_OK;
  }
  out += '>';
  if (has_value) escape(out, n->value, false);
  if (n->child) {
    out += '\n';
    for (const TreeNode_s *c = n->child; c; c = c->next)
      if (int rc = write_node(out, c)) return rc;
  }
  out += "</";
  out += n->name;
  out += ">\n";
  return XML_OK;
}

TreeNode_s *copy_node(const TreeNode_s *src, TreeNode_s *parent) {
  TreeNode_s *n = TreeCreateNode();
  if (!n) return nullptr;
  n->parent = parent;
  if ((src->name && !(n->name = dup_text(src->name))) ||
      (src->value && !(n->value = dup_text(src->value)))) {
    TreeDeleteNode(n);
    return nullptr;
  }
  TreeAttr_s **atail = &n->attr;
  for (const TreeAttr_s *a = src->attr; a; a = a->next) {
    TreeAttr_s *c = TreeCreateAttr();
    if (!c || TreeSetAttrName(c, a->name) || TreeSetAttrValue(c, a->value)) {
      TreeDeleteAttr(c);
      TreeDeleteNode(n);
      return nullptr;
    }
    *atail = c;
    atail = &c->next;
  }
  TreeNode_s **ctail = &n->child;
  for (const TreeNode_s *c = src->child; c; c = c->next) {
    TreeNode_s *cc = copy_node(c, n);
    if (!cc) {
      n->parent = nullptr;
      TreeDeleteNode(n);
      return nullptr;
    }
    *ctail = cc;
    ctail = &cc->next;
  }
  return n;
}

}  // namespace

// The serialized document, shared by the file writer and the fuzz target.
int XMLTreeToString(const TreeNode_s *root, std::string &out) {
  if (!root) return XML_ERR_NO_ROOT;
  out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  try {
    return write_node(out, root);
  } catch (...) {
    return XML_ERR_NOMEM;
  }
}

extern "C" {

XMLParser_s *XMLCreateParser(void) {
  return static_cast<XMLParser_s *>(calloc(1, sizeof(XMLParser_s)));
}

void XMLDeleteParser(XMLParser_s *parser) {
  if (!parser) return;
  TreeDeleteNode(parser->root);
  free(parser);
}

int XMLParseBuf(XMLParser_s *parser, const char *text) {
  if (!parser || !text) return XML_ERR_ARG;
  return parse_buffer(parser, text, strlen(text));
}

int XMLParseFile(XMLParser_s *parser, const char *path) {
  if (!parser || !path) return XML_ERR_ARG;
  parser->line = parser->column = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return XML_ERR_OPEN;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return XML_ERR_OPEN;
  }
  if (st.st_size > static_cast<off_t>(XML_MAX_SIZE)) {
    close(fd);
    return XML_ERR_TOO_BIG;
  }
  // Read to the end rather than trusting st_size (files under /proc).
  std::string buf;
  char chunk[16384];
  int rc = XML_OK;
  for (;;) {
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) { rc = XML_ERR_OPEN; break; }
    if (r == 0) break;
    if (buf.size() + static_cast<size_t>(r) > XML_MAX_SIZE) { rc = XML_ERR_TOO_BIG; break; }
    try {
      buf.append(chunk, static_cast<size_t>(r));
    } catch (...) {
      rc = XML_ERR_NOMEM;
      break;
    }
  }
  close(fd);
  if (rc != XML_OK) return rc;
  return parse_buffer(parser, buf.data(), buf.size());
}

int XMLWriteToFile(XMLParser_s *parser, const char *path) {
  if (!parser || !path) return XML_ERR_ARG;
  std::string doc;
  if (int rc = XMLTreeToString(parser->root, doc)) return rc;
  // The new file replaces the old one only once it is complete on storage,
  // so a failed write never leaves half a document. The documents are the
  // configuration and its copies, which hold passwords and keys: owner only.
  return gw::write_file(path, doc.data(), doc.size(), 0600) == 0 ? XML_OK : XML_ERR_WRITE;
}

const char *XMLGetErrString(int code) {
  static const char *const texts[XML_ERR_MAX] = {
      "No error",
      "Invalid argument",
      "Out of memory",
      "Cannot open or read the file",
      "Document too large",
      "Elements nested too deeply",
      "Too many nodes",
      "Document is not well-formed",
      "No document element",
      "Cannot write the file",
      "Invalid element or attribute name",
  };
  if (code < 0 || code >= XML_ERR_MAX) return "Unknown error";
  return texts[code];
}

TreeNode_s *TreeFindNode(TreeNode_s *start, const char *path) {
  if (!start || !path || !*path) return nullptr;
  TreeNode_s *candidates = start;
  TreeNode_s *found = nullptr;
  const char *p = path;
  for (;;) {
    const char *slash = strchr(p, '/');
    size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (len == 0) return nullptr;
    found = nullptr;
    for (TreeNode_s *n = candidates; n; n = n->next)
      if (n->name && strncmp(n->name, p, len) == 0 && n->name[len] == '\0') {
        found = n;
        break;
      }
    if (!found || !slash) return found;
    candidates = found->child;
    p = slash + 1;
  }
}

const char *TreeGetKeyContent(TreeNode_s *start, const char *path) {
  TreeNode_s *n = TreeFindNode(start, path);
  if (!n) return nullptr;
  return n->value ? n->value : "";
}

int TreeSetKeyContent(TreeNode_s *start, const char *path, const char *text) {
  TreeNode_s *n = TreeFindNode(start, path);
  if (!n) return 1;
  return TreeSetNodeValue(n, text);
}

TreeNode_s *TreeCreateNode(void) {
  return static_cast<TreeNode_s *>(calloc(1, sizeof(TreeNode_s)));
}

int TreeSetNodeName(TreeNode_s *node, const char *name) {
  if (!node) return 1;
  return store_text(&node->name, name);
}

int TreeSetNodeValue(TreeNode_s *node, const char *text) {
  if (!node) return 1;
  return store_text(&node->value, text);
}

int TreeAddChild(TreeNode_s *parent, TreeNode_s *child) {
  if (!parent || !child || child->parent || child->next || child == parent) return 1;
  child->parent = parent;
  if (!parent->child) {
    parent->child = child;
    return 0;
  }
  TreeNode_s *last = parent->child;
  while (last->next) last = last->next;
  last->next = child;
  return 0;
}

int TreeRemoveChild(TreeNode_s *parent, TreeNode_s *child) {
  if (!parent || !child || child->parent != parent) return 1;
  for (TreeNode_s **link = &parent->child; *link; link = &(*link)->next)
    if (*link == child) {
      *link = child->next;
      child->next = nullptr;
      child->parent = nullptr;
      return 0;
    }
  return 1;
}

void TreeDeleteNode(TreeNode_s *node) {
  if (!node) return;
  // Only the node's own subtree goes; siblings belong to someone else.
  if (node->parent) TreeRemoveChild(node->parent, node);
  node->next = nullptr;
  free_chain(node);
}

TreeNode_s *TreeCopyNode(const TreeNode_s *node) {
  if (!node) return nullptr;
  try {
    return copy_node(node, nullptr);
  } catch (...) {
    return nullptr;
  }
}

int TreeReplaceNode(TreeNode_s *old_node, TreeNode_s *new_node) {
  if (!old_node || !new_node || old_node == new_node || !old_node->parent ||
      new_node->parent || new_node->next)
    return 1;
  TreeNode_s *parent = old_node->parent;
  for (TreeNode_s **link = &parent->child; *link; link = &(*link)->next)
    if (*link == old_node) {
      new_node->next = old_node->next;
      new_node->parent = parent;
      *link = new_node;
      old_node->next = nullptr;
      old_node->parent = nullptr;
      return 0;
    }
  return 1;
}

TreeNode_s *TreeFindChildWithIndex(TreeNode_s *node, int index) {
  if (!node || index < 0) return nullptr;
  TreeNode_s *c = node->child;
  while (c && index-- > 0) c = c->next;
  return c;
}

TreeNode_s *TreeFindChildWithAttr(TreeNode_s *node, const char *child_name,
                                  const char *attr_name, const char *attr_value) {
  if (!node || !attr_name || !attr_value) return nullptr;
  for (TreeNode_s *c = node->child; c; c = c->next) {
    if (child_name && (!c->name || strcmp(c->name, child_name) != 0)) continue;
    const char *v = TreeGetAttrValue(c, attr_name);
    if (v && strcmp(v, attr_value) == 0) return c;
  }
  return nullptr;
}

TreeAttr_s *TreeCreateAttr(void) {
  return static_cast<TreeAttr_s *>(calloc(1, sizeof(TreeAttr_s)));
}

int TreeSetAttrName(TreeAttr_s *attr, const char *name) {
  if (!attr) return 1;
  return store_text(&attr->name, name);
}

int TreeSetAttrValue(TreeAttr_s *attr, const char *text) {
  if (!attr) return 1;
  return store_text(&attr->value, text);
}

int TreeAddAttr(TreeNode_s *node, TreeAttr_s *attr) {
  if (!node || !attr || attr->next) return 1;
  if (attr->name && TreeFindAttr(node, attr->name)) return 1;
  TreeAttr_s **link = &node->attr;
  while (*link) {
    if (*link == attr) return 1;
    link = &(*link)->next;
  }
  *link = attr;
  return 0;
}

TreeAttr_s *TreeFindAttr(TreeNode_s *node, const char *name) {
  if (!node || !name) return nullptr;
  for (TreeAttr_s *a = node->attr; a; a = a->next)
    if (a->name && strcmp(a->name, name) == 0) return a;
  return nullptr;
}

const char *TreeGetAttrValue(TreeNode_s *node, const char *name) {
  TreeAttr_s *a = TreeFindAttr(node, name);
  if (!a) return nullptr;
  return a->value ? a->value : "";
}

int TreeRemoveAttr(TreeNode_s *node, TreeAttr_s *attr) {
  if (!node || !attr) return 1;
  for (TreeAttr_s **link = &node->attr; *link; link = &(*link)->next)
    if (*link == attr) {
      *link = attr->next;
      attr->next = nullptr;
      return 0;
    }
  return 1;
}

void TreeDeleteAttr(TreeAttr_s *attr) {
  if (!attr) return;
  free(attr->name);
  free(attr->value);
  free(attr);
}

}  // extern "C"
