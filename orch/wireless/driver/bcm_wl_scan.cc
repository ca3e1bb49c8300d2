// Site scans and station lists from the driver's records. The records come
// from the driver and, inside them, from beacons over the air: every field
// is read within the bounds of its record and of the answered buffer.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "bcm_wl_common.h"
#include "log.h"
#include "wl_ap.h"
#include "wl_common.h"
#include "wl_seam.h"

namespace {

// Runs site scans and collects associated stations, turning raw driver buffers into linked lists
// that hang from the settings structures. WlProcessAPScan starts each scan, waits, and calls
// WlPrintAPScanResults, which fetches the buffer through GetScanInfo; WriteScanList then walks the
// records and AddBSSInfoToList decodes and appends them. Passes add to one list, and entries
// without a name are dropped at the end. WlAPGetSTAList asks for the addresses and lets
// AddStationInfo query each station. The lists own their nodes and a new run frees the old ones,
// so no node pointer may be kept across it; no locking is done here.
void SleepMs(unsigned ms) { usleep(ms * 1000u); }

// BSS record fields (bytes from the record's start).
constexpr uint32_t kOffLength = 4, kOffBssid = 8, kOffCap = 16, kOffSsid = 19, kOffRateCount = 52, kOffRates = 56,
                   kOffChanspec = 72, kOffRssi = 78, kOffNcap = 81, kOffIeLen107 = 84, kOffCtlCh = 88,
                   kOffIeOffset = 116, kOffIeLen = 120;
// The shortest record accepted in each layout. Each ends just after the element length field, at
// 120 + 4 and 84 + 4, so every fixed field read from such a record lies inside it.
constexpr uint32_t kFixed109 = 124, kFixed107 = 88;
constexpr uint32_t kHeader = 12;  // length, version, count

// Copied rather than cast, because a record can start at any byte position; the bytes are taken in
// the machine's own order.
uint32_t U32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t U16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
void PutU32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// Frees every node of a list and empties its head.
template <typename Node>
void FreeList(Node **head) {
  // The head moves to the next node before the current one is freed, so it never points to
  // released memory.
  while (Node *n = *head) {
    *head = n->next;
    free(n);
  }
}

// The interface to scan on: an access point that is up, else the station
// interface while it is connected or scanning. false: none.
bool ScanIface(const WirelessCorePrivate_s *core, char *ifname) {
  for (const auto &c : core->ap_children) {
    if (c.name[0] && c.if_state == WL_IF_UP) {
      // The stored name may fill its array without a terminating zero, so the copy is bounded by
      // the array size and terminated here.
      char name[sizeof c.name + 1];
      snprintf(name, sizeof name, "%.*s", (int)sizeof c.name, c.name);
      WlGetAPIFaceNameFromInstID(name, ifname);
      return true;
    }
  }
  if (core->sta.state == STA_CONNECTED || core->sta.state == STA_SCANNING) {
    snprintf(ifname, 16, "%.*s", (int)sizeof core->sta.ifname, core->sta.ifname);
    return true;
  }
  OrchLog(3, "No alive iface for AP scan!");
  return false;
}

// Fills bytes 36 to 63 and leaves the rest zero. The five words need 20 bytes from offset 44, so
// WL_SCAN_PARAMS_SIZE must be at least 64.
void FillScanParams(uint8_t *p) {
  memset(p, 0, WL_SCAN_PARAMS_SIZE);
  memset(p + 36, 0xFF, 6);
  p[42] = 2;
  p[43] = 0xFF;
  int32_t words[] = {2, 150, 250, -1, 0};
  memcpy(p + 44, words, sizeof words);
}

// wl_ioctl is given a writable copy of the name, cut to 15 characters; its result is passed on
// unchanged.
int Ioctl(const char *ifname, int cmd, void *buf, int len) {
  char name[16];
  snprintf(name, sizeof name, "%s", ifname);
  return wl_ioctl(name, cmd, buf, len);
}

}  // namespace

// The waits of the scan code, in milliseconds, go through this pointer, so they can be replaced
// from outside.
void (*wl_scan_sleep)(unsigned ms) = SleepMs;

int WlCleanScanResults(WirelessRadioSettings_s *settings) {
  WL_TRACE_START();
  FreeList(&settings->scan_results);
  WL_TRACE_END(0);
  return 0;
}

