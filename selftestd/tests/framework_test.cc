// The building blocks of selftestd: strings, lists, CRC and checksum, the
// wire objects, request reassembly, threads, the trace switches and the
// agent's port argument.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bit_objects.h"
#include "double_linklist.h"
#include "qel_math.h"
#include "qel_string.h"
#include "qel_thread.h"
#include "qel_trace.h"
#include "request_assembler.h"
#include "selftestd.h"

// Exercises the string, list, checksum, wire-format, reassembly, thread, trace and argument code
// directly, with no network involved. Tables pair inputs with exact results, while the list and
// reassembly tests take one object through a sequence in which each step depends on the state left
// by the one before. Several outputs and buffers start with a nonzero filler, so a value that was
// not written shows up. The trace switches are process-wide, so the tests that change them capture
// stdout and reset them before they end.
TEST(QelString, ConstructorsLengthsAndCapacities) {
  struct Case {
    Qel_String s;
    const char* text;
    qel_u32 length;
    qel_u32 capacity;  // 0: at least length + 1
  };
  // A second argument of 0 takes the whole text, 4 only the first four characters. Capacity is
  // length plus terminator rounded up to a multiple of 16: 15 characters need 16 bytes and stay at
  // 16, while 16 characters need 17 and get 32.
  Case cases[] = {
      {Qel_String(), "", 0, 16},
      {Qel_String('x'), "x", 1, 16},
      {Qel_String("abc", 0), "abc", 3, 16},
      {Qel_String("abcdef", 4), "abcd", 4, 16},
      {Qel_String("0123456789abcdef", 0), "0123456789abcdef", 16, 32},
      {Qel_String("0123456789abcde", 0), "0123456789abcde", 15, 16},
      {Qel_String(static_cast<qel_u16>(65535)), "65535", 5, 16},
      {Qel_String(static_cast<qel_u32>(4294967295u)), "4294967295", 10, 16},
      {Qel_String(static_cast<qel_i32>(INT32_MIN)), "-2147483648", 11, 16},
      {Qel_String(static_cast<int16_t>(-32768)), "-32768", 6, 16},
      {Qel_String(static_cast<uint64_t>(UINT64_MAX)), "18446744073709551615", 20, 32},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(c.s.ToCharPointer(), c.text);
    EXPECT_EQ(c.s.length(), c.length);
    EXPECT_EQ(c.s.capacity(), c.capacity);
  }
  // A real whose text is longer than 10 keeps length 10 but the whole text.
  Qel_String f(123456.5f);
  EXPECT_STREQ(f.ToCharPointer(), "123456.500000");
  // The text has 13 characters, so for such a value length() differs from strlen.
  EXPECT_EQ(f.length(), 10u);
  EXPECT_EQ(f.capacity() % 16, 0u);
}

TEST(QelString, AssignAppendConcatEquality) {
  Qel_String forty(std::string(40, 'a').c_str(), 0);
  Qel_String s;
  s = forty;
  // 40 characters and the terminator make 41 bytes, rounded up to 48.
  EXPECT_EQ(s.capacity(), 48u);
  EXPECT_EQ(s.length(), 40u);
  EXPECT_TRUE(s == forty);

  Qel_String a("0123456789", 0);  // capacity 16
  a.append(Qel_String("abcde", 0));
  EXPECT_STREQ(a.ToCharPointer(), "0123456789abcde");
  // 10 + 5 characters and the terminator are exactly 16 bytes. The one character appended next
  // makes it 17 and doubles the capacity to 32.
  EXPECT_EQ(a.capacity(), 16u);  // fits: no growth
  a.append(Qel_String("f", 0));
  EXPECT_STREQ(a.ToCharPointer(), "0123456789abcdef");
  EXPECT_EQ(a.capacity(), 32u);
  // Source and target are the same buffer, and the result needs 33 bytes where 32 are held. The
  // old text must therefore stay readable while the buffer grows.
  a.append(a);
  EXPECT_EQ(a.length(), 32u);
  EXPECT_STREQ(a.ToCharPointer(), "0123456789abcdef0123456789abcdef");

  Qel_String b("ab", 0);
  b.concat(Qel_String("cd", 0));
  EXPECT_STREQ(b.ToCharPointer(), "abcd");
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_TRUE(b != Qel_String("abc", 0));
  EXPECT_TRUE(Qel_String("abcdef", 4) == Qel_String("abcd", 0));
}

