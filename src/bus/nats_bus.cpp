#include "bus/nats_bus.h"

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/log.h"
#include "base/wait.h"
#include "bus/nats_message.h"

namespace stormtap {
namespace {

using Clock = std::chrono::steady_clock;

// Reconnections and disconnections are logged at most this often.
constexpr std::chrono::seconds kReportEvery{10};
// How long a publish waits for its acknowledgement before it counts as
// failed (and, for a file, is sent again).
constexpr int64_t kAckWaitMs = 5000;
// How long a publish waits for room in a full window before trying again.
constexpr int64_t kStallWaitMs = 200;
// How long a fetch waits for messages; the consumer sees stop this often.
constexpr int64_t kFetchWaitMs = 500;
// The bytes of one fetch's messages, at most: with the batch's count, what a
// hub holds of the stream at once, whatever the size of its messages.
constexpr int64_t kFetchMaxBytes = 8 << 20;
// How long the stream keeps a delivered, unacknowledged message for this
// consumer before delivering it again.
constexpr int64_t kConsumerAckWaitNs = 10'000'000'000;
// How long the server keeps an ephemeral consumer nobody pulls from.
constexpr int64_t kEphemeralKeepNs = 300'000'000'000;
// Fetches that brought nothing, in a row, between looks at whether the
// consumer still exists.
constexpr int kIdleFetchesToCheck = 6;
// Fetches failing in a row, with the bus connected, before the consumer is
// taken for lost.
constexpr int kFailedFetchesToResubscribe = 10;
// How long a waiting input pauses between looks at the connection.
constexpr auto kWaitStep = std::chrono::milliseconds(50);
// How often failed publishes are looked for and sent again.
constexpr auto kRetryEvery = std::chrono::milliseconds(100);
// Why an input waits for the bus, as its state and /readyz give it.
constexpr char kNoBusText[] = "sin conexión con el bus NATS";
constexpr char kRefusedText[] = "el bus NATS no confirma las publicaciones";
// How long the consumer waits before trying a failed subscription again.
constexpr auto kRetryPause = std::chrono::seconds(1);

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string StatusText(natsStatus s) {
  std::string text = natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  if (const char* detail = nats_GetLastError(&last);
      detail != nullptr && *detail != '\0' && last == s) {
    text = detail;
  }
  return text;
}

std::string ThisHost() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "localhost";
  return name;
}

void OnDisconnected(natsConnection* /*nc*/, void* closure) {
  static_cast<NatsBus*>(closure)->Disconnected();
}
void OnConnected(natsConnection* /*nc*/, void* closure) {
  static_cast<NatsBus*>(closure)->Connected();
}

}  // namespace

// One input's publishes, on a JetStream context of its own so that its
// window and its failed publishes are its own. Publish runs on the input's
// thread, Maintain on the bus's retry thread, OnAck on the client's callback
// thread; the client's calls are safe for concurrent use.
class NatsBus::Publisher final : public InputPublisher {
 public:
  Publisher(NatsBus& bus, std::string input, bool can_wait,
            std::stop_token stop, InputState* state)
      : bus_(bus),
        input_(std::move(input)),
        can_wait_(can_wait),
        stop_(std::move(stop)),
        state_(state) {}
  ~Publisher() override {
    if (js_ != nullptr) jsCtx_Destroy(js_);
    absl::MutexLock lock(&mu_);
    for (natsMsg* m : failed_) natsMsg_Destroy(m);
  }

  absl::Status Init() {
    jsOptions o;
    jsOptions_Init(&o);
    o.PublishAsync.MaxPending = std::max<int64_t>(bus_.settings_.window, 1);
    o.PublishAsync.StallWait = kStallWaitMs;
    o.PublishAsync.AckHandler = &Publisher::OnAck;
    o.PublishAsync.AckHandlerClosure = this;
    if (natsStatus s = natsConnection_JetStream(&js_, bus_.connection_, &o);
        s != NATS_OK) {
      return absl::InternalError(
          absl::StrCat("nats: no se puede publicar: ", StatusText(s)));
    }
    return absl::OkStatus();
  }

