// The formats an access log may be written in (-log-format): the classic
// combined and common lines (read by access_line's hand-written scanner), a
// format compiled once at start-up from an nginx log_format or an Apache
// LogFormat string into a list of literals and fields, and JSON lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "store/conn.h"

namespace stormtap {

// The preset names, in the order the first-lines hint tries them.
inline constexpr std::string_view kCombinedFormat = "combined";
inline constexpr std::string_view kCommonFormat = "common";
inline constexpr std::string_view kVhostCombinedFormat = "vhost_combined";
inline constexpr std::string_view kNginxVhostFormat = "nginx_vhost";
inline constexpr std::string_view kJsonFormat = "json";

// The longest virtual host kept in a record, in bytes.
inline constexpr size_t kMaxVhostBytes = 128;

// Per-thread room a parse may write texts into (the lower-cased virtual host,
// a JSON line's unescaped strings). The views of a parse stay valid until
// the next parse with the same scratch. Owned by one thread.
class LineScratch {
 public:
  LineScratch();
  ~LineScratch();
  LineScratch(const LineScratch&) = delete;
  LineScratch& operator=(const LineScratch&) = delete;

  struct Json;
  Json& json();
  std::string vhost;

 private:
  std::unique_ptr<Json> json_;
};

// One compiled format. Immutable once compiled: safe for concurrent use.
class LogFormat {
 public:
  enum class Kind { kClassic, kFields, kJson };

  // What a field of a format string stands for. Fields stormtap has no use
  // for are kSkip: the scanner passes over them.
  enum class Field : uint8_t {
    kSkip,
    kIp,
    kTimeLog,   // "17/Dec/2026:07:00:03 +0000"
    kTimeIso,   // "2026-12-17T07:00:03+00:00"
    kTimeUnix,  // seconds since 1970, with a fraction: "1765954803.123"
    kRequest,
    kMethod,
    kPath,
    kStatus,
    kBytes,
    kUa,
    kVhost,
    kRtSeconds,  // a decimal number of seconds
    kRtMillis,
    kRtMicros,
  };

  // One step of a compiled format string: the literal bytes that must come
  // next, then (unless it is the last step) one field.
  struct Step {
    std::string literal;
    Field field = Field::kSkip;
    bool last = false;
    bool quoted = false;  // QuotedField(steps, its index)
    // A literal of at most 8 bytes as the first bytes of a word, and the
    // mask of those bytes: compared with one 8-byte load of the line where
    // it has 8 bytes left.
    uint64_t word = 0;
    uint64_t word_mask = 0;
  };

  // Compiles `text`: a preset name (combined, common, vhost_combined,
  // nginx_vhost, json), an nginx log_format string ($variables, optionally
  // in the single-quoted pieces nginx.conf writes) or an Apache LogFormat
  // string (%directives, with \" for a quote). `json_fields` is the
  // -log-json-fields text, "member=path,..." (member one of ip, time,
  // request, method, path, status, bytes, ua, vhost, rt; path dotted through
  // nested objects). An error, in Spanish, when the format cannot give an
  // address, a request and a status, or does not read.
  static absl::StatusOr<std::shared_ptr<const LogFormat>> Compile(
      std::string_view text, std::string_view json_fields = {});

  // The connection on one line (without its end-of-line bytes); nullopt
  // when the line is not in this format. Texts are views into the line or
  // into scratch, clipped as ParseLineFields clips them; vhost is
  // lower-cased without its port, rt_us set when the line has a request time.
  std::optional<ConnView> Parse(std::string_view line,
                                LineScratch& scratch) const;

  // The text it was compiled from, as given (a preset's name for a preset).
  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }
  // The compiled steps of a format string (empty for the other kinds).
  const std::vector<Step>& steps() const { return steps_; }

  // Where a JSON line's members are looked for (json only).
  struct JsonMap;

 private:
  LogFormat() = default;
  std::optional<ConnView> ParseFields(std::string_view line,
                                      LineScratch& scratch) const;
  std::optional<ConnView> ParseJson(std::string_view line,
                                    LineScratch& scratch) const;

  std::string name_;
  Kind kind_ = Kind::kClassic;
  std::vector<Step> steps_;
  std::shared_ptr<const JsonMap> json_map_;
};

// The format string a preset stands for (empty for combined, common and
// json, which are not compiled from one).
std::string_view PresetFormatString(std::string_view preset);

// Whether a field of a format string is read as a quoted text with
// backslash escapes: its step's literal ends with '"' and the next begins
// with one.
bool QuotedField(const std::vector<LogFormat::Step>& steps, size_t i);

// The virtual host as a record keeps it: lower-cased ASCII, without a
// ":port" (a bracketed IPv6 address keeps its brackets, a bare one its
// colons), cut to kMaxVhostBytes; empty for "" and "-". Written into out.
std::string_view NormalizeVhost(std::string_view host, std::string& out);

// A decimal number of seconds ("0.123", "12") in microseconds, scaled by
// `unit_us` microseconds per unit; nullopt for "-", negatives and text that
// is not a plain decimal. Values past a century are cut there.
std::optional<int64_t> ParseDurationUs(std::string_view s, int64_t unit_us);

// An ISO 8601 time "2026-12-17T07:00:03[.frac](Z|+hh:mm|+hhmm)"; nullopt
// when it does not read.
std::optional<Timestamp> ParseIsoTime(std::string_view s);

// Watches the first lines of one log: after `kHintLines` lines none of which
// the log's format recognised, names the preset that recognises most of
// them (at least half), if any. Owned by one follower.
class FormatHint {
 public:
  static constexpr int kHintLines = 20;
  // True once: the log line to write (in `message`) after the 20th line.
  bool Observe(std::string_view line, bool recognised, std::string_view path,
               std::string_view format_name, std::string& message);
  // True once the first kHintLines lines have been seen.
  bool done() const { return seen_ >= kHintLines; }

 private:
  int seen_ = 0;
  bool any_recognised_ = false;
  int matches_[4] = {};
  LineScratch scratch_;
};

}  // namespace stormtap
