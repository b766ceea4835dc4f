/*
 * Turns access-log lines into ConnView records in one of three ways: the classic scanner, a list
 * of Steps compiled from an nginx log_format or Apache LogFormat string, or a walk of a JSON
 * object against a map from dotted paths to record members. Compile chooses the kind from the text
 * and builds the steps or the map. Parse dispatches on that kind. Every parse uses a caller's
 * LineScratch, which holds the JSON parser, the padded copy of the line, a per-position path cache
 * and the vhost buffer, so the texts of a returned record point into the line or the scratch.
 * FormatHint compiles the presets once and, when none of an input's first kHintLines lines was
 * recognised, builds a message naming a preset that matched at least half of them.
 */
#include "ingest/log_format.h"

#include <simdjson.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/numbers.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "ingest/access_line.h"
#include "ingest/byte_scan.h"

namespace stormtap {

using Field = LogFormat::Field;
using Step = LogFormat::Step;

namespace {
// The library's own string view, for its functions.
inline absl::string_view A(std::string_view s) {
  return absl::string_view(s.data(), s.size());
}
}  // namespace

// ---------------------------------------------------------------------------
// Scratch

namespace {

// What a format's map says of one member's dotted path: the record member
// it fills (-1: none) at what rank, and whether an object there is worth
// descending into.
struct PathSeen {
  std::string path;
  // An int form of Member, used to index JsonHits, or -1 when the map has nothing at exactly this
  // path.
  int member = -1;
  // Lower is preferred here: 0 for -log-json-fields entries, then 1, 2, ... in kDefaultPaths
  // order.
  int rank = 0;
  // True when this path is a proper prefix of a mapped path, as "request" is for
  // "request.client_ip".
  bool prefix = false;
};

}  // namespace

struct LineScratch::Json {
  simdjson::dom::parser parser;
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, which is why the
  // line is copied here rather than parsed in place.
  std::string padded;  // the line, then SIMDJSON_PADDING bytes
  std::string path;    // the dotted path of the member being looked at
  // The paths of the last line's members in the order they came, and what
  // the map said of each: the lines of one log name the same members in the
  // same order, so a path is looked up in the map only when it differs from
  // the last line's at the same place. The first kMaxSeen only; `map` is
  // the map they were looked up in (held, so that it is never taken for
  // another one made at the same address).
  static constexpr size_t kMaxSeen = 64;
  std::vector<PathSeen> seen;
  std::shared_ptr<const void> map;
};

// Defined here, where Json is a complete type, because destroying the unique_ptr json_ needs the
// full type.
LineScratch::LineScratch() = default;
LineScratch::~LineScratch() = default;

LineScratch::Json& LineScratch::json() {
  // Built on the first JSON line only, so a scratch used only with field formats never allocates a
  // simdjson parser.
  if (json_ == nullptr) json_ = std::make_unique<Json>();
  return *json_;
}

// ---------------------------------------------------------------------------
// Values

namespace {

// A hundred 365-day years in microseconds; every duration parsed below saturates at this value
// instead of overflowing.
constexpr int64_t kMaxDurationUs = int64_t{100} * 365 * 86400 * 1000000;

inline bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

std::string_view Clip(std::string_view s, size_t limit) {
  // Counts bytes, not characters; a view shorter than `limit` is returned whole.
  return s.substr(0, std::min(s.size(), limit));
}

// Method and path from a request text, as the classic scanner takes them.
void SplitRequest(std::string_view request, ConnView& c) {
  const size_t sp = request.find(' ');
  if (sp == std::string_view::npos) {
    c.path = Clip(request, 256);
    return;
  }
  const std::string_view rest = request.substr(sp + 1);
  c.method = Clip(request.substr(0, sp), 16);
  c.path = Clip(rest.substr(0, rest.find(' ')), 256);
}

// Seconds since 1970 with an optional fraction ("1765954803.123").
std::optional<Timestamp> ParseUnixTime(std::string_view s) {
  const size_t dot = s.find('.');
  const std::optional<uint64_t> whole =
      ParseDecimal(s.substr(0, dot), uint64_t{253402300799});
  if (!whole) return std::nullopt;
  Timestamp t;
  t.unix_seconds = static_cast<int64_t>(*whole);
  t.nsec = 0;
  if (dot != std::string_view::npos) {
    const std::string_view frac = s.substr(dot + 1);
    if (frac.empty()) return std::nullopt;
    int32_t ns = 0;
    int used = 0;
    for (char ch : frac) {
      if (!IsDigitChar(ch)) return std::nullopt;
      if (used < 9) {
        ns = ns * 10 + (ch - '0');
        ++used;
      }
    }
    // Scales the digits that were read up to nanoseconds: two digits "12" are multiplied by ten
    // seven more times.
    for (; used < 9; ++used) ns *= 10;
    t.nsec = ns;
  }
  return t;
}

std::optional<Timestamp> UnixTimeOfDouble(double d) {
  // The negated test also refuses NaN, which fails every comparison.
  if (!(d >= 0) || d > 253402300799.0) return std::nullopt;
  Timestamp t;
  const double whole = std::floor(d);
  t.unix_seconds = static_cast<int64_t>(whole);
  // The clamp keeps a fraction that rounds to a whole second from producing a nanosecond count of
  // 10^9.
  t.nsec = std::min(static_cast<int32_t>((d - whole) * 1e9), 999999999);
  return t;
}

std::optional<int64_t> DurationOfDouble(double seconds, int64_t unit_us) {
  // NaN and negative durations are refused. The input is in seconds, and unit_us scales it into
  // microseconds.
  if (!(seconds >= 0)) return std::nullopt;
  const double us = seconds * static_cast<double>(unit_us);
  if (us >= static_cast<double>(kMaxDurationUs)) return kMaxDurationUs;
  return static_cast<int64_t>(std::llround(us));
}

}  // namespace

// unit_us is how many microseconds one unit of the text is worth: 1, 1000 or 1000000. For example,
// "0.250" with 1000000 keeps frac 250000 and gives 0 + 250000*1000000/1000000 = 250000 µs. "1.5"
// with 1000 gives 1*1000 + 500000*1000/1000000 = 1500 µs.
std::optional<int64_t> ParseDurationUs(std::string_view s, int64_t unit_us) {
  const size_t dot = s.find('.');
  const std::string_view whole_text = s.substr(0, dot);
  if (whole_text.empty()) return std::nullopt;
  const std::optional<uint64_t> whole =
      ParseDecimal(whole_text, UINT64_MAX / 2, Overflow::kSaturate);
  if (!whole) return std::nullopt;
  // The fraction, in millionths of a unit; digits past the sixth are dropped.
  int64_t frac = 0;
  if (dot != std::string_view::npos) {
    const std::string_view frac_text = s.substr(dot + 1);
    if (frac_text.empty()) return std::nullopt;
    int used = 0;
    for (char ch : frac_text) {
      if (!IsDigitChar(ch)) return std::nullopt;
      if (used < 6) {
        frac = frac * 10 + (ch - '0');
        ++used;
      }
    }
    for (; used < 6; ++used) frac *= 10;
  }
  const int64_t max_whole = kMaxDurationUs / unit_us;
  // Saturating before the multiplication keeps whole*unit_us inside int64. The fraction term stays
  // below 10^12, so it cannot overflow either.
  if (*whole >= static_cast<uint64_t>(max_whole)) return kMaxDurationUs;
  return static_cast<int64_t>(*whole) * unit_us + frac * unit_us / 1000000;
}

// The shortest text accepted is 20 bytes: 19 for the date and time plus at least a "Z". The
// result's unix_seconds is UTC and offset holds the zone in seconds east. For example,
// "2025-01-02T03:04:05+01:00" gives offset 3600, so 3600 is subtracted from the local seconds.
std::optional<Timestamp> ParseIsoTime(std::string_view s) {
  // yyyy-mm-ddThh:mm:ss
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  int v[6];
  const size_t at[6] = {0, 5, 8, 11, 14, 17};
  const size_t len[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    const std::optional<uint64_t> d = ParseDecimal(s.substr(at[i], len[i]));
    // A '+' inside any numeric part is refused explicitly, whatever ParseDecimal accepts.
    if (!d || s.substr(at[i], len[i]).find('+') != std::string_view::npos)
      return std::nullopt;
    v[i] = static_cast<int>(*d);
  }
  // The ranges include the month's real length through DaysInMonth, so day 30 of February and
  // second 60 are both refused.
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 ||
      static_cast<unsigned>(v[2]) >
          DaysInMonth(v[0], static_cast<unsigned>(v[1])) ||
      v[3] >= 24 || v[4] >= 60 || v[5] >= 60) {
    return std::nullopt;
  }
  size_t p = 19;
  int32_t nsec = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    int used = 0;
    const size_t start = p;
    for (; p < s.size() && IsDigitChar(s[p]); ++p) {
      if (used < 9) {
        nsec = nsec * 10 + (s[p] - '0');
        ++used;
      }
    }
    // A separator must be followed by at least one digit. Digits past the ninth are read but
    // dropped.
    if (p == start) return std::nullopt;
    for (; used < 9; ++used) nsec *= 10;
  }
  int32_t offset = 0;
  const std::string_view zone = s.substr(p);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if ((zone.size() == 6 && zone[3] == ':') || zone.size() == 5) {
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    const std::string_view hh = zone.substr(1, 2);
    const std::string_view mm = zone.substr(zone.size() - 2);
    const std::optional<uint64_t> h = ParseDecimal(hh);
    const std::optional<uint64_t> m = ParseDecimal(mm);
    // The first-byte digit checks refuse a sign or other non-digit in front of hh or mm.
    if (!h || !m || *h > 23 || *m > 59 || !IsDigitChar(hh[0]) ||
        !IsDigitChar(mm[0])) {
      return std::nullopt;
    }
    offset = static_cast<int32_t>((*h * 60 + *m) * 60);
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  Timestamp t;
  t.unix_seconds = DaysFromCivil(v[0], static_cast<unsigned>(v[1]),
                                 static_cast<unsigned>(v[2])) *
                       86400 +
                   v[3] * 3600 + v[4] * 60 + v[5] - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

// "Example.COM:8080" gives "example.com". "[::1]:443" keeps "[::1]", while a bare address with
// several colons is kept whole. Empty text or "-" returns an empty view and leaves `out`
// untouched. Any other result views `out`, so it lasts only until `out` changes.
std::string_view NormalizeVhost(std::string_view host, std::string& out) {
  if (host.empty() || host == "-") return {};
  if (host[0] == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':');
             colon != std::string_view::npos &&
             host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  host = Clip(host, kMaxVhostBytes);
  out.assign(host.data(), host.size());
  for (char& ch : out) ch = absl::ascii_tolower(static_cast<unsigned char>(ch));
  return out;
}

// ---------------------------------------------------------------------------
// Format strings

namespace {

// How much a field is preferred when a format holds several for the same
// member: the highest wins, the others are skipped.
struct Meaning {
  Field field;
  // Unlike the JSON map's ranks, a higher number wins here.
  int rank;
};

// Never returns nullopt: names not in the table give kSkip with rank 0, so ParseNginx can
// dereference the result unchecked. For example, $request_uri (3) beats $uri (2) for the path.
std::optional<Meaning> NginxVariable(std::string_view name) {
  static const absl::flat_hash_map<std::string_view, Meaning> kVariables = {
      {"remote_addr", {Field::kIp, 2}},
      {"realip_remote_addr", {Field::kIp, 1}},
      {"time_local", {Field::kTimeLog, 3}},
      {"time_iso8601", {Field::kTimeIso, 2}},
      {"msec", {Field::kTimeUnix, 1}},
      {"request", {Field::kRequest, 1}},
      {"request_method", {Field::kMethod, 1}},
      {"request_uri", {Field::kPath, 3}},
      {"uri", {Field::kPath, 2}},
      {"document_uri", {Field::kPath, 1}},
      {"status", {Field::kStatus, 1}},
      {"body_bytes_sent", {Field::kBytes, 2}},
      {"bytes_sent", {Field::kBytes, 1}},
      {"http_user_agent", {Field::kUa, 1}},
      {"host", {Field::kVhost, 3}},
      {"server_name", {Field::kVhost, 2}},
      {"http_host", {Field::kVhost, 1}},
      {"request_time", {Field::kRtSeconds, 1}},
  };
  const auto it = kVariables.find(name);
  if (it == kVariables.end()) return Meaning{Field::kSkip, 0};
  return it->second;
}

inline bool IsNameChar(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The literal text of a format as a configuration file writes it: nginx's
// single-quoted pieces joined, backslash escapes of quotes, backslashes,
// tabs and line feeds resolved.
std::string Unescape(std::string_view text) {
  const absl::string_view stripped =
      absl::StripAsciiWhitespace(absl::string_view(text.data(), text.size()));
  text = std::string_view(stripped.data(), stripped.size());
  std::string joined;
  if (!text.empty() && text[0] == '\'') {
    // 'piece' 'piece' ...;
    size_t p = 0;
    while (p < text.size()) {
      if (text[p] == '\'') {
        ++p;
        while (p < text.size() && text[p] != '\'') {
          // Copies the backslash along with the escaped byte, so that \' does not close the piece.
          // The second loop then resolves it.
          if (text[p] == '\\' && p + 1 < text.size()) joined += text[p++];
          joined += text[p++];
        }
        // Steps over the closing quote. An unterminated piece runs to the end, and the outer loop
        // stops.
        ++p;
      } else {
        ++p;  // blanks and the closing ';' between pieces
      }
    }
    text = joined;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char n = text[i + 1];
      if (n == '"' || n == '\\' || n == '\'') {
        out += n;
        ++i;
        continue;
      }
      if (n == 't' || n == 'n') {
        out += n == 't' ? '\t' : '\n';
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Each Step holds the literal that comes before its field, and ranks runs parallel to steps. After
// Finish, a format with N fields has N+1 steps, the last holding the trailing literal with `last`
// set.
struct Draft {
  std::vector<Step> steps;
  std::vector<int> ranks;
  std::string pending;  // literal bytes before the next field

  // Consecutive literal bytes collect into one pending literal, which the next field or Finish
  // then takes.
  void Literal(std::string_view s) { pending += s; }
  void AddField(Meaning m) {
    steps.push_back(Step{std::move(pending), m.field, false});
    ranks.push_back(m.rank);
    pending.clear();
  }
  void Finish() {
    steps.push_back(Step{std::move(pending), Field::kSkip, true});
    ranks.push_back(0);
  }
};

// "$remote_addr - [$time_local]" becomes steps ""→kIp and " - ["→kTimeLog, with "]" left for
// Finish. A '$' with no name after it, including "${}", stays a literal "$".
absl::Status ParseNginx(std::string_view f, Draft& d) {
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '$') {
      d.Literal(f.substr(i, 1));
      ++i;
      continue;
    }
    std::string_view name;
    if (i + 1 < f.size() && f[i + 1] == '{') {
      const size_t close = f.find('}', i + 2);
      if (close == std::string_view::npos)
        return absl::InvalidArgumentError("falta '}' tras '${'");
      name = f.substr(i + 2, close - i - 2);
      i = close + 1;
    } else {
      size_t j = i + 1;
      while (j < f.size() && IsNameChar(f[j])) ++j;
      name = f.substr(i + 1, j - i - 1);
      i = j;
    }
    if (name.empty()) {
      d.Literal("$");
      continue;
    }
    d.AddField(*NginxVariable(name));
  }
  return absl::OkStatus();
}

// Condition and '<'/'>' modifier bytes are stepped over. {argument} is kept for the letter that
// follows. Known letters that carry no record member still become kSkip fields, so their text is
// consumed. An unknown letter, or a '%' at the end of the string, is an error.
absl::Status ParseApache(std::string_view f, Draft& d) {
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      d.Literal(f.substr(i, 1));
      ++i;
      continue;
    }
    ++i;
    if (i < f.size() && f[i] == '%') {
      d.Literal("%");
      ++i;
      continue;
    }
    // Conditions ("!400,501"), then '<' or '>', then {argument}, in any order
    // Apache allows them.
    std::string_view arg;
    bool has_arg = false;
    while (i < f.size()) {
      const char c = f[i];
      if (c == '!' || c == ',' || c == '<' || c == '>' || IsDigitChar(c)) {
        ++i;
      } else if (c == '{') {
        const size_t close = f.find('}', i + 1);
        if (close == std::string_view::npos)
          return absl::InvalidArgumentError("falta '}' tras '%{'");
        arg = f.substr(i + 1, close - i - 1);
        has_arg = true;
        i = close + 1;
      } else {
        break;
      }
    }
    if (i >= f.size())
      return absl::InvalidArgumentError("'%' sin directiva al final");
    const char letter = f[i++];
    Meaning m{Field::kSkip, 0};
    switch (letter) {
      case 'h':
        m = {Field::kIp, 2};
        break;
      case 'a':
        // %{c}a is ranked below %h, and %a is ranked above it.
        m = {Field::kIp, arg == "c" ? 1 : 3};
        break;
      case 't':
        // Plain %t writes its own brackets, so they are added as literals and the field covers
        // only the inside. The continue skips the AddField at the end of the loop. %t with an
        // argument becomes a skipped field.
        if (!has_arg) {
          d.Literal("[");
          d.AddField({Field::kTimeLog, 1});
          d.Literal("]");
          continue;
        }
        break;
      case 'r':
        m = {Field::kRequest, 1};
        break;
      case 'm':
        m = {Field::kMethod, 1};
        break;
      case 'U':
        m = {Field::kPath, 1};
        break;
      case 's':
        m = {Field::kStatus, 1};
        break;
      case 'b':
      case 'B':
        m = {Field::kBytes, 2};
        break;
      case 'O':
        m = {Field::kBytes, 1};
        break;
      case 'v':
        m = {Field::kVhost, 3};
        break;
      case 'V':
        m = {Field::kVhost, 2};
        break;
      case 'D':
        m = {Field::kRtMicros, 2};
        break;
      case 'T':
        if (arg == "ms") {
          m = {Field::kRtMillis, 1};
        } else if (arg == "us") {
          m = {Field::kRtMicros, 1};
        } else {
          m = {Field::kRtSeconds, 1};
        }
        break;
      case 'i':
        if (absl::EqualsIgnoreCase(A(arg), "User-Agent")) {
          m = {Field::kUa, 1};
        } else if (absl::EqualsIgnoreCase(A(arg), "Host")) {
          m = {Field::kVhost, 1};
        }
        break;
      case '^':  // %{name}^ti, %{name}^to
        // Consumes the "ti" or "to" that follows '^'; the directive then becomes a skipped field.
        if (i + 1 < f.size() && f[i] == 't' &&
            (f[i + 1] == 'i' || f[i + 1] == 'o')) {
          i += 2;
          break;
        }
        return absl::InvalidArgumentError("directiva '%^' desconocida");
      case 'A':
      case 'C':
      case 'e':
      case 'f':
      case 'H':
      case 'I':
      case 'k':
      case 'l':
      case 'L':
      case 'n':
      case 'o':
      case 'p':
      case 'P':
      case 'q':
      case 'R':
      case 'S':
      case 'u':
      case 'X':
      case 'x':
        break;
      default:
        return absl::InvalidArgumentError(
            absl::StrCat("directiva desconocida: %", std::string(1, letter)));
    }
    d.AddField(m);
  }
  return absl::OkStatus();
}

// Keeps, for each member, only its most preferred field.
void KeepBestFields(Draft& d) {
  auto member = [](Field f) {
    switch (f) {
      case Field::kTimeLog:
      case Field::kTimeIso:
      case Field::kTimeUnix:
        return 1;
      case Field::kRtSeconds:
      case Field::kRtMillis:
      case Field::kRtMicros:
        return 2;
      default:
        return 10 + static_cast<int>(f);
    }
  };
  for (size_t i = 0; i < d.steps.size(); ++i) {
    if (d.steps[i].last || d.steps[i].field == Field::kSkip) continue;
    for (size_t j = 0; j < d.steps.size(); ++j) {
      if (j == i || d.steps[j].last || d.steps[j].field == Field::kSkip)
        continue;
      if (member(d.steps[j].field) != member(d.steps[i].field)) continue;
      // j loses to a higher rank, or to an earlier field of the same rank.
      if (d.ranks[j] < d.ranks[i] || (d.ranks[j] == d.ranks[i] && j > i))
        d.steps[j].field = Field::kSkip;
    }
  }
}

// The final step is passed over; it only holds the trailing literal.
bool Has(const std::vector<Step>& steps, std::initializer_list<Field> fields) {
  for (const Step& s : steps) {
    if (s.last) continue;
    for (Field f : fields)
      if (s.field == f) return true;
  }
  return false;
}

}  // namespace

// In `"%r"`, the step for %r has a literal ending in '"' and the next literal starts with '"'.
// ParseFields then ends such a field with QuotedEnd instead of at the next literal's first byte.
bool QuotedField(const std::vector<Step>& steps, size_t i) {
  return i + 1 < steps.size() && !steps[i].literal.empty() &&
         steps[i].literal.back() == '"' && !steps[i + 1].literal.empty() &&
         steps[i + 1].literal.front() == '"';
}

// Preset names expand to format strings that Compile parses like user text. Any other text gives
// an empty view, and the text itself is then taken as the format.
std::string_view PresetFormatString(std::string_view preset) {
  if (preset == kVhostCombinedFormat)
    return R"(%v:%p %h %l %u %t "%r" %>s %O "%{Referer}i" "%{User-Agent}i")";
  if (preset == kNginxVhostFormat)
    return "$host $remote_addr - $remote_user [$time_local] \"$request\" "
           "$status $body_bytes_sent \"$http_referer\" \"$http_user_agent\"";
  return {};
}

// ---------------------------------------------------------------------------
// JSON lines

namespace {

// Indexes JsonHits; kCount sizes its arrays.
enum class Member : uint8_t {
  kIp,
  kTime,
  kRequest,
  kMethod,
  kPath,
  kStatus,
  kBytes,
  kUa,
  kVhost,
  kRt,
  kCount
};

// The names accepted to the left of '=' in -log-json-fields.
constexpr std::pair<std::string_view, Member> kMemberNames[] = {
    {"ip", Member::kIp},           {"time", Member::kTime},
    {"request", Member::kRequest}, {"method", Member::kMethod},
    {"path", Member::kPath},       {"status", Member::kStatus},
    {"bytes", Member::kBytes},     {"ua", Member::kUa},
    {"vhost", Member::kVhost},     {"rt", Member::kRt},
};

// The members' usual names in nginx's and Caddy's JSON logs, most preferred
// first.
constexpr std::pair<Member, std::string_view> kDefaultPaths[] = {
    {Member::kIp, "remote_addr"},
    {Member::kIp, "client_ip"},
    {Member::kIp, "request.client_ip"},
    {Member::kIp, "request.remote_ip"},
    {Member::kIp, "remote_ip"},
    {Member::kTime, "time_local"},
    {Member::kTime, "time_iso8601"},
    {Member::kTime, "ts"},
    {Member::kTime, "time"},
    {Member::kTime, "timestamp"},
    {Member::kTime, "@timestamp"},
    {Member::kTime, "msec"},
    {Member::kRequest, "request"},
    {Member::kMethod, "request_method"},
    {Member::kMethod, "method"},
    {Member::kMethod, "request.method"},
    {Member::kPath, "request_uri"},
    {Member::kPath, "uri"},
    {Member::kPath, "request.uri"},
    {Member::kPath, "path"},
    {Member::kStatus, "status"},
    {Member::kBytes, "body_bytes_sent"},
    {Member::kBytes, "size"},
    {Member::kBytes, "bytes_sent"},
    {Member::kUa, "http_user_agent"},
    {Member::kUa, "request.headers.User-Agent"},
    {Member::kUa, "user_agent"},
    {Member::kVhost, "host"},
    {Member::kVhost, "request.host"},
    {Member::kVhost, "server_name"},
    {Member::kVhost, "http_host"},
    {Member::kRt, "request_time"},
    {Member::kRt, "duration"},
};

// Walk descends while depth < 4, so members up to five path segments deep can be matched.
constexpr int kMaxJsonDepth = 4;

}  // namespace

// paths maps an exact dotted path to its member and rank. prefixes holds every proper prefix of
// those paths, for example "request" and "request.headers" for "request.headers.User-Agent".
struct LogFormat::JsonMap {
  struct Target {
    Member member;
    int rank;
  };
  absl::flat_hash_map<std::string, Target> paths;
  absl::flat_hash_set<std::string> prefixes;  // objects worth descending into

  void Add(std::string_view path, Member m, int rank) {
    // Compile adds the user's entries first, at rank 0, so a user path that equals a default
    // replaces the default's member. A path the user repeats keeps its first member.
    if (paths.contains(A(path))) return;  // the first mapping of a path wins
    paths.emplace(std::string(path), Target{m, rank});
    for (size_t dot = path.find('.'); dot != std::string_view::npos;
         dot = path.find('.', dot + 1)) {
      prefixes.emplace(std::string(path.substr(0, dot)));
    }
  }
};

namespace {

// For each member, the best value seen so far and its rank. ParseJson starts every rank at INT_MAX
// to mean not found.
struct JsonHits {
  simdjson::dom::element value[static_cast<int>(Member::kCount)];
  int rank[static_cast<int>(Member::kCount)];
};

// What the map says of `path`, into `out` (its path included).
void LookUp(const LogFormat::JsonMap& map, const std::string& path,
            PathSeen& out) {
  out.path = path;
  const auto it = map.paths.find(A(path));
  out.member = it == map.paths.end() ? -1 : static_cast<int>(it->second.member);
  out.rank = it == map.paths.end() ? 0 : it->second.rank;
  out.prefix = map.prefixes.contains(A(path));
}

// Walks an object's members, `ordinal` counting every member met from the
// line's first on (the place of its path in js.seen).
void Walk(const LogFormat::JsonMap& map, simdjson::dom::object object,
          LineScratch::Json& js, int depth, size_t& ordinal, JsonHits& hits) {
  std::string& path = js.path;
  const size_t base = path.size();
  PathSeen uncached;
  for (simdjson::dom::key_value_pair field : object) {
    path.resize(base);
    if (base != 0) path += '.';
    path.append(field.key.data(), field.key.size());
    const size_t k = ordinal++;
    PathSeen* seen = &uncached;
    if (k < js.seen.size()) {
      seen = &js.seen[k];
      // A string compare replaces the two hash lookups whenever a line has the same shape as the
      // previous one.
      if (seen->path != path) LookUp(map, path, *seen);
    } else if (k < LineScratch::Json::kMaxSeen) {
      seen = &js.seen.emplace_back();
      LookUp(map, path, *seen);
    } else {
      LookUp(map, path, uncached);
    }
    // Only a non-object value counts as a hit, and it replaces the current one only at a lower
    // rank. An object at a mapped path, such as a "request" object, is descended into instead when
    // it is a prefix.
    if (seen->member >= 0 && !field.value.is_object()) {
      if (seen->rank < hits.rank[seen->member]) {
        hits.rank[seen->member] = seen->rank;
        hits.value[seen->member] = field.value;
      }
      continue;
    }
    if (depth < kMaxJsonDepth && field.value.is_object() && seen->prefix) {
      Walk(map, field.value.get_object().value_unsafe(), js, depth + 1, ordinal,
           hits);
    }
  }
  path.resize(base);
}

// A text member: a string, or the first string of an array (a header's
// values); empty otherwise.
std::string_view TextOf(simdjson::dom::element e) {
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) return s;
  simdjson::dom::array a;
  if (e.get_array().get(a) == simdjson::SUCCESS) {
    for (simdjson::dom::element item : a) {
      if (item.get_string().get(s) == simdjson::SUCCESS) return s;
      break;
    }
  }
  return {};
}

// Tries double, then int64, then uint64. A string gives nullopt, so quoted numbers such as "200"
// go through the callers' text branches.
std::optional<double> NumberOf(simdjson::dom::element e) {
  double d;
  if (e.get_double().get(d) == simdjson::SUCCESS) return d;
  int64_t i;
  if (e.get_int64().get(i) == simdjson::SUCCESS) return static_cast<double>(i);
  uint64_t u;
  if (e.get_uint64().get(u) == simdjson::SUCCESS) return static_cast<double>(u);
  return std::nullopt;
}

}  // namespace