// Works in two steps, since nodes at the head have no predecessor to relink. The first loop
// removes empty names from the front; the second starts at a node that is known to stay and looks
// at its successor.
int WlCleanHiddenScanResults(WirelessRadioSettings_s *settings) {
  WL_TRACE_START();
  while (settings->scan_results && !settings->scan_results->ssid[0]) {
    WlScanResult_s *n = settings->scan_results;
    OrchLog(7, "Freeing head scan result. MAC=%s\n", n->mac);
    settings->scan_results = n->next;
    free(n);
  }
  for (WlScanResult_s *p = settings->scan_results; p && p->next;) {
    WlScanResult_s *n = p->next;
    if (!n->ssid[0]) {
      OrchLog(7, "Freeing scan result. MAC=%s\n", n->mac);
      // p does not advance after a removal, so several hidden entries in a row are all caught: A,
      // hidden, hidden, B becomes A, B.
      p->next = n->next;
      free(n);
    } else {
      p = n;
    }
  }
  WL_TRACE_END(0);
  return 0;
}

// Returns 1 for an empty list, else 0. Only links change, so pointers to nodes stay valid, but the
// head may become another node.
int WlSortScanRes(WirelessCorePrivate_s *core) {
  WL_TRACE_START();
  WlScanResult_s **head = &core->radio.scan_results;
  int count = 0;
  for (WlScanResult_s *n = *head; n; n = n->next) count++;
  if (count == 0) {
    WL_TRACE_END(1);
    return 1;
  }
  // Bubble sort by channel: equal channels keep their fetched order.
  for (bool swapped = true; swapped;) {
    swapped = false;
    // pp is the address of the link that leads to a, so a swap at the head needs no special case.
    // Channels 11, 6, 1 become 6, 1, 11 in the first round and 1, 6, 11 in the second.
    for (WlScanResult_s **pp = head; *pp && (*pp)->next; pp = &(*pp)->next) {
      WlScanResult_s *a = *pp, *b = a->next;
      // The comparison must stay strict: swapping equal channels would set swapped in every round
      // and the loop would not end.
      if (a->channel > b->channel) {
        a->next = b->next;
        b->next = a;
        *pp = b;
        swapped = true;
      }
    }
  }
  WL_TRACE_END(0);
  return 0;
}

// Walks elements made of an id byte, a length byte and that many data bytes. A match is returned
// only if it fits completely, so callers may read e[1] + 2 bytes from it. An element that runs
// past the end makes length negative, which stops the search with null.
const uint8_t *ParseTlvs(const uint8_t *buf, int length, int id) {
  while (buf && length >= 2) {
    int elen = buf[1] + 2;
    if (buf[0] == id && elen <= length) return buf;
    buf += elen;
    length -= elen;
  }
  return nullptr;
}

// The element must come from ParseTlvs, which has checked that its data fits. Returns 1 for a
// match and leaves the position alone; otherwise it moves buffer and length past the element. One
// at offset 10 with 4 data bytes and 40 bytes left moves on by 16 and leaves 24.
int IsWPAIE(const uint8_t **element, const uint8_t **buffer, int *length) {
  const uint8_t *e = *element;
  static const uint8_t kWpaOui[] = {0x00, 0x50, 0xF2, 0x01};
  // The length is tested first, so memcmp does not read past a short element.
  if (e[1] >= 6 && memcmp(e + 2, kWpaOui, 4) == 0) return 1;
  // Not WPA: the search goes on after this element.
  const uint8_t *after = e + e[1] + 2;
  *length -= static_cast<int>(after - *buffer);
  *buffer = after;
  return 0;
}

// Adds 1 for a WPA element and 2 for an element with id 48, giving 0 to 3, which FindSecurity uses
// as a table index.
int GetWPAMode(const uint8_t *elements, int length) {
  int mode = 0;
  const uint8_t *buf = elements;
  int left = length;
  for (const uint8_t *e; (e = ParseTlvs(buf, left, 221)) != nullptr;) {
    if (IsWPAIE(&e, &buf, &left)) {
      mode += 1;
      // Stops at the first WPA element; counting a second one would give the value that stands for
      // WPA2.
      break;
    }
  }
  // Starts again from the beginning, because the loop above has moved buf and left, and the two
  // elements can come in either order.
  if (ParseTlvs(elements, length, 48)) mode += 2;
  return mode;
}

