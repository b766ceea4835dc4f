#include "bus/nats_bus.h"

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/log.h"
#include "base/wait.h"
#include "bus/nats_message.h"
#include "ingest/follower.h"

namespace stormtap {
namespace {

using Clock = std::chrono::steady_clock;

// Reconnections and disconnections are logged at most this often.
constexpr std::chrono::seconds kReportEvery{10};
// How long a publish waits for its acknowledgement before it counts as
// failed (and, for a file, is sent again under its id). The client tells of
// each publish whose wait ran out, the ones sent on a connection that broke
// among them; they are not taken back from it in bulk, which crashed it when
// a wait ran out meanwhile.
constexpr int64_t kAckWaitMs = 5000;
// The payload of one message of lines, at most (a longer line travels
// alone), and its lines; never above the server's largest payload, less
// kHeaderRoom for the headers.
constexpr size_t kGroupBytes = 64 << 10;
constexpr size_t kGroupLines = 4096;
constexpr size_t kHeaderRoom = 1024;
// A message from the stream larger than this is counted and skipped.
constexpr int kMaxMessageBytes = 1 << 20;
// How long a publish waits for room in a full window before trying again.
constexpr int64_t kStallWaitMs = 200;
// How long a fetch waits for messages; the consumer sees stop this often.
constexpr int64_t kFetchWaitMs = 500;
// How long a fetch of a batch, once messages flow, waits for it to fill.
constexpr int64_t kBatchWaitMs = 20;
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
// window and its failed publishes are its own. Publish and Flush run on the
// input's thread, Maintain on the bus's retry thread, OnAck on the client's
// callback thread; the client's calls are safe for concurrent use.
//
// A file's lines travel in messages named by the file and their first line's
// offset, with the end of their last line in a header. A later run (or this
// one, after a gap) may read lines again and cut its messages elsewhere: so
// after a gap, messages go one at a time, each waiting for its
// acknowledgement, and when the stream answers that it holds a message of
// that name already, that message's end says which of the lines it holds;
// the rest goes out under the name of its first line, until the stream takes
// one as new, and the full window is used again.
class NatsBus::Publisher final : public InputPublisher {
 public:
  Publisher(NatsBus& bus, std::string input, bool can_wait,
            std::stop_token stop, InputState* state)
      : bus_(bus),
        input_(std::move(input)),
        can_wait_(can_wait),
        stop_(std::move(stop)),
        state_(state),
        group_(GroupBytes(bus.connection_), kGroupLines) {}
  ~Publisher() override {
    if (js_ != nullptr) jsCtx_Destroy(js_);
    absl::MutexLock lock(&mu_);
    for (natsMsg* m : failed_) natsMsg_Destroy(m);
    for (Duplicate& d : duplicates_) natsMsg_Destroy(d.msg);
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
    if (!group_.Takes(LineBytes(line, at), origin, at)) SendGroup();
    ++sequence_;
    if (group_.empty()) group_sequence_ = sequence_;
    group_.Add(line, origin, at);
    if (group_.full()) SendGroup();
  }

  void Flush() override {
    if (!group_.empty()) SendGroup();
  }

  // Waits up to limit_ms for the acknowledgements of what was sent.
  void AwaitAcks(int64_t limit_ms) {
    jsPubOptions o;
    jsPubOptions_Init(&o);
    o.MaxWait = std::max<int64_t>(limit_ms, 1);
    (void)js_PublishAsyncComplete(js_, &o);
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

  // Run by the bus's retry thread, never at once by two threads: once
  // connected, the publishes whose acknowledgement failed or never came
  // (each one's wait is bounded, so those sent before a reconnection come
  // back too) are sent again, and the lines of a message the stream had
  // already that it does not hold are sent.
  void Maintain() {
    if (!bus_.connected()) return;
    SplitDuplicates();
    Resend();
  }

 private:
  // A message the stream answered it had already: the stream's sequence of
  // the one it holds.
  struct Duplicate {
    natsMsg* msg;
    std::string stream;
    uint64_t sequence;
  };

  static size_t GroupBytes(natsConnection* nc) {
    const int64_t max = natsConnection_GetMaxPayload(nc);
    if (max <= static_cast<int64_t>(kHeaderRoom) * 2) return kGroupBytes;
    return std::min(kGroupBytes, static_cast<size_t>(max) - kHeaderRoom);
  }

  // The lines a payload holds, blank ones aside.
  static uint64_t LinesIn(std::string_view payload) {
    uint64_t n = 0;
    ForEachLine(payload, payload.size(), [&n](std::string_view) { ++n; });
    return n;
  }
  static std::string_view Data(natsMsg* m) {
    return {natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))};
  }
  static std::string_view Header(natsMsg* m, const char* key) {
    const char* v = nullptr;
    if (natsMsgHeader_Get(m, key, &v) != NATS_OK || v == nullptr) return {};
    return v;
  }

