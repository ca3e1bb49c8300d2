// Serializer of the XML tree library, for C++ callers (the restore checks
// that a body writes back) and the library's own tests and fuzz target.
#ifndef XMLTREE_XMLWRITE_H
#define XMLTREE_XMLWRITE_H

#include <string>

#include "xmltree.h"

// The document (declaration and the tree from root) as text; 0 or an
// XML_ERR_* code.
int XMLTreeToString(const TreeNode_s *root, std::string &out);

#endif
