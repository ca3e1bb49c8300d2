/* The one way a login password is kept: a sha512crypt hash ("$6$salt$...")
 * with a fresh random salt. Configurations written before hashing hold the
 * plain text; it is still accepted and hashed when next written. */
#ifndef ORCH_PASSWD_HASH_H
#define ORCH_PASSWD_HASH_H

#include <string>

struct TreeNode_s;

/* The hash of plain with a fresh salt; "" when no salt or hash could be made. */
std::string PasswordHash(const char *plain);
/* Whether a stored value is already a hash rather than a legacy plain text. */
bool PasswordIsHashed(const char *stored);
/* The hash to keep for a stored value: a hash as it is, a legacy plain text
 * hashed with a fresh salt, and the empty text (no password) as it is. */
std::string PasswordForStore(const char *stored);
/* Whether plain is the password a stored value holds: a hash by crypt, a
 * legacy plain text as text; the empty stored text matches only "". Both
 * compared in constant time. */
bool PasswordMatches(const char *plain, const char *stored);
/* Equality of two secrets in a time that does not depend on where they
 * differ (only on their lengths). */
bool SecretEqual(const std::string &a, const std::string &b);

/* The login users of a manager's settings/users node, one <user> element
 * each with <name> and <password>: the entry whose name is the given one
 * (an entry without a name never matches), or NULL; no users node is
 * logged. */
TreeNode_s *PasswordFindUser(TreeNode_s *users, const char *name);
/* Keeps plain as the user's password: its hash, the empty text as it is;
 * the password element is made when absent. 0, 1 no hash could be made,
 * 2 the tree refused. */
int PasswordSetUser(TreeNode_s *user, const char *plain);

#endif