// The capability bit means WEP only when neither WPA element was found. With no bit and no element
// the text is empty. The text buffer needs at least 9 bytes, for "WPA_BOTH" and its terminator.
void FindSecurity(char *text, uint16_t capability, const uint8_t *elements, int length) {
  int w = GetWPAMode(elements, length);
  static const char *const kNames[] = {"", "WPA", "WPA2", "WPA_BOTH"};
  if ((capability & 0x0010) && w == 0)
    strcpy(text, "WEP");
  else
    strcpy(text, kNames[w]);
}

// Below channel 15 the letters come from the rates: a set high bit gives "b", a clear one "g".
// Rates 0x82, 0x8B and 0x0C with ncap set give "802.11 bgn". From channel 15 up the rates are not
// read and the letter is "a".
void FindMode(uint32_t channel, char *text, const uint8_t *rates, uint32_t count, int ncap, uint32_t version) {
  strcpy(text, "802.11 ");
  if (channel < 15) {
    bool b = false, g = false;
    // The count comes from the record, so it is capped at 16, the size of the rates field between
    // offsets 56 and 72.
    for (uint32_t i = 0; i < count && i < 16; i++) {
      if ((rates[i] & 0x7F) == 0) break;
      if (rates[i] & 0x80)
        b = true;
      else
        g = true;
    }
    if (b) strcat(text, "b");
    if (g) strcat(text, "g");
  } else {
    strcat(text, "a");
  }
  if (ncap && version != WL_BSS_VERSION_OLD) strcat(text, "n");
}

// Decodes one record into a new node, which ends up owned by the list or freed as a duplicate. The
// caller guarantees that 8 bytes are readable and that len stays inside the buffer. A failed
// allocation just loses this record.
void AddBSSInfoToList(const uint8_t *rec, uint32_t len, WirelessCorePrivate_s *core) {
  uint32_t version = U32(rec);
  if (len < (version == WL_BSS_VERSION_OLD ? kFixed107 : kFixed109)) return;
  WlScanResult_s *node = static_cast<WlScanResult_s *>(calloc(1, sizeof(WlScanResult_s)));
  if (!node) {
    OrchLog(3, "Failed to allocate memory for a new AP list item\n");
    return;
  }
  uint16_t chanspec;
  uint32_t ie_off, ie_len;
  uint8_t ctl = 0;
  int ncap = 0;
  if (version == WL_BSS_VERSION_OLD) {
    uint8_t c = rec[kOffChanspec];
    // Only the low byte of chanspec is used further down, so the bits added here do not change the
    // stored channel.
    chanspec = static_cast<uint16_t>(c | 0x0B00 | (c < 15 ? 0x2000 : 0x1000));
    ie_len = U32(rec + kOffIeLen107);
    // In the old layout the elements follow directly after the 88 fixed bytes; the constant is
    // used here for that value, not for a control channel.
    ie_off = kOffCtlCh;
  } else {
    chanspec = U16(rec + kOffChanspec);
    ie_off = U16(rec + kOffIeOffset);
    ie_len = U32(rec + kOffIeLen);
    ctl = rec[kOffCtlCh];
    ncap = rec[kOffNcap];
  }
  // The element block stays inside its record.
  if (ie_off > len) ie_off = len;
  // The offset is limited first, so this subtraction cannot wrap. With len 200 and offset 124, a
  // claimed length of 500 becomes 76.
  if (ie_len > len - ie_off) ie_len = len - ie_off;

  // The whole 32-byte field is copied and then terminated. A name that begins with a zero byte
  // therefore reads as empty and counts as hidden in the later cleanup.
  memcpy(node->ssid, rec + kOffSsid, 32);
  node->ssid[32] = '\0';
  // The cast to a signed type keeps the sign: 0xFFC4 is printed as -60.
  snprintf(node->rssi, sizeof node->rssi, "%d", static_cast<int16_t>(U16(rec + kOffRssi)));
  // A control channel given by the record wins over the one in chanspec. Old records leave ctl at
  // 0 and use the low byte.
  node->channel = ctl ? ctl : (chanspec & 0xFF);
  iw_ether_ntop(rec + kOffBssid, node->mac);

  char mode[32];
  FindMode(node->channel, mode, rec + kOffRates, U32(rec + kOffRateCount), ncap, version);
  static const struct {
    const char *from, *to;
  } kModes[] = {{"802.11 bg", "11bg"}, {"802.11 b", "11b"}, {"802.11 bgn", "11bgn"}, {"802.11 g", "11g"},
                {"802.11 n", "11n"},   {"802.11 a", "11a"}, {"802.11 an", "11an"}};
  const char *proto = nullptr;
  for (const auto &m : kModes)
    if (!strcmp(mode, m.from)) proto = m.to;
  // Combinations missing from the table, such as "802.11 gn" or a bare "802.11 ", are logged and
  // stored as 11g.
  if (!proto) {
    OrchLog(7, "Error in AP scan result mode: %s\n", mode);
    proto = "11g";
  }
  snprintf(node->protocol, sizeof node->protocol, "%s", proto);

  char sec[16];
  FindSecurity(sec, U16(rec + kOffCap), rec + ie_off, static_cast<int>(ie_len));
  snprintf(node->security, sizeof node->security, "%s", strlen(sec) < 2 ? "off" : sec);

  // One walk both looks for the same BSSID and finds the link to append to, so the list stays in
  // the order of arrival.
  WlScanResult_s **tail = &core->radio.scan_results;
  for (; *tail; tail = &(*tail)->next) {
    if (!strcmp((*tail)->mac, node->mac)) {
      free(node);  // the first result of a BSSID wins
      return;
    }
  }
  *tail = node;
}

