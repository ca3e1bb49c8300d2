// The DSL chip access layer over the ADSL driver seam and xdslctl.
#include "bcm6318_dsl.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bcmadsl.h"
#include "exec.h"
#include "gw/root.h"

// Drives the ADSL line in two ways: xdslctl command lines start or reconfigure it, and ioctls on
// one device handle read it. A modulation mask, whose bit n stands for row n of this table,
// becomes command options in CreateModulationString and a record in GetXDSLConfiguration.
// GetDSLStatus and GetUsedStandard fetch the statistics block through GetObjectValue, pick fields
// by offset and turn codes into texts. The handle, option text, annex text and block buffers are
// static and unlocked, so calls must not overlap.
extern "C" const XdslStandard_s kXdslStandards[XDSL_STANDARDS] = {
    {"g_dmt", "G.Dmt", "d", "G.992.1_Annex_A"},
    {"g_lite", "G.lite", "l", "G.992.2"},
    {"t1_413", "T1.413", "t", "T1.413"},
    {"adsl2", "ADSL2", "2", "G.992.3_Annex_A,G.992.4"},
    {"annexL", "AnnexL", "e", "G.992.3_Annex_L"},
    {"adsl2plus", "ADSL2+", "p", "G.992.5_Annex_A"},
    {"annexM", "AnnexM", "m", "G.992.5_Annex_M"},
};

namespace {

const char kSource[] = "bcm6318_dsl";  // our name in the command traces
int g_handle = -1;                     // the device, open for good once opened
char g_options[64];                    // xdslctl options of the last command
char g_annex[] = " AnnexM EU-00";      // the annex text, its digits rewritten

// Opens the device on first use and keeps the descriptor. A failed open leaves a negative value,
// so the next call tries again.
int Handle() {
  if (g_handle < 0) g_handle = OpenDevice();
  return g_handle;
}

// Copies the bytes out instead of casting the pointer, since an offset in the block need not be
// aligned for T. The caller must keep offset plus sizeof T within the block.
template <class T> T Field(const unsigned char *block, uint32_t offset) {
  T v;
  std::memcpy(&v, block + offset, sizeof v);
  return v;
}

void SetText(char *field, size_t width, const char *text) { PayloadSetText(field, width, text); }

// A figure in tenths: whole part truncated towards zero, absolute tenths.
void Split(int32_t v, int32_t *whole, int32_t *tenths) {
  *whole = v / 10;
  // The remainder takes the sign of v: -123 gives whole -12 and remainder -3, stored as 3, while
  // -5 gives 0 and 5.
  int32_t r = v % 10;
  *tenths = r < 0 ? -r : r;
}

// Reads the whole statistics block into block (ADSL_STATS_SIZE bytes).
int ReadBlock(unsigned char *block) {
  std::memset(block, 0, ADSL_STATS_SIZE);
  uint32_t length = ADSL_STATS_SIZE;
  int r = GetObjectValue(0, nullptr, 0, block, &length);
  if (r != 0) std::fprintf(stderr, "GetObjectValue() failed with %d!\n", r);
  return r;
}

}  // namespace

extern "C" int OpenDevice(void) {
  int fd = bcmadsl_ops()->open();
  if (fd < 0) std::fprintf(stderr, "\n%s-%d: cannot open /dev/bcmadsl0 !!!\n", "OpenDevice", 526);
  return fd;
}

// Walks the mask from bit 0 up and adds the letter of each set bit, then the fixed options. Mask
// 0x21 has bits 0 and 5, giving "--mod dp --bitswap on --sra off --lpair i". Mask 0 gives an empty
// string, so xdslctl then runs without options.
extern "C" void CreateModulationString(char *buffer, size_t size, uint8_t mask) {
  if (!buffer || size == 0) return;
  buffer[0] = '\0';
  if (mask == 0) return;
  std::string s = "--mod ";
  for (int bit = 0; bit < XDSL_STANDARDS; bit++)
    if (mask & (1u << bit)) s += kXdslStandards[bit].letter;
  s += " --bitswap on --sra off --lpair i";
  std::snprintf(buffer, size, "%s", s.c_str());
}

