// Directory listings: the small HTML page that links every entry of a
// served directory, sorted by name, directories with a trailing slash.
#pragma once

#include <string>
#include <vector>

#include "http/static/tree.h"

namespace stormtap::http {

// The listing page for the entries of one directory.
std::string ListingHtml(std::vector<DirEntry> entries);

}  // namespace stormtap::http
