// The operating system's wording of an error as stormtap's messages show it:
// the text starts in lower case ("no such file or directory"), so that it
// reads on after "open /x.log: ".
#pragma once

#include <string>

namespace stormtap {

// strerror's text for err, its first letter lower-cased.
std::string ErrnoText(int err);

// s with its first letter lower-cased when it is an ASCII capital.
std::string LowerFirst(std::string s);

}  // namespace stormtap