  void Publish(std::string_view line, std::string_view host,
               const LinePosition& at) override {
    const std::string_view origin = host.empty() ? bus_.host_ : host;
    const std::string id =
        MessageId(origin, input_, at, bus_.run_, ++sequence_);
    natsMsg* msg = Make(line, origin, id);
    if (msg == nullptr) {
      bus_.lost_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    for (;;) {
      if (can_wait_) {
        if (!WaitRoom()) break;
      } else if (!bus_.connected()) {
        break;
      }
      if (Send(&msg)) return;
      if (!can_wait_ || stop_.stop_requested()) break;
    }
    natsMsg_Destroy(msg);
    bus_.lost_.fetch_add(1, std::memory_order_relaxed);
  }

  void Flush(int64_t limit_ms) {
    jsPubOptions o;
    jsPubOptions_Init(&o);
    o.MaxWait = std::max<int64_t>(limit_ms, 1);
    (void)js_PublishAsyncComplete(js_, &o);
  }

  natsMsg* Make(std::string_view line, std::string_view origin,
                const std::string& id) {
    natsMsg* msg = nullptr;
    const std::string origin_text(origin);
    if (natsMsg_Create(&msg, bus_.settings_.subject.c_str(), nullptr,
                       line.data(), static_cast<int>(line.size())) != NATS_OK ||
        natsMsgHeader_Set(msg, kHostHeader, origin_text.c_str()) != NATS_OK ||
        natsMsgHeader_Set(msg, kInputHeader, input_.c_str()) != NATS_OK ||
        natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str()) != NATS_OK) {
      natsMsg_Destroy(msg);
      return nullptr;
    }
    return msg;
  }

  // Hands *msg to the client (which then owns it and clears *msg); false
  // when the window stayed full or the client refused it.
  bool Send(natsMsg** msg) {
    jsPubOptions o;
    jsPubOptions_Init(&o);
    o.MaxWait = kAckWaitMs;
    bus_.in_flight_.fetch_add(1, std::memory_order_relaxed);
    if (js_PublishMsgAsync(js_, msg, &o) == NATS_OK) return true;
    bus_.in_flight_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  // True once connected, with fewer failed publishes waiting to be sent
  // again than the window holds; false when stop fired first. The input
  // shows as waiting meanwhile, with the reason.
  bool WaitRoom() {
    bool waited = false;
    for (;;) {
      const char* why = !bus_.connected() ? kNoBusText
                        : Backlogged()    ? kRefusedText
                                          : nullptr;
      if (why == nullptr) break;
      if (state_ != nullptr) state_->SetWaiting(why);
      waited = true;
      if (!WaitFor(stop_, kWaitStep)) return false;
    }
    if (waited && state_ != nullptr) state_->SetFollowing();
    return !stop_.stop_requested();
  }

  bool Backlogged() {
    absl::MutexLock lock(&mu_);
    return failed_.size() >=
           static_cast<size_t>(std::max(bus_.settings_.window, 1));
  }

  // Run by the bus's retry thread, never at once by two threads: once
  // connected, the publishes sent before a reconnection, whose
  // acknowledgements never come, and those whose acknowledgement failed are
  // sent again.
  void Maintain() {
    if (!bus_.connected()) return;
    const uint64_t connections =
        bus_.connections_.load(std::memory_order_acquire);
    if (connections != connections_seen_) {
      if (connections_seen_ != 0) TakeBackPending();
      connections_seen_ = connections;
    }
    Resend();
  }

 private:
  // Moves every publish still waiting for its acknowledgement to the
  // failed list, for Resend (the stream drops any that did arrive).
  void TakeBackPending() {
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, js_) != NATS_OK) return;
    bus_.in_flight_.fetch_sub(pending.Count, std::memory_order_relaxed);
    if (can_wait_) {
      absl::MutexLock lock(&mu_);
      for (int i = 0; i < pending.Count; ++i) {
        failed_.push_back(pending.Msgs[i]);
        pending.Msgs[i] = nullptr;
      }
    } else {
      bus_.lost_.fetch_add(static_cast<uint64_t>(pending.Count),
                           std::memory_order_relaxed);
    }
    natsMsgList_Destroy(&pending);
  }

  // Sends again the publishes whose acknowledgement failed, while there is
  // room in the window; what is left waits for the next call.
  void Resend() {
    std::vector<natsMsg*> again;
    {
      absl::MutexLock lock(&mu_);
      again.swap(failed_);
    }
    size_t sent = 0;
    while (sent < again.size() && Send(&again[sent])) ++sent;
    bus_.retried_.fetch_add(sent, std::memory_order_relaxed);
    if (sent < again.size()) {
      absl::MutexLock lock(&mu_);
      failed_.insert(failed_.end(), again.begin() + sent, again.end());
    }
  }

  static void OnAck(jsCtx* /*js*/, natsMsg* msg, jsPubAck* /*pa*/,
                    jsPubAckErr* pae, void* closure) {
    auto* self = static_cast<Publisher*>(closure);
    NatsBus& bus = self->bus_;
    bus.in_flight_.fetch_sub(1, std::memory_order_relaxed);
    if (pae == nullptr) {
      bus.published_.fetch_add(1, std::memory_order_relaxed);
      natsMsg_Destroy(msg);
      return;
    }
    // Refused by the server (no stream takes the subject, the stream is
    // full) or never acknowledged.
    const uint64_t n = bus.refused_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (WorthLogging(n)) {
      Log("[nats] publicación sin confirmar (%d en total): %s", n,
          pae->ErrText != nullptr && *pae->ErrText != '\0'
              ? std::string(pae->ErrText)
              : StatusText(pae->Err));
    }
    if (!self->can_wait_) {
      bus.lost_.fetch_add(1, std::memory_order_relaxed);
      natsMsg_Destroy(msg);
      return;
    }
    // Kept for the input's thread to send again: a file's line is never
    // dropped, and its message id lets the stream drop it if the first
    // publish did arrive. At most a window of publishes can fail at once.
    absl::MutexLock lock(&self->mu_);
    self->failed_.push_back(msg);
  }

  NatsBus& bus_;
  const std::string input_;
  const bool can_wait_;
  const std::stop_token stop_;
  InputState* const state_;
  jsCtx* js_ = nullptr;
  uint64_t sequence_ = 0;
  // NatsBus::connections_ at the retry thread's last look.
  uint64_t connections_seen_ = 0;
  absl::Mutex mu_;
  std::vector<natsMsg*> failed_ ABSL_GUARDED_BY(mu_);
};

