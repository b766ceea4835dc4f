// The statistics document of /api/stats, every member of it written here:
// the heap, the followed logs, the store's counters and the version, the
// state of each input, then the members of the features that are on
// (geolocation, syslog, replay, exclusions), each read from the plain view
// its own room offers; and the readiness document of /readyz, made of the
// same inputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "ingest/bus.h"
#include "ingest/geoip.h"
#include "ingest/input_state.h"
#include "ingest/replay.h"
#include "ingest/syslog_listener.h"
#include "store/store.h"

namespace stormtap {

// Where the members of the features come from. A null source leaves its
// member out. What they point to outlives the server.
struct StatsSources {
  const GeoLocator* geo = nullptr;  // "geoip" (-geoip)
  // "syslog" (-syslog): the listeners, read only once the server serves,
  // after they are all open.
  const std::vector<std::unique_ptr<SyslogListener>>* syslog = nullptr;
  const ReplayClock* replay = nullptr;  // "replay" (-replay)
  // "excluded" (-exclude-path, -exclude-ua, -exclude-ip): lines excluded.
  const std::atomic<uint64_t>* excluded = nullptr;
  // "inputs": every log path, standard input and syslog listener.
  const InputStates* inputs = nullptr;
  // "nats" (-nats): the bus.
  const BusView* bus = nullptr;
};

// The replay clock as /api/stats shows it.
struct ReplayStats {
  double speed = 0;
  std::optional<Timestamp> clock;  // none before the first line
  bool live = false;  // every replayed log reached its end, followed live
};

// One reading of the features' members; each unset one is left out.
struct FeatureStats {
  std::optional<GeoStats> geoip;
  std::optional<std::vector<SyslogListenerStats>> syslog;
  std::optional<ReplayStats> replay;
  std::optional<uint64_t> excluded;
  std::optional<std::vector<InputReading>> inputs;
  std::optional<BusStats> bus;
};

// Reads every source that is set, as of now.
FeatureStats ReadFeatureStats(const StatsSources& sources);

// The statistics document, without the final line feed: {"heap_mb","logs",
// "store","version"}, then "inputs", "geoip", "syslog", "replay",
// "excluded" and "nats", each only when it is set in features.
std::string StatsDocument(uint64_t heap_bytes,
                          const std::vector<std::string>& logs,
                          const StoreStats& s,
                          const FeatureStats& features = {});

// The members, each written as `"name":value` (the store's counters as the
// value alone).

// {"buffered","capacity","first_seq","last_seq","total","served","released",
// "dropped_total","clients"}, all present.
void AppendStats(std::string& out, const StoreStats& s);

// `"geoip":{"type":..,"build":..,"path":..,"lookups":..,"cache_hits":..,
// "not_found":..}`; build is the database's build time in RFC 3339, UTC.
// type, build and path describe the first file; with several files a last
// member "files" lists each, in -geoip order, as {"type","build","path"}.
void AppendGeoStatsMember(std::string& out, const GeoStats& s);

// `"syslog":{"listeners":[...]}`, one object per listener in the order of
// the -syslog list: "listen", "received", "unrecognised", "too_long",
// "kernel_drops", "connections" and "senders" (an array of {"host",
// "messages"}, busiest first), every member always present.
void AppendSyslogMember(std::string& out,
                        const std::vector<SyslogListenerStats>& listeners);

// `"replay":{"speed":S,"clock":T,"live":B}`: the speed, the replay clock in
// RFC 3339 form (null before the first line) and whether every replayed log
// has reached its end and is followed live.
void AppendReplayMember(std::string& out, const ReplayStats& r);

// `"nats":{"server","reconnects","subject","published","retried","lost",
// "in_flight","stream","consumer","pending","delivered","redelivered"}`,
// every member always present; "server" (null while disconnected),
// "subject" (null when nothing is published), "stream" and "consumer" (null
// when nothing is consumed, "consumer" also until it is made) are texts.
void AppendBusMember(std::string& out, const BusStats& b);

// One input: {"source","kind","state","reason","since","lines",
// "unrecognised","last_line"}; "kind" is "file", "stdin" or "syslog",
// "state" "following", "waiting" or "finished", "reason" null when there is
// none, "since" and "last_line" (null before the first line) in RFC 3339.
void AppendInput(std::string& out, const InputReading& in);

// `"inputs":[...]`, one AppendInput object per input, in start-up order.
void AppendInputsMember(std::string& out,
                        const std::vector<InputReading>& inputs);

// The readiness document of /readyz, without the final line feed:
// {"ready":B,"waiting":[...]}, ready when no input is waiting, and the
// waiting ones as AppendInput writes them.
std::string ReadinessDocument(const std::vector<InputReading>& inputs);

}  // namespace stormtap