// For annex 0 the link to the PHY image is made before the line is started. A failure, such as a
// link that already exists, is only printed and the start goes ahead; the result is 0 either way.
extern "C" int InitializeDevice(uint8_t mask, uint32_t annex) {
  if (annex == 0) {
    std::string link = gw::path("/var/adsl_phy.lnk");
    std::string image = gw::path("/etc/adsl/adsl_phy_ANNEXA.bin");
    if (symlink(image.c_str(), link.c_str()) != 0) {
      std::printf("Couldn't create symbolic link: %s", "/var/adsl_phy.lnk");
      std::fflush(stdout);
    }
  }
  CreateModulationString(g_options, sizeof g_options, mask);
  ExecTimedCommand(kSource, 158, "xdslctl start --up %s", g_options);
  return 0;
}

extern "C" int ConfigureDevice(uint8_t mask, uint32_t) {
  CreateModulationString(g_options, sizeof g_options, mask);
  ExecTimedCommand(kSource, 174, "xdslctl configure %s", g_options);
  return 0;
}

// With no device or a refused request the answer is 0, the same as for a line that is down.
extern "C" int GetDSLState(uint32_t) {
  int fd = Handle();
  if (fd < 0) return 0;
  AdslLineState_s rec;
  std::memset(&rec, 0, sizeof rec);
  if (bcmadsl_ops()->ioctl(fd, BCMADSL_IOC_LINE_STATE, &rec) < 0) return 0;
  switch (rec.link_state) {
    case 0: return 1;
    case 2: case 3: case 4: case 8: return 2;
    default: return 0;
  }
}

// A request the driver refused counts as a failed read: its record would
// otherwise pass an untouched (cleared) block off as the line's figures.
extern "C" int GetObjectValue(int, char *object_id, uint32_t object_len, void *buffer, uint32_t *length) {
  int fd = Handle();
  if (fd < 0) return -2;
  AdslObjectRead_s rec;
  std::memset(&rec, 0, sizeof rec);
  rec.object_id = object_id;
  rec.object_id_len = object_len;
  rec.buffer = buffer;
  // The length works both ways: the buffer's capacity goes in and the driver's count comes back.
  // When the device cannot be opened it stays unchanged.
  rec.buffer_len = length ? *length : 0;
  int r = bcmadsl_ops()->ioctl(fd, BCMADSL_IOC_OBJECT_READ, &rec);
  if (length) *length = rec.buffer_len;
  return rec.status == 1 || r < 0 ? -1 : 0;
}

extern "C" const char *DslModeText(unsigned modulation) {
  static const char *const kModes[] = {"G.DMT", "T1.413", "G.lite", "AnnexI", "ADSL2", "ADSL2+", "RE-ADSL2"};
  return modulation < 7 ? kModes[modulation] : "Unknown";
}

extern "C" const char *DslStandardUsedText(unsigned modulation, uint32_t annexm) {
  bool m = (annexm & 0xF) != 0;
  switch (modulation) {
    case 0: return "G.992.1_Annex_A";
    case 1: return "T1.413";
    case 2: return "G.992.2";
    case 3: return "G.992.3_Annex_I";
    case 4: return m ? "G.992.3_Annex_M" : "G.992.3_Annex_A";
    case 5: return m ? "G.992.5_Annex_M" : "G.992.5_Annex_A";
    case 6: return "G.992.3_Annex_L";
    default: return "Unknown";
  }
}

extern "C" const char *DslTrainingText(unsigned code) {
  static const char *const kTexts[] = {"Idle",
                                       "G.994 Training",
                                       "G.992 Started",
                                       "G.922 Channel Analysis",
                                       "G.992 Message Exchange",
                                       "Showtime",
                                       "G.993 Started",
                                       "G.923 Channel Analysis",
                                       "G.993 Message Exchange"};
  return code < 9 ? kTexts[code] : "Unknown";
}

// Compares the whole value, not single bits, so 0 or two causes together, such as 6, read as
// Unknown.
extern "C" const char *DslDefectText(int32_t code) {
  switch (code) {
    case 1: return "No Defect";
    case 2: return "Loss Of Frame";
    case 4: return "Loss Of Signal";
    case 8: return "Loss Of Power";
    case 16: return "Loss Of Signal Quality";
    case 32: return "Loss Of Margin";
    default: return "Unknown";
  }
}