namespace {
// The links live inside the node, so a node can be on one list at a time and its storage stays
// with the test, not with the list.
struct Node : Double_Linklist_Node {
  explicit Node(int v) : v(v) {}
  int v;
};
// Follows the forward links only; wrong back links do not show here and are left to
// check_integrity. The cast holds because these lists contain nothing but Node objects.
std::vector<int> order(const Double_Linklist& l) {
  std::vector<int> out;
  for (auto* n = l.get_first(); n; n = n->get_next()) out.push_back(static_cast<Node*>(n)->v);
  return out;
}
}  // namespace

TEST(DoubleLinklist, AddRemoveCursorAndFailures) {
  Node n1(1), n2(2), n3(3), n4(4), stranger(9);
  Double_Linklist l;
  ASSERT_EQ(l.add(&n1), 0u);
  ASSERT_EQ(l.add(&n2), 0u);
  ASSERT_EQ(l.add(&n3), 0u);
  EXPECT_EQ(order(l), (std::vector<int>{1, 2, 3}));
  // add moves the cursor to the node it has just added.
  EXPECT_EQ(l.get_current(), &n3);
  EXPECT_EQ(l.check_integrity(), 0u);

  EXPECT_EQ(l.add(nullptr), ERROR_LIST_NULL);
  Double_Linklist other;
  // Accepting n2 here would overwrite the links that l still uses. The refusal leaves other empty.
  EXPECT_EQ(other.add(&n2), ERROR_LIST_LINKED);  // still linked in l
  EXPECT_EQ(other.get_count(), 0u);
  EXPECT_EQ(l.remove(&stranger, 1), ERROR_LIST_NOT_FOUND);

  ASSERT_EQ(l.remove(&n3, 1), 0u);
  // n3 was both the last and the current node, so its removal leaves the list without a cursor.
  // That is the state the next add starts from.
  EXPECT_EQ(l.get_current(), nullptr);
  ASSERT_EQ(l.add(&n4), 0u);  // no cursor: goes to the head
  EXPECT_EQ(order(l), (std::vector<int>{4, 1, 2}));
  EXPECT_EQ(l.check_integrity(), 0u);

  qel_u32 idx = 99;
  EXPECT_EQ(l.get_index(&n2, &idx), 0u);
  // Indexes count from 0: in the order 4, 1, 2 node n2 is at 2. With three nodes, index 3 is
  // already past the end and gives null.
  EXPECT_EQ(idx, 2u);
  EXPECT_EQ(l.get_at(1), &n1);
  EXPECT_EQ(l.get_at(3), nullptr);

  EXPECT_EQ(l.insert_after(&n3, &n2), 0u);  // behind the last: becomes last
  EXPECT_EQ(l.get_last(), &n3);
  EXPECT_EQ(l.insert_after(&stranger, &n3), 0u);
  EXPECT_EQ(l.remove(&stranger, 0), 0u);
  // The stranger was just removed, so as an anchor it is no longer found in the list.
  EXPECT_EQ(l.insert_after(&stranger, &stranger), ERROR_LIST_NOT_FOUND);

  Double_Linklist tail;
  Node n5(5), n6(6);
  tail.add_last(&n5);
  tail.add_last(&n6);
  // Moves the nodes rather than copying them: l grows from 4 to 6 and tail ends up empty.
  EXPECT_EQ(l.append_list(&tail), 0u);
  EXPECT_EQ(order(l), (std::vector<int>{4, 1, 2, 3, 5, 6}));
  EXPECT_EQ(tail.get_count(), 0u);
  EXPECT_EQ(l.get_count(), 6u);
  EXPECT_EQ(l.check_integrity(), 0u);

  // A broken back link is found.
  n2.set_prev(&n4);
  // The back link of n2 now skips n1 while the forward links are intact, so only a check of both
  // directions notices. The link is repaired next because the removals below depend on it.
  EXPECT_EQ(l.check_integrity(), ERROR_LIST_BROKEN);
  n2.set_prev(&n1);

  l.set_current_first();
  // Removing the current node 4 at the head passes the cursor on to its successor, node 1.
  EXPECT_EQ(l.remove_current(), 0u);
  EXPECT_EQ(l.get_current(), &n1);
  EXPECT_TRUE(n4.is_free());
  // Unlinks the nodes without deleting them. They are stack objects, and is_free can still be
  // called on them afterwards.
  l.clear();
  EXPECT_EQ(l.get_count(), 0u);
  EXPECT_TRUE(n1.is_free() && n6.is_free());
  EXPECT_EQ(l.remove_current(), ERROR_LIST_NULL);

  EXPECT_EQ(Double_Linklist::link_nodes(&n1, &n1), ERROR_LIST_BROKEN);
  EXPECT_EQ(Double_Linklist::link_nodes(&n1, &n2), 0u);
  // n1 already has a successor, so a second one is refused instead of replacing n2.
  EXPECT_EQ(Double_Linklist::link_nodes(&n1, &n3), ERROR_LIST_LINKED);
  // The order of the arguments matters: n2 follows n1, so the pair given the other way round does
  // not count as linked.
  EXPECT_EQ(Double_Linklist::unlink_nodes(&n2, &n1), ERROR_LIST_BROKEN);
  EXPECT_EQ(Double_Linklist::unlink_nodes(&n1, &n2), 0u);
  EXPECT_TRUE(n1.is_free() && n2.is_free());
}

