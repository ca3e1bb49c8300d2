// Buffer queues and Tokenize.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qbuf.h"

namespace {

// The text goes into a writable, NUL-terminated buffer because Tokenize takes a mutable pointer.
// The tokens are copied into strings before the returned array is freed, and that one free is the
// release.
std::vector<std::string> split(std::string text, char sep) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  // Starting at -1 makes a count that Tokenize left unset give an empty vector, which matches none
  // of the expected lists.
  int n = -1;
  char **out = nullptr;
  char **arr = Tokenize(buf.data(), sep, &n, &out);
  EXPECT_EQ(arr, out);
  std::vector<std::string> r;
  for (int i = 0; i < n; i++) r.emplace_back(arr[i]);
  free(arr);
  return r;
}

TEST(Tokenize, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    const char *text;
    V want;
  } cases[] = {
      {"a b c", {"a", "b", "c"}},
      {"a b ", {"a", "b"}},          // a single trailing separator gives no empty token
      {"a  b", {"a", " b"}},         // the second of two separators starts a token
      {"", {""}},                    // the empty text is one empty token
      {"abc", {"abc"}},
      {" a", {"", "a"}},
      {"x  ", {"x", " "}},
  };
  for (const auto &c : cases) EXPECT_EQ(split(c.text, ' '), c.want) << '"' << c.text << '"';
  EXPECT_EQ(split("fn#1#two", '#'), (V{"fn", "1", "two"}));
}

TEST(Tokenize, NullText) {
  // Starts nonzero so that the check below proves Tokenize itself stores the zero for a null text.
  int n = 5;
  EXPECT_EQ(Tokenize(nullptr, ' ', &n, nullptr), nullptr);
  EXPECT_EQ(n, 0);
}

// Two lists share the fixture, and a test that needs buffers fills only a with init, so b gets its
// buffers through move. Tests put back what they took, so destroy finds the buffers in a list
// again.
class Queues : public ::testing::Test {
 protected:
  qbuf_list a{}, b{};
  void SetUp() override {
    ASSERT_EQ(init_list_member(&a), 0);
    ASSERT_EQ(init_list_member(&b), 0);
  }
  void TearDown() override {
    a.destroy(&a);
    b.destroy(&b);
  }
};

TEST_F(Queues, EmptyQueues) {
  EXPECT_EQ(a.get(&a), nullptr);
  EXPECT_EQ(a.count(&a), 0);
  EXPECT_EQ(a.move(&a, &b), -1);
  EXPECT_EQ(a.count(&a), 0);
  EXPECT_EQ(b.count(&b), 0);
}

TEST_F(Queues, SixDistinctBuffersThenNull) {
  ASSERT_EQ(a.init(&a, QBUF_COUNT), 0);
  EXPECT_EQ(a.count(&a), QBUF_COUNT);
  std::set<qbuf *> seen;
  std::vector<qbuf *> held;
  for (int i = 0; i < QBUF_COUNT; i++) {
    qbuf *q = a.get(&a);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->get_data(q), "");
    // A buffer handed out must be unlinked, or putting it into a list later could drag old
    // neighbours along.
    EXPECT_EQ(q->link.next, nullptr);
    seen.insert(q);
    held.push_back(q);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(QBUF_COUNT));
  EXPECT_EQ(a.get(&a), nullptr);
  EXPECT_EQ(a.count(&a), 0);
  for (qbuf *q : held) a.put(&a, q);
  EXPECT_EQ(a.count(&a), QBUF_COUNT);
}

TEST_F(Queues, FifoOrderAndMove) {
  ASSERT_EQ(a.init(&a, 2), 0);
  qbuf *first = a.get(&a);
  qbuf *second = a.get(&a);
  first->set(first, "one");
  second->set(second, "two");
  a.put(&a, first);
  a.put(&a, second);
  // Move takes the head: with "one" and "two" queued, a keeps "two" and b receives the very buffer
  // that holds "one".
  ASSERT_EQ(a.move(&a, &b), 0);
  EXPECT_EQ(a.count(&a), 1);
  EXPECT_EQ(b.count(&b), 1);
  qbuf *got = b.get(&b);
  ASSERT_EQ(got, first);
  char out[3];
  got->copy(got, out, sizeof out);  // cut to the destination, terminated
  EXPECT_STREQ(out, "on");
  b.put(&b, got);
}

TEST_F(Queues, SetCutsAnOversizedText) {
  ASSERT_EQ(a.init(&a, 1), 0);
  qbuf *q = a.get(&a);
  std::string big(QBUF_SIZE + 10, 'x');
  q->set(q, big.c_str());
  // One byte of the buffer is kept for the NUL, so QBUF_SIZE + 10 characters are cut to QBUF_SIZE
  // - 1.
  EXPECT_EQ(strlen(q->get_data(q)), static_cast<size_t>(QBUF_SIZE - 1));
  a.put(&a, q);
}

}  // namespace
