#include "base/error_text.h"

#include <string.h>

#include "absl/strings/ascii.h"

namespace stormtap {

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = absl::ascii_tolower(static_cast<unsigned char>(s[0]));
  return s;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer to the text, which may or may not be buf.
  return LowerFirst(strerror_r(err, buf, sizeof buf));
}

}  // namespace stormtap
