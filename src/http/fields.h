// Reading request header values: the lookup of one field and the trim of the
// optional whitespace around list elements.
#pragma once

#include <string_view>

#include "http/message.h"

namespace stormtap::http {

// The value of the first field of that name (any letter case), "" when the
// request has none.
std::string_view FieldValue(const Request& req, std::string_view name);

// s without the spaces, tabs, carriage returns and line feeds at its ends.
std::string_view TrimOws(std::string_view s);

}  // namespace stormtap::http
