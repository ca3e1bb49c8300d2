/*
 * Builds text from characters, C strings, numbers and other strings, and joins or compares it.
 * Every constructor gets a zero-filled buffer from allocate(), while assignment and concat()
 * allocate for themselves so that the old text survives a failure. A failed allocation is not
 * reported: the object keeps its former state, which for a new object is a null buffer with length
 * and capacity 0.
 */
#include "qel_string.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Overwrites m_buffer without freeing it, so only a constructor may call it. calloc zeroes the
// block, which is why the constructors copy text without writing a terminator.
bool Qel_String::allocate(qel_u32 needed) {
  qel_u32 cap = padded(needed);
  auto* b = static_cast<qel_byte*>(std::calloc(cap, 1));
  if (!b) return false;
  m_buffer = b;
  m_capacity = cap;
  return true;
}

Qel_String::Qel_String() { allocate(1); }

Qel_String::Qel_String(qel_byte c) {
  if (allocate(2)) {
    m_buffer[0] = c;
    m_length = 1;
  }
}

Qel_String::Qel_String(const qel_byte* text, qel_u32 max_length) {
  if (!text) text = "";
  size_t len = std::strlen(text);
  if (max_length != 0 && len > max_length) len = max_length;
  // A limit of 0 means no limit. Any other limit sizes the buffer even for shorter text: "abc"
  // with 20 asks for 21 bytes, gets 32 and has length 3.
  qel_u32 need = (max_length != 0 ? max_length : static_cast<qel_u32>(len)) + 1;
  if (allocate(need)) {
    std::memcpy(m_buffer, text, len);
    m_length = static_cast<qel_u32>(len);
  }
}

Qel_String::Qel_String(const Qel_String& other) {
  if (allocate(other.m_length + 1)) {
    if (other.m_buffer) std::memcpy(m_buffer, other.m_buffer, other.m_length);
    m_length = other.m_length;
  }
}

void Qel_String::print_number(qel_u32 preset, qel_u32 capacity, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // Measuring first covers text longer than the capacity asked for: 1e10f prints as 18 characters,
  // so want becomes 19 and the buffer 32 bytes. This pass uses up ap, hence the copy for the
  // second.
  int need = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  qel_u32 want = capacity;
  if (need >= 0 && static_cast<qel_u32>(need) + 1 > want) want = static_cast<qel_u32>(need) + 1;
  if (allocate(want)) {
    std::vsnprintf(m_buffer, m_capacity, fmt, ap2);
    qel_u32 len = static_cast<qel_u32>(std::strlen(m_buffer));
    m_length = len < preset ? len : preset;
  }
  va_end(ap2);
}

Qel_String::Qel_String(qel_u16 v) { print_number(5, 16, "%u", static_cast<unsigned>(v)); }
Qel_String::Qel_String(qel_u32 v) { print_number(10, 16, "%u", v); }
Qel_String::Qel_String(qel_i32 v) { print_number(11, 16, "%i", v); }
Qel_String::Qel_String(int16_t v) { print_number(6, 16, "%hi", v); }
Qel_String::Qel_String(uint64_t v) {
  print_number(20, 32, "%llu", static_cast<unsigned long long>(v));
}
Qel_String::Qel_String(float v) { print_number(10, 16, "%f", static_cast<double>(v)); }

Qel_String::~Qel_String() { std::free(m_buffer); }

Qel_String& Qel_String::operator=(const Qel_String& other) {
  if (this == &other) return *this;
  if (m_capacity < other.m_length + 1) {
    qel_u32 cap = padded(other.m_length + 1);
    auto* b = static_cast<qel_byte*>(std::calloc(cap, 1));
    if (!b) return *this;
    std::free(m_buffer);
    m_buffer = b;
    m_capacity = cap;
  }
  if (other.m_length) std::memcpy(m_buffer, other.m_buffer, other.m_length);
  m_buffer[other.m_length] = '\0';
  m_length = other.m_length;
  return *this;
}

Qel_String& Qel_String::append(const Qel_String& other) {
  qel_u32 add = other.m_length;
  qel_u32 total = m_length + add;
  if (m_capacity < total + 1) return concat(other);
  // other may be *this: move its text before the terminator is overwritten.
  std::memmove(m_buffer + m_length, other.m_buffer, add);
  m_buffer[total] = '\0';
  m_length = total;
  return *this;
}

Qel_String& Qel_String::concat(const Qel_String& other) {
  qel_u32 total = m_length + other.m_length;
  qel_u32 cap = padded(total + 1);
  auto* b = static_cast<qel_byte*>(std::calloc(cap, 1));
  if (!b) return *this;
  if (m_length) std::memcpy(b, m_buffer, m_length);
  if (other.m_length) std::memcpy(b + m_length, other.m_buffer, other.m_length);
  // Freed only after both copies, because other may be this very object.
  std::free(m_buffer);
  m_buffer = b;
  m_capacity = cap;
  m_length = total;
  return *this;
}

// Compares up to the first zero byte, not by m_length; a null buffer equals an empty string.
bool Qel_String::operator==(const Qel_String& other) const {
  const char* a = m_buffer ? m_buffer : "";
  const char* b = other.m_buffer ? other.m_buffer : "";
  return std::strcmp(a, b) == 0;
}
