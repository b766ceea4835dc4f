// The static file handler: serves a file tree (the page built into the
// binary, or a directory of the local file system) behind the router, with
// directory listings, byte ranges and conditional requests.
#pragma once

#include <string>

#include "http/router.h"

namespace stormtap::http {

// The tree built into the program: one file, "/index.html", without a
// modification time; "/" delivers it.
Route EmbeddedFiles();

// A directory of the local file system, read at every request; a missing
// directory only gives 404 answers. Nothing outside it is reachable by path.
Route DirFiles(std::string dir);

}  // namespace stormtap::http
