// wdskey: switches WPA security of one WDS link interface on or off; on,
// it derives the link key from a passphrase (PBKDF2-HMAC-SHA1 with a fixed
// salt) so both ends of the link install the same key for the peer.
#include <errno.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "wds_mac.h"
#include "wl_seam.h"
#include "gw/hostsafe.h"

#ifndef WDSKEY_DEFAULT_PASSPHRASE
#error "WDSKEY_DEFAULT_PASSPHRASE is a build setting"
#endif

namespace {

const char kUsage[] =
    "Possible options are:\n\t-i <if>\t\tset interface (default: wds10)\n\t-k <idx>\tset / read "
    "specified key (default: 0)\n\t-m <mac>\tset key for specific mac addr (default: "
    "ff:ff:ff:ff:ff:ff)\n\t-c <#>\t\tset ciphers (default CCMP)\n\t-p [passphrase | -]\tpassphrase "
    "(between 8/63 chars) to set OR '-' to unset.\n\nExample:\n\t# activate WPA on wds10, write a "
    "key to slot #3 using passphrase XXXXX..\n\twdskey -i wds10 -c CCMP -k 3 -m 00:12:bf:d0:b9:d0 "
    "-p XXXXXXXX";

const unsigned char kSalt[15] = {'K', 'O', 'V', 'R', 'A', 'N', 'E', '-',
                                 'P', 'S', 'K', '-', 'L', 'N', 'K'};

// Driver commands.
enum : unsigned {
  kSetInfra = 20,
  kSetAuth = 22,
  kSetKey = 45,
  kDeauthorize = 122,
  kGetWsec = 133,
  kGetWpaAuth = 164,
  kSetWpaAuth = 165,
};

// The driver's key record: kernel ABI, so integers stay in native order.
constexpr size_t kKeyRecordLen = 164;
constexpr size_t kKeyData = 8, kKeyAlgo = 112, kKeyFlags = 116, kKeyPeer = 156;

struct Run {
  const WlOps_s *ops;
  int handle;
  const char *ifname;

  int Call(unsigned cmd, void *buf, unsigned len, bool set) {
    int r;
    if (handle < 0) {
      errno = EBADF;
      r = -1;
    } else {
      r = ops->call(handle, ifname, cmd, buf, len, set ? 1 : 0);
    }
    if (r < 0) {
      if (cmd != 0) perror(ifname);
      printf("BROADCOM: ioctl cmd=%d res=%d\n", (int)cmd, r);
    }
    return r;
  }
  int SetInt(unsigned cmd, int v) { return Call(cmd, &v, sizeof v, true); }
};

// Switches WPA on the link on or off; wsec_bit names the cipher (on only).
int SetLinkSecurity(Run &run, bool on, int wsec_bit) {
  if (on) {
    // The security word is read and the cipher bit computed, but the driver
    // takes the cipher from the key record, so the word is not written back.
    int wsec = 0;
    if (run.Call(kGetWsec, &wsec, sizeof wsec, false) < 0) {
      printf("Couldnt get wsec from wireless driver, using default value = %i\n", 0);
      wsec = 0;
    }
    wsec |= wsec_bit;
    int auth = 0;
    if (run.Call(kGetWpaAuth, &auth, sizeof auth, false) < 0) {
      printf("Couldnt get wpa_auth from wireless driver, using default value = %i\n", 0);
      auth = 0;
    }
    auth |= 1;
    if (run.SetInt(kSetWpaAuth, auth) < 0 || run.SetInt(kSetInfra, 1) < 0 ||
        run.SetInt(kSetAuth, 0) < 0)
      return -1;
    unsigned char bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    run.Call(kDeauthorize, bcast, sizeof bcast, true);
    return 0;
  }
  if (run.SetInt(kSetWpaAuth, 0) < 0 || run.SetInt(kSetInfra, 1) < 0 ||
      run.SetInt(kSetAuth, 255) < 0)
    return -1;
  unsigned char none[6] = {0, 0, 0, 0, 0, 0};
  run.Call(kDeauthorize, none, sizeof none, true);
  return 0;
}

void PutNative32(unsigned char *rec, size_t off, uint32_t v) { memcpy(rec + off, &v, sizeof v); }

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("wdskey");
  if (argc < 2) {
    puts(kUsage);
    return 0;
  }
  const char *ifname = "wds0.1", *cipher = "CCMP", *mac_text = "ff:ff:ff:ff:ff:ff";
  const char *pass = WDSKEY_DEFAULT_PASSPHRASE;
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] != '-' || i + 1 >= argc) continue;
    const char *v = argv[i + 1];
    switch (argv[i][1]) {
      case 'i': ifname = v; break;
      case 'c': cipher = v; break;
      case 'k': break;  // the key always goes to index 0
      case 'm': mac_text = v; break;
      case 'p': {
        size_t n = strlen(v);
        if (n < 8 || n > 63) {
          puts("Passphrase should have at least 8 at most 63 chars!");
          return -1;
        }
        pass = v;
        break;
      }
      default: continue;  // another letter is passed over alone
    }
    i++;
  }

  Run run = {wl_ops(), -1, ifname};
  run.handle = run.ops->open();
  if (run.handle < 0) perror("socket");

  const char c = cipher[0];
  if (c == 'C' || c == 'T') {
    const bool tkip = c == 'T';
    SetLinkSecurity(run, true, tkip ? 2 : 4);
    const int keylen = tkip ? 32 : 16;
    unsigned char rec[kKeyRecordLen];
    memset(rec, 0, sizeof rec);
    PutNative32(rec, 4, (uint32_t)keylen);
    if (PKCS5_PBKDF2_HMAC_SHA1(pass, (int)strlen(pass), kSalt, (int)sizeof kSalt, 1024, keylen,
                               rec + kKeyData) != 1) {
      fprintf(stderr, "key derivation failed\n");
    } else {
      PutNative32(rec, kKeyAlgo, tkip ? 2 : 4);
      PutNative32(rec, kKeyFlags, 0);
      wds_parse_mac(mac_text, rec + kKeyPeer);
      run.Call(kSetKey, rec, sizeof rec, true);
    }
    // The key is a secret: leave no copy in memory.
    OPENSSL_cleanse(rec, sizeof rec);
  } else if (c == 'N') {
    SetLinkSecurity(run, false, 0);
  }
  run.ops->close(run.handle);
  return 0;
}
