// The two messages of the built-in-test protocol and their big-endian wire
// images: a request listing up to 32 test ids, and one result per test.
#ifndef SELFTESTD_BIT_OBJECTS_H
#define SELFTESTD_BIT_OBJECTS_H

#include "qel_object.h"

// The fixed 32-bit underlying type lets obj_unwrap store any received word, so a value may match
// no enumerator.
enum enum_qel_bit : qel_u32 {
  QEL_BIT_DSL_LINE = 100,
};

// A default-constructed Bit_Result holds 0, which is neither of these, until set_result or
// obj_unwrap runs.
enum enum_bit_result_t : qel_u32 {
  BIT_RESULT_FAILED = 2,
  BIT_RESULT_PASSED = 5,
};

// Lets code handle either message without knowing its class: get_obj_size gives the buffer size
// needed by the wrap and unwrap calls, which take no length themselves.
class Serializable_Obj_Intf : public Qel_Object {
 public:
  virtual qel_u32 get_obj_size() = 0;
  virtual qel_ret_t obj_unwrap(qel_byte* buffer) = 0;
  virtual qel_ret_t obj_wrap(qel_byte* buffer) = 0;
  virtual qel_u32 get_obj_id() = 0;
  virtual qel_ret_t check_obj_id(qel_byte* buffer) = 0;
};

class Bit_Request : public Serializable_Obj_Intf {
 public:
  // 16 bytes of leading words plus 32 slots of 4 bytes: 16 + 128 = 144. It has to change together
  // with kMaxTests.
  static constexpr qel_u32 kSize = 144;
  static constexpr qel_u32 kObjId = 307;
  static constexpr qel_u32 kMaxTests = 32;

  Bit_Request();
  qel_u32 get_obj_size() override;
  qel_ret_t obj_unwrap(qel_byte* buffer) override;
  qel_ret_t obj_wrap(qel_byte* buffer) override;
  qel_u32 get_obj_id() override;
  qel_ret_t check_obj_id(qel_byte* buffer) override;

  qel_u32 get_segment();
  qel_ret_t set_segment(qel_u32 segment);
  // As received: may exceed the 32 slots, which test_get_id then guards.
  qel_u32 get_numof_tests();
  qel_ret_t test_get_id(qel_u32 index, enum_qel_bit* id);
  qel_ret_t test_add(enum_qel_bit id);

 private:
  qel_u32 m_segment = 0;
  qel_u32 m_numof_tests = 0;
  // Starts as kObjId but is overwritten by obj_unwrap, and obj_wrap sends this copy; get_obj_id
  // answers the constant.
  qel_u32 m_obj_id = kObjId;
  enum_qel_bit m_tests[kMaxTests] = {};
};

class Bit_Result : public Serializable_Obj_Intf {
 public:
  // Eight words of 4 bytes, two of them sent as zero.
  static constexpr qel_u32 kSize = 32;
  static constexpr qel_u32 kObjId = 0x15680013;

  Bit_Result();
  qel_u32 get_obj_size() override;
  qel_ret_t obj_unwrap(qel_byte* buffer) override;
  qel_ret_t obj_wrap(qel_byte* buffer) override;
  qel_u32 get_obj_id() override;
  qel_ret_t check_obj_id(qel_byte* buffer) override;

  qel_ret_t set_segment(qel_u32 segment);
  qel_ret_t set_test_id(enum_qel_bit id);
  qel_ret_t set_result(enum_bit_result_t result);
  qel_ret_t set_diags_size(qel_u32 size, qel_u32 crc);
  qel_u32 get_segment();
  enum_qel_bit get_test_id();
  enum_bit_result_t get_result();
  qel_u32 get_diags_size();
  qel_u32 get_diags_crc();

 private:
  qel_u32 m_segment = 0;
  enum_qel_bit m_test_id{};
  enum_bit_result_t m_result{};
  // Replaced by the received id in obj_unwrap, like its counterpart in the request.
  qel_u32 m_obj_id = kObjId;
  qel_u32 m_diags_size = 0;
  qel_u32 m_diags_crc = 0;
};

#endif
