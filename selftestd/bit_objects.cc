/*
 * Converts the self-test request and result between member fields and fixed-size big-endian
 * images, one 32-bit word at a time through get32 and put32. A receiver is expected to hold a
 * whole image, check its object id with check_obj_id and then call obj_unwrap, which checks
 * neither the id nor the size. A sender fills the fields through the setters or test_add and calls
 * obj_wrap on a buffer of get_obj_size() bytes. The offsets are written out in both directions, so
 * a change to one of wrap, unwrap or the id check has to be made in the others.
 */
#include "bit_objects.h"

#include <cstring>

#include "gw/be.h"

namespace {

const qel_u32 M = QEL_MOD_BIT;

qel_u32 get32(const qel_byte* b, qel_u32 off) { return gw_get_be32(b + off); }
void put32(qel_byte* b, qel_u32 off, qel_u32 v) { gw_put_be32(b + off, v); }

// A null buffer gets the same error as a wrong id. The buffer must reach at least off + 4 bytes,
// since its length is not known here.
qel_ret_t check_id_at(const qel_byte* buffer, qel_u32 off, qel_u32 local) {
  if (!buffer) return ERROR_BIT_OBJ_ID;
  qel_u32 remote = get32(buffer, off);
  qel_debug(M, "Rmt object id : 0x%x =?=Local object id: 0x%x", remote, local);
  return remote == local ? QEL_OK : ERROR_BIT_OBJ_ID;
}

}  // namespace

Bit_Request::Bit_Request() { QEL_TRACE(M, "Bit_Request::Bit_Request()"); }

qel_u32 Bit_Request::get_obj_size() {
  QEL_TRACE(M, "virtual qel_u32 Bit_Request::get_obj_size()");
  return kSize;
}

qel_u32 Bit_Request::get_obj_id() {
  QEL_TRACE(M, "virtual qel_u32 Bit_Request::get_obj_id()");
  return kObjId;
}

qel_ret_t Bit_Request::check_obj_id(qel_byte* buffer) {
  QEL_TRACE(M, "virtual qel_ret_t Bit_Request::check_obj_id(qel_byte*)");
  // The id sits at byte 12 in a request but at byte 20 in a result, so each class passes its own
  // offset.
  return check_id_at(buffer, 12, kObjId);
}

// Reads all 144 bytes whatever the count says. The word at 0 is skipped, and the count is stored
// as received, so readers of m_tests must bound their index.
qel_ret_t Bit_Request::obj_unwrap(qel_byte* buffer) {
  QEL_TRACE(M, "virtual qel_ret_t Bit_Request::obj_unwrap(qel_byte*)");
  m_segment = get32(buffer, 4);
  m_numof_tests = get32(buffer, 8);
  m_obj_id = get32(buffer, 12);
  // All 32 slots are copied, used or not: slot 0 is at byte 16 and slot 31 at 140, which ends the
  // image at 144.
  for (qel_u32 i = 0; i < kMaxTests; i++) m_tests[i] = static_cast<enum_qel_bit>(get32(buffer, 16 + 4 * i));
  return 0;
}

qel_ret_t Bit_Request::obj_wrap(qel_byte* buffer) {
  QEL_TRACE(M, "virtual qel_ret_t Bit_Request::obj_wrap(qel_byte*)");
  // Written explicitly so that no stale buffer content goes out in a word that carries no field.
  put32(buffer, 0, 0);
  put32(buffer, 4, m_segment);
  put32(buffer, 8, m_numof_tests);
  put32(buffer, 12, m_obj_id);
  // Unused slots go out too, which keeps the image at its fixed size.
  for (qel_u32 i = 0; i < kMaxTests; i++) put32(buffer, 16 + 4 * i, m_tests[i]);
  return 0;
}

qel_u32 Bit_Request::get_segment() {
  QEL_TRACE(M, "qel_u32 Bit_Request::get_segment()");
  return m_segment;
}

qel_ret_t Bit_Request::set_segment(qel_u32 segment) {
  QEL_TRACE(M, "qel_ret_t Bit_Request::set_segment(qel_u32)");
  m_segment = segment;
  return 0;
}

qel_u32 Bit_Request::get_numof_tests() {
  QEL_TRACE(M, "qel_u32 Bit_Request::get_numof_tests()");
  return m_numof_tests;
}

qel_ret_t Bit_Request::test_get_id(qel_u32 index, enum_qel_bit* id) {
  QEL_TRACE(M, "qel_ret_t Bit_Request::test_get_id(qel_u32, enum_qel_bit*)");
  // Both limits are needed: with a received count of 40, index 35 passes the first test and would
  // read past the 32 slots without the second.
  if (index >= m_numof_tests || index >= kMaxTests || !id) return ERROR_BIT_TEST_INDEX;
  *id = m_tests[index];
  return 0;
}

