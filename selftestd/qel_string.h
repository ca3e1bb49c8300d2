// Owned, zero-terminated text whose buffer grows in steps of 16 bytes.
#ifndef SELFTESTD_QEL_STRING_H
#define SELFTESTD_QEL_STRING_H

#include "qel_types.h"

// m_length leaves out the terminator and m_capacity counts it, so 15 characters fill a 16-byte
// buffer and a 16th makes append() move to 32.
class Qel_String {
 public:
  Qel_String();
  explicit Qel_String(qel_byte c);
  Qel_String(const qel_byte* text, qel_u32 max_length);
  Qel_String(const Qel_String& other);
  explicit Qel_String(qel_u16 v);
  explicit Qel_String(qel_u32 v);
  explicit Qel_String(qel_i32 v);
  explicit Qel_String(int16_t v);
  explicit Qel_String(uint64_t v);
  explicit Qel_String(float v);
  virtual ~Qel_String();

  Qel_String& operator=(const Qel_String& other);
  Qel_String& append(const Qel_String& other);
  Qel_String& concat(const Qel_String& other);
  bool operator==(const Qel_String& other) const;
  bool operator!=(const Qel_String& other) const { return !(*this == other); }

  // Points into the object's own buffer: growth or destruction invalidates it, and it is null if
  // no buffer could be allocated.
  const qel_byte* ToCharPointer() const { return m_buffer; }
  qel_u32 length() const { return m_length; }
  qel_u32 capacity() const { return m_capacity; }

  // Bytes to allocate for n needed bytes: n rounded up to a multiple of 16.
  static qel_u32 padded(qel_u32 needed) { return (needed + 15u) & ~15u; }

 private:
  bool allocate(qel_u32 needed);
  // preset caps the length recorded, while capacity is the least buffer size requested.
  void print_number(qel_u32 preset, qel_u32 capacity, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));

  qel_u32 m_length = 0;
  qel_u32 m_capacity = 0;
  qel_byte* m_buffer = nullptr;
};

#endif
