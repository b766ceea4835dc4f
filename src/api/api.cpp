#include "api/api.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/answer_buffers.h"
#include "api/filters.h"
#include "api/metrics.h"
#include "api/public_view.h"
#include "base/json.h"
#include "base/numbers.h"
#include "guard/memory.h"
#include "http/query.h"
#include "http/reply.h"
#include "http/router.h"
#include "http/static/files.h"

namespace stormtap {

namespace {

using Field = http::bhttp::field;

constexpr size_t kMaxClientBytes = 64;

// A decimal with an optional sign: the sign, and the digits after it.
struct SignedDigits {
  bool negative = false;
  std::string_view digits;
};

SignedDigits SplitSign(std::string_view s) {
  SignedDigits d;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    d.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  d.digits = s;
  return d;
}

// limit: a value beyond the 32-bit range saturates; anything unreadable is 0.
int32_t ParseLimit(std::optional<std::string_view> v) {
  if (!v) return 0;
  const SignedDigits d = SplitSign(*v);
  constexpr uint64_t kCap = uint64_t{std::numeric_limits<int32_t>::max()} + 1;
  const std::optional<uint64_t> n =
      ParseDecimal(d.digits, kCap, Overflow::kSaturate);
  if (!n) return 0;
  if (d.negative) return static_cast<int32_t>(-static_cast<int64_t>(*n));
  return static_cast<int32_t>(
      std::min<uint64_t>(*n, std::numeric_limits<int32_t>::max()));
}

// since: absent or empty is -1; otherwise a signed 64-bit decimal that is
// not negative, or nullopt.
std::optional<int64_t> ParseSince(std::optional<std::string_view> v) {
  if (!v || v->empty()) return -1;
  const SignedDigits d = SplitSign(*v);
  const std::optional<uint64_t> n = ParseDecimal(
      d.digits, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!n || (d.negative && *n != 0)) return std::nullopt;
  return static_cast<int64_t>(*n);
}

}  // namespace

http::Handler WithHeaders(http::Handler next, std::string cors,
                          bool bearer_tokens) {
  return [next = std::move(next), cors = std::move(cors), bearer_tokens](
             const http::Request& req, http::Response& res) {
    http::SetCorsHeaders(res, cors, bearer_tokens);
    const std::string_view method = req.method_string();
    if (method == "OPTIONS") {
      res.result(http::bhttp::status::no_content);
      res.body().clear();
      return;
    }
    if (method == "GET" || method == "HEAD") {
      next(req, res);
      return;
    }
    http::WriteError(res, "método no permitido", 405);
  };
}

void HandleHealth(const http::Request&, http::Response& res) {
  res.result(http::bhttp::status::ok);
  res.set(Field::content_type, "text/plain; charset=utf-8");
  res.body() = "ok";
}

namespace {

// The status and headers of every JSON answer of the API.
void SetJsonAnswer(http::Response& res) {
  res.set(Field::content_type, "application/json; charset=utf-8");
  res.set(Field::cache_control, "no-store");
  res.result(http::bhttp::status::ok);
}

}  // namespace

void WriteJson(http::Response& res, std::string doc) {
  SetJsonAnswer(res);
  doc += '\n';
  res.body() = std::move(doc);
}

namespace {

constexpr std::string_view kConnectionsHead = "{\"connections\":[";

// What follows the records in a connections document: the closing bracket
// and the read's figures, up to the closing brace.
std::string ConnectionsTail(const ReadResult& r, const Timestamp& server_time) {
  std::string out;
  out.reserve(192);
  out += "],\"count\":";
  AppendUint(out, r.count);
  out += ",\"dropped\":";
  AppendUint(out, r.dropped);
  out += ",\"next\":";
  AppendUint(out, r.next);
  out += ",\"pending\":";
  AppendUint(out, r.pending);
  out += ",\"reset\":";
  AppendBool(out, r.reset);
  out += ",\"server_time\":";
  AppendTime(out, server_time);
  out += '}';
  return out;
}

}  // namespace

std::string ConnectionsDocument(const ReadResult& r,
                                const Timestamp& server_time) {
  std::string out(kConnectionsHead);
  r.records.AppendTo(out);
  out += ConnectionsTail(r, server_time);
  return out;
}

namespace {

// The buffers of the public view's large answers, shared by every request
// of the process.
AnswerBuffers& PublicAnswerBuffers() {
  static const auto* const kBuffers =
      new std::shared_ptr<AnswerBuffers>(AnswerBuffers::Make());
  return **kBuffers;
}

// The public view's answer. A large one is written into a buffer that is
// kept for the next once the answer is sent; a small one, or one for which
// no buffer can be had, is one string.
void WritePublicAnswer(const ReadResult& r, const Timestamp& now,
                       AnswerBuffers& buffers, http::Response& res) {
  if (PublicRecordsBound(r) >= Store::kLendFromBytes) {
    absl::StatusOr<PublicRecordsBlock> written =
        WritePublicRecordsBlock(r, buffers);
    if (written.ok()) {
      auto shared = std::make_shared<http::SharedPart>();
      // No blocks: the answer budget counts the bytes written, the pages
      // the buffer backs for this answer.
      shared->pieces.push_back(written->records);
      shared->lendable = false;  // the buffer is written again
      shared->tail = ConnectionsTail(r, now);
      shared->tail += '\n';
      shared->owner = std::move(written->block);
      SetJsonAnswer(res);
      res.body() = std::string(kConnectionsHead);
      res.body().set_shared(std::move(shared));
      return;
    }
  }
  std::string doc(kConnectionsHead);
  AppendPublicRecords(doc, r);
  doc += ConnectionsTail(r, now);
  WriteJson(res, std::move(doc));
}

}  // namespace

ReaderView DefaultReaderView(const Config& cfg) {
  return cfg.public_view ? ReaderView::kPublic : ReaderView::kFull;
}

void HandleConnections(Store& store, const http::Target& target,
                       http::Response& res, ReaderView view) {
  const auto query = http::Query::Parse(target.raw_query);
  const int32_t limit = ParseLimit(query.Get("limit"));
  const auto since = ParseSince(query.Get("since"));
  if (!since) {
    http::WriteError(res, "since inválido", 400);
    return;
  }
  const std::string_view client =
      query.Get("client").value_or(std::string_view{});
  if (client.size() > kMaxClientBytes) {
    http::WriteError(res, "client demasiado largo (máx. 64)", 400);
    return;
  }
  // A public reader may not ask whether an address or a path was seen.
  if (view == ReaderView::kPublic) {
    for (const std::string_view key : {"ip", "path"}) {
      const std::optional<std::string_view> v = query.Get(key);
      if (v && !v->empty()) {
        http::WriteError(
            res, std::string(key) + " no disponible en la vista pública", 400);
        return;
      }
    }
  }
  const absl::StatusOr<RecordFilter> filter = ParseRecordFilter(query);
  if (!filter.ok()) {
    const auto message = filter.status().message();
    http::WriteError(res, std::string_view(message.data(), message.size()),
                     400);
    return;
  }
  // Read takes the run of records under the store's lock; the answer is
  // the envelope around the records as they lie in the store's segments,
  // which the answer keeps until it has been sent: the records are not
  // copied. A filtered run is the pieces of the records that pass.
  ReadRequest request;
  request.client = client;
  request.since = *since;
  request.limit = limit;
  request.filter = &*filter;
  request.facts = view == ReaderView::kPublic;
  ReadResult r = store.Read(request);
  const Timestamp now = NowLocal();
  if (view == ReaderView::kPublic) {
    WritePublicAnswer(r, now, PublicAnswerBuffers(), res);
    return;
  }
  // A few records (a reader at the live end) are cheaper copied than shared.
  if (r.records.size() < Store::kLendFromBytes) {
    WriteJson(res, ConnectionsDocument(r, now));
    return;
  }
  auto records = std::make_shared<const RecordRun>(std::move(r.records));
  auto shared = std::make_shared<http::SharedPart>();
  records->ForEachPiece(
      [&shared](std::string_view piece) { shared->pieces.push_back(piece); });
  for (const auto& segment : records->segments())
    shared->blocks.push_back(segment.get());
  shared->block_bytes = records->segment_bytes();
  shared->lendable = records->lendable();
  shared->tail = ConnectionsTail(r, now);
  shared->tail += '\n';
  shared->owner = std::move(records);
  SetJsonAnswer(res);
  res.body() = std::string(kConnectionsHead);
  res.body().set_shared(std::move(shared));
}

void HandleReady(const StatsSources& stats, http::Response& res) {
  const std::vector<InputReading> inputs = stats.inputs != nullptr
                                               ? stats.inputs->Read()
                                               : std::vector<InputReading>{};
  WriteJson(res, ReadinessDocument(inputs));
  if (!AllInputsReady(inputs))
    res.result(http::bhttp::status::service_unavailable);
}

void HandleStats(Store& store, const Config& cfg, const StatsSources& stats,
                 const http::Request&, http::Response& res) {
  const uint64_t heap = HeapInUse();
  const StoreStats s = store.Stats();
  WriteJson(res, StatsDocument(heap, cfg.logs, s, ReadFeatureStats(stats)));
}

void HandleConnectionsAs(http::Role role, ReaderView view, Store& store,
                         const http::Target& target, http::Response& res) {
  // A public reader (a token of that role, or no token with -public) gets
  // the public view whatever the default.
  if (role == http::Role::kPublic) view = ReaderView::kPublic;
  HandleConnections(store, target, res, view);
}

http::Handler Routes(Store& store, const Config& cfg, const StatsSources& stats,
                     Metrics* metrics) {
  auto router = std::make_shared<http::Router>();
  router->Handle("/api/connections",
                 [&store, view = DefaultReaderView(cfg)](
                     const http::Request& req, const http::Target& target,
                     http::Response& res) {
                   HandleConnectionsAs(req.role, view, store, target, res);
                 });
  router->Handle("/api/stats", [&store, cfg, stats](const http::Request& req,
                                                    http::Response& res) {
    HandleStats(store, cfg, stats, req, res);
  });
  router->Handle("/healthz", HandleHealth);
  router->Handle("/readyz", [stats](const http::Request&, http::Response& res) {
    HandleReady(stats, res);
  });
  if (metrics) {
    router->Handle("/metrics",
                   [metrics](const http::Request& req, http::Response& res) {
                     metrics->Serve(req, res);
                   });
  }
  if (!cfg.no_web) {
    router->Handle("/", cfg.web_dir.empty() ? http::EmbeddedFiles()
                                            : http::DirFiles(cfg.web_dir));
  }
  http::Handler handler = WithHeaders(
      [router = std::shared_ptr<const http::Router>(std::move(router))](
          const http::Request& req, http::Response& res) {
        router->Serve(req, res);
      },
      cfg.cors, !cfg.auth_file.empty());
  if (!metrics) return handler;
  return metrics->CountRequests(
      std::move(handler),
      {"/api/connections", "/api/stats", "/healthz", "/readyz", "/metrics"},
      !cfg.no_web);
}

}  // namespace stormtap
