// What the HTTP server reports about its connections and about the requests
// it answers without the handler, for whoever counts them (the metrics). A
// server given no observer reports nothing. Calls come from the pool's
// threads at once, some with the server's own lock held: an observer must be
// thread-safe, must not block and must not call back into the server.
#pragma once

namespace stormtap::http {

class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  // A connection was accepted and will be served.
  virtual void ConnectionOpened() = 0;
  // A connection reported as opened has closed (once per connection).
  virtual void ConnectionClosed() = 0;
  // A connection was closed because a request's headers did not arrive
  // within the header deadline.
  virtual void HeaderDeadlineCut() = 0;
  // The server answered a request itself with this status: one it could
  // not read or that was too large, or "OPTIONS *".
  virtual void AnsweredByServer(unsigned status) = 0;
};

}  // namespace stormtap::http
