/*
 * Turns one line of the DHCP lease file or of the kernel's ARP table into a fixed-size record.
 * Both parsers split the line with the same helper, check the word count, then copy each wanted
 * word only if it fits its buffer whole. Each clears the record before it starts and again on
 * failure, so a caller sees either a full record or zeros.
 */
#include "client_lines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Blank-separated words of the line up to its first newline.
std::vector<std::string> Words(const char *line, size_t n) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < n && line[i] != '\n' && line[i] != '\0'; i++) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

template <size_t N> bool Put(char (&field)[N], const std::string &word) {
  // Equality is refused too, since the terminating NUL needs the last byte: a 16-byte field takes
  // 15 characters.
  if (word.size() >= N) return false;
  std::memcpy(field, word.c_str(), word.size() + 1);
  return true;
}

bool Decimal(const std::string &word, long long lo, long long hi, long long *out) {
  // Eighteen characters always fit a long long, so strtoll cannot overflow and the range check
  // sees the true value.
  if (word.empty() || word.size() > 18) return false;
  size_t i = word[0] == '-' ? 1 : 0;
  if (i == word.size() || word.find_first_not_of("0123456789", i) != std::string::npos) return false;
  long long v = std::strtoll(word.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

int LeaseFields(const char *line, size_t n, LeaseLine_s *out) {
  std::vector<std::string> w = Words(line, n < LEASE_LINE_MAX ? n : LEASE_LINE_MAX);
  long long v = 0;
  if (w.size() != 10 || w[5] != "vendor" || !Decimal(w[0], 0, 999999999999999LL, &v) || !Put(out->expiry, w[0]) ||
      !Put(out->mac, w[1]) || !Put(out->ip, w[2]) || !Put(out->name, w[3]) || !Put(out->client_id, w[4]))
    return -1;
  // For "12:host" the code is 12 and the value "host". Only the first colon splits, so "43:a:b"
  // gives "a:b", and the value may be empty.
  for (int i = 0; i < 3; i++) {
    const std::string &item = w[6 + i];
    size_t colon = item.find(':');
    if (colon == std::string::npos || !Decimal(item.substr(0, colon), 0, UINT32_MAX, &v) ||
        !Put(out->opt_value[i], item.substr(colon + 1)))
      return -1;
    out->opt_code[i] = static_cast<uint32_t>(v);
  }
  if (!Decimal(w[9], INT32_MIN, INT32_MAX, &v)) return -1;
  out->ifindex = static_cast<int32_t>(v);
  return 0;
}

}  // namespace

extern "C" int LeaseLineParse(const char *line, size_t n, LeaseLine_s *out) {
  std::memset(out, 0, sizeof *out);
  if (!line) return -1;
  // A line rejected after its first fields leaves nothing of them behind.
  if (LeaseFields(line, n, out) == 0) return 0;
  std::memset(out, 0, sizeof *out);
  return -1;
}

extern "C" int ArpRowParse(const char *line, size_t n, ArpRow_s *out) {
  std::memset(out, 0, sizeof *out);
  if (!line) return -1;
  std::vector<std::string> w = Words(line, n);
  // Words 1 and 2, the hardware type and the flags, are counted but not kept.
  if (w.size() != 6 || !Put(out->ip, w[0]) || !Put(out->mac, w[3]) || !Put(out->mask, w[4]) || !Put(out->dev, w[5])) {
    std::memset(out, 0, sizeof *out);
    return -1;
  }
  return 0;
}
