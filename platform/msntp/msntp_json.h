// The offset in ntpdig's JSON answer (-j), the one part of it msntp reports.
#pragma once

#include <string>

// The "offset" member of one JSON answer as a finite decimal number text,
// or "" when the answer holds none (a refusal, a string, a broken number).
std::string MsntpOffsetFromJson(const std::string &json);
