// DeviceInfo and the top-level counts: fixed texts, the product class,
// the up time, orch's log, the provisioning code, LAN identity queries and
// the upstream gateway's identity that a WAN DHCP server sent (opt125.bin).
#include "dev_info.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <type_traits>

#include "dev_common.h"
#include "gw/oui.h"
#include "gw/root.h"

static_assert(std::is_same<decltype(&dev_ProductClass), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&devGwiSerialNum), dev_param_fn>::value, "parameter shape");

namespace {

const char kProductClassFile[] = "/var/product_class";
const char kOpt125File[] = "/var/tmp/opt125.bin";
const char kDefaultProductClass[] = "Qor8163";
constexpr size_t kProvisioningMax = 67;
// The longest code an ACS may write; a longer one is a wrong value.
constexpr size_t kProvisioningWritable = 64;

// Copies at most max characters of src into the engine's text buffer.
void put_text(void *value, const char *src, size_t max) {
  char *out = static_cast<char *>(value);
  size_t n = strnlen(src, max);
  memcpy(out, src, n);
  out[n] = '\0';
}

// What every read-only text parameter does: the text for a get, the
// refusal for a set, no sources for op 2.
int fixed_text(int op, void *value, const char *text, const char *unwritable) {
  if (op == DEV_OP_SET) {
    printf("%s\n", unwritable);
    fflush(stdout);
    return -1;
  }
  if (!value) return -1;
  if (op == DEV_OP_GET)
    put_text(value, text, DEV_VALUE_SIZE - 1);
  else
    *static_cast<int32_t *>(value) = 0;
  return 0;
}

// A set or op 2 of a read-only parameter; false for a get, which the
// caller answers.
bool not_a_get(int op, void *value, const char *unwritable, int *rc) {
  if (op == DEV_OP_GET) return false;
  if (op == DEV_OP_SET) {
    printf("%s\n", unwritable);
    fflush(stdout);
    *rc = -1;
  } else {
    if (value) *static_cast<int32_t *>(value) = 0;
    *rc = value ? 0 : -1;
  }
  return true;
}

// The first value of a query of module key with value, at most max
// characters; false when the query failed or brought no value.
bool query_value(const char *module, const char *key, const char *value, std::string &out, size_t max) {
  Request_s *r = get_trnx_response_from_manager(module, REQ_QUERY, key, value, nullptr);
  if (!r) return false;
  bool ok = r->pstResponse && r->pstResponse->value;
  if (ok) out.assign(r->pstResponse->value, strnlen(r->pstResponse->value, max));
  RequestFree(r);
  return ok;
}

// One field of the gateway-identity record, read from opt125.bin. A
// missing file answers nothing.
int gateway_identity(int op, void *value, int field) {
  if (op != DEV_OP_GET || !value) return -1;
  char record[OPT125_SIZE] = {0};
  int fd = open(gw::path(kOpt125File).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t got = 0;
  while (got < sizeof record) {
    ssize_t r = read(fd, record + got, sizeof record - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  dev_opt125_field(record, field, static_cast<char *>(value));
  return 0;
}

}  // namespace

int dev_wandev_num(int op, void *value, int *, char **, int) {
  int rc;
  if (not_a_get(op, value, "WAN Device Number is unwritable.", &rc)) return rc;
  if (!value) return -1;
  *static_cast<int32_t *>(value) = 1;
  printf("The Number of WAN Device is %d.\n", 1);
  fflush(stdout);
  return 0;
}

int dev_landev_num(int op, void *value, int *, char **, int) {
  int rc;
  if (not_a_get(op, value, "LAN Device Number is unwritable.", &rc)) return rc;
  if (!value) return -1;
  int count = 0;
  get_devmgr_instance_count(&count, "lan");
  *static_cast<int32_t *>(value) = count;
  return 0;
}

int dev_DeviceStatus(int op, void *value, int *, char **, int) {
  return fixed_text(op, value, "Up", "DeviceStatus is unwritable.");
}

int dev_Version(int op, void *value, int *, char **, int) {
  return fixed_text(op, value, "", "dev_Version is unwritable.");
}

int dev_DeviceSummary(int op, void *value, int *, char **, int) {
  return fixed_text(op, value, "InternetGatewayDevice:1.0[](Baseline:1)", "DeviceSummary is unwritable.");
}

int dev_Description(int op, void *value, int *, char **, int) {
  return fixed_text(op, value, "HomeGateway", "Description is unwritable.");
}

int dev_Manufacturer(int op, void *value, int *, char **, int) {
  return fixed_text(op, value, "Quelmar", "Manufacturer is unwritable.");
}

int dev_ManufacturerOUI(int op, void *value, int *, char **, int) {
  return fixed_text(op, value, GW_MANUFACTURER_OUI, "ManufacturerOUI is unwritable.");
}

int dev_ProductClass(int op, void *value, int *, char **, int) {
  int rc;
  if (not_a_get(op, value, "ProductClass is unwritable.", &rc)) return rc;
  if (!value) return -1;
  // The file's last byte is its line feed; 31 bytes at most are read.
  char buf[32] = {0};
  ssize_t got = 0;
  int fd = open(gw::path(kProductClassFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    got = read(fd, buf, 31);
    close(fd);
  }
  if (got > 0) {
    fprintf(stderr, "found /var/product_class file and read %d byes\n", static_cast<int>(got));
    buf[got - 1] = '\0';
    put_text(value, buf, DEV_IDENTITY_MAX);
    return 0;
  }
  // Boot values run to 511 characters; the identity holds 64.
  std::string v;
  if (query_value("sysmgr-0", "getenv", "PRODUCT_CLASS", v, DEV_IDENTITY_MAX) && !v.empty()) {
    put_text(value, v.c_str(), DEV_IDENTITY_MAX);
    return 0;
  }
  dev_say("@@@ No product_class var in bootloader. Use the default");
  put_text(value, kDefaultProductClass, DEV_IDENTITY_MAX);
  return 0;
}

int dev_UpTime(int op, void *value, int *, char **, int) {
  int rc;
  if (not_a_get(op, value, "The UpTime of Device is unwritable.", &rc)) return rc;
  if (!value) return -1;
  Request_s *r = get_response_from_manager("sysmgr-0", "uptime", nullptr, 0);
  if (!r) {
    dev_say("@@@ DeviceInfo.Uptime failed");
    return -1;
  }
  static const struct {
    const char *key;
    long seconds;
  } kParts[] = {{"sysmgr-0:uptime.days", 86400},
                {"sysmgr-0:uptime.hours", 3600},
                {"sysmgr-0:uptime.minutes", 60},
                {"sysmgr-0:uptime.seconds", 1}};
  long total = 0;
  for (const Response_s *e = r->pstResponse; e; e = e->next) {
    if (!e->key || !e->value) continue;
    for (const auto &p : kParts) {
      int n = 0;
      if (strcmp(e->key, p.key) == 0 && dev_parse_int(e->value, &n) == 0 && n >= 0) total += n * p.seconds;
    }
  }
  RequestFree(r);
  *static_cast<int32_t *>(value) = static_cast<int32_t>(total);
  return 0;
}

int dev_DeviceLog(int op, void *value, int *, char **, int) {
  if (op != DEV_OP_GET || !value) return -1;
  char *out = static_cast<char *>(value);
  out[0] = '\0';
  // A whole-tree read leaves the log out.
  if (gIGD.load()) return 0;
  Request_s *r = RequestGenerateHead(REQ_QUERY, "logger-0", "getlog", "100", nullptr);
  if (!r || send_message(r, 1, 1) != 0) {
    printf("@@@@@@%s:%d\n", __FILE__, __LINE__);
    fflush(stdout);
    return -1;
  }
  // Each line is cut to 255 characters; 100 of them and their commas fit
  // the engine's buffer.
  for (const Response_s *e = r->pstResponse; e; e = e->next) {
    if (!e->value || !e->value[0]) break;
    size_t used = strlen(out);
    if (used + 1 + 256 > DEV_VALUE_SIZE) break;
    if (used > 0) out[used++] = ',';
    out[used] = '\0';
    append_response_n(out + used, e, 256, ',');
  }
  RequestFree(r);
  return 0;
}

namespace {

// The code as its parameter reads it (at most kProvisioningMax characters,
// empty when orch answered without one): 0; 1 (empty) when orch was not
// reached, -1 when no request could be made.
int read_provisioning_code(std::string *code) {
  code->clear();
  Request_s *r = RequestGenerateHead(REQ_GET, "tr069-0", "provisioningcode", nullptr, nullptr);
  if (!r) return -1;
  if (send_message(r, 1, 1) != 0) return 1;
  if (r->pstResponse && r->pstResponse->value) {
    code->assign(r->pstResponse->value, strnlen(r->pstResponse->value, kProvisioningMax));
  } else {
    printf("@@@@@@%s:%d\n", __FILE__, __LINE__);
    fflush(stdout);
  }
  RequestFree(r);
  return 0;
}

}  // namespace

int dev_ProvisioningCode(int op, void *value, int *, char **, int) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) {
    *static_cast<int32_t *>(value) = 0;
    return 0;
  }
  std::string now;
  if (op == DEV_OP_SET) {
    // The code as it reads is not stored again, also one longer than a set
    // may write (another writer stored it).
    const size_t size = strnlen(static_cast<const char *>(value), kProvisioningMax + 1);
    if (size <= kProvisioningMax && read_provisioning_code(&now) == 0 && now == static_cast<const char *>(value))
      return 0;
    if (size > kProvisioningWritable) return -2;
    std::string code(static_cast<const char *>(value), size);
    Request_s *r = get_trnx_response_from_manager("tr069-0", REQ_SET, "provisioningcode", code.c_str(), nullptr);
    if (!r) {
      printf("@@@@@@%s:%d\n", __FILE__, __LINE__);
      fflush(stdout);
      return -1;
    }
    RequestFree(r);
    return 0;
  }
  // A failed send reads as the empty code.
  if (read_provisioning_code(&now) < 0) return -1;
  put_text(value, now.c_str(), kProvisioningMax);
  return 0;
}

int devLanMACAddress(int op, void *value, int *, char **, int) {
  if (op != DEV_OP_GET || !value) return -1;
  std::string v;
  if (!query_value("sysmgr-0", "getenv", "MAC_ETH_0", v, DEV_VALUE_SIZE - 1)) return -1;
  put_text(value, v.c_str(), DEV_VALUE_SIZE - 1);
  return 0;
}

int devLanIPAddress(int op, void *value, int *, char **, int) {
  if (op != DEV_OP_GET || !value) return -1;
  std::string v;
  if (!query_value("dhcpc-0", "localip", nullptr, v, DEV_VALUE_SIZE - 1)) return -1;
  put_text(value, v.c_str(), DEV_VALUE_SIZE - 1);
  return 0;
}

void dev_opt125_field(const char *record, int field, char *out) {
  // No terminator is promised: at most the 40 bytes of the field, a
  // closing carriage return dropped.
  const char *f = record + field * OPT125_FIELD;
  size_t n = strnlen(f, OPT125_FIELD);
  if (n > 0 && f[n - 1] == '\r') --n;
  memcpy(out, f, n);
  out[n] = '\0';
}

int devGwiProuctClass(int op, void *value, int *, char **, int) { return gateway_identity(op, value, 0); }
int devGwiSerialNum(int op, void *value, int *, char **, int) { return gateway_identity(op, value, 1); }
int devGwiManufOUI(int op, void *value, int *, char **, int) { return gateway_identity(op, value, 2); }