TEST(Math, Crc32MatchesZlibAndChains) {
  const char* check = "123456789";
  // 0xCBF43926 is the well-known CRC-32 check value for these nine digits.
  EXPECT_EQ(Math::crc32(0, reinterpret_cast<const qel_ubyte*>(check), 9), 0xCBF43926u);
  EXPECT_EQ(Math::crc32(0, nullptr, 0), 0u);
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (size_t len : {1u, 1023u, 1024u, 5000u}) {
    std::vector<qel_ubyte> buf(len);
    for (auto& b : buf) b = static_cast<qel_ubyte>(rng());
    // The CRC of the first part is the start value for the second. Length 1 gives a cut of 0 and
    // so an empty first part; 5000 is split into 1666 and 3334 bytes.
    size_t cut = len / 3;
    qel_u32 chained = Math::crc32(Math::crc32(0, buf.data(), static_cast<qel_u32>(cut)),
                                  buf.data() + cut, static_cast<qel_u32>(len - cut));
    EXPECT_EQ(chained, static_cast<qel_u32>(::crc32(0L, buf.data(), static_cast<uInt>(len))))
        << len;
  }
}

TEST(Math, ChecksumComputeAndVerify) {
  struct Case {
    std::vector<qel_ubyte> bytes;
    qel_ret_t ret;
    qel_u32 sum;
  };
  // The sum is the negated total of the big-endian 32-bit words. In the second row the lone byte
  // 2, with the zeros behind it in buf, counts as 0x02000000; the total 0x02000001 negates to
  // 0xFDFFFFFF.
  Case compute[] = {
      {{0, 0, 0, 1}, 0, 0xFFFFFFFFu},
      {{0, 0, 0, 1, 2}, 0, 0xFDFFFFFFu},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}, 0, 0xFFFFFFFFu},  // wraps modulo 2^32
  };
  for (auto& c : compute) {
    // The bytes are passed as a qel_u32 pointer, hence the alignment.
    alignas(4) qel_ubyte buf[16] = {};
    std::copy(c.bytes.begin(), c.bytes.end(), buf);
    qel_u32 sum = 1;
    EXPECT_EQ(Math::checksum_compute(reinterpret_cast<qel_u32*>(buf),
                                     static_cast<qel_u32>(c.bytes.size()), &sum),
              c.ret);
    EXPECT_EQ(sum, c.sum);
  }
  alignas(4) qel_ubyte ok[8] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
  alignas(4) qel_ubyte bad[8] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};
  // Data and checksum together must add up to 0 modulo 2^32: 1 + 0xFFFFFFFF does, 1 + 0xFFFFFFFE
  // does not.
  EXPECT_EQ(Math::checksum_verify(reinterpret_cast<qel_u32*>(ok), 8), 0u);
  EXPECT_EQ(Math::checksum_verify(reinterpret_cast<qel_u32*>(bad), 8), ERROR_UTILITY_CHECKSUM_FAIL);
  // verify accepts a null buffer as long as the size is 0, whereas compute refuses a size of 0.
  EXPECT_EQ(Math::checksum_verify(nullptr, 0), 0u);
  EXPECT_EQ(Math::checksum_verify(nullptr, 4), ERROR_UTILITY_NULL_BUFFER_POINTER);
  qel_u32 sum = 5;
  EXPECT_EQ(Math::checksum_compute(reinterpret_cast<qel_u32*>(ok), 0, &sum),
            ERROR_UTILITY_ZERO_BUFFER_SIZE);
  // Even the refused call writes its output: the 5 is replaced by 0.
  EXPECT_EQ(sum, 0u);
  EXPECT_EQ(Math::checksum_compute(reinterpret_cast<qel_u32*>(ok), 8, nullptr),
            ERROR_UTILITY_NULL_CHECKSUM_POINTER);
}

