// Password hashing over libxcrypt: sha512crypt, salt bytes from getrandom.
#include "passwd_hash.h"

#include "log.h"
#include "xmltree.h"

#include <crypt.h>
#include <sys/random.h>

#include <cstring>
#include <memory>

namespace {

constexpr size_t kSaltBytes = 16;  // 16 random bytes make sha512crypt's full 16-character salt

// crypt_r's answer, or "" for its failure forms ("*0", "*1", NULL).
std::string Crypt(const char *plain, const char *setting) {
  // crypt_data takes tens of kilobytes in libxcrypt, so it is kept on the heap and not on the
  // stack; crypt_r wants it zeroed before its first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char *h = crypt_r(plain, setting, data.get());
  if (!h || h[0] != '$') return "";
  return h;
}

}  // namespace

std::string PasswordHash(const char *plain) {
  char rnd[kSaltBytes];
  size_t got = 0;
  // getrandom may hand over fewer bytes than asked for, so each round appends after those already
  // there until all 16 are filled; a failed call gives up with "" rather than a partly random
  // salt.
  while (got < sizeof rnd) {
    ssize_t n = getrandom(rnd + got, sizeof rnd - got, 0);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Count 0 takes the default cost; setting then holds "$6$" and the encoded salt.
  if (!crypt_gensalt_rn("$6$", 0, rnd, sizeof rnd, setting, sizeof setting)) return "";
  return Crypt(plain ? plain : "", setting);
}

// The second '$' closes the salt: "$6$abc$xyz" counts as a hash, "$6$abc" as plain text to be
// hashed.
bool PasswordIsHashed(const char *stored) {
  // Only crypt's own alphabet: a stored value (a restored backup included)
  // that holds a ':' or a line end is no hash and never reaches
  // /var/passwd as it is.
  return stored && std::strncmp(stored, "$6$", 3) == 0 && std::strchr(stored + 3, '$') != nullptr &&
         std::strspn(stored, "$./=0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
             std::strlen(stored);
}

std::string PasswordForStore(const char *stored) {
  if (!stored || !*stored) return "";
  if (PasswordIsHashed(stored)) return stored;
  return PasswordHash(stored);
}

// Each byte pair is XORed and OR-ed into diff without an early exit, so a difference in the first
// byte costs as much as one in the last.
bool SecretEqual(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool PasswordMatches(const char *plain, const char *stored) {
  const std::string given = plain ? plain : "", kept = stored ? stored : "";
  if (kept.empty()) return given.empty();
  if (!PasswordIsHashed(kept.c_str())) return SecretEqual(given, kept);
  // The kept hash serves as its own setting: crypt takes the salt from it, so the same password
  // gives the same string again.
  std::string h = Crypt(given.c_str(), kept.c_str());
  return !h.empty() && SecretEqual(h, kept);
}

TreeNode_s *PasswordFindUser(TreeNode_s *users, const char *name) {
  if (!users) {
    OrchLog(3, "%s: Couldn't get users node\n", "FindUser");
    return nullptr;
  }
  for (TreeNode_s *u = users->child; u; u = u->next) {
    if (!u->name || std::strcmp(u->name, "user") != 0) continue;
    const char *n = TreeGetKeyContent(u->child, "name");
    if (n && *n && name && std::strcmp(n, name) == 0) return u;
  }
  return nullptr;
}

int PasswordSetUser(TreeNode_s *user, const char *plain) {
  // The hash is made before the tree is touched, so a failure leaves the old password in place.
  std::string stored = plain && *plain ? PasswordHash(plain) : "";
  if (plain && *plain && stored.empty()) return 1;
  if (TreeNode_s *node = TreeFindNode(user->child, "password"))
    return TreeSetKeyContent(node, "password", stored.c_str()) == 0 ? 0 : 2;
  TreeNode_s *node = TreeCreateNode();
  if (!node || TreeSetNodeName(node, "password") != 0 || TreeSetNodeValue(node, stored.c_str()) != 0 ||
      TreeAddChild(user, node) != 0) {
    // The new node joins the user only as the last step; until then it belongs to this function
    // and must be freed here.
    if (node) TreeDeleteNode(node);
    return 2;
  }
  return 0;
}