NatsBus::NatsBus(NatsSettings settings)
    : settings_(std::move(settings)),
      host_(ThisHost()),
      run_(absl::StrCat(NowNanos())) {}

NatsBus::~NatsBus() {
  if (connection_ != nullptr) natsConnection_Destroy(connection_);
  if (options_ != nullptr) natsOptions_Destroy(options_);
}

absl::StatusOr<std::unique_ptr<NatsBus>> NatsBus::Connect(
    const NatsSettings& settings) {
  std::unique_ptr<NatsBus> bus(new NatsBus(settings));
  auto refused = [](std::string_view what, natsStatus s) {
    return absl::InvalidArgumentError(
        absl::StrCat("nats: ", std::string(what), ": ", StatusText(s)));
  };
  natsOptions* o = nullptr;
  if (natsStatus s = natsOptions_Create(&o); s != NATS_OK)
    return refused("opciones", s);
  bus->options_ = o;
  std::vector<const char*> urls;
  for (const std::string& u : settings.servers) urls.push_back(u.c_str());
  natsStatus s =
      natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
  if (s != NATS_OK) return refused("servidores", s);
  if (!settings.creds.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(o, settings.creds.c_str(),
                                                nullptr);
    if (s != NATS_OK) return refused(settings.creds, s);
  }
  if (AnyTls(settings.servers)) {
    s = natsOptions_SetSecure(o, true);
    if (s != NATS_OK) return refused("tls", s);
  }
  // Forever, every second; a server missing at start is tried in the
  // background as well. While disconnected, publishes wait in the inputs,
  // not in the client's buffer.
  natsOptions_SetName(o, "stormtap");
  natsOptions_SetMaxReconnect(o, -1);
  natsOptions_SetReconnectWait(o, 1000);
  natsOptions_SetPingInterval(o, 5000);
  natsOptions_SetMaxPingsOut(o, 2);
  natsOptions_SetDisconnectedCB(o, &OnDisconnected, bus.get());
  natsOptions_SetReconnectedCB(o, &OnConnected, bus.get());
  natsOptions_SetRetryOnFailedConnect(o, true, &OnConnected, bus.get());

  s = natsConnection_Connect(&bus->connection_, o);
  if (s == NATS_NOT_YET_CONNECTED) {
    Log("[nats] sin conexión con %s; reintentando en segundo plano",
        absl::StrJoin(settings.servers, ",",
                      [](std::string* out, const std::string& url) {
                        out->append(UrlForDisplay(url));
                      }));
  } else if (s != NATS_OK) {
    return absl::UnavailableError(
        absl::StrCat("nats: no se puede conectar: ", StatusText(s)));
  } else {
    bus->Connected();
  }
  return bus;
}