TEST(BitObjects, ResultWireFormRoundTrips) {
  Bit_Result r;
  r.set_segment(7);
  r.set_test_id(QEL_BIT_DSL_LINE);
  r.set_result(BIT_RESULT_PASSED);
  r.set_diags_size(300, 0x11);
  qel_byte wire[32];
  // The filler shows that obj_wrap writes all 32 bytes, including those that come out as 0.
  std::memset(wire, 0x5A, sizeof wire);
  ASSERT_EQ(r.obj_wrap(wire), 0u);
  // Numbers travel as big-endian 32-bit words: segment 7 ends at byte 11, the size 300 is 0x012C
  // in bytes 24 to 27, and the CRC 0x11 fills the last word.
  const unsigned char expect[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0x64,
                                    0, 0, 0, 5, 0x15, 0x68, 0, 0x13, 0, 0, 1, 0x2C, 0, 0, 0, 0x11};
  EXPECT_EQ(std::memcmp(wire, expect, 32), 0);
  EXPECT_EQ(r.check_obj_id(wire), 0u);
  Bit_Result back;
  back.obj_unwrap(wire);
  qel_byte again[32];
  back.obj_wrap(again);
  // Wrapping the unwrapped object again must give the same bytes, so a field that obj_unwrap lost
  // would show here.
  EXPECT_EQ(std::memcmp(again, wire, 32), 0);
  EXPECT_EQ(back.get_diags_size(), 300u);
  EXPECT_EQ(back.get_diags_crc(), 0x11u);
  EXPECT_EQ(r.get_obj_size(), 32u);
}

TEST(BitObjects, RequestIdsAndTestSlots) {
  qel_byte wire[144] = {};
  // Bytes 12 to 15 hold the object id, here 0x133. Changing the last byte to 0x32 is enough for a
  // refusal.
  wire[12] = 0, wire[13] = 0, wire[14] = 1, wire[15] = 0x33;
  Bit_Request req;
  EXPECT_EQ(req.check_obj_id(wire), 0u);
  wire[15] = 0x32;
  EXPECT_EQ(req.check_obj_id(wire), ERROR_BIT_OBJ_ID);
  wire[15] = 0x33;
  wire[11] = 2;                 // two tests
  // The test slots start at byte 16 and take four bytes each, so bytes 19 and 23 are the low bytes
  // of slots 0 and 1.
  wire[19] = 100, wire[23] = 7;  // ids 100 and 7
  wire[7] = 9;                  // segment 9
  req.obj_unwrap(wire);
  enum_qel_bit id = QEL_BIT_DSL_LINE;
  EXPECT_EQ(req.get_segment(), 9u);
  EXPECT_EQ(req.test_get_id(1, &id), 0u);
  EXPECT_EQ(static_cast<qel_u32>(id), 7u);
  EXPECT_EQ(req.test_get_id(2, &id), ERROR_BIT_TEST_INDEX);
  // A refused lookup leaves the caller's id as it was.
  EXPECT_EQ(static_cast<qel_u32>(id), 7u);

  // A count beyond the slots never reads past them.
  wire[8] = 0xFF;
  // The count now reads 0xFF000002, yet index 31 is the last one accepted, because a request has
  // only 32 slots.
  req.obj_unwrap(wire);
  EXPECT_EQ(req.test_get_id(31, &id), 0u);
  EXPECT_EQ(req.test_get_id(32, &id), ERROR_BIT_TEST_INDEX);

  Bit_Request full;
  for (int i = 0; i < 32; i++) ASSERT_EQ(full.test_add(QEL_BIT_DSL_LINE), 0u);
  EXPECT_EQ(full.test_add(QEL_BIT_DSL_LINE), ERROR_BIT_REQUEST_FULL);
  // The refused 33rd test does not change the count.
  EXPECT_EQ(full.get_numof_tests(), 32u);
  qel_byte out[144];
  std::memset(out, 0x5A, sizeof out);
  full.obj_wrap(out);
  EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
  EXPECT_EQ(out[15], 0x33);
  // The last slot begins at 16 + 31 * 4 = 140, so its low byte is the final byte of the 144-byte
  // request.
  EXPECT_EQ(out[143], 100);
}

