// Content types of served files: by file-name extension (the host's
// /etc/mime.types over a built-in table) and by sniffing the first bytes.
#pragma once

#include <string>
#include <string_view>

namespace stormtap::http {

// The type for an extension with its dot (".html"); "" when none is known.
// "text/" types carry "; charset=utf-8" when they name no character set.
// The host table is read once, on first use; safe from any thread.
std::string TypeByExtension(std::string_view ext);

// The type the first 512 bytes of data suggest (WHATWG MIME sniffing):
// never empty, "application/octet-stream" when nothing fits.
std::string DetectContentType(std::string_view data);

}  // namespace stormtap::http