// Returns the shared g_annex text, which a later call may rewrite, so a caller must copy it before
// calling again.
extern "C" const char *DslAnnexText(uint32_t annexm) {
  unsigned n = annexm & 0xF;
  if (n == 0) return "";
  // Steps of four from 32: 1 gives EU-32, 8 gives EU-60 and 15 gives EU-88, so two digits are
  // enough.
  unsigned eu = 32 + 4 * (n - 1);
  size_t len = sizeof g_annex - 1;
  g_annex[len - 2] = static_cast<char>('0' + eu / 10);
  g_annex[len - 1] = static_cast<char>('0' + eu % 10);
  return g_annex;
}

// A nonzero rate from the driver wins. Otherwise it is worked out from the frame size less one
// byte: 101 bytes give 100 * 32 = 3200, and with bit 0x80 set 3200 * 53 / 49 = 3461, rounded down.
// A size of 0 is caught first, as it would give -32.
extern "C" int32_t DslCurrentRate(int32_t rate, uint16_t bytes_per_frame, uint8_t flag) {
  if (rate != 0) return rate;
  if (bytes_per_frame == 0) return 0;
  int32_t r = (int32_t(bytes_per_frame) - 1) * 32;
  return (flag & 0x80) ? r * 53 / 49 : r;
}

extern "C" int GetUsedStandard(char *text, size_t size) {
  static unsigned char block[ADSL_STATS_SIZE];
  int r = ReadBlock(block);
  if (r != 0) return r;
  if (text && size) {
    std::snprintf(text, size, "%s",
                  DslStandardUsedText(block[ADSL_OFF_MODULATION], Field<uint32_t>(block, ADSL_OFF_ANNEXM)));
  }
  return 0;
}

// Fills the status and the signed figures from one read, so they belong to the same block. A
// failed read leaves the record as it was; started, up_time and up_count are not written here.
extern "C" int GetDSLStatus(DslLineRecord_s *line, uint32_t) {
  static unsigned char block[ADSL_STATS_SIZE];
  int r = ReadBlock(block);
  if (r != 0 || !line) return r;
  DslStatus_s &s = line->status;
  unsigned modulation = block[ADSL_OFF_MODULATION];
  uint32_t annexm = Field<uint32_t>(block, ADSL_OFF_ANNEXM);
  SetText(s.mode, sizeof s.mode, DslModeText(modulation));
  SetText(s.annex, sizeof s.annex, DslAnnexText(annexm));
  SetText(s.channel, sizeof s.channel, block[ADSL_OFF_LATENCY] == 0 ? "Interleave" : "Fast");
  // Codes below 4 report trellis coding in one byte; the others use a second byte, with value 2
  // for U and value 1 for D, so 2 reads "U:ON /D:OFF".
  if (modulation < 4) {
    SetText(s.trellis, sizeof s.trellis, block[ADSL_OFF_TRELLIS] == 1 ? "ON" : "OFF");
  } else {
    uint8_t t = block[ADSL_OFF_TRELLIS2];
    std::string text = std::string((t & 2) ? "U:ON" : "U:OFF") + ((t & 1) ? " /D:ON" : " /D:OFF");
    SetText(s.trellis, sizeof s.trellis, text.c_str());
  }
  SetText(s.line_status, sizeof s.line_status, DslDefectText(Field<int32_t>(block, ADSL_OFF_DEFECT)));
  SetText(s.training, sizeof s.training, DslTrainingText(block[ADSL_OFF_TRAINING]));
  line->ds_snr_signed = Field<int32_t>(block, ADSL_OFF_DS_SNR);
  line->ds_attn_signed = Field<int32_t>(block, ADSL_OFF_DS_ATTN);
  line->ds_pwr_signed = Field<int32_t>(block, ADSL_OFF_DS_PWR);
  line->us_snr_signed = Field<int32_t>(block, ADSL_OFF_US_SNR);
  line->us_attn_signed = Field<int32_t>(block, ADSL_OFF_US_ATTN);
  line->us_pwr_signed = Field<int32_t>(block, ADSL_OFF_US_PWR);
  Split(line->ds_snr_signed, &s.ds_snr, &s.ds_snr_tenths);
  Split(line->ds_attn_signed, &s.ds_attn, &s.ds_attn_tenths);
  Split(line->ds_pwr_signed, &s.ds_pwr, &s.ds_pwr_tenths);
  Split(line->us_snr_signed, &s.us_snr, &s.us_snr_tenths);
  Split(line->us_attn_signed, &s.us_attn, &s.us_attn_tenths);
  Split(line->us_pwr_signed, &s.us_pwr, &s.us_pwr_tenths);
  s.ds_attainable = Field<int32_t>(block, ADSL_OFF_DS_ATTAINABLE) / 1000;
  s.us_attainable = Field<int32_t>(block, ADSL_OFF_US_ATTAINABLE) / 1000;
  uint8_t flag = block[ADSL_OFF_RATE_FLAG];
  s.ds_rate = DslCurrentRate(Field<int32_t>(block, ADSL_OFF_DS_RATE), Field<uint16_t>(block, ADSL_OFF_DS_BPF), flag);
  s.us_rate = DslCurrentRate(Field<int32_t>(block, ADSL_OFF_US_RATE), Field<uint16_t>(block, ADSL_OFF_US_BPF), flag);
  uint8_t transport = block[ADSL_OFF_TRANSPORT];
  s.atm = transport == 1 || transport == 4 ? 1 : 0;
  return 0;
}