TEST(RequestAssembler, SplitPipelinedAndForgotten) {
  Bit_Request r;
  r.test_add(QEL_BIT_DSL_LINE);
  qel_byte one[144];
  r.obj_wrap(one);
  std::vector<std::pair<qel_u32, qel_u32>> got;  // connection, segment
  // Has no captures and can therefore be passed as a plain function pointer; the result vector
  // reaches it through ctx. Unwrapping inside the callback records what the frame held at that
  // moment.
  auto emit = [](void* ctx, qel_u32 c, qel_byte* f) {
    Bit_Request q;
    q.obj_unwrap(f);
    static_cast<decltype(got)*>(ctx)->push_back({c, q.get_segment()});
    return true;
  };
  Request_Assembler as;
  std::vector<qel_byte> two(288);
  r.set_segment(1);
  r.obj_wrap(two.data());
  r.set_segment(2);
  r.obj_wrap(two.data() + 144);
  // Reads of 100, 100 and 88 bytes on connection 5, interleaved with a
  // partial request on connection 6 that is then forgotten.
  EXPECT_EQ(as.feed(5, two.data(), 100, emit, &got), 0u);
  EXPECT_EQ(as.feed(6, one, 50, emit, &got), 0u);
  EXPECT_EQ(as.feed(5, two.data() + 100, 100, emit, &got), 1u);
  // 100 + 100 bytes hold one request of 144 and leave 56. The 88 bytes fed later complete the
  // second one exactly.
  EXPECT_EQ(as.pending(5), 56u);
  as.forget(6);
  EXPECT_EQ(as.feed(5, two.data() + 200, 88, emit, &got), 1u);
  // This yields one aligned request only if forget dropped the 50 earlier bytes. Had they stayed,
  // the frame would begin inside the old data and 50 bytes would be left pending.
  EXPECT_EQ(as.feed(6, one, 144, emit, &got), 1u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(5u, 1u));
  EXPECT_EQ(got[1], std::make_pair(5u, 2u));
  // The buffer one was wrapped before the first set_segment call, so its segment is 0.
  EXPECT_EQ(got[2], std::make_pair(6u, 0u));
  EXPECT_EQ(as.pending(5) + as.pending(6), 0u);
}

namespace {
// A job that ends by itself after 50 ms. done is atomic because the job's thread writes it and the
// test reads it.
struct Counter : Qel_Thread {
  std::atomic<int> done{0};
  qel_ret_t job() override {
    usleep(50000);
    done = 1;
    return 0;
  }
};
}  // namespace

namespace {
// Blocks at a cancellation point until cancelled, as the agent does in its wait.
struct Sleeper : Qel_Thread {
  qel_ret_t job() override {
    for (;;) sleep(1);
  }
};
}  // namespace

TEST(QelThread, KillWithoutThreadAndHandOver) {
  Counter c;
  // 258 switches on errors as well as info, so an empty capture proves that kill returned its code
  // without tracing it.
  eTraceDetailLevel = 258;
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.kill(), ERROR_UTILITY_NO_THREAD);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "raised silently";
  eTraceDetailLevel = 0;
  ASSERT_EQ(c.create(), 0u);
  EXPECT_EQ(c.hand_over(), 0u);
  // The job takes 50 ms to set done, so seeing 1 here shows that hand_over waited for the thread.
  EXPECT_EQ(c.done.load(), 1);
  EXPECT_EQ(c.kill(), 0u);  // after the join: nothing left to cancel

  // kill ends a job that never returns by itself.
  Sleeper s;
  ASSERT_EQ(s.create(), 0u);
  // Gives the new thread time to reach its sleep, so that the cancellation meets a running job.
  usleep(20000);
  EXPECT_EQ(s.kill(), 0u);
  // A cancelled thread still has to be joined, and the join reports success just as after a normal
  // end.
  EXPECT_EQ(s.hand_over(), 0u);
}

