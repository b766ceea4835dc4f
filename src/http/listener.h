// The server's listener, thread pool and graceful stop: accepts connections
// on a context and thread of its own, runs every session on a fixed pool of
// threads, and keeps the set of open connections so that a stop reaches them.
//
// Listener is safe for concurrent use: sessions on the pool's threads call
// it at once.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "base/mutex_lock.h"
#include "http/answer_budget.h"
#include "http/auth.h"
#include "http/message.h"
#include "http/observer.h"
#include "http/page_pipe.h"
#include "http/server.h"
#include "http/tls.h"

namespace stormtap::http {

class Session;

class Listener {
 public:
  using Clock = std::chrono::steady_clock;

  Listener(std::string addr, Handler handler, Server::Limits limits,
           int threads, ServerObserver* observer);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // What Server::Run, Server::Shutdown and Server::port do.
  absl::Status Run();
  bool Shutdown(Clock::time_point deadline);
  uint16_t port() const { return bound_port_.load(); }
  // See Server::UseTls; before Run.
  void UseTls(TlsCredentials* creds) { tls_ = creds; }
  // See Server::UseAccessGate; before Run.
  void UseAccessGate(AccessGate* gate) { gate_ = gate; }
  AccessGate* gate() const { return gate_; }  // null without -auth-file

  // For sessions, from any thread.
  const Handler& handler() const { return handler_; }
  const Server::Limits& limits() const { return limits_; }
  ServerObserver* observer() const { return observer_; }  // may be null
  // The shortest of the per-phase deadlines of limits().
  std::chrono::nanoseconds shortest_limit() const { return shortest_limit_; }
  // The memory answers being written hold, against limits().answer_budget
  // (answers up to Server::kSmallAnswerBytes always fit).
  AnswerBudget& answer_budget() { return answer_budget_; }
  // The pipes answers lend their pages to the kernel through (see
  // page_pipe.h), as many as PagePipePool::CapFor the descriptor limit.
  PagePipePool& pipes() { return pipes_; }
  // True once a stop has begun; read without the lock.
  bool stopping() const { return stopping_.load(); }
  // Forgets a connection; a stop waiting for the last one wakes up.
  void RemoveConn(Session* s) ABSL_LOCKS_EXCLUDED(mu_);