extern "C" void GetHALVersion(char *text, size_t size) {
  if (text && size) std::snprintf(text, size < 64 ? size : 64, "%s", "1.0");
}

extern "C" void GetDataPumpVersion(char *text, size_t size, uint32_t annex) {
  if (!text || !size) return;
  unsigned char record[ADSL_VERSION_SIZE];
  std::memset(record, 0, sizeof record);
  AdslPhyVersion_s req;
  req.version = record;
  // Preset to 1, which counts as no version below, so a request that leaves it alone falls through
  // to the built-in names.
  req.status = 1;
  int fd = Handle();
  if (fd >= 0) bcmadsl_ops()->ioctl(fd, BCMADSL_IOC_PHY_VERSION, &req);
  if (fd >= 0 && req.status != 1) {
    // The driver's text may fill all 32 bytes without a terminator, hence the bounded length and
    // the extra byte.
    char version[33];
    const char *from = reinterpret_cast<const char *>(record) + ADSL_VERSION_TEXT_OFFSET;
    size_t n = strnlen(from, 32);
    std::memcpy(version, from, n);
    version[n] = '\0';
    std::snprintf(text, size, "%s", version);
  } else if (annex == 0) {
    std::snprintf(text, size, "%s", "A2pD032c AnnexA");
  } else if (annex == 1) {
    std::snprintf(text, size, "%s", "B2pD032c AnnexB");
  }
}

extern "C" void SetDebugLevel(int) {}

extern "C" int GetXDSLConfiguration(uint8_t mask, XdslConfig_s *config) {
  if (!config) return -1;
  std::memset(config, 0, sizeof *config);
  for (uint32_t n = 0; n < XDSL_STANDARDS; n++) {
    XdslConfigEntry_s &e = config->entries[n];
    e.id = n;
    std::snprintf(e.json_key, sizeof e.json_key, "%s", kXdslStandards[n].json_key);
    std::snprintf(e.text, sizeof e.text, "%s", kXdslStandards[n].text);
    e.enabled = (mask & (1u << n)) ? 1 : 0;
  }
  config->count = XDSL_STANDARDS;
  return 0;
}

// The reverse of GetXDSLConfiguration: the entry's position, not its id, picks the bit, and any
// nonzero enabled counts. Entries 0 and 5 give 0x21; a null config gives mask 0.
extern "C" int CalculateHexValues(const XdslConfig_s *config, uint8_t *mask) {
  uint8_t m = 0;
  for (uint32_t n = 0; config && n < XDSL_STANDARDS; n++)
    if (config->entries[n].enabled) m |= static_cast<uint8_t>(1u << n);
  if (mask) *mask = m;
  return 0;
}
