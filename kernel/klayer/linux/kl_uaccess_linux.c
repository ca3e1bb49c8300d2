/* Kernel side of the layer's user-memory calls (kl_chardev.h): the access
 * check and the copies in both directions. */
#include <linux/uaccess.h>

#include "kl_chardev.h"
#include "kl_compat.h"

int kl_access_ok(const void *uptr, size_t n)
{
#if KL_ACCESS_OK_2
  return access_ok((const void __user *)uptr, n);
#else
  return access_ok(VERIFY_WRITE, (const void __user *)uptr, n);
#endif
}

size_t kl_copy_from_user(void *to, const void *ufrom, size_t n)
{
  return copy_from_user(to, (const void __user *)ufrom, n);
}

size_t kl_copy_to_user(void *uto, const void *from, size_t n)
{
  return copy_to_user((void __user *)uto, from, n);
}
