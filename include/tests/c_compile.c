/* The shared headers must stay usable from C (kernel cores, C tools). */
#include "gw/be.h"
#include "gw/md5.h"
#include "gw/root.h"
#include "gw/shellarg.h"

/* The return chain yields 1 only when all its checks hold. The Root test asserts that value, so
   headers that compile as C but give wrong answers when called from C fail there. */
int gw_c_headers_compile(void) {
  char buf[64];
  unsigned char b[4], d[16];
  char hex[33];
  gw_put_be32(b, 1);
  md5_hex("", 0, hex);
  hmac_md5(b, 4, b, 4, d);
  return gw_path(buf, sizeof buf, "/var") != NULL && gw_valid_ipv4("1.2.3.4", NULL) &&
         gw_get_be32(b) == 1 && gw_valid_port_range("1:2", NULL, NULL) &&
         gw_valid_addr_range("1.2.3.4-1.2.3.5", NULL, NULL) && gw_valid_hostname("a.b") &&
         gw_valid_text("x", 4) && gw_valid_day_list("Mon", NULL) && gw_valid_hhmm("01:02", NULL) &&
         gw_valid_url("http://a/");
}
