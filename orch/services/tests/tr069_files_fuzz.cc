// The readers of the files the TR-069 module takes from agent and from the
// upgrade tool: noti.conf, dl.conf with its records, tmr.conf and the
// tr069_event line. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tr069c_orch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      for (const tr069::NotiEntry &e : tr069::ParseNotiConf(in))
        if (e.instance.size() > 31 || e.key.size() > 255 || e.sub_key.size() > 31 || e.path.size() > 255) __builtin_trap();
      break;
    }
    case 1: {
      tr069::DlConf c = tr069::ParseDlConf(in);
      tr069::Download d;
      tr069::TransferComplete t;
      if (c.state == 0 && tr069::DecodeDownload(c.record, &d) && d.url.size() > 257) __builtin_trap();
      if (tr069::DecodeTransfer(c.record, &t) && tr069::DecodeTransfer(tr069::EncodeTransfer(t), &t) &&
          t.fault_string.size() > 256)
        __builtin_trap();
      break;
    }
    case 2: {
      tr069::TmrRecord r;
      if (tr069::DecodeTmr(in, &r)) {
        tr069::TmrRecord back;
        if (!tr069::DecodeTmr(tr069::EncodeTmr(r), &back) || back.due != r.due) __builtin_trap();
      }
      break;
    }
    default: {
      std::string key;
      if (tr069::ParseTr069Event(in, &key) && key.size() > 32) __builtin_trap();
      tr069::FaultOfDlError(in);
      tr069::HideUrlPassword(in);
      break;
    }
  }
  return 0;
}