TEST(Trace, SwitchesSelectClassesAndModules) {
  struct Case {
    qel_u32 level;
    const char* expect;  // i info, e err, n entry/exit, d debug
  };
  // With bit 0x100 set the low bits act as a rising threshold: 257 gives info, 258 adds errors,
  // 260 entry and exit, 264 debug. Without it each bit picks its own class: 0x12 is 0x10 + 0x02,
  // debug and errors but no info.
  Case cases[] = {{0, ""}, {257, "i"}, {258, "ie"}, {260, "ienn"}, {264, "iennd"},
                  {0x12, "ed"}, {0x05, "inn"}};
  for (auto& c : cases) {
    eTraceDetailLevel = c.level;
    testing::internal::CaptureStdout();
    qel_info(QEL_MOD_BIT, "i");
    qel_err(QEL_MOD_BIT, 0x77000C, "e");
    qel_entry(QEL_MOD_BIT, "n");
    qel_exit(QEL_MOD_BIT, "n");
    qel_debug(QEL_MOD_BIT, "d");
    std::string out = testing::internal::GetCapturedStdout();
    std::string classes;
    // The classes are looked up in a fixed order whatever the output order, so comparing the
    // strings catches both a missing class and an unwanted one.
    if (out.find("qlog: <bit> <info> : i\n") != std::string::npos) classes += "i";
    if (out.find("qlog: <bit> <err>  :[0x77000c]: e\n") != std::string::npos) classes += "e";
    if (out.find("qlog: <bit> <entry>: n\n") != std::string::npos) classes += "n";
    if (out.find("qlog: <bit> <exit> : n\n") != std::string::npos) classes += "n";
    if (out.find("qlog: <bit> <debug>: d\n") != std::string::npos) classes += "d";
    std::string want = c.expect;
    EXPECT_EQ(classes, want) << c.level;
  }
  eTraceDetailLevel = 258;
  bTraceDisabled[QEL_MOD_COMM] = 1;
  testing::internal::CaptureStdout();
  qel_err(QEL_MOD_COMM, 1, "silent");
  qel_err(QEL_MOD_BIT, 2, "loud");
  std::string out = testing::internal::GetCapturedStdout();
  // An exact match, so a line from the disabled module would fail the test as well.
  EXPECT_EQ(out, "qlog: <bit> <err>  :[0x2]: loud\n");
  // This switch silences tracing altogether, although the level still has errors on and the module
  // is enabled.
  bTraceUtilityEnabled = 0;
  testing::internal::CaptureStdout();
  qel_err(QEL_MOD_BIT, 2, "off");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  bTraceUtilityEnabled = 1;
  bTraceDisabled[QEL_MOD_COMM] = 0;

  // A debug line is its prefix, its text and one newline.
  eTraceDetailLevel = 0x10;
  // The id word in this request is 0x132, so check_obj_id reports both the received and the
  // expected id.
  qel_byte wire[144] = {};
  wire[14] = 1, wire[15] = 0x32;
  Bit_Request req;
  testing::internal::CaptureStdout();
  req.check_obj_id(wire);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "qlog: <bit> <debug>: Rmt object id : 0x132 =?=Local object id: 0x133\n");
  eTraceDetailLevel = 0;
}

TEST(Selftestd, PortArgumentReadAsAtoiAndWrapped) {
  // 9000 is the lowest port accepted. Text is read as atoi does: leading blanks and a sign are
  // skipped and reading stops at the first non-digit. The value is then taken as unsigned 32 bits,
  // so -1 becomes 4294967295.
  struct Case {
    const char* arg;
    qel_ret_t ret;
    qel_u32 port;
  } cases[] = {
      {"9000", 0, 9000},
      {"8999", ERROR_BIT_INVALID_PORT, 0},
      {"abc", ERROR_BIT_INVALID_PORT, 0},
      {"", ERROR_BIT_INVALID_PORT, 0},
      {"-1", 0, 4294967295u},
      {"70000", 0, 70000},
      {" \t+9998x", 0, 9998},
      {"4294967296", ERROR_BIT_INVALID_PORT, 0},  // wraps to 0
  };
  for (auto& c : cases) {
    char prog[] = "selftestd";
    char* argv[] = {prog, const_cast<char*>(c.arg), nullptr};
    qel_u32 port = 0;
    EXPECT_EQ(arg_verify(argv, &port), c.ret) << c.arg;
    EXPECT_EQ(port, c.port) << c.arg;
  }
}