// Walks the records behind the 12-byte header. Both the total length and the count come from the
// driver, so the walk ends at whichever is reached first, and never beyond size.
void WriteScanList(const uint8_t *buf, uint32_t size, WirelessCorePrivate_s *core) {
  if (size < kHeader) return;
  uint32_t version = U32(buf + 4), count = U32(buf + 8);
  if (version != WL_BSS_VERSION && version != WL_BSS_VERSION_OLD) {
    OrchLog(7, "Sorry, your driver has bss_info_version %d but this program supports only version %d.\n",
            static_cast<int>(version), WL_BSS_VERSION);
    return;
  }
  uint32_t end = U32(buf);
  if (end > size) end = size;
  uint32_t pos = kHeader;
  for (uint32_t i = 0; i < count; i++) {
    // Eight bytes must remain, since the version and length words are read before the record's own
    // length is known.
    if (pos > end || end - pos < kOffLength + 4) break;
    uint32_t len = U32(buf + pos + kOffLength);
    // A zero length would keep pos in place, and one beyond the end would leave the buffer; either
    // ends the walk, as the next record cannot be found.
    if (len == 0 || len > end - pos) break;
    AddBSSInfoToList(buf + pos, len, core);  // a record too short is skipped there
    pos += len;
  }
}

int GetScanInfo(const char *ifname, uint8_t *buf, uint32_t size) {
  int rc = 0;
  for (int i = 0; i < 10; i++) {
    // The first word tells the driver how large the buffer is. It is set again for every try
    // because answers land in the same buffer.
    PutU32(buf, size);
    rc = Ioctl(ifname, WLC_SCAN_RESULTS, buf, static_cast<int>(size));
    if (rc == 0) break;
    if (i < 9) wl_scan_sleep(1500);
  }
  if (rc != 0) return rc;
  if (U32(buf) == 0) {
    PutU32(buf + 4, 0);
    PutU32(buf + 8, 0);
  } else if (U32(buf + 4) != WL_BSS_VERSION && U32(buf + 4) != WL_BSS_VERSION_OLD) {
    OrchLog(7, "Sorry, your driver has bss_info_version %d but this program supports only version %d.\n",
            static_cast<int>(U32(buf + 4)), WL_BSS_VERSION);
    PutU32(buf, 0);
    PutU32(buf + 8, 0);
  }
  return 0;
}

// Adds the fetched results to the list without clearing it, which lets WlProcessAPScan gather
// several passes. Returns 1 without an interface or memory, else the result of the fetch.
int WlPrintAPScanResults(WirelessCorePrivate_s *core) {
  WL_TRACE_START();
  char ifname[16];
  if (!ScanIface(core, ifname)) {
    WL_TRACE_END(1);
    return 1;
  }
  uint8_t *buf = static_cast<uint8_t *>(calloc(1, WL_SCAN_BUF_SIZE));
  if (!buf) {
    fprintf(stderr, "Failed to allocate dump buffer of %d bytes\n", WL_SCAN_BUF_SIZE);
    WL_TRACE_END(1);
    return 1;
  }
  int ret = GetScanInfo(ifname, buf, WL_SCAN_BUF_SIZE);
  if (ret == 0) WriteScanList(buf, WL_SCAN_BUF_SIZE, core);
  free(buf);
  WL_TRACE_END(ret);
  return ret;
}