// A line is accepted only with a non-empty text ip, a status that is an integer from 0 to 999 or
// exactly three digit characters, and at least one of request, method or path. A missing or
// unreadable time becomes NowLocal(). The record's texts point into the parser's buffers in the
// scratch and into scratch.vhost, so they last only until the scratch parses again.
std::optional<ConnView> LogFormat::ParseJson(std::string_view line,
                                             LineScratch& scratch) const {
  std::optional<ConnView> out;
  LineScratch::Json& js = scratch.json();
  js.padded.assign(line.data(), line.size());
  js.padded.append(simdjson::SIMDJSON_PADDING, '\0');
  simdjson::dom::element root;
  simdjson::error_code err =
      js.parser.parse(js.padded.data(), line.size(), false).get(root);
  if (err == simdjson::UTF8_ERROR) {
    // nginx's escape=json passes bytes that are not UTF-8 as they came: each
    // becomes U+FFFD, as the record's texts show them anyway.
    js.padded.clear();
    for (size_t i = 0; i < line.size();) {
      // A sequence that DecodeUtf8 rejects is replaced once and skipped by the width it reports.
      const Utf8Step step = DecodeUtf8(line, i);
      if (step.ok) {
        js.padded.append(line.data() + i, step.width);
      } else {
        js.padded += "\xEF\xBF\xBD";
      }
      i += step.width;
    }
    // The size is taken before the padding is appended, because the parse length must not include
    // it.
    const size_t size = js.padded.size();
    js.padded.append(simdjson::SIMDJSON_PADDING, '\0');
    err = js.parser.parse(js.padded.data(), size, false).get(root);
  }
  if (err != simdjson::SUCCESS) return out;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return out;
  JsonHits hits;
  // Any mapped rank is below INT_MAX, so the first value found for a member is always taken.
  std::fill(std::begin(hits.rank), std::end(hits.rank), INT_MAX);
  js.path.clear();
  // The cache belongs to one map, so a scratch moved to another format's map starts empty. The
  // reserve means growing up to kMaxSeen never reallocates.
  if (js.map != json_map_) {
    js.seen.clear();
    js.seen.reserve(LineScratch::Json::kMaxSeen);
    js.map = json_map_;
  }
  size_t ordinal = 0;
  Walk(*json_map_, object, js, 0, ordinal, hits);
  auto found = [&hits](Member m) {
    return hits.rank[static_cast<int>(m)] != INT_MAX;
  };
  auto value = [&hits](Member m) { return hits.value[static_cast<int>(m)]; };

  if (!found(Member::kIp) || !found(Member::kStatus)) return out;
  const std::string_view ip = TextOf(value(Member::kIp));
  if (ip.empty()) return out;
  int32_t status;
  if (std::optional<double> n = NumberOf(value(Member::kStatus))) {
    // The negated range test also refuses NaN. 200.0 is accepted, and 200.5 or 1000 reject the
    // line.
    if (!(*n >= 0 && *n <= 999) || *n != std::floor(*n)) return out;
    status = static_cast<int32_t>(*n);
  } else {
    const std::string_view s = TextOf(value(Member::kStatus));
    if (s.size() != 3 || !IsDigitChar(s[0]) || !IsDigitChar(s[1]) ||
        !IsDigitChar(s[2])) {
      return out;
    }
    status = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
  }
  // Ip and status alone are not enough; the request must show up in some form.
  if (!found(Member::kRequest) && !found(Member::kMethod) &&
      !found(Member::kPath)) {
    return out;
  }

  ConnView& c = out.emplace();
  c.ip = Clip(ip, 64);
  c.status = status;
  std::optional<Timestamp> time;
  if (found(Member::kTime)) {
    const simdjson::dom::element t = value(Member::kTime);
    if (std::optional<double> n = NumberOf(t)) {
      time = UnixTimeOfDouble(*n);
    } else {
      const std::string_view s = TextOf(t);
      time = ParseLogTime(s);
      if (!time) time = ParseIsoTime(s);
      if (!time) time = ParseUnixTime(s);
    }
  }
  c.time = time ? *time : NowLocal();
  // The request is split first, so explicit method and path members then override its pieces.
  if (found(Member::kRequest)) SplitRequest(TextOf(value(Member::kRequest)), c);
  if (found(Member::kMethod))
    c.method = Clip(TextOf(value(Member::kMethod)), 16);
  if (found(Member::kPath)) c.path = Clip(TextOf(value(Member::kPath)), 256);
  if (found(Member::kBytes)) {
    if (std::optional<double> n = NumberOf(value(Member::kBytes))) {
      // Clamps before the cast, because converting a double outside int64's range is undefined.
      // 9.2e18 lies just inside that range.
      c.bytes = *n >= 9.2e18    ? INT64_MAX
                : *n <= -9.2e18 ? INT64_MIN
                                : static_cast<int64_t>(*n);
    } else {
      c.bytes = ParseBytes(TextOf(value(Member::kBytes)));
    }
  }
  if (found(Member::kUa)) {
    const std::string_view ua = TextOf(value(Member::kUa));
    // "-" is taken as no user agent, as in classic logs.
    if (ua != "-") c.ua = Clip(ua, 200);
  }
  if (found(Member::kVhost))
    c.vhost = NormalizeVhost(TextOf(value(Member::kVhost)), scratch.vhost);
  if (found(Member::kRt)) {
    std::optional<int64_t> us;
    if (std::optional<double> n = NumberOf(value(Member::kRt))) {
      // A JSON response time is read as seconds, whether it is a number or text.
      us = DurationOfDouble(*n, 1000000);
    } else {
      us = ParseDurationUs(TextOf(value(Member::kRt)), 1000000);
    }
    if (us) c.rt_us = *us;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Compiled format strings

namespace {

inline bool IsBlank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r';
}

}  // namespace

// Each step's literal must match at p. Its field then runs to QuotedEnd when quoted, to the next
// blank when it is the format's last field, or otherwise to the first occurrence of the next
// literal's first byte. Bytes after the final literal are ignored. Like ParseJson, a line needs an
// ip and a three-digit status, and a missing time becomes NowLocal().
std::optional<ConnView> LogFormat::ParseFields(std::string_view line,
                                               LineScratch& scratch) const {
  std::optional<ConnView> out;
  ConnView c;
  std::string_view ip, request, status, bytes, ua, vhost, rt, time;
  Field time_field = Field::kSkip, rt_field = Field::kSkip;
  const size_t n = steps_.size();
  size_t p = 0;
  for (size_t i = 0; i < n; ++i) {
    const Step& step = steps_[i];
    const size_t left = line.size() - p;
    // This check also guarantees that the memcmp below never reads past the line.
    if (left < step.literal.size()) return out;
    // Always loads eight bytes, which is why at least eight must remain. The mask zeroes the bytes
    // past the literal, so an empty literal matches anything. Compile built the word with the same
    // byte copies, so the byte order agrees.
    if (step.literal.size() <= 8 && left >= 8) {
      uint64_t word;
      std::memcpy(&word, line.data() + p, 8);
      if ((word & step.word_mask) != step.word) return out;
    } else if (std::memcmp(line.data() + p, step.literal.data(),
                           step.literal.size()) != 0) {
      return out;
    }
    p += step.literal.size();
    if (step.last) break;
    // The field runs up to where the next literal begins.
    const std::string& next = steps_[i + 1].literal;
    size_t end;
    if (step.quoted) {
      end = QuotedEnd(line, p);
    } else if (next.empty()) {  // the format's last field: a word
      end = p;
      while (end < line.size() && !IsBlank(line[end])) ++end;
    } else {
      const char stop = next[0];
      end = FindByte(line.data(), p, line.size(), stop);
      // A missing stop byte rejects the line.
      if (end == line.size()) end = std::string_view::npos;
      // A log time holds one space, as in "10/Oct/2000:13:55:36 -0700", so when the next literal
      // starts with a space the field extends to the second space. A line with no second space is
      // rejected.
      if (step.field == Field::kTimeLog && stop == ' ' &&
          end != std::string_view::npos) {
        end = line.find(' ', end + 1);  // "dd/Mon/yyyy:hh:mm:ss +zzzz"
      }
    }
    if (end == std::string_view::npos) return out;
    const std::string_view value = line.substr(p, end - p);
    p = end;
    switch (step.field) {
      case Field::kSkip:
        break;
      case Field::kIp:
        ip = value;
        break;
      case Field::kTimeLog:
      case Field::kTimeIso:
      case Field::kTimeUnix:
        time = value;
        time_field = step.field;
        break;
      case Field::kRequest:
        request = value;
        break;
      case Field::kMethod:
        c.method = Clip(value, 16);
        break;
      case Field::kPath:
        c.path = Clip(value, 256);
        break;
      case Field::kStatus:
        status = value;
        break;
      case Field::kBytes:
        bytes = value;
        break;
      case Field::kUa:
        ua = value;
        break;
      case Field::kVhost:
        vhost = value;
        break;
      case Field::kRtSeconds:
      case Field::kRtMillis:
      case Field::kRtMicros:
        rt = value;
        rt_field = step.field;
        break;
    }
  }
  // Compile guaranteed these fields exist in the format; here their values are checked. "-" or an
  // empty ip rejects the line.
  if (ip.empty() || status.size() != 3 || !IsDigitChar(status[0]) ||
      !IsDigitChar(status[1]) || !IsDigitChar(status[2])) {
    return out;
  }
  c.ip = Clip(ip, 64);
  c.status =
      (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
  std::optional<Timestamp> t;
  if (time_field == Field::kTimeLog) {
    t = ParseLogTime(time);
  } else if (time_field == Field::kTimeIso) {
    t = ParseIsoTime(time);
  } else if (time_field == Field::kTimeUnix) {
    t = ParseUnixTime(time);
  }
  c.time = t ? *t : NowLocal();
  // A matched request is a view into the line, so its data is non-null even when empty; an absent
  // request is default-constructed and null. Method and path from their own fields are saved first
  // and win over the split pieces.
  if (request.data() != nullptr) {
    const std::string_view method = c.method, path = c.path;
    SplitRequest(request, c);
    if (!method.empty()) c.method = method;
    if (!path.empty()) c.path = path;
  }
  c.bytes = ParseBytes(bytes);
  if (!ua.empty() && ua != "-") c.ua = Clip(ua, 200);
  c.vhost = NormalizeVhost(vhost, scratch.vhost);
  if (!rt.empty()) {
    // %D gives microseconds, %{ms}T milliseconds, and %T or $request_time seconds. For example,
    // "0.125" in seconds gives 125000 µs.
    const int64_t unit = rt_field == Field::kRtMicros   ? 1
                         : rt_field == Field::kRtMillis ? 1000
                                                        : 1000000;
    if (std::optional<int64_t> us = ParseDurationUs(rt, unit)) c.rt_us = *us;
  }
  return c;
}

// The classic scanner takes no scratch; the other two kinds share the caller's.
std::optional<ConnView> LogFormat::Parse(std::string_view line,
                                         LineScratch& scratch) const {
  switch (kind_) {
    case Kind::kClassic:
      return ParseLineFields(line);
    case Kind::kFields:
      return ParseFields(line, scratch);
    case Kind::kJson:
      return ParseJson(line, scratch);
  }
  return std::nullopt;
}

// name_ keeps the text exactly as given; FormatHint compares it and messages show it. json_fields
// is read only for the JSON kind. Field formats are parsed, reduced to one field per member, and
// then checked: no two fields without a literal between them, plus an ip, a request and a status.
absl::StatusOr<std::shared_ptr<const LogFormat>> LogFormat::Compile(
    std::string_view text, std::string_view json_fields) {
  std::shared_ptr<LogFormat> f(new LogFormat());
  f->name_ = std::string(text);
  if (text == kCombinedFormat || text == kCommonFormat) {
    f->kind_ = Kind::kClassic;
    return f;
  }
  if (text == kJsonFormat) {
    f->kind_ = Kind::kJson;
    auto map = std::make_shared<JsonMap>();
    // Pieces are trimmed and empty ones are skipped, so a trailing comma is harmless. Spaces
    // around '=' are not trimmed, so "ip = a" has the name "ip " and is refused, as is a piece
    // with no path.
    for (absl::string_view split : absl::StrSplit(A(json_fields), ',')) {
      split = absl::StripAsciiWhitespace(split);
      const std::string_view piece(split.data(), split.size());
      if (piece.empty()) continue;
      const size_t eq = piece.find('=');
      const std::string_view name =
          eq == std::string_view::npos ? piece : piece.substr(0, eq);
      const std::string_view path = eq == std::string_view::npos
                                        ? std::string_view{}
                                        : piece.substr(eq + 1);
      const auto* known =
          std::find_if(std::begin(kMemberNames), std::end(kMemberNames),
                       [name](const auto& m) { return m.first == name; });
      if (known == std::end(kMemberNames) || path.empty()) {
        return absl::InvalidArgumentError(absl::StrCat(
            "-log-json-fields: ", QuoteCut(piece, 200),
            " no es MIEMBRO=RUTA con MIEMBRO uno de ip, time, request, "
            "method, path, status, bytes, ua, vhost, rt"));
      }
      // Rank 0 beats every default, which Add then ranks from 1 in table order.
      map->Add(path, known->second, 0);
    }
    int rank = 1;
    for (const auto& [member, path] : kDefaultPaths)
      map->Add(path, member, rank++);
    f->json_map_ = std::move(map);
    return f;
  }

  const std::string_view preset = PresetFormatString(text);
  const std::string source =
      preset.empty() ? Unescape(text) : std::string(preset);
  Draft d;
  // nginx's variables, or else Apache's directives.
  bool nginx = false;
  // The first '$' followed by a name byte or '{' anywhere in the text makes the format nginx;
  // otherwise it is parsed as Apache.
  for (size_t i = 0; i + 1 < source.size(); ++i) {
    if (source[i] == '$' &&
        (IsNameChar(source[i + 1]) || source[i + 1] == '{')) {
      nginx = true;
      break;
    }
  }
  absl::Status parsed = nginx ? ParseNginx(source, d) : ParseApache(source, d);
  if (!parsed.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "-log-format ", QuoteCut(text, 200), ": ", parsed.message()));
  }
  d.Finish();
  KeepBestFields(d);
  for (size_t i = 0; i + 1 < d.steps.size(); ++i) {
    // A field ends where the next literal begins, so two fields with an empty literal between them
    // cannot be told apart. Only the first step's literal may be empty, for a format that opens
    // with a field. Fields already marked kSkip still count here.
    if (i > 0 && d.steps[i].literal.empty()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "-log-format ", QuoteCut(text, 200),
          ": dos campos seguidos sin nada entre ellos; sepárelos con un "
          "espacio u otro carácter"));
    }
  }
  std::vector<std::string> missing;
  // Has ignores kSkip, so this checks the fields that survived KeepBestFields.
  if (!Has(d.steps, {Field::kIp}))
    missing.push_back("la dirección del cliente ($remote_addr, %h)");
  if (!Has(d.steps, {Field::kRequest, Field::kMethod, Field::kPath}))
    missing.push_back("la petición ($request, %r)");
  if (!Has(d.steps, {Field::kStatus}))
    missing.push_back("el estado ($status, %>s)");
  if (!missing.empty()) {
    std::string list = missing[0];
    // Joins the missing parts with commas, with " ni " before the last one.
    for (size_t i = 1; i < missing.size(); ++i)
      absl::StrAppend(&list, i + 1 == missing.size() ? " ni " : ", ",
                      missing[i]);
    return absl::InvalidArgumentError(absl::StrCat(
        "-log-format ", QuoteCut(text, 200), ": el formato no tiene ", list));
  }
  for (size_t i = 0; i < d.steps.size(); ++i) {
    Step& step = d.steps[i];
    step.quoted = QuotedField(d.steps, i);
    // Literals over eight bytes get no word or mask, and ParseFields compares them with memcmp
    // instead.
    if (step.literal.size() <= 8) {
      // Both built from bytes, as the line's word is loaded.
      unsigned char mask[8] = {};
      std::memset(mask, 0xff, step.literal.size());
      std::memcpy(&step.word, step.literal.data(), step.literal.size());
      std::memcpy(&step.word_mask, mask, sizeof mask);
    }
  }
  f->kind_ = Kind::kFields;
  f->steps_ = std::move(d.steps);
  return f;
}