  // See Server::ReplayHeaderDeadlinesForTest.
  int ReplayHeaderDeadlinesForTest() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using WorkGuard =
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  absl::Status Listen();
  void DoAccept();
  void OnAccept(const boost::system::error_code& ec,
                boost::asio::ip::tcp::socket sock);
  void CloseListener();
  void FinishListener(absl::Status err) ABSL_LOCKS_EXCLUDED(mu_);
  enum class Admission { kAdmitted, kRefused, kStopping };
  // On accept_strand_: whether a newly accepted connection has a place. When
  // the server is full, the connection idle the longest is chosen to give
  // up its place (*give_up, to be closed by the caller); with none idle the
  // newcomer is refused.
  Admission Admit(std::shared_ptr<Session>* give_up) ABSL_LOCKS_EXCLUDED(mu_);
  // On accept_strand_, after Admit: registers a new session; false once a
  // stop has begun.
  bool AddConn(const std::shared_ptr<Session>& s) ABSL_LOCKS_EXCLUDED(mu_);
  // Answers "503 Service Unavailable" on a socket the server has no room
  // for, without waiting; the caller closes it.
  void Refuse(int fd);
  // On accept_strand_, out of descriptors with none in reserve: the
  // connection that has been reading a request's headers the longest is told
  // to close, so that a descriptor comes back (a sender of partial headers
  // holds one without end otherwise); false when none is.
  bool ReclaimDescriptor() ABSL_LOCKS_EXCLUDED(mu_);
  // On accept_strand_: accepting failed for want of descriptors.
  void OutOfDescriptors();
  // On accept_strand_: accepting waits for a connection to close (or for a
  // short while), then goes on.
  void PauseAccepting();
  // On accept_strand_: accepting goes on after a pause.
  void ResumeAccepting();
  // On accept_strand_: accepting failed for want of descriptors just now:
  // the time out of descriptors ends once none has failed for a quiet
  // second (episode_timer_ waits for that).
  void NoteDescriptorFailure();
  void WaitDescriptorQuiet();
  // On accept_strand_: a quiet second has passed since the last failure, or
  // the listener closes: logs the end of a time out of descriptors, if one
  // was going on.
  void EndDescriptorEpisode();
  // The live connection whose `since` (a Session getter: 0 when not in that
  // phase, else when it began) is the earliest; null when none is.
  std::shared_ptr<Session> EarliestLocked(int64_t (Session::*since)()
                                              const) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The sessions still open, to notify outside the lock.
  std::vector<std::shared_ptr<Session>> LiveSessions() const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool NoConnections() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return conns_.empty();
  }
  // The conditions the waits on mu_ evaluate (under mu_, which the
  // analysis cannot see through absl::Condition).
  bool NoConnectionsSeen() const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    SeenUnder(&mu_);
    const bool none = NoConnections();
    SeenDone(&mu_);
    return none;
  }
  bool ListenerDoneSeen() const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    SeenUnder(&mu_);
    const bool done = listener_done_;
    SeenDone(&mu_);
    return done;
  }

  const std::string addr_;
  const Handler handler_;
  const Server::Limits limits_;
  const std::chrono::nanoseconds shortest_limit_;
  const int nthreads_;
  ServerObserver* const observer_;
  TlsCredentials* tls_ = nullptr;  // set before Run, then only read
  AccessGate* gate_ = nullptr;     // the same
  AnswerBudget answer_budget_;

  // Declared before the io_contexts, so that sessions destroyed along with
  // them can still give back their pipes and unregister.
  PagePipePool pipes_;
  mutable absl::Mutex mu_;
  // The stop has begun: no connection registers any more, Run returns at once
  // if it has not started. Set once, together with stopping_, under mu_.
  bool shutting_down_ ABSL_GUARDED_BY(mu_) = false;
  bool listening_ ABSL_GUARDED_BY(mu_) = false;
  // The accept loop has ended; Run returns serve_error_.
  bool listener_done_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status serve_error_ ABSL_GUARDED_BY(mu_);
  // Every registered session, by address. A session unregisters when it
  // closes and again (harmlessly) when it is destroyed.
  absl::flat_hash_map<Session*, std::weak_ptr<Session>> conns_
      ABSL_GUARDED_BY(mu_);
  // The idle sessions told to close to make room, until they have.
  absl::flat_hash_set<Session*> giving_up_ ABSL_GUARDED_BY(mu_);
  // The lock-free copy of shutting_down_ that sessions read on their strands.
  // Invariant: it is set in the same critical section as shutting_down_, so
  // a session that sees it false was registered before the stop listed the
  // sessions to notify, and will get that notice; one that sees it true
  // needs none.
  std::atomic<bool> stopping_{false};
  std::atomic<uint16_t> bound_port_{0};

  boost::asio::io_context ioc_;
  std::optional<WorkGuard> work_;
  // The listener has a context and a thread of its own: accepting, and
  // closing it at a stop, never wait behind requests that keep the pool busy.
  boost::asio::io_context accept_ioc_;
  std::optional<WorkGuard> accept_work_;
  // The members below are owned by accept_strand_: after Listen (which runs
  // before the accept thread starts) they are touched only on it.
  Strand accept_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_retry_;
  std::chrono::milliseconds accept_delay_{0};
  // A descriptor held in reserve, given up for a moment when the process is
  // out of them so that a waiting client can be accepted and told 503.
  int spare_fd_ = -1;
  // Accepting waits for a descriptor to be freed (accept_retry_ runs).
  // Written on accept_strand_, read by closing sessions from any thread.
  std::atomic<bool> accept_paused_{false};
  // A time out of descriptors is going on: since when, and how many
  // connections were turned away during it.
  bool out_of_descriptors_ = false;
  Clock::time_point descriptor_episode_start_;
  Clock::time_point last_descriptor_failure_;
  boost::asio::steady_timer episode_timer_;
  bool episode_timer_armed_ = false;
  int descriptor_refusals_ = 0;
  std::string listen_text_;  // the bound address, as errors show it

  std::vector<std::jthread> pool_;  // last: joined first
};

}  // namespace stormtap::http
