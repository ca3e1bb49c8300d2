/* iptables extension for the match "weburl": an IPv4 match without options
 * (revision 0), so that "-m weburl" is accepted and listed. The URL list is
 * kept by the kernel module and set through its /proc file. */
#include <stdio.h>
#include <xtables.h>

static void weburl_help(void)
{
  printf("weburl match options: none (URLs are set in /proc/net/netfilter/ipt_weburl)\n");
}

static struct xtables_match weburl_mt_reg = {
  .version = XTABLES_VERSION,
  .name = "weburl",
  .revision = 0,
  .family = NFPROTO_IPV4,
  .size = XT_ALIGN(0),
  .userspacesize = XT_ALIGN(0),
  .help = weburl_help,
};

static void __attribute__((constructor)) weburl_mt_init(void)
{
  xtables_register_match(&weburl_mt_reg);
}