qel_ret_t Bit_Request::test_add(enum_qel_bit id) {
  QEL_TRACE(M, "qel_ret_t Bit_Request::test_add(enum_qel_bit)");
  // Uses >= because an unwrapped count may already be above 32; the 33rd add is refused and leaves
  // the request unchanged.
  if (m_numof_tests >= kMaxTests) return ERROR_BIT_REQUEST_FULL;
  m_tests[m_numof_tests++] = id;
  return 0;
}

Bit_Result::Bit_Result() { QEL_TRACE(M, "Bit_Result::Bit_Result()"); }

qel_u32 Bit_Result::get_obj_size() {
  QEL_TRACE(M, "virtual qel_u32 Bit_Result::get_obj_size()");
  return kSize;
}

qel_u32 Bit_Result::get_obj_id() {
  QEL_TRACE(M, "virtual qel_u32 Bit_Result::get_obj_id()");
  return kObjId;
}

qel_ret_t Bit_Result::check_obj_id(qel_byte* buffer) {
  QEL_TRACE(M, "virtual qel_ret_t Bit_Result::check_obj_id(qel_byte*)");
  return check_id_at(buffer, 20, kObjId);
}

// Fills all 32 bytes: two zero words, then six fields from byte 8 to the checksum word at 28.
qel_ret_t Bit_Result::obj_wrap(qel_byte* buffer) {
  QEL_TRACE(M, "virtual qel_ret_t Bit_Result::obj_wrap(qel_byte*)");
  put32(buffer, 0, 0);
  put32(buffer, 4, 0);
  put32(buffer, 8, m_segment);
  put32(buffer, 12, m_test_id);
  put32(buffer, 16, m_result);
  put32(buffer, 20, m_obj_id);
  put32(buffer, 24, m_diags_size);
  put32(buffer, 28, m_diags_crc);
  return 0;
}

// Skips the two leading words and takes test id and result as they come, without checking that
// they are named enum values.
qel_ret_t Bit_Result::obj_unwrap(qel_byte* buffer) {
  QEL_TRACE(M, "virtual qel_ret_t Bit_Result::obj_unwrap(qel_byte*)");
  m_segment = get32(buffer, 8);
  m_test_id = static_cast<enum_qel_bit>(get32(buffer, 12));
  m_result = static_cast<enum_bit_result_t>(get32(buffer, 16));
  m_obj_id = get32(buffer, 20);
  m_diags_size = get32(buffer, 24);
  m_diags_crc = get32(buffer, 28);
  return 0;
}

qel_ret_t Bit_Result::set_segment(qel_u32 segment) {
  QEL_TRACE(M, "qel_ret_t Bit_Result::set_segment(qel_u32)");
  m_segment = segment;
  return 0;
}

qel_ret_t Bit_Result::set_test_id(enum_qel_bit id) {
  QEL_TRACE(M, "qel_ret_t Bit_Result::set_test_id(enum_qel_bit)");
  m_test_id = id;
  return 0;
}

qel_ret_t Bit_Result::set_result(enum_bit_result_t result) {
  QEL_TRACE(M, "qel_ret_t Bit_Result::set_result(enum_bit_result_t)");
  m_result = result;
  return 0;
}

// Size and crc are set together so that they describe the same diagnostics; neither is computed or
// compared here.
qel_ret_t Bit_Result::set_diags_size(qel_u32 size, qel_u32 crc) {
  QEL_TRACE(M, "qel_ret_t Bit_Result::set_diags_size(qel_u32, qel_u32)");
  m_diags_size = size;
  m_diags_crc = crc;
  return 0;
}

qel_u32 Bit_Result::get_segment() {
  QEL_TRACE(M, "qel_u32 Bit_Result::get_segment()");
  return m_segment;
}

enum_qel_bit Bit_Result::get_test_id() {
  QEL_TRACE(M, "enum_qel_bit Bit_Result::get_test_id()");
  return m_test_id;
}

enum_bit_result_t Bit_Result::get_result() {
  QEL_TRACE(M, "enum_bit_result_t Bit_Result::get_result()");
  return m_result;
}

qel_u32 Bit_Result::get_diags_size() {
  QEL_TRACE(M, "qel_u32 Bit_Result::get_diags_size()");
  return m_diags_size;
}

qel_u32 Bit_Result::get_diags_crc() {
  QEL_TRACE(M, "qel_u32 Bit_Result::get_diags_crc()");
  return m_diags_crc;
}