  natsMsg* Make(std::string_view payload, std::string_view origin,
                const std::string& id, int64_t end) {
    natsMsg* msg = nullptr;
    const std::string origin_text(origin);
    if (natsMsg_Create(&msg, bus_.settings_.subject.c_str(), nullptr,
                       payload.data(),
                       static_cast<int>(payload.size())) != NATS_OK ||
        natsMsgHeader_Set(msg, kHostHeader, origin_text.c_str()) != NATS_OK ||
        natsMsgHeader_Set(msg, kInputHeader, input_.c_str()) != NATS_OK ||
        natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str()) != NATS_OK ||
        (end >= 0 && natsMsgHeader_Set(msg, kEndHeader,
                                       absl::StrCat(end).c_str()) != NATS_OK)) {
      natsMsg_Destroy(msg);
      return nullptr;
    }
    return msg;
  }

  // Sends the lines held, and starts a new group.
  void SendGroup() {
    const LinePosition at = group_.at();
    const bool file = at.offset >= 0;
    if (file) {
      if (at.dev != last_.dev || at.ino != last_.ino ||
          at.offset != last_.end) {
        careful_ = true;
      }
      last_ = at;
    }
    if (file && careful_) {
      SendOneByOne(group_.payload(), group_.host(), at);
    } else {
      SendAsync(group_.payload(), group_.host(), at);
    }
    group_.Clear();
  }