// ---------------------------------------------------------------------------
// The first lines' hint

bool FormatHint::Observe(std::string_view line, bool recognised,
                         std::string_view path, std::string_view format_name,
                         std::string& message) {
  // Only the first kHintLines lines are counted. The message is produced at most once, on the
  // kHintLines-th line, and only if none of those lines was recognised; every later call returns
  // false here.
  if (seen_ >= kHintLines) return false;
  ++seen_;
  // Compiled once for the whole process and never deleted. Each preset name must compile, since
  // the result is dereferenced without a check.
  static const auto* const kPresets = [] {
    auto* v = new std::vector<std::shared_ptr<const LogFormat>>;
    for (std::string_view name : {kCombinedFormat, kVhostCombinedFormat,
                                  kNginxVhostFormat, kJsonFormat}) {
      v->push_back(*LogFormat::Compile(name));
    }
    return v;
  }();
  if (recognised) {
    any_recognised_ = true;
  } else if (!any_recognised_) {
    // Once any line is recognised, presets are no longer tried, and the message is never produced.
    for (size_t i = 0; i < kPresets->size(); ++i) {
      if ((*kPresets)[i]->Parse(line, scratch_)) ++matches_[i];
    }
  }
  if (seen_ < kHintLines || any_recognised_) return false;
  int best = -1;
  for (size_t i = 0; i < kPresets->size(); ++i) {
    // A preset qualifies when it matched at least half of the lines and is not the format already
    // in use. Among those, the most matches wins, and an earlier preset keeps a tie.
    if (matches_[i] * 2 >= kHintLines &&
        (best < 0 || matches_[i] > matches_[best]) &&
        (*kPresets)[i]->name() != format_name) {
      best = static_cast<int>(i);
    }
  }
  message = absl::StrCat("las primeras ", kHintLines, " líneas de ", A(path),
                         " no son ", A(format_name));
  if (best >= 0) {
    const std::string& name = (*kPresets)[static_cast<size_t>(best)]->name();
    absl::StrAppend(&message, "; parecen ", name, ": use -log-format ", name);
  } else {
    absl::StrAppend(&message,
                    "; no parecen ningún formato conocido: copie su "
                    "log_format de nginx o su LogFormat de Apache en "
                    "-log-format");
  }
  return true;
}

}  // namespace stormtap
