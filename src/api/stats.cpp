/*
 * Builds the JSON text of the statistics and readiness documents. ReadFeatureStats first stores
 * the current value of each set source in a FeatureStats, so StatsDocument and the Append helpers
 * only format values already read. StatsDocument writes the fixed members, then each optional
 * member the FeatureStats holds, putting a comma before each one so none trails. Every Append
 * helper writes straight onto the caller's string, and ReadinessDocument reuses AppendInput for
 * the waiting inputs.
 */
#include "api/stats.h"

#include <chrono>

#include "base/json.h"
#include "base/version.h"

namespace stormtap {

FeatureStats ReadFeatureStats(const StatsSources& sources) {
  FeatureStats f;
  if (sources.geo != nullptr) f.geoip = sources.geo->Stats();
  if (sources.syslog != nullptr) {
    // emplace sets the optional even when the list is empty, so a non-null source with no
    // listeners still gives an empty "listeners" array.
    std::vector<SyslogListenerStats>& listeners = f.syslog.emplace();
    listeners.reserve(sources.syslog->size());
    for (const auto& l : *sources.syslog) listeners.push_back(l->Stats());
  }
  if (sources.replay != nullptr) {
    const ReplayClock& clock = *sources.replay;
    // NowAt is given the current steady_clock instant, so the clock shows where the replay stands
    // at this reading.
    f.replay = ReplayStats{clock.speed(),
                           clock.NowAt(std::chrono::steady_clock::now()),
                           clock.live()};
  }
  // A relaxed load is enough because only the count is wanted, with no ordering against other
  // memory.
  if (sources.excluded != nullptr)
    f.excluded = sources.excluded->load(std::memory_order_relaxed);
  if (sources.inputs != nullptr) f.inputs = sources.inputs->Read();
  if (sources.bus != nullptr) f.bus = sources.bus->Stats();
  return f;
}

std::string StatsDocument(uint64_t heap_bytes,
                          const std::vector<std::string>& logs,
                          const StoreStats& s, const FeatureStats& features) {
  std::string out;
  // Room for the fixed members; a longer document grows the string.
  out.reserve(320);
  out += "{\"heap_mb\":";
  // Bytes to mebibytes: 3145728 bytes gives 3, written in AppendDouble's fixed form.
  AppendDouble(out, static_cast<double>(heap_bytes) / 1048576.0);
  out += ",\"logs\":[";
  for (size_t i = 0; i < logs.size(); ++i) {
    if (i > 0) out += ',';
    AppendString(out, logs[i]);
  }
  out += "],\"store\":";
  AppendStats(out, s);
  out += ",\"version\":";
  AppendString(out, kVersion);
  // Each optional member writes its own leading comma, so the object never gets a trailing or
  // doubled comma; this order is the order in the document.
  if (features.inputs) {
    out += ',';
    AppendInputsMember(out, *features.inputs);
  }
  if (features.geoip) {
    out += ',';
    AppendGeoStatsMember(out, *features.geoip);
  }
  if (features.syslog) {
    out += ',';
    AppendSyslogMember(out, *features.syslog);
  }
  if (features.replay) {
    out += ',';
    AppendReplayMember(out, *features.replay);
  }
  if (features.excluded) {
    // excluded is a bare number, so its name is written here rather than by a helper.
    out += ",\"excluded\":";
    AppendUint(out, *features.excluded);
  }
  if (features.bus) {
    out += ',';
    AppendBusMember(out, *features.bus);
  }
  out += '}';
  return out;
}

// Writes the counters as a bare object with no member name, because StatsDocument writes "store":
// itself. buffered, capacity and clients are signed and use AppendInt; the rest use AppendUint.
void AppendStats(std::string& out, const StoreStats& s) {
  out += "{\"buffered\":";
  AppendInt(out, s.buffered);
  out += ",\"capacity\":";
  AppendInt(out, s.capacity);
  out += ",\"first_seq\":";
  AppendUint(out, s.first_seq);
  out += ",\"last_seq\":";
  AppendUint(out, s.last_seq);
  out += ",\"total\":";
  AppendUint(out, s.total);
  out += ",\"served\":";
  AppendUint(out, s.served);
  out += ",\"released\":";
  AppendUint(out, s.released);
  out += ",\"dropped_total\":";
  AppendUint(out, s.dropped_total);
  out += ",\"clients\":";
  AppendInt(out, s.clients);
  out += '}';
}

void AppendGeoStatsMember(std::string& out, const GeoStats& s) {
  out += "\"geoip\":{\"type\":";
  AppendString(out, s.type);
  out += ",\"build\":";
  Timestamp build;
  build.unix_seconds = s.build_epoch;
  AppendTime(out, build);
  out += ",\"path\":";
  AppendString(out, s.path);
  out += ",\"lookups\":";
  AppendUint(out, s.lookups);
  out += ",\"cache_hits\":";
  AppendUint(out, s.cache_hits);
  out += ",\"not_found\":";
  AppendUint(out, s.not_found);
  // The files array appears only with two or more files; with one, the top-level type, build and
  // path already describe it.
  if (s.files.size() > 1) {
    out += ",\"files\":[";
    for (size_t i = 0; i < s.files.size(); ++i) {
      const GeoFileStats& f = s.files[i];
      if (i > 0) out += ',';
      out += "{\"type\":";
      AppendString(out, f.type);
      out += ",\"build\":";
      Timestamp file_build;
      file_build.unix_seconds = f.build_epoch;
      AppendTime(out, file_build);
      out += ",\"path\":";
      AppendString(out, f.path);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

void AppendSyslogMember(std::string& out,
                        const std::vector<SyslogListenerStats>& listeners) {
  out += "\"syslog\":{\"listeners\":[";
  for (size_t i = 0; i < listeners.size(); ++i) {
    const SyslogListenerStats& l = listeners[i];
    if (i > 0) out += ',';
    out += "{\"listen\":";
    AppendString(out, l.listen);
    out += ",\"received\":";
    AppendUint(out, l.received);
    out += ",\"unrecognised\":";
    AppendUint(out, l.unrecognised);
    out += ",\"too_long\":";
    AppendUint(out, l.too_long);
    out += ",\"kernel_drops\":";
    AppendUint(out, l.kernel_drops);
    out += ",\"connections\":";
    AppendInt(out, l.connections);
    out += ",\"senders\":[";
    for (size_t k = 0; k < l.senders.size(); ++k) {
      if (k > 0) out += ',';
      out += "{\"host\":";
      AppendString(out, l.senders[k].host);
      out += ",\"messages\":";
      AppendUint(out, l.senders[k].messages);
      out += '}';
    }
    // Closes the senders array and the listener object.
    out += "]}";
  }
  out += "]}";
}

void AppendReplayMember(std::string& out, const ReplayStats& r) {
  out += "\"replay\":{\"speed\":";
  AppendDouble(out, r.speed);
  out += ",\"clock\":";
  // Before the first replayed line there is no clock, so null is written.
  if (r.clock) {
    AppendTime(out, *r.clock);
  } else {
    out += "null";
  }
  out += ",\"live\":";
  AppendBool(out, r.live);
  out += '}';
}

namespace {

// A text, or null when it is empty.
void AppendTextOrNull(std::string& out, const std::string& s) {
  // An empty server, subject, stream or consumer is written as null rather than "".
  if (s.empty()) {
    out += "null";
  } else {
    AppendString(out, s);
  }
}

}  // namespace

// Written under the name "nats" from a BusStats; the four text members go through
// AppendTextOrNull.
void AppendBusMember(std::string& out, const BusStats& b) {
  out += "\"nats\":{\"server\":";
  AppendTextOrNull(out, b.server);
  out += ",\"reconnects\":";
  AppendUint(out, b.reconnects);
  out += ",\"subject\":";
  AppendTextOrNull(out, b.subject);
  out += ",\"published\":";
  AppendUint(out, b.published);
  out += ",\"retried\":";
  AppendUint(out, b.retried);
  out += ",\"lost\":";
  AppendUint(out, b.lost);
  out += ",\"in_flight\":";
  AppendUint(out, b.in_flight);
  out += ",\"stream\":";
  AppendTextOrNull(out, b.stream);
  out += ",\"consumer\":";
  AppendTextOrNull(out, b.consumer);
  out += ",\"pending\":";
  AppendUint(out, b.pending);
  out += ",\"delivered\":";
  AppendUint(out, b.delivered);
  out += ",\"redelivered\":";
  AppendUint(out, b.redelivered);
  out += ",\"lines\":";
  AppendUint(out, b.lines);
  out += ",\"skipped\":";
  AppendUint(out, b.skipped);
  out += '}';
}

void AppendInput(std::string& out, const InputReading& in) {
  out += "{\"source\":";
  AppendString(out, in.source);
  out += ",\"kind\":";
  AppendString(out, InputKindName(in.kind));
  out += ",\"state\":";
  AppendString(out, InputPhaseName(in.phase));
  out += ",\"reason\":";
  // reason follows the same empty-to-null rule as AppendTextOrNull.
  if (in.reason.empty()) {
    out += "null";
  } else {
    AppendString(out, in.reason);
  }
  out += ",\"since\":";
  AppendTime(out, in.since);
  out += ",\"lines\":";
  AppendUint(out, in.lines);
  out += ",\"unrecognised\":";
  AppendUint(out, in.unrecognised);
  out += ",\"last_line\":";
  // last_line stays unset until a line arrives, and is null until then.
  if (in.last_line) {
    AppendTime(out, *in.last_line);
  } else {
    out += "null";
  }
  out += '}';
}

void AppendInputsMember(std::string& out,
                        const std::vector<InputReading>& inputs) {
  out += "\"inputs\":[";
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) out += ',';
    AppendInput(out, inputs[i]);
  }
  out += ']';
}

// ready comes from AllInputsReady over every input, while the array lists only inputs in kWaiting.
// first tracks the comma because skipped inputs would break a test based on the index.
std::string ReadinessDocument(const std::vector<InputReading>& inputs) {
  std::string out = "{\"ready\":";
  AppendBool(out, AllInputsReady(inputs));
  out += ",\"waiting\":[";
  bool first = true;
  for (const InputReading& in : inputs) {
    if (in.phase != InputPhase::kWaiting) continue;
    if (!first) out += ',';
    first = false;
    AppendInput(out, in);
  }
  out += "]}";
  return out;
}

}  // namespace stormtap