  void SendAsync(std::string_view payload, std::string_view origin,
                 const LinePosition& at) {
    natsMsg* msg =
        Make(payload, origin,
             MessageId(origin, input_, at, bus_.run_, group_sequence_),
             at.offset >= 0 ? at.end : -1);
    if (msg == nullptr) {
      bus_.lost_.fetch_add(LinesIn(payload), std::memory_order_relaxed);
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
    bus_.lost_.fetch_add(LinesIn(payload), std::memory_order_relaxed);
  }

  // Publishes a file's lines one message at a time, each waiting for its
  // acknowledgement, leaving out the lines that a message already in the
  // stream under the same name holds (see the class comment).
  void SendOneByOne(std::string_view payload, std::string_view origin,
                    LinePosition at) {
    bool refused = false;  // the last try failed: the input shows waiting
    while (!payload.empty()) {
      if (!WaitRoom()) break;
      natsMsg* msg = Make(payload, origin,
                          MessageId(origin, input_, at, bus_.run_, 0), at.end);
      if (msg == nullptr) break;
      jsPubOptions o;
      jsPubOptions_Init(&o);
      o.MaxWait = kAckWaitMs;
      jsPubAck* pa = nullptr;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      if (refused)
        bus_.retried_.fetch_add(LinesIn(payload), std::memory_order_relaxed);
      const natsStatus s = js_PublishMsg(&pa, js_, msg, &o, &jerr);
      natsMsg_Destroy(msg);
      if (s != NATS_OK) {
        // Sent again under the same name: if it did arrive, the stream
        // answers with it.
        Refused(StatusText(s));
        refused = true;
        if (state_ != nullptr) state_->SetWaiting(kRefusedText);
        if (!WaitFor(stop_, kWaitStep)) break;
        continue;
      }
      if (refused && state_ != nullptr) state_->SetFollowing();
      refused = false;
      size_t held = payload.size();
      if (pa->Duplicate) {
        held = RemainderStart(
            payload, at.offset,
            HeldUpTo(pa->Stream, pa->Sequence, payload, at.offset));
      } else {
        careful_ = false;
      }
      jsPubAck_Destroy(pa);
      bus_.published_.fetch_add(LinesIn(payload.substr(0, held)),
                                std::memory_order_relaxed);
      payload.remove_prefix(held);
      at.offset += static_cast<int64_t>(held);
    }
    bus_.lost_.fetch_add(LinesIn(payload), std::memory_order_relaxed);
  }

  // Where the lines end that the stream's message `sequence` holds, for a
  // payload of a file's lines starting at `first` that bears its name: its
  // end header, or the end of the payload's first line for a message
  // without one (a single line) or that cannot be read.
  int64_t HeldUpTo(const char* stream, uint64_t sequence,
                   std::string_view payload, int64_t first) {
    const size_t nl = payload.find('\n');
    int64_t end = first + static_cast<int64_t>(nl == std::string_view::npos
                                                   ? payload.size()
                                                   : nl + 1);
    natsMsg* held = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (stream != nullptr &&
        js_GetMsg(&held, js_, stream, sequence, nullptr, &jerr) == NATS_OK) {
      if (std::optional<int64_t> e = ParseOffset(Header(held, kEndHeader)))
        end = *e;
      natsMsg_Destroy(held);
    }
    return end;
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

  bool Backlogged() {
    absl::MutexLock lock(&mu_);
    return failed_.size() + duplicates_.size() >=
           static_cast<size_t>(std::max(bus_.settings_.window, 1));
  }

  // A message of a file's lines that the stream had under its name already
  // (sent again after a reconnection, or cut otherwise by an earlier run):
  // the lines the one in the stream does not hold are queued to be sent.
  void SplitDuplicates() {
    std::vector<Duplicate> duplicates;
    {
      absl::MutexLock lock(&mu_);
      duplicates.swap(duplicates_);
    }
    for (Duplicate& d : duplicates) {
      const std::string_view payload = Data(d.msg);
      const std::string_view id = Header(d.msg, "Nats-Msg-Id");
      const size_t slash = id.rfind('/');
      const int64_t first =
          slash == std::string_view::npos
              ? -1
              : ParseOffset(id.substr(slash + 1)).value_or(-1);
      const int64_t end = ParseOffset(Header(d.msg, kEndHeader)).value_or(-1);
      size_t held = payload.size();
      if (first >= 0 && end >= 0) {
        held = RemainderStart(
            payload, first,
            HeldUpTo(d.stream.c_str(), d.sequence, payload, first));
      }
      bus_.published_.fetch_add(LinesIn(payload.substr(0, held)),
                                std::memory_order_relaxed);
      natsMsg* rest = nullptr;
      if (held < payload.size()) {
        rest = Make(payload.substr(held), Header(d.msg, kHostHeader),
                    absl::StrCat(std::string(id.substr(0, slash + 1)),
                                 first + static_cast<int64_t>(held)),
                    end);
        if (rest == nullptr) {
          bus_.lost_.fetch_add(LinesIn(payload.substr(held)),
                               std::memory_order_relaxed);
        }
      }
      natsMsg_Destroy(d.msg);
      if (rest != nullptr) {
        absl::MutexLock lock(&mu_);
        failed_.push_back(rest);
      }
    }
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
    uint64_t lines = 0;
    while (sent < again.size()) {
      const uint64_t n = LinesIn(Data(again[sent]));
      if (!Send(&again[sent])) break;
      lines += n;
      ++sent;
    }
    bus_.retried_.fetch_add(lines, std::memory_order_relaxed);
    if (sent < again.size()) {
      absl::MutexLock lock(&mu_);
      failed_.insert(failed_.end(), again.begin() + sent, again.end());
    }
  }

  void Refused(const std::string& why) {
    const uint64_t n =
        bus_.refused_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (WorthLogging(n))
      Log("[nats] publicación sin confirmar (%d en total): %s", n, why);
  }

  static void OnAck(jsCtx* /*js*/, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae,
                    void* closure) {
    auto* self = static_cast<Publisher*>(closure);
    NatsBus& bus = self->bus_;
    bus.in_flight_.fetch_sub(1, std::memory_order_relaxed);
    if (pae == nullptr) {
      if (pa != nullptr && pa->Duplicate && pa->Stream != nullptr &&
          !Header(msg, kEndHeader).empty()) {
        // Which of its lines the stream holds is asked on the retry thread.
        absl::MutexLock lock(&self->mu_);
        self->duplicates_.push_back({msg, pa->Stream, pa->Sequence});
        return;
      }
      bus.published_.fetch_add(LinesIn(Data(msg)), std::memory_order_relaxed);
      natsMsg_Destroy(msg);
      return;
    }
    // Refused by the server (no stream takes the subject, the stream is
    // full) or never acknowledged.
    self->Refused(pae->ErrText != nullptr && *pae->ErrText != '\0'
                      ? std::string(pae->ErrText)
                      : StatusText(pae->Err));
    if (!self->can_wait_) {
      bus.lost_.fetch_add(LinesIn(Data(msg)), std::memory_order_relaxed);
      natsMsg_Destroy(msg);
      return;
    }
    // Kept for the retry thread to send again: a file's line is never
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
  // The lines not sent yet, and the input's count of lines (the sequence of
  // the group's first line names a message of lines that are not a file's).
  LineGroup group_;
  uint64_t sequence_ = 0;
  uint64_t group_sequence_ = 0;
  // The file lines of the last message: the next one that does not follow
  // on from them is sent one by one, as is every one while careful_.
  LinePosition last_;
  bool careful_ = true;
  absl::Mutex mu_;
  std::vector<natsMsg*> failed_ ABSL_GUARDED_BY(mu_);
  std::vector<Duplicate> duplicates_ ABSL_GUARDED_BY(mu_);
};

NatsBus::NatsBus(NatsSettings settings)
    : settings_(std::move(settings)),
      host_(ThisHost()),
      run_(absl::StrCat(NowNanos())) {}

NatsBus::~NatsBus() {
  // The retry thread uses the publishers, and they the connection.
  if (retry_.joinable()) {
    retry_.request_stop();
    retry_.join();
  }
  std::vector<std::shared_ptr<Publisher>> publishers;
  {
    absl::MutexLock lock(&mu_);
    publishers.swap(publishers_);
  }
  publishers.clear();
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
    // The client reads the file at each connection, and one it cannot read
    // is only another failed try: a wrong path would leave the bus
    // unreachable forever without a word. It must be readable at start.
    std::ifstream in(settings.creds, std::ios::binary);
    if (!in || in.get() == std::ifstream::traits_type::eof())
      return absl::InvalidArgumentError(
          absl::StrCat("nats: ", settings.creds, ": no se puede leer"));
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
  {
    absl::MutexLock lock(&mu_);
    server_.clear();
  }
  Report(ReportKind::kDisconnected, "desconectado; reintentando");
}

void NatsBus::Connected() {
  connections_.fetch_add(1, std::memory_order_relaxed);
  std::string url = ConnectedUrl();
  {
    absl::MutexLock lock(&mu_);
    server_ = url;
  }
  Report(ReportKind::kConnected, absl::StrCat("conectado a ", url));
}

PublisherFor NatsBus::Publishers(std::stop_token stop) {
  if (settings_.subject.empty()) return nullptr;
  retry_ = std::jthread([this, stop](std::stop_token own) {
    // Ends with the process's stop or when the bus goes.
    std::stop_source either;
    std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_own(own, [&either] { either.request_stop(); });
    while (WaitFor(either.get_token(), kRetryEvery)) {
      std::vector<std::shared_ptr<Publisher>> publishers;
      {
        absl::MutexLock lock(&mu_);
        publishers = publishers_;
      }
      for (const std::shared_ptr<Publisher>& p : publishers) p->Maintain();
    }
  });
  return [this, stop](const std::string& source, bool can_wait,
                      InputState* state) -> std::shared_ptr<InputPublisher> {
    auto p = std::make_shared<Publisher>(*this, source, can_wait, stop, state);
    if (absl::Status st = p->Init(); !st.ok()) {
      LogLine(std::string(st.message()));
      return nullptr;
    }
    absl::MutexLock lock(&mu_);
    publishers_.push_back(p);
    return p;
  };
}

void NatsBus::Flush(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Publisher>> publishers;
  {
    absl::MutexLock lock(&mu_);
    publishers = publishers_;
  }
  const auto until = Clock::now() + limit;
  for (const std::shared_ptr<Publisher>& p : publishers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - Clock::now());
    if (left.count() <= 0) return;
    p->AwaitAcks(left.count());
  }
}

BusStats NatsBus::Stats() const {
  BusStats s;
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
    s.server = server_;
    s.consumer = consumer_;
  }
  s.pending = pending_.load(std::memory_order_relaxed);
  s.delivered = delivered_.load(std::memory_order_relaxed);
  s.redelivered = redelivered_.load(std::memory_order_relaxed);
  s.lines = lines_.load(std::memory_order_relaxed);
  s.skipped = skipped_.load(std::memory_order_relaxed);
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
    // No answer (the stream's nodes choosing a leader): asked again later,
    // rather than made anew over one that may exist.
    if (s != NATS_OK && s != NATS_NOT_FOUND && jerr != JSConsumerNotFoundErr) {
      why = StatusText(s);
      return s;
    }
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
  std::string consumer;    // the subscription's consumer
  int failed_fetches = 0;  // in a row
  int idle_fetches = 0;    // in a row
  bool caught_up = true;   // the last fetch came back short
  while (!stop.stop_requested()) {
    if (sub == nullptr) {
      std::string why;
      if (!connected()) {
        why = kNoBusText;
      } else if (Subscribe(js, settings_, last_seq, &sub, consumer, why) ==
                 NATS_OK) {
        {
          absl::MutexLock lock(&mu_);
          consumer_ = consumer;
        }
        Log("[nats] leyendo el stream %s (consumidor %s)", settings_.stream,
            consumer);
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
    // Caught up, the consumer waits for the next message alone, so that it
    // is handed over as soon as it comes; then it takes what followed it a
    // batch at a time, each fetch waiting only briefly for the batch to
    // fill, until one comes back short.
    natsMsgList list{};
    jsFetchRequest request;
    jsFetchRequest_Init(&request);
    request.Batch = caught_up ? 1 : batch;
    request.MaxBytes = kFetchMaxBytes;
    request.Expires = (caught_up ? kFetchWaitMs : kBatchWaitMs) * 1'000'000;
    const natsStatus s = natsSubscription_FetchRequest(&list, sub, &request);
    const bool waited_long = caught_up;
    caught_up = s != NATS_OK || list.Count < request.Batch;
    if (s == NATS_TIMEOUT && !waited_long) {
      natsMsgList_Destroy(&list);
      continue;
    }
    if (s == NATS_TIMEOUT) {
      // Nothing came: the stream is quiet, or the consumer is gone (a
      // fetch from a deleted one just times out). Asked now and then, of
      // the stream by the consumer's name; only the stream's answer that it
      // has no such consumer counts, not a question left unanswered while
      // the cluster chooses a leader.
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
            js_GetConsumerInfo(&ci, js, settings_.stream.c_str(),
                               consumer.c_str(), nullptr, &jerr);
        if (asked == NATS_OK) jsConsumerInfo_Destroy(ci);
        if (asked != NATS_OK && jerr == JSConsumerNotFoundErr) {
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
      const std::string_view origin =
          host == nullptr ? std::string_view() : std::string_view(host);
      // One line or many, each handed over on its own; what a followed file
      // could not hold either is counted and skipped.
      if (natsMsg_GetDataLength(m) > kMaxMessageBytes) {
        skipped_.fetch_add(1, std::memory_order_relaxed);
      } else {
        uint64_t handed = 0;
        const size_t too_long = ForEachLine(
            std::string_view(natsMsg_GetData(m),
                             static_cast<size_t>(natsMsg_GetDataLength(m))),
            LineReader::kSize, [&](std::string_view line) {
              sink(line, origin);
              ++handed;
            });
        lines_.fetch_add(handed, std::memory_order_relaxed);
        if (too_long > 0)
          skipped_.fetch_add(too_long, std::memory_order_relaxed);
      }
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
