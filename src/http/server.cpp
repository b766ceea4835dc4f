/*
 * A thin front that owns a Listener and forwards every call to it. The second constructor builds
 * default Limits with only the header deadline replaced, then delegates to the first.
 */
#include "http/server.h"

#include <utility>

#include "http/listener.h"

namespace stormtap::http {

Server::Server(std::string addr, Handler handler, Limits limits, int threads,
               ServerObserver* observer)
    : listener_(std::make_unique<Listener>(std::move(addr), std::move(handler),
                                           limits, threads, observer)) {}

namespace {
// Starts from the Limits defaults, so a header_timeout of 5s gives header 5s while body stays 10s,
// idle 20s, and the capacities keep their defaults.
Server::Limits WithHeaderDeadline(std::chrono::nanoseconds header) {
  Server::Limits limits;
  limits.header = header;
  return limits;
}
}  // namespace

Server::Server(std::string addr, Handler handler,
               std::chrono::nanoseconds header_timeout, int threads,
               ServerObserver* observer)
    : Server(std::move(addr), std::move(handler),
             WithHeaderDeadline(header_timeout), threads, observer) {}

// Defined here, where Listener is a complete type, because the unique_ptr member must delete it.
Server::~Server() = default;

absl::Status Server::Run() { return listener_->Run(); }

bool Server::Shutdown(Clock::time_point deadline) {
  return listener_->Shutdown(deadline);
}

void Server::UseAccessGate(AccessGate* gate) { listener_->UseAccessGate(gate); }

void Server::UseTls(TlsCredentials* creds) { listener_->UseTls(creds); }

uint16_t Server::port() const { return listener_->port(); }

int Server::ReplayHeaderDeadlinesForTest() {
  return listener_->ReplayHeaderDeadlinesForTest();
}

}  // namespace stormtap::http