// Runs until passes scans have succeeded or 10 attempts are used; two passes with one failure take
// three attempts. The result is that of the last attempt.
int WlProcessAPScan(WirelessCorePrivate_s *core, int passes) {
  WL_TRACE_START();
  char ifname[16];
  if (!ScanIface(core, ifname)) {
    WL_TRACE_END(1);
    return 1;
  }
  // Done only after an interface was found, so without one the previous results stay in place.
  WlCleanScanResults(&core->radio);
  uint8_t *params = static_cast<uint8_t *>(malloc(WL_SCAN_PARAMS_SIZE));
  if (!params) {
    fprintf(stderr, "Error allocating %d bytes for scan params\n", WL_SCAN_PARAMS_SIZE);
    WL_TRACE_END(1);
    return 1;
  }
  int ret = 0, done = 0;
  for (int attempts = 0; done < passes && attempts < 10; attempts++) {
    FillScanParams(params);
    if (Ioctl(ifname, WLC_SCAN, params, WL_SCAN_PARAMS_SIZE) != 0) {
      OrchLog(3, "Scan is failed will try again in a second!");
      wl_scan_sleep(1000);
      ret = 1;
      continue;
    }
    // Gives the driver two seconds to collect answers before they are fetched.
    wl_scan_sleep(2000);
    if (WlPrintAPScanResults(core) != 0) {
      OrchLog(3, "Scanresult is failed will try again in a second!");
      wl_scan_sleep(1000);
      ret = 1;
    } else {
      done++;
      ret = 0;
    }
  }
  free(params);
  WlCleanHiddenScanResults(&core->radio);
  // Set whenever the scan loop was reached, even if the attempts failed; the early exits leave it
  // unchanged.
  core->radio.scan_status = 1;
  WL_TRACE_END(ret);
  return ret;
}

// ---- Station lists ----

int WlCleanSTAList(WirelessApSettings_s *settings) {
  WL_TRACE_START();
  FreeList(&settings->sta_list);
  WL_TRACE_END(0);
  return 0;
}

// Frees nothing: it turns an rssi of 0, which AddStationInfo leaves when its query fails, into -1.
int WlCleanupSTAList(WirelessApSettings_s *settings) {
  WL_TRACE_START();
  for (WlStationInfo_s *n = settings->sta_list; n; n = n->next)
    if (n->rssi == 0) n->rssi = -1;
  WL_TRACE_END(0);
  return 0;
}

int WlSortSTAListByAssoctime(WirelessApSettings_s *settings) {
  WL_TRACE_START();
  // Insertion into a new list, largest time first; equal times keep order.
  WlStationInfo_s *sorted = nullptr;
  for (WlStationInfo_s *n = settings->sta_list; n;) {
    // Saved first, because the insertion overwrites n->next.
    WlStationInfo_s *next = n->next;
    WlStationInfo_s **pp = &sorted;
    while (*pp && (*pp)->time >= n->time) pp = &(*pp)->next;
    n->next = *pp;
    *pp = n;
    n = next;
  }
  settings->sta_list = sorted;
  WL_TRACE_END(0);
  return 0;
}

namespace {
// The driver's station record of address: 0 and buf filled, else non-zero.
int StaInfo(const char *ifname, const uint8_t *address, uint8_t *buf) {
  memset(buf, 0, WL_STA_INFO_SIZE);
  strcpy(reinterpret_cast<char *>(buf), "sta_info");
  // The address follows the name's terminating zero, at byte 9.
  memcpy(buf + sizeof "sta_info", address, 6);
  return Ioctl(ifname, WLC_GET_VAR, buf, WL_STA_INFO_SIZE);
}
}  // namespace

