// The HTTP interface of stormtap: the handler tree (CORS wrapper, method
// filter, router, static files, health check) and the two JSON endpoints.
#pragma once

#include <string>
#include <vector>

#include "config/flags.h"
#include "http/message.h"
#include "store/store.h"
#include "base/time.h"

namespace stormtap {

// Builds the one request handler the server serves, once at start-up:
// /api/connections, /api/stats, /healthz and, unless cfg.noWeb, the static
// files at "/" (cfg.webDir, or the page built into the program), all behind
// withHeaders with cfg.cors.
http::Handler routes(Store& store, const config& cfg);

// Sets the CORS headers when cors is non-empty, answers OPTIONS with 204,
// passes GET and HEAD to next and refuses every other method with 405.
http::Handler withHeaders(http::Handler next, std::string cors);

// 200 "ok", text/plain.
void handleHealth(const http::Request& req, http::Response& res);

// The cursor read: query limit, since and client; see Store::Read.
void handleConnections(Store& store, const http::Request& req, http::Response& res);

// The statistics document: heap in use, followed logs, store counters, version.
void handleStats(Store& store, const config& cfg, const http::Request& req, http::Response& res);

// Makes doc (one encoded JSON document) the 200 reply, followed by a line
// feed, with the API's Content-Type and Cache-Control "no-store".
void writeJSON(http::Response& res, std::string doc);

// The connections document of one read, without the final line feed.
std::string connectionsDocument(const ReadResult& r, const Timestamp& serverTime);

// The statistics document, without the final line feed.
std::string statsDocument(uint64_t heapBytes, const std::vector<std::string>& logs, const Stats& s);

}  // namespace stormtap
