/* XML tree library: a document is parsed into a tree of TreeNode_s that the
 * caller walks and edits directly, and written back as a file.
 *
 * Ownership: every name and value text is a malloc'd copy owned by its node
 * or attribute. A caller that replaces node->name itself frees the old text
 * with free() and stores a malloc'd one. Returned texts belong to the tree.
 *
 * Paths are element names joined by "/". The first name is sought among the
 * start node and its following siblings, each later name among the children
 * of the node found; the first match wins.
 *
 * Input from outside is bounded: at most XML_MAX_SIZE bytes, XML_MAX_DEPTH
 * levels of elements and XML_MAX_NODES nodes; no external entity or DTD is
 * ever resolved. */
#ifndef XMLTREE_H
#define XMLTREE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XML_MAX_SIZE (4u * 1024u * 1024u)
#define XML_MAX_DEPTH 128
#define XML_MAX_NODES 200000

/* Results of the XML* functions. */
enum {
  XML_OK = 0,
  XML_ERR_ARG = 1,       /* null parser, path or text */
  XML_ERR_NOMEM = 2,
  XML_ERR_OPEN = 3,      /* file cannot be opened or read */
  XML_ERR_TOO_BIG = 4,   /* input larger than XML_MAX_SIZE */
  XML_ERR_TOO_DEEP = 5,  /* more than XML_MAX_DEPTH nested elements */
  XML_ERR_TOO_MANY = 6,  /* more than XML_MAX_NODES nodes */
  XML_ERR_SYNTAX = 7,    /* not well-formed */
  XML_ERR_NO_ROOT = 8,   /* no document element */
  XML_ERR_WRITE = 9,     /* the file cannot be written completely */
  XML_ERR_BAD_NAME = 10, /* a name outside the ASCII XML names, read or written */
  XML_ERR_MAX = 11
};

typedef struct TreeAttr_s {
  char *name;
  char *value;
  struct TreeAttr_s *next;
} TreeAttr_s;

typedef struct TreeNode_s {
  char *name;
  char *value;               /* text content, NULL when the element has none */
  TreeAttr_s *attr;          /* first attribute, in document order */
  struct TreeNode_s *parent;
  struct TreeNode_s *child;  /* first child */
  struct TreeNode_s *next;   /* next sibling */
} TreeNode_s;

typedef struct XMLParser_s {
  TreeNode_s *root;  /* document element; may be set to NULL to keep the tree */
  int line;          /* position of the last parse error, from 1 */
  int column;
} XMLParser_s;

XMLParser_s *XMLCreateParser(void);
int XMLParseFile(XMLParser_s *parser, const char *path);
int XMLParseBuf(XMLParser_s *parser, const char *text);
/* Writes the tree with an XML declaration; 0 only when the file is complete
 * and flushed to storage. The file is new (a link at path is replaced, not
 * followed) and readable by its owner only. */
int XMLWriteToFile(XMLParser_s *parser, const char *path);
const char *XMLGetErrString(int code);
void XMLDeleteParser(XMLParser_s *parser);

TreeNode_s *TreeFindNode(TreeNode_s *start, const char *path);
/* The node's text ("" for an element without text), or NULL when missing. */
const char *TreeGetKeyContent(TreeNode_s *start, const char *path);
/* Stores a copy of text (NULL clears it) into an existing node: 0; a missing
 * path is not created and answers non-zero. */
int TreeSetKeyContent(TreeNode_s *start, const char *path, const char *text);

TreeNode_s *TreeCreateNode(void);
int TreeSetNodeName(TreeNode_s *node, const char *name);
int TreeSetNodeValue(TreeNode_s *node, const char *text);
int TreeAddChild(TreeNode_s *parent, TreeNode_s *child);
int TreeRemoveChild(TreeNode_s *parent, TreeNode_s *child);
void TreeDeleteNode(TreeNode_s *node);
TreeNode_s *TreeCopyNode(const TreeNode_s *node);
int TreeReplaceNode(TreeNode_s *old_node, TreeNode_s *new_node);
TreeNode_s *TreeFindChildWithIndex(TreeNode_s *node, int index);
/* First child named child_name (any name when NULL) whose attribute
 * attr_name has the value attr_value. */
TreeNode_s *TreeFindChildWithAttr(TreeNode_s *node, const char *child_name,
                                  const char *attr_name, const char *attr_value);

TreeAttr_s *TreeCreateAttr(void);
int TreeSetAttrName(TreeAttr_s *attr, const char *name);
int TreeSetAttrValue(TreeAttr_s *attr, const char *text);
/* Appends a detached attribute; refused (non-zero) when the node already
 * has one of that name, since the file could not hold both. */
int TreeAddAttr(TreeNode_s *node, TreeAttr_s *attr);
TreeAttr_s *TreeFindAttr(TreeNode_s *node, const char *name);
const char *TreeGetAttrValue(TreeNode_s *node, const char *name);
int TreeRemoveAttr(TreeNode_s *node, TreeAttr_s *attr);
void TreeDeleteAttr(TreeAttr_s *attr);

#ifdef __cplusplus
}
#endif

#endif
