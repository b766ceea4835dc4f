// The HTTP interface of stormtap: the handler tree (CORS wrapper, method
// filter, router, static files, health check) and the two JSON endpoints.
#pragma once

#include <string>
#include <vector>

#include "api/stats.h"
#include "base/time.h"
#include "config/flags.h"
#include "http/message.h"
#include "http/url.h"
#include "store/store.h"

namespace stormtap {

class Metrics;

// Builds the one request handler the server serves, once at start-up:
// /api/connections, /api/stats, /healthz, /readyz and, unless cfg.no_web, the
// static files at "/" (cfg.web_dir, or the page built into the program), all
// behind WithHeaders with cfg.cors (and the token's header allowed with
// cfg.auth_file). With metrics (-metrics) also /metrics, and
// every request answered is counted. /api/stats shows the members of the
// features whose sources `stats` sets (api/stats.h).
http::Handler Routes(Store& store, const Config& cfg,
                     const StatsSources& stats = {},
                     Metrics* metrics = nullptr);

// Sets the CORS headers when cors is non-empty, answers OPTIONS with 204,
// passes GET and HEAD to next and refuses every other method with 405. With
// bearer_tokens (-auth-file), a page of another origin may send its token:
// Authorization is among the headers allowed.
http::Handler WithHeaders(http::Handler next, std::string cors,
                          bool bearer_tokens = false);

// 200 "ok", text/plain.
void HandleHealth(const http::Request& req, http::Response& res);

// The readiness document (ReadinessDocument) of stats.inputs as of now: 200
// when no input is waiting (also without inputs), else 503; JSON, not
// stored by caches.
void HandleReady(const StatsSources& stats, http::Response& res);

// What a reader of /api/connections may see: every member of the records,
// or their public view (api/public_view.h), with no member that identifies
// a person.
enum class ReaderView { kFull, kPublic };

// The view -public gives every reader (kFull without it). Whatever decides
// a request's view (the option, a reader's role) hands it to
// HandleConnections.
ReaderView DefaultReaderView(const Config& cfg);

// The cursor read: query limit, since and client, and the filters
// (api/filters.h); see Store::Read. Records are written in `view`.
void HandleConnections(Store& store, const http::Target& target,
                       http::Response& res,
                       ReaderView view = ReaderView::kFull);

// The cursor read for a reader in a role (http::Request::role): a public
// reader gets the public view; a full one gets `view` (DefaultReaderView).
void HandleConnectionsAs(http::Role role, ReaderView view, Store& store,
                         const http::Target& target, http::Response& res);

// The statistics document (StatsDocument) as of now.
void HandleStats(Store& store, const Config& cfg, const StatsSources& stats,
                 const http::Request& req, http::Response& res);

// Makes doc (one encoded JSON document) the 200 reply, followed by a line
// feed, with the API's Content-Type and Cache-Control "no-store".
void WriteJson(http::Response& res, std::string doc);

// The connections document of one read, without the final line feed.
std::string ConnectionsDocument(const ReadResult& r,
                                const Timestamp& server_time);

}  // namespace stormtap
