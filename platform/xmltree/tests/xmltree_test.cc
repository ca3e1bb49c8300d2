#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xmltree.h"
#include "xmlwrite.h"

namespace {

struct ParserDeleter {
  void operator()(XMLParser_s *p) const { XMLDeleteParser(p); }
};
using Parser = std::unique_ptr<XMLParser_s, ParserDeleter>;

Parser parse(const std::string &text, int *rc = nullptr) {
  Parser p(XMLCreateParser());
  int r = XMLParseBuf(p.get(), text.c_str());
  if (rc) *rc = r;
  return p;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/xmltree.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool xmllint_ok(const std::string &path) {
  return std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
}

TreeNode_s *add(TreeNode_s *parent, const char *name, const char *value = nullptr) {
  TreeNode_s *n = TreeCreateNode();
  TreeSetNodeName(n, name);
  if (value) TreeSetNodeValue(n, value);
  if (parent) {
    EXPECT_EQ(0, TreeAddChild(parent, n));
  }
  return n;
}

void add_attr(TreeNode_s *n, const char *name, const char *value) {
  TreeAttr_s *a = TreeCreateAttr();
  TreeSetAttrName(a, name);
  TreeSetAttrValue(a, value);
  ASSERT_EQ(0, TreeAddAttr(n, a));
}

}  // namespace

// Texts with markup characters, quotes, layout characters and UTF-8 survive
// write, xmllint and a second parse byte for byte.
TEST(XmlTree, WriteParseRoundTripKeepsSpecialCharacters) {
  TempDir dir;
  const char *texts[] = {"a & b", "<tag>", "x > y", "say \"hi\"", "it's", "&amp; literal",
                         "tab\there", "two\nlines", "cr\r\n", "  padded  ", "caf\xc3\xa9 \xe2\x82\xac",
                         "]]> <![CDATA["};
  Parser p(XMLCreateParser());
  p->root = add(nullptr, "config");
  TreeNode_s *list = add(p->root, "list");
  for (const char *t : texts) {
    TreeNode_s *item = add(list, "item", t);
    add_attr(item, "v", t);
  }
  add(p->root, "empty");
  const std::string file = dir.file("config.xml");
  // A link planted at the name is replaced, never written through, and the
  // document (the configuration holds secrets) is the owner's alone.
  const std::string victim = dir.file("victim");
  std::ofstream(victim) << "keep";
  ASSERT_EQ(0, symlink(victim.c_str(), file.c_str()));
  ASSERT_EQ(XML_OK, XMLWriteToFile(p.get(), file.c_str()));
  EXPECT_TRUE(xmllint_ok(file)) << slurp(file);
  EXPECT_EQ("keep", slurp(victim));
  struct stat st;
  ASSERT_EQ(0, lstat(file.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);

  Parser q(XMLCreateParser());
  ASSERT_EQ(XML_OK, XMLParseFile(q.get(), file.c_str()));
  TreeNode_s *item = TreeFindNode(q->root, "config/list/item");
  for (const char *t : texts) {
    ASSERT_NE(nullptr, item) << t;
    EXPECT_STREQ(t, item->value);
    EXPECT_STREQ(t, TreeGetAttrValue(item, "v"));
    item = item->next;
  }
  EXPECT_EQ(nullptr, item);
  EXPECT_STREQ("", TreeGetKeyContent(q->root, "config/empty"));
  // Writing the parsed tree again gives the same document.
  std::string a, b;
  ASSERT_EQ(XML_OK, XMLTreeToString(p->root, a));
  ASSERT_EQ(XML_OK, XMLTreeToString(q->root, b));
  EXPECT_EQ(a, b);
}

// Bytes XML cannot carry still give a well-formed file; names that are not
// XML names make the write fail instead of producing a broken file, and the
// previous file stays as it was.
TEST(XmlTree, WriterNeverProducesBrokenFiles) {
  TempDir dir;
  const std::string file = dir.file("c.xml");
  Parser p(XMLCreateParser());
  EXPECT_EQ(XML_ERR_NO_ROOT, XMLWriteToFile(p.get(), file.c_str()));
  p->root = add(nullptr, "config");
  add(p->root, "bin", "ctl\x01\x1f latin1 \xe9 bad \xed\xa0\x80 end");
  ASSERT_EQ(XML_OK, XMLWriteToFile(p.get(), file.c_str()));
  EXPECT_TRUE(xmllint_ok(file)) << slurp(file);
  Parser q(XMLCreateParser());
  ASSERT_EQ(XML_OK, XMLParseFile(q.get(), file.c_str()));
  EXPECT_STREQ("ctl latin1 \xc3\xa9 bad \xc3\xad\xc2\xa0\xc2\x80 end", TreeGetKeyContent(q->root, "config/bin"));

  const std::string before = slurp(file);
  for (const char *bad : {"1abc", "a b", "a<b", "", "x&y"}) {
    TreeNode_s *n = add(p->root, bad);
    EXPECT_EQ(XML_ERR_BAD_NAME, XMLWriteToFile(p.get(), file.c_str())) << bad;
    TreeDeleteNode(n);
  }
  add_attr(p->root, "bad name", "v");
  EXPECT_EQ(XML_ERR_BAD_NAME, XMLWriteToFile(p.get(), file.c_str()));
  EXPECT_EQ(before, slurp(file));
  EXPECT_EQ(XML_ERR_WRITE, XMLWriteToFile(q.get(), dir.file("missing/dir.xml").c_str()));
}

// A write cut short (file size limit, as on a full disk) answers failure and
// leaves the old file and no temporary behind.
TEST(XmlTree, ShortWriteKeepsPreviousFile) {
  TempDir dir;
  const std::string file = dir.file("c.xml");
  Parser p = parse("<config><a>old</a></config>");
  ASSERT_EQ(XML_OK, XMLWriteToFile(p.get(), file.c_str()));
  const std::string before = slurp(file);
  TreeSetKeyContent(p->root, "config/a", std::string(100000, 'x').c_str());
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(XMLWriteToFile(p.get(), file.c_str()) == XML_ERR_WRITE ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(before, slurp(file));
  EXPECT_EQ(0, std::system(("test $(ls '" + file + "'* | wc -l) -eq 1").c_str()));
}

// The first name is sought among the start node and its following siblings,
// later names among children; the first match wins.
TEST(XmlTree, PathRule) {
  Parser p = parse(
      "<config><log>L</log><settings><a>1</a><a>2</a><b><c>deep</c></b></settings>"
      "<settings><a>second</a><z>z</z></settings></config>");
  TreeNode_s *first = p->root->child;  // log
  struct {
    TreeNode_s *start;
    const char *path;
    const char *want;
  } cases[] = {
      {p->root, "config/log", "L"},
      {first, "settings/a", "1"},
      {first, "settings/b/c", "deep"},
      {first, "log", "L"},
      {first->next, "log", nullptr},       // siblings before the start are not searched
      {first, "settings/z", nullptr},      // only the first settings is entered
      {p->root, "log", nullptr},           // the start's children are not siblings
      {first, "settings//a", nullptr},
      {first, "settings/", nullptr},
      {first, "", nullptr},
      {first, "settings/a/x", nullptr},
      {nullptr, "log", nullptr},
      {first, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    const char *got = TreeGetKeyContent(c.start, c.path);
    if (c.want) {
      EXPECT_STREQ(c.want, got) << c.path;
    } else {
      EXPECT_EQ(nullptr, got) << (c.path ? c.path : "(null)");
    }
  }
  EXPECT_STREQ("", TreeGetKeyContent(first, "settings"));  // element with children, no text

  // A name matches whole, never by its beginning, at every step of a path.
  Parser q = parse("<r><lan2>2</lan2><lan>1</lan><la2/></r>");
  EXPECT_EQ(TreeFindChildWithIndex(q->root, 1), TreeFindNode(q->root, "r/lan"));
  EXPECT_EQ(nullptr, TreeFindNode(q->root, "r/la"));
  EXPECT_EQ(nullptr, TreeFindNode(q->root, "r/l"));
  EXPECT_EQ(nullptr, TreeFindNode(q->root, "r/lan22"));
  EXPECT_EQ(nullptr, TreeFindNode(q->root, "ro/lan"));
  EXPECT_EQ(nullptr, TreeFindNode(q->root->child, "lan2x"));
}

TEST(XmlTree, SetKeyContentNeverCreatesNodes) {
  Parser p = parse("<config><settings><a>1</a></settings></config>");
  TreeNode_s *s = p->root->child;
  EXPECT_EQ(0, TreeSetKeyContent(s, "settings/a", "2"));
  EXPECT_STREQ("2", TreeGetKeyContent(s, "settings/a"));
  EXPECT_EQ(0, TreeSetKeyContent(s, "settings/a", nullptr));
  EXPECT_EQ(nullptr, TreeFindNode(s, "settings/a")->value);
  EXPECT_NE(0, TreeSetKeyContent(s, "settings/b", "x"));
  EXPECT_NE(0, TreeSetKeyContent(s, "settings/a/b", "x"));
  EXPECT_NE(0, TreeSetKeyContent(nullptr, "settings/a", "x"));
  EXPECT_EQ(nullptr, TreeFindNode(s, "settings/b"));
  EXPECT_EQ(nullptr, TreeFindNode(s, "settings")->child->next);
  EXPECT_EQ(nullptr, TreeFindNode(s, "settings")->child->child);
}

TEST(XmlTree, EditingOperations) {
  Parser p = parse(
      "<config><rules><rule id=\"1\" n=\"a\">x</rule><item id=\"2\"/><rule id=\"2\" n=\"b\">"
      "<sub k=\"v\">s</sub></rule></rules></config>");
  TreeNode_s *rules = TreeFindNode(p->root, "config/rules");
  ASSERT_NE(nullptr, rules);
  EXPECT_STREQ("item", TreeFindChildWithIndex(rules, 1)->name);
  EXPECT_EQ(nullptr, TreeFindChildWithIndex(rules, 3));
  EXPECT_EQ(nullptr, TreeFindChildWithIndex(rules, -1));
  TreeNode_s *r2 = TreeFindChildWithAttr(rules, "rule", "id", "2");
  ASSERT_NE(nullptr, r2);
  EXPECT_STREQ("b", TreeGetAttrValue(r2, "n"));
  EXPECT_EQ(TreeFindChildWithIndex(rules, 1), TreeFindChildWithAttr(rules, nullptr, "id", "2"));
  EXPECT_EQ(nullptr, TreeFindChildWithAttr(rules, "rule", "id", "3"));

  // A copy is deep and independent of the original.
  TreeNode_s *copy = TreeCopyNode(r2);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(nullptr, copy->parent);
  EXPECT_EQ(nullptr, copy->next);
  EXPECT_EQ(copy, copy->child->parent);
  TreeSetKeyContent(copy->child, "sub", "changed");
  TreeSetAttrValue(TreeFindAttr(copy->child, "k"), "w");
  EXPECT_STREQ("s", TreeGetKeyContent(r2->child, "sub"));
  EXPECT_STREQ("v", TreeGetAttrValue(r2->child, "k"));

  // Replace puts the copy in the original's place; the old node is detached.
  ASSERT_EQ(0, TreeReplaceNode(r2, copy));
  EXPECT_EQ(nullptr, r2->parent);
  EXPECT_EQ(copy, TreeFindChildWithIndex(rules, 2));
  EXPECT_EQ(rules, copy->parent);
  TreeNode_s *orphan = add(nullptr, "orphan");
  EXPECT_NE(0, TreeReplaceNode(r2, orphan));  // r2 is detached now
  TreeDeleteNode(orphan);
  TreeDeleteNode(r2);

  // Remove detaches without freeing; add appends at the end.
  TreeNode_s *first = rules->child;
  ASSERT_EQ(0, TreeRemoveChild(rules, first));
  EXPECT_NE(0, TreeRemoveChild(rules, first));
  EXPECT_EQ(nullptr, first->parent);
  ASSERT_EQ(0, TreeAddChild(rules, first));
  EXPECT_EQ(first, TreeFindChildWithIndex(rules, 2));
  EXPECT_NE(0, TreeAddChild(rules, first));  // already attached

  // Attributes: duplicates are refused, removal unlinks wherever it stands.
  TreeAttr_s *dup = TreeCreateAttr();
  TreeSetAttrName(dup, "id");
  EXPECT_NE(0, TreeAddAttr(first, dup));
  TreeSetAttrName(dup, "noti");
  TreeSetAttrValue(dup, "1");
  EXPECT_EQ(0, TreeAddAttr(first, dup));
  TreeAttr_s *n = TreeFindAttr(first, "n");
  ASSERT_EQ(0, TreeRemoveAttr(first, n));
  EXPECT_NE(0, TreeRemoveAttr(first, n));
  TreeDeleteAttr(n);
  EXPECT_EQ(nullptr, TreeFindAttr(first, "n"));
  EXPECT_STREQ("1", TreeGetAttrValue(first, "noti"));
  std::string out;
  ASSERT_EQ(XML_OK, XMLTreeToString(p->root, out));
  EXPECT_NE(std::string::npos, out.find("<rule id=\"1\" noti=\"1\">x</rule>")) << out;

  // Null arguments do nothing.
  EXPECT_NE(0, TreeSetNodeName(nullptr, "x"));
  EXPECT_NE(0, TreeAddChild(nullptr, first));
  EXPECT_EQ(nullptr, TreeCopyNode(nullptr));
  EXPECT_EQ(nullptr, TreeGetAttrValue(nullptr, "x"));
  TreeDeleteNode(nullptr);
  TreeDeleteAttr(nullptr);
}

// Broken input is refused with a code, a position and no tree.
TEST(XmlTree, MalformedInputIsRefused) {
  struct {
    std::string text;
    int code;
    int line;
  } cases[] = {
      {"<config><a>1</a>", XML_ERR_SYNTAX, 1},
      {"<config>\n<a>\n</b>\n</config>", XML_ERR_SYNTAX, 3},
      {"<a/><b/>", XML_ERR_SYNTAX, 1},
      {"text<a/>", XML_ERR_SYNTAX, 1},
      {"<a/>tail", XML_ERR_SYNTAX, 1},
      {"<a>&bogus;</a>", XML_ERR_SYNTAX, 1},
      {"<a>\x01</a>", XML_ERR_SYNTAX, 1},
      {"<a x=\"1></a>", XML_ERR_SYNTAX, 1},
      // Names the writer could not write back are refused on reading too.
      {"<caf\xc3\xa9/>", XML_ERR_BAD_NAME, 1},
      {"<config>\n<1abc>x</1abc></config>", XML_ERR_BAD_NAME, 2},
      {"<a caf\xc3\xa9=\"1\"/>", XML_ERR_BAD_NAME, 1},
      {"", XML_ERR_NO_ROOT, 0},
      {"  \n <!-- only a comment -->", XML_ERR_NO_ROOT, 0},
  };
  for (const auto &c : cases) {
    int rc = -1;
    Parser p = parse(c.text, &rc);
    EXPECT_EQ(c.code, rc) << c.text;
    EXPECT_EQ(nullptr, p->root) << c.text;
    if (c.line) {
      EXPECT_EQ(c.line, p->line) << c.text;
    }
    EXPECT_NE(nullptr, XMLGetErrString(rc));
  }
  // A failed parse keeps the tree of the last good one.
  Parser p = parse("<ok/>");
  EXPECT_NE(XML_OK, XMLParseBuf(p.get(), "<broken>"));
  ASSERT_NE(nullptr, p->root);
  EXPECT_STREQ("ok", p->root->name);
  EXPECT_EQ(XML_ERR_ARG, XMLParseBuf(nullptr, "<a/>"));
  EXPECT_EQ(XML_ERR_ARG, XMLParseBuf(p.get(), nullptr));
  EXPECT_STREQ("Unknown error", XMLGetErrString(-3));
}

// Hostile sizes: deep nesting (closed or not), a flood of nodes and a file
// far over the limit are refused without exhausting memory or the stack.
TEST(XmlTree, HostileSizesAreRefused) {
  std::string deep;
  for (int i = 0; i < 10000; i++) deep += "<a>";
  int rc = -1;
  Parser p = parse(deep, &rc);
  EXPECT_EQ(XML_ERR_TOO_DEEP, rc);
  EXPECT_EQ(1, p->line);
  EXPECT_EQ(XML_MAX_DEPTH * 3 + 3, p->column);
  for (int i = 0; i < 10000; i++) deep += "</a>";
  p = parse(deep, &rc);
  EXPECT_EQ(XML_ERR_TOO_DEEP, rc);

  std::string many = "<a>";
  for (int i = 0; i <= XML_MAX_NODES; i++) many += "<b/>";
  many += "</a>";
  p = parse(many, &rc);
  EXPECT_EQ(XML_ERR_TOO_MANY, rc);
  EXPECT_EQ(nullptr, p->root);

  TempDir dir;
  const std::string big = dir.file("big.xml");
  {
    std::ofstream out(big, std::ios::binary);
    std::string chunk = "<a>";
    chunk += std::string(1 << 20, 'x');
    for (int i = 0; i < 100; i++) out << chunk;
  }
  p.reset(XMLCreateParser());
  EXPECT_EQ(XML_ERR_TOO_BIG, XMLParseFile(p.get(), big.c_str()));
  unlink(big.c_str());
  EXPECT_EQ(XML_ERR_OPEN, XMLParseFile(p.get(), big.c_str()));
  EXPECT_EQ(XML_ERR_TOO_BIG, XMLParseBuf(p.get(), std::string(XML_MAX_SIZE + 1, ' ').c_str()));

  // Entities declared in the document, external or internal, are never
  // expanded: a reply cannot pull in a local file.
  const std::string secret = dir.file("secret");
  std::ofstream(secret) << "SECRET";
  for (const std::string &decl : {"<!ENTITY x SYSTEM \"file://" + secret + "\">", std::string("<!ENTITY x \"SECRET\">")}) {
    p = parse("<!DOCTYPE a [" + decl + "]><a>&x;</a>", &rc);
    EXPECT_NE(XML_OK, rc) << decl;
    EXPECT_EQ(nullptr, p->root) << decl;
  }
}

// Text between child elements is layout, CDATA is text, comments and
// declarations carry nothing.
TEST(XmlTree, ContentModel) {
  int rc = -1;
  Parser p = parse(
      "<?xml version=\"1.0\"?>\n<!-- head -->\n<a>\n  <b> keep  spaces </b>\n"
      "  <c><![CDATA[<raw & text>]]></c>\n  <d>x<e/>y</d>\n</a>\n",
      &rc);
  ASSERT_EQ(XML_OK, rc);
  EXPECT_EQ(nullptr, p->root->value);
  EXPECT_STREQ(" keep  spaces ", TreeGetKeyContent(p->root, "a/b"));
  EXPECT_STREQ("<raw & text>", TreeGetKeyContent(p->root, "a/c"));
  EXPECT_STREQ("xy", TreeGetKeyContent(p->root, "a/d"));
  EXPECT_EQ(p->root, TreeFindNode(p->root, "a/d/e")->parent->parent);
}

// Threads of one process (the TR-069 client has several) parse at the same
// time; each sees only its own errors.
TEST(XmlTree, ParsersInThreadsKeepTheirOwnErrors) {
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 300; i++) {
        bool good = (t + i) % 2 == 0;
        int rc = -1;
        Parser p = parse(good ? "<a><b x=\"1\">t</b></a>" : "<a><b></a>", &rc);
        if ((rc == XML_OK) != good || (p->root != nullptr) != good) bad[t]++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(std::vector<int>(8, 0), bad);
}
