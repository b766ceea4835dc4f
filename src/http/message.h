// The request and response types that handlers see. The server fills the
// request; a handler fills the response completely (status, headers, body).
// For HEAD the server sends the headers, with Content-Length of the body the
// handler produced, and no body. An answer's body is text, optionally
// followed by parts of a file streamed in bounded chunks (see body.h).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>

#include "http/body.h"

namespace stormtap::http {

namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<AnswerBody>;
using Handler = std::function<void(const Request&, Response&)>;

}  // namespace stormtap::http
