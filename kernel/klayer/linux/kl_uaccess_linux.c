/* TARGET ONLY, not in the CMake build (reviewed by hand, like kl_linux.c).
 * User-memory copies of the layer, for modules whose glue does not give its
 * own. Only reads are offered: no module writes into a caller's memory. */
#include <linux/uaccess.h>

#include "kl_chardev.h"

int kl_access_ok(const void *uptr, size_t n)
{
  return access_ok(VERIFY_READ, (const void __user *)uptr, n);
}

size_t kl_copy_from_user(void *to, const void *ufrom, size_t n)
{
  return copy_from_user(to, (const void __user *)ufrom, n);
}
