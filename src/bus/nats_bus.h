// stormtap's link to a NATS JetStream bus: one connection for the process
// (-nats), a publisher for each input whose lines it publishes
// (-nats-publish), and a consumer that reads a stream as one more input
// (-nats-consume), each line of a message handed over as a syslog message
// is.
//
// Threading: NatsBus is safe for concurrent use. The NATS client runs
// threads of its own (reading, flushing, and the one that calls back with
// publish acknowledgements, disconnections and reconnections); those
// callbacks touch only atomic counters, the connected server's name under
// the bus's lock and a publisher's lists of failed publishes, under that
// publisher's lock. Each InputPublisher is used by its
// input's thread to publish, and by the bus's retry thread to send failed
// publishes again; Consume runs on the thread that calls it. No lock is held
// while logging or talking to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "ingest/bus.h"
#include "ingest/input_state.h"

struct __natsConnection;
struct __natsOptions;

namespace stormtap {

// How the bus is reached and used; from the -nats options.
struct NatsSettings {
  std::vector<std::string> servers;  // ParseServerUrls
  std::string creds;                 // credentials file; empty: none
  // Publishing: the subject (empty: nothing is published) and how many
  // publishes of one input may wait for their acknowledgement at once.
  std::string subject;
  int32_t window = 1024;
  // Consuming: the stream (empty: nothing is consumed), the subjects of it
  // to read (empty: all), the durable consumer's name (empty: a consumer
  // that lives as long as this process) and where a new consumer starts:
  // the oldest message kept, `since` ago (when positive), or new messages.
  std::string stream;
  std::string filter;
  std::string durable;
  bool from_start = false;
  std::chrono::nanoseconds since{0};
  int32_t batch = 256;  // messages asked for at once, at most
};

// What the consumer hands each line of a message to, with the host of its
// origin header (empty when it has none). Returns whether the line was an
// access line; the message is acknowledged either way.
using BusSink =
    std::function<bool(std::string_view line, std::string_view host)>;

class NatsBus final : public BusView {
 public:
  // Connects to the first server that answers. When none answers yet, the
  // connection keeps being tried in the background and this returns at once:
  // inputs that can wait wait for it. Fails only for settings the client
  // refuses (an unreadable credentials file, a bad URL).
  static absl::StatusOr<std::unique_ptr<NatsBus>> Connect(
      const NatsSettings& settings);
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;
  ~NatsBus() override;

  // The publishers for StartFollowers and StartSyslogListeners; each input's
  // waits end when stop fires. Null without a subject.
  PublisherFor Publishers(std::stop_token stop);

  // Reads the stream until stop fires, handing each message to sink and
  // acknowledging each batch once it was handed over, so that a durable
  // consumer resumes after the last message stored. state, when set, says
  // whether the consumer is reading or waiting (and why).
  void Consume(std::stop_token stop, const BusSink& sink, InputState* state);

  // Waits, up to `limit` in all, for every publisher's publishes to be
  // acknowledged.
  void Flush(std::chrono::milliseconds limit);

  BusStats Stats() const override;
  bool publishing() const override { return !settings_.subject.empty(); }
  bool consuming() const override { return !settings_.stream.empty(); }

  // The connection's callbacks (see the threading note above).
  void Disconnected();
  void Connected();  // the first connection or a reconnection

 private:
  class Publisher;
  friend class Publisher;

  explicit NatsBus(NatsSettings settings);
  // A connection or a disconnection, each kind logged at most once per
  // kReportEvery with the count of those of its kind not logged; the
  // connection that ends a logged disconnection is always logged.
  enum class ReportKind { kConnected, kDisconnected };
  struct ReportSlot {
    std::atomic<int64_t> last_ns{0};
    std::atomic<uint64_t> unreported{0};
  };
  void Report(ReportKind kind, std::string_view what);
  bool connected() const;
  std::string ConnectedUrl() const;

  const NatsSettings settings_;
  std::string host_;  // this machine's name, for the origin header
  std::string run_;   // names this run of the process in message ids
  __natsOptions* options_ = nullptr;
  __natsConnection* connection_ = nullptr;

  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> retried_{0};
  std::atomic<uint64_t> refused_{0};  // failed acknowledgements, logged
  std::atomic<uint64_t> lost_{0};
  std::atomic<int64_t> in_flight_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> redelivered_{0};
  std::atomic<uint64_t> lines_{0};
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> pending_{0};
  ReportSlot reports_[2];
  std::atomic<bool> disconnection_logged_{false};

  mutable absl::Mutex mu_;
  // Shared with the inputs' hand-offs, which let go of theirs when their
  // input stops, before Flush.
  std::vector<std::shared_ptr<Publisher>> publishers_ ABSL_GUARDED_BY(mu_);
  std::string consumer_ ABSL_GUARDED_BY(mu_);
  // The server connected to, as the connection's callbacks last told it
  // (empty while disconnected): the statistics never wait on the client,
  // which may be busy reconnecting.
  std::string server_ ABSL_GUARDED_BY(mu_);
  // Sends failed publishes again (Publishers starts it).
  std::jthread retry_;
};

}  // namespace stormtap