// Reads fixed offsets up to byte 95, so a buffer that is too short leaves the node untouched. The
// connection time counts only when its flag bit is set and is otherwise 0. A rate word of 54000
// becomes "54M", and received packets are the sum of two counters.
void WlFillStationInfo(WlStationInfo_s *node, const uint8_t *address, const uint8_t *buf, uint32_t len) {
  if (len < WL_STA_INFO_SIZE) return;
  iw_ether_ntop(address, node->sta_mac);
  node->time = (U32(buf + 8) & 0x10) ? U32(buf + 44) : 0;
  snprintf(node->rate, sizeof node->rate, "%dM", static_cast<int>(U32(buf + 92) / 1000));
  snprintf(node->tx_packets, sizeof node->tx_packets, "%i", static_cast<int>(U32(buf + 52)));
  snprintf(node->tx_bytes, sizeof node->tx_bytes, "%i", static_cast<int>(U32(buf + 56)));
  snprintf(node->rx_bytes, sizeof node->rx_bytes, "%i", static_cast<int>(U32(buf + 88)));
  snprintf(node->rx_packets, sizeof node->rx_packets, "%i", static_cast<int>(U32(buf + 80) + U32(buf + 84)));
}

// The node is appended even when a driver query fails; the fields that query would have filled
// then stay zero from calloc.
int AddStationInfo(const char *ifname, const uint8_t *address, WirelessApSettings_s *settings) {
  WL_TRACE_START();
  WlStationInfo_s *node = static_cast<WlStationInfo_s *>(calloc(1, sizeof(WlStationInfo_s)));
  if (!node) {
    OrchLog(3, "Failed to allocate memory for a new station list item\n");
    WL_TRACE_END(1);
    return 1;
  }
  uint8_t buf[WL_STA_INFO_SIZE];
  if (StaInfo(ifname, address, buf) == 0) WlFillStationInfo(node, address, buf, sizeof buf);
  // The request carries the address at byte 4, and the driver's answer replaces the first word,
  // which is why rssi is read from the start.
  uint8_t req[12];
  memset(req, 0, sizeof req);
  memcpy(req + 4, address, 6);
  int32_t rssi = 0;
  if (Ioctl(ifname, WLC_GET_RSSI, req, sizeof req) == 0) memcpy(&rssi, req, 4);
  node->rssi = rssi;
  WlStationInfo_s **tail = &settings->sta_list;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  WL_TRACE_END(0);
  return 0;
}

void AddStationsFromList(const char *ifname, const uint8_t *buf, uint32_t size, WirelessApSettings_s *settings) {
  if (size < 4) return;
  uint32_t count = U32(buf);
  // Never more addresses than the buffer holds.
  uint32_t room = (size - 4) / 6;
  if (room > WL_MACLIST_MAX) room = WL_MACLIST_MAX;
  if (count > room) count = room;
  for (uint32_t i = 0; i < count; i++) AddStationInfo(ifname, buf + 4 + i * 6, settings);
}

// The old list is freed before the driver is asked, so after a failure the list is empty rather
// than out of date.
int WlAPGetSTAList(const char *ifname, WirelessApSettings_s *settings) {
  WL_TRACE_START();
  WlCleanSTAList(settings);
  uint8_t *buf = static_cast<uint8_t *>(calloc(1, WL_MACLIST_SIZE));
  if (!buf) {
    OrchLog(3, "Failed to allocate momory for mac_list\n");
    WL_TRACE_END(1);
    return 1;
  }
  // On the way in the first word says how many addresses fit; on return it holds how many there
  // are.
  PutU32(buf, WL_MACLIST_MAX);
  if (Ioctl(ifname, WLC_GET_ASSOCLIST, buf, WL_MACLIST_SIZE) != 0) {
    free(buf);
    OrchLog(3, "Failed to get mac list via wl_ioctl\n");
    WL_TRACE_END(1);
    return 1;
  }
  AddStationsFromList(ifname, buf, WL_MACLIST_SIZE, settings);
  free(buf);
  WlCleanupSTAList(settings);
  WL_TRACE_END(0);
  return 0;
}

// Returns 1 when the station's flag bit 0x08 is set, and -1 when the MAC text cannot be converted.
// A failed station query gives 0, the same as a station without the bit.
int WlGetAuthState(const char *ifname, const char *mac) {
  WL_TRACE_START();
  uint8_t addr[6];
  int ret;
  if (!wl_ether_atoe(mac, addr)) {
    OrchLog(3, "Failed to convert MAC address\n");
    ret = -1;
  } else {
    uint8_t buf[WL_STA_INFO_SIZE];
    ret = StaInfo(ifname, addr, buf) != 0 ? 0 : ((U32(buf + 8) & 0x08) ? 1 : 0);
  }
  WL_TRACE_END(ret);
  return ret;
}