bool NatsBus::connected() const {
  return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

std::string NatsBus::ConnectedUrl() const {
  char url[512] = {};
  if (!connected() ||
      natsConnection_GetConnectedUrl(connection_, url, sizeof url) != NATS_OK)
    return {};
  return UrlForDisplay(url);
}

void NatsBus::Report(ReportKind kind, std::string_view what) {
  // A connection after a disconnection that was logged is logged too, so
  // that the log never ends on a disconnection that is over.
  if (kind == ReportKind::kConnected &&
      disconnection_logged_.exchange(false, std::memory_order_relaxed)) {
    reports_[static_cast<size_t>(kind)].last_ns.store(
        Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    Log("[nats] %s", what);
    return;
  }
  ReportSlot& slot = reports_[static_cast<size_t>(kind)];
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t last = slot.last_ns.load(std::memory_order_relaxed);
  const int64_t every =
      std::chrono::duration_cast<Clock::duration>(kReportEvery).count();
  if (last != 0 && now - last < every) {
    slot.unreported.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  slot.last_ns.store(now, std::memory_order_relaxed);
  if (kind == ReportKind::kDisconnected)
    disconnection_logged_.store(true, std::memory_order_relaxed);
  const uint64_t skipped =
      slot.unreported.exchange(0, std::memory_order_relaxed);
  if (skipped > 0) {
    Log("[nats] %s (%d veces más sin anotar)", what, skipped);
  } else {
    Log("[nats] %s", what);
  }
}

void NatsBus::Disconnected() {
  Report(ReportKind::kDisconnected, "desconectado; reintentando");
}

void NatsBus::Connected() {
  connections_.fetch_add(1, std::memory_order_relaxed);
  Report(ReportKind::kConnected, absl::StrCat("conectado a ", ConnectedUrl()));
}

PublisherFor NatsBus::Publishers(std::stop_token stop) {
  if (settings_.subject.empty()) return nullptr;
  retry_ = std::jthread([this, stop](std::stop_token own) {
    // Ends with the process's stop or when the bus goes.
    std::stop_source either;
    std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_own(own, [&either] { either.request_stop(); });
    while (WaitFor(either.get_token(), kRetryEvery)) {
      std::vector<Publisher*> publishers;
      {
        absl::MutexLock lock(&mu_);
        publishers = publishers_;
      }
      for (Publisher* p : publishers) p->Maintain();
    }
  });
  return [this, stop](const std::string& source, bool can_wait,
                      InputState* state) -> std::unique_ptr<InputPublisher> {
    auto p = std::make_unique<Publisher>(*this, source, can_wait, stop, state);
    if (absl::Status st = p->Init(); !st.ok()) {
      LogLine(std::string(st.message()));
      return nullptr;
    }
    absl::MutexLock lock(&mu_);
    publishers_.push_back(p.get());
    return p;
  };
}

void NatsBus::Flush(std::chrono::milliseconds limit) {
  std::vector<Publisher*> publishers;
  {
    absl::MutexLock lock(&mu_);
    publishers = publishers_;
  }
  const auto until = Clock::now() + limit;
  for (Publisher* p : publishers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - Clock::now());
    if (left.count() <= 0) return;
    p->Flush(left.count());
  }
}

BusStats NatsBus::Stats() const {
  BusStats s;
  s.server = ConnectedUrl();
  // The first connection is not a reconnection.
  const uint64_t connections = connections_.load(std::memory_order_relaxed);
  s.reconnects = connections > 0 ? connections - 1 : 0;
  s.subject = settings_.subject;
  s.published = published_.load(std::memory_order_relaxed);
  s.retried = retried_.load(std::memory_order_relaxed);
  s.lost = lost_.load(std::memory_order_relaxed);
  s.in_flight = static_cast<uint64_t>(
      std::max<int64_t>(in_flight_.load(std::memory_order_relaxed), 0));
  s.stream = settings_.stream;
  {
    absl::MutexLock lock(&mu_);
    s.consumer = consumer_;
  }
  s.pending = pending_.load(std::memory_order_relaxed);
  s.delivered = delivered_.load(std::memory_order_relaxed);
  s.redelivered = redelivered_.load(std::memory_order_relaxed);
  return s;
}

namespace {

// The consumer's subscription, bound to the durable consumer when it exists
// (where it resumes is the stream's business), else to a new consumer that
// starts where the settings say, or right after the stream's message
// `after_seq` when this process has read up to it (a consumer that was lost
// is replaced without repeating or skipping anything). `name` is the
// consumer's.
natsStatus Subscribe(jsCtx* js, const NatsSettings& st, uint64_t after_seq,
                     natsSubscription** sub, std::string& name,
                     std::string& why) {
  jsErrCode jerr = static_cast<jsErrCode>(0);
  jsConsumerInfo* ci = nullptr;
  natsStatus s = NATS_NOT_FOUND;
  if (!st.durable.empty()) {
    s = js_GetConsumerInfo(&ci, js, st.stream.c_str(), st.durable.c_str(),
                           nullptr, &jerr);
  }
  if (s != NATS_OK) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    if (!st.durable.empty()) cc.Durable = st.durable.c_str();
    cc.AckPolicy = js_AckAll;
    cc.AckWait = kConsumerAckWaitNs;
    cc.MaxAckPending = static_cast<int64_t>(std::max(st.batch, 1)) * 4;
    if (!st.filter.empty()) cc.FilterSubject = st.filter.c_str();
    // An ephemeral consumer outlives a bus that is away for a while.
    if (st.durable.empty()) cc.InactiveThreshold = kEphemeralKeepNs;
    if (after_seq > 0) {
      cc.DeliverPolicy = js_DeliverByStartSequence;
      cc.OptStartSeq = after_seq + 1;
    } else if (st.from_start) {
      cc.DeliverPolicy = js_DeliverAll;
    } else if (st.since.count() > 0) {
      cc.DeliverPolicy = js_DeliverByStartTime;
      cc.OptStartTime = StartTimeNanos(NowNanos(), st.since.count());
    } else {
      cc.DeliverPolicy = js_DeliverNew;
    }
    s = js_AddConsumer(&ci, js, st.stream.c_str(), &cc, nullptr, &jerr);
  }
  if (s != NATS_OK) {
    why = StatusText(s);
    return s;
  }
  name = ci->Name != nullptr ? ci->Name : st.durable;
  jsConsumerInfo_Destroy(ci);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = st.stream.c_str();
  so.Consumer = name.c_str();
  s = js_PullSubscribe(sub, js, st.filter.empty() ? nullptr : st.filter.c_str(),
                       nullptr, nullptr, &so, &jerr);
  if (s != NATS_OK) why = StatusText(s);
  return s;
}

}  // namespace

void NatsBus::Consume(std::stop_token stop, const BusSink& sink,
                      InputState* state) {
  jsCtx* js = nullptr;
  if (natsStatus s = natsConnection_JetStream(&js, connection_, nullptr);
      s != NATS_OK) {
    Log("[nats] no se puede leer %s: %s", settings_.stream, StatusText(s));
    if (state != nullptr) state->SetFinished(StatusText(s));
    return;
  }
  natsSubscription* sub = nullptr;
  std::string last_error;
  const int batch = std::max(settings_.batch, 1);
  uint64_t last_seq = 0;   // the stream's last message handed over
  int failed_fetches = 0;  // in a row
  int idle_fetches = 0;    // in a row
  while (!stop.stop_requested()) {
    if (sub == nullptr) {
      std::string why;
      if (!connected()) {
        why = kNoBusText;
      } else if (std::string name; Subscribe(js, settings_, last_seq, &sub,
                                             name, why) == NATS_OK) {
        {
          absl::MutexLock lock(&mu_);
          consumer_ = name;
        }
        Log("[nats] leyendo el stream %s (consumidor %s)", settings_.stream,
            name);
        last_error.clear();
        if (state != nullptr) state->SetFollowing();
        continue;
      }
      if (why != last_error) {
        Log("[nats] no se puede leer el stream %s: %s (reintentando)",
            settings_.stream, why);
        last_error = why;
      }
      if (state != nullptr) state->SetWaiting(why);
      if (!WaitFor(stop, kRetryPause)) break;
      continue;
    }
    natsMsgList list{};
    jsFetchRequest request;
    jsFetchRequest_Init(&request);
    request.Batch = batch;
    request.MaxBytes = kFetchMaxBytes;
    request.Expires = kFetchWaitMs * 1'000'000;
    const natsStatus s = natsSubscription_FetchRequest(&list, sub, &request);
    if (s == NATS_TIMEOUT) {
      // Nothing came: the stream is quiet, or the consumer is gone (a
      // fetch from a deleted one just times out). Asked now and then.
      failed_fetches = 0;
      if (!natsSubscription_IsValid(sub)) {
        Log("[nats] el consumidor del stream %s ya no existe; suscribiendo "
            "de nuevo",
            settings_.stream);
        natsSubscription_Destroy(sub);
        sub = nullptr;
      } else if (++idle_fetches % kIdleFetchesToCheck == 0 && connected()) {
        jsConsumerInfo* ci = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const natsStatus asked =
            natsSubscription_GetConsumerInfo(&ci, sub, nullptr, &jerr);
        if (asked == NATS_OK) jsConsumerInfo_Destroy(ci);
        if (asked == NATS_NOT_FOUND || asked == NATS_INVALID_SUBSCRIPTION ||
            jerr == JSConsumerNotFoundErr) {
          Log("[nats] el consumidor del stream %s ya no existe; suscribiendo "
              "de nuevo",
              settings_.stream);
          natsSubscription_Destroy(sub);
          sub = nullptr;
        }
      }
      continue;
    }
    idle_fetches = 0;
    if (s != NATS_OK) {
      natsMsgList_Destroy(&list);
      // The consumer may be gone (deleted, or an ephemeral one forgotten
      // while the bus was away): once fetches keep failing with the bus
      // connected, subscribe again.
      if (connected()) ++failed_fetches;
      if (s == NATS_NOT_FOUND || !natsSubscription_IsValid(sub) ||
          failed_fetches >= kFailedFetchesToResubscribe) {
        Log("[nats] el consumidor del stream %s no responde (%s); "
            "suscribiendo de nuevo",
            settings_.stream, StatusText(s));
        natsSubscription_Destroy(sub);
        sub = nullptr;
        failed_fetches = 0;
      }
      if (!WaitFor(stop, kWaitStep * 4)) break;
      continue;
    }
    failed_fetches = 0;
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      const char* host = nullptr;
      if (natsMsgHeader_Get(m, kHostHeader, &host) != NATS_OK) host = nullptr;
      sink(std::string_view(natsMsg_GetData(m),
                            static_cast<size_t>(natsMsg_GetDataLength(m))),
           host == nullptr ? std::string_view() : std::string_view(host));
      delivered_.fetch_add(1, std::memory_order_relaxed);
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
        if (meta->NumDelivered > 1)
          redelivered_.fetch_add(1, std::memory_order_relaxed);
        pending_.store(meta->NumPending, std::memory_order_relaxed);
        last_seq = std::max(last_seq, meta->Sequence.Stream);
        jsMsgMetaData_Destroy(meta);
      }
    }
    // Every message of the batch is stored: one acknowledgement covers them
    // all, and waits for the server, so that a durable consumer stopped now
    // resumes after them.
    if (list.Count > 0)
      (void)natsMsg_AckSync(list.Msgs[list.Count - 1], nullptr, nullptr);
    natsMsgList_Destroy(&list);
  }
  // The subscription is left as it is: unsubscribing would delete a durable
  // consumer the library created. It ends with the process.
  (void)js;
}

}  // namespace stormtap
