// Test data shared by the unit tests: access-log lines built from their
// parts, and times given by their civil fields.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"

namespace stormtap {

inline const std::string kTestLineTime = "10/Oct/2000:13:55:36 -0700";

// A combined-format line from its parts; referer and ua are left out (common
// format) when both are null.
inline std::string MakeLine(const std::string& ip, const std::string& req,
                            const std::string& status, const std::string& size,
                            const char* referer = nullptr,
                            const char* ua = nullptr,
                            const std::string& time = kTestLineTime) {
  std::string s =
      ip + " - frank [" + time + "] \"" + req + "\" " + status + " " + size;
  if (referer != nullptr || ua != nullptr) {
    s += std::string(" \"") + (referer ? referer : "") + "\" \"" +
         (ua ? ua : "") + "\"";
  }
  return s;
}

// The time y-mo-d h:mi:s.nsec at the given offset from UTC, in seconds.
inline Timestamp At(int64_t y, unsigned mo, unsigned d, int h, int mi, int s,
                    int32_t nsec, int32_t offset) {
  Timestamp t;
  t.unix_seconds =
      DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

}  // namespace stormtap
