// The request and response types that handlers see. The server fills the
// request; a handler fills the response completely (status, headers, body).
// For HEAD the server sends the headers, with Content-Length of the body the
// handler produced, and no body. An answer's body is text, optionally
// followed by parts of a file streamed in bounded chunks (see body.h).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <utility>

#include "http/body.h"

namespace stormtap::http {

namespace bhttp = boost::beast::http;

// What a reader may see, as its access token says (see http/auth.h): the
// whole records, or the public view of them. Without -auth-file every reader
// is kFull.
enum class Role { kFull, kPublic };

// A request as the server read it, with what the server learnt about who
// sent it.
struct Request : bhttp::request<bhttp::string_body> {
  using Base = bhttp::request<bhttp::string_body>;
  using Base::Base;
  Request() = default;
  explicit Request(Base&& read) : Base(std::move(read)) {}

  // The reader's role, set by the server before the handler runs. The /api
  // handlers read it to choose the view of the records they answer with.
  Role role = Role::kFull;
};
using Response = bhttp::response<AnswerBody>;
using Handler = std::function<void(const Request&, Response&)>;

}  // namespace stormtap::http
