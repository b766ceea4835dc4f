#include "api/api.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "http/static/files.h"
#include "http/query.h"
#include "http/reply.h"
#include "http/router.h"
#include "api/json.h"
#include "guard/memory.h"
#include "base/version.h"

namespace stormtap {

namespace {

using field = http::bhttp::field;

constexpr size_t kMaxClientBytes = 64;

// An optional sign and at least one decimal digit, nothing else.
struct Decimal {
  bool negative = false;
  std::string_view digits;
};

std::optional<Decimal> splitDecimal(std::string_view s) {
  Decimal d;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    d.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  d.digits = s;
  return d;
}

// limit: a value beyond the 32-bit range saturates; anything unreadable is 0.
int32_t parseLimit(std::optional<std::string_view> v) {
  if (!v) return 0;
  auto d = splitDecimal(*v);
  if (!d) return 0;
  int64_t n = 0;
  constexpr int64_t kCap = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (char c : d->digits) {
    n = n * 10 + (c - '0');
    if (n > kCap) {
      n = kCap;
      break;
    }
  }
  if (d->negative) n = -n;
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(n);  // -2^31 at the low end fits exactly
}

// since: absent or empty is -1; otherwise a signed 64-bit decimal that is
// not negative, or nullopt.
std::optional<int64_t> parseSince(std::optional<std::string_view> v) {
  if (!v || v->empty()) return -1;
  auto d = splitDecimal(*v);
  if (!d) return std::nullopt;
  uint64_t n = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : d->digits) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (d->negative && n != 0) return std::nullopt;
  return static_cast<int64_t>(n);
}

}  // namespace

http::Handler withHeaders(http::Handler next, std::string cors) {
  return [next = std::move(next), cors = std::move(cors)](const http::Request& req, http::Response& res) {
    if (!cors.empty()) {
      res.set(field::access_control_allow_origin, cors);
      res.set(field::access_control_allow_methods, "GET, OPTIONS");
      res.set(field::access_control_allow_headers, "Content-Type");
    }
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
    http::writeError(res, "método no permitido", 405);
  };
}

void handleHealth(const http::Request&, http::Response& res) {
  res.result(http::bhttp::status::ok);
  res.set(field::content_type, "text/plain; charset=utf-8");
  res.body() = "ok";
}

void writeJSON(http::Response& res, std::string doc) {
  res.set(field::content_type, "application/json; charset=utf-8");
  res.set(field::cache_control, "no-store");
  res.result(http::bhttp::status::ok);
  doc += '\n';
  res.body() = std::move(doc);
}

std::string connectionsDocument(const ReadResult& r, const Timestamp& serverTime) {
  std::string out;
  out.reserve(160 + r.conns.size() * 256);
  out += "{\"connections\":[";
  bool first = true;
  for (const Conn& c : r.conns) {
    if (!first) out += ',';
    first = false;
    appendConn(out, c);
  }
  out += "],\"count\":";
  appendUint(out, r.conns.size());
  out += ",\"dropped\":";
  appendUint(out, r.dropped);
  out += ",\"next\":";
  appendUint(out, r.next);
  out += ",\"pending\":";
  appendUint(out, r.pending);
  out += ",\"reset\":";
  appendBool(out, r.reset);
  out += ",\"server_time\":";
  appendTime(out, serverTime);
  out += '}';
  return out;
}

std::string statsDocument(uint64_t heapBytes, const std::vector<std::string>& logs, const Stats& s) {
  std::string out;
  out.reserve(320);
  out += "{\"heap_mb\":";
  appendDouble(out, static_cast<double>(heapBytes) / 1048576.0);
  out += ",\"logs\":[";
  for (size_t i = 0; i < logs.size(); ++i) {
    if (i > 0) out += ',';
    appendString(out, logs[i]);
  }
  out += "],\"store\":";
  appendStats(out, s);
  out += ",\"version\":";
  appendString(out, version);
  out += '}';
  return out;
}

void handleConnections(Store& store, const http::Request& req, http::Response& res) {
  const auto query = http::Query::parse(http::rawQuery(req.target()));
  const int32_t limit = parseLimit(query.get("limit"));
  const auto since = parseSince(query.get("since"));
  if (!since) {
    http::writeError(res, "since inválido", 400);
    return;
  }
  const std::string_view client = query.get("client").value_or(std::string_view{});
  if (client.size() > kMaxClientBytes) {
    http::writeError(res, "client demasiado largo (máx. 64)", 400);
    return;
  }
  // Read copies the records out under the store's lock; everything below
  // runs without it.
  const ReadResult r = store.Read(client, *since, limit);
  const Timestamp now = nowLocal();
  writeJSON(res, connectionsDocument(r, now));
}

void handleStats(Store& store, const config& cfg, const http::Request&, http::Response& res) {
  const uint64_t heap = heapInUse();
  const Stats s = store.Stats();
  writeJSON(res, statsDocument(heap, cfg.logs, s));
}

http::Handler routes(Store& store, const config& cfg) {
  auto router = std::make_shared<http::Router>();
  router->handle("/api/connections", [&store](const http::Request& req, http::Response& res) {
    handleConnections(store, req, res);
  });
  router->handle("/api/stats", [&store, cfg](const http::Request& req, http::Response& res) {
    handleStats(store, cfg, req, res);
  });
  router->handle("/healthz", handleHealth);
  if (!cfg.noWeb) {
    router->handle("/", cfg.webDir.empty() ? http::embeddedFiles() : http::dirFiles(cfg.webDir));
  }
  return withHeaders(
      [router = std::shared_ptr<const http::Router>(std::move(router))](const http::Request& req,
                                                                        http::Response& res) {
        router->serve(req, res);
      },
      cfg.cors);
}

}  // namespace stormtap
