// Fuzzes the JSON writer: every string it writes is strict JSON that decodes
// to the input with each byte outside valid UTF-8 replaced by U+FFFD, with
// no raw "<", ">", "&", U+2028 or U+2029; numbers read back as themselves;
// times have the RFC 3339 layout; records and counters are valid documents.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "api/stats.h"
#include "base/json.h"
#include "base/time.h"
#include "check.h"
#include "store/record.h"
#include "store/store.h"

using namespace stormtap;

namespace {

// The text a JSON reader must get back: valid sequences as they are, every
// other byte as U+FFFD.
std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = fuzzcheck::Utf8Seq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void CheckString(std::string_view s) {
  std::string out = "prefix";
  AppendString(out, s);
  FUZZ_CHECK(out.starts_with("prefix"), "appendString changed what was there");
  const std::string_view js = std::string_view(out).substr(6);
  fuzzcheck::JsonReader r(js);
  const auto decoded = r.string();
  FUZZ_CHECK(decoded && r.AtEnd(), "not one JSON string: %s",
             std::string(js).c_str());
  FUZZ_CHECK(*decoded == ReplaceInvalid(s), "does not decode to the input: %s",
             std::string(js).c_str());
  FUZZ_CHECK(js.find_first_of("<>&") == std::string_view::npos,
             "raw < > or & in %s", std::string(js).c_str());
  FUZZ_CHECK(js.find("\xE2\x80\xA8") == std::string_view::npos &&
                 js.find("\xE2\x80\xA9") == std::string_view::npos,
             "raw U+2028/U+2029");
  // Byte 127 and valid multi-byte characters other than U+2028/9 go out as
  // they are, so the output is never shorter than the valid part of the input.
  if (s.find('\x7f') != std::string_view::npos)
    FUZZ_CHECK(js.find('\x7f') != std::string_view::npos, "DEL escaped");
}

void CheckDouble(double v) {
  std::string out;
  AppendDouble(out, v);
  if (!std::isfinite(v)) {
    FUZZ_CHECK(out == "null", "%s for a non-finite value", out.c_str());
    return;
  }
  fuzzcheck::JsonReader r(out);
  FUZZ_CHECK(r.number() && r.AtEnd(), "not a JSON number: %s", out.c_str());
  FUZZ_CHECK(std::strtod(out.c_str(), nullptr) == v,
             "%s does not read back as %.17g", out.c_str(), v);
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  FUZZ_CHECK(exp == (out.find('e') != std::string::npos), "notation of %s",
             out.c_str());
  const size_t dot = out.find('.');
  if (dot != std::string::npos) {
    const size_t end = exp ? out.find('e') : out.size();
    FUZZ_CHECK(end > dot + 1 && out[end - 1] != '0',
               "trailing zero or bare point in %s", out.c_str());
  }
  if (exp) {
    const size_t e = out.find('e');
    const size_t digits =
        out[e + 1] == '+' || out[e + 1] == '-' ? e + 2 : e + 1;
    FUZZ_CHECK(
        digits < out.size() && (out[digits] != '0' || digits + 1 == out.size()),
        "exponent with a leading zero in %s", out.c_str());
  }
}

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

void CheckTime(const Timestamp& t) {
  std::string plain = "x";
  const bool has = AppendRfc3339(plain, t);
  if (!has) FUZZ_CHECK(plain == "x", "appendRFC3339 failed yet appended");

  std::string out;
  AppendTime(out, t);
  // "YYYY-MM-DDTHH:MM:SS[.fff]Z|±HH:MM" in quotes.
  FUZZ_CHECK(out.size() >= 22 && out.front() == '"' && out.back() == '"',
             "time %s", out.c_str());
  const std::string_view s = std::string_view(out).substr(1, out.size() - 2);
  auto digits_at = [&](size_t pos, size_t n) {
    for (size_t i = pos; i < pos + n; ++i)
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  FUZZ_CHECK(digits_at(0, 4) && s[4] == '-' && digits_at(5, 2) && s[7] == '-' &&
                 digits_at(8, 2) && s[10] == 'T' && digits_at(11, 2) &&
                 s[13] == ':' && digits_at(14, 2) && s[16] == ':' &&
                 digits_at(17, 2),
             "layout of %s", out.c_str());
  const int y = Num(s.substr(0, 4)), mo = Num(s.substr(5, 2)),
            d = Num(s.substr(8, 2));
  const int h = Num(s.substr(11, 2)), mi = Num(s.substr(14, 2)),
            se = Num(s.substr(17, 2));
  const std::chrono::year_month_day ymd{
      std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
      std::chrono::day(static_cast<unsigned>(d))};
  FUZZ_CHECK(ymd.ok() && h < 24 && mi < 60 && se < 60,
             "no such date or time: %s", out.c_str());
  size_t p = 19;
  int64_t nsec = 0;
  if (p < s.size() && s[p] == '.') {
    size_t n = 0;
    for (++p; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p, ++n)
      nsec = nsec * 10 + (s[p] - '0');
    FUZZ_CHECK(n >= 1 && n <= 9 && s[p - 1] != '0', "fraction of %s",
               out.c_str());
    for (; n < 9; ++n) nsec *= 10;
  }
  int64_t offset = 0;
  if (s.substr(p) == "Z") {
  } else {
    const std::string_view z = s.substr(p);
    FUZZ_CHECK(z.size() == 6 && (z[0] == '+' || z[0] == '-') && z[3] == ':' &&
                   Num(z.substr(1, 2)) < 24 && Num(z.substr(4, 2)) < 60 &&
                   (z.substr(1) != "00:00" || t.offset % 60 != 0),
               "zone of %s", out.c_str());
    offset = (Num(z.substr(1, 2)) * 60 + Num(z.substr(4, 2))) * 60 *
             (z[0] == '-' ? -1 : 1);
  }
  if (has) {
    FUZZ_CHECK(plain.substr(1) == s, "appendTime %s, appendRFC3339 %s",
               out.c_str(), plain.c_str());
    // The text names the same instant (offsets in whole minutes only have an
    // exact form).
    if (t.offset % 60 == 0) {
      const int64_t days =
          std::chrono::sys_days(ymd).time_since_epoch().count();
      const int64_t unix_seconds =
          days * 86400 + h * 3600 + mi * 60 + se - offset;
      FUZZ_CHECK(unix_seconds == t.unix_seconds && nsec == t.nsec,
                 "%s is not %lld.%09d", out.c_str(),
                 static_cast<long long>(t.unix_seconds), t.nsec);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string owned(reinterpret_cast<const char*>(data), size);
  const std::string_view s = owned;
  CheckString(s);

  // Numbers and times from the first bytes.
  if (size >= 8) {
    double v;
    std::memcpy(&v, data, 8);
    CheckDouble(v);
    int64_t i;
    std::memcpy(&i, data, 8);
    std::string out;
    AppendInt(out, i);
    FUZZ_CHECK(
        std::strtoll(out.c_str(), nullptr, 10) == i && fuzzcheck::IsJson(out),
        "int %s", out.c_str());
    out.clear();
    AppendUint(out, static_cast<uint64_t>(i));
    FUZZ_CHECK(
        std::strtoull(out.c_str(), nullptr, 10) == static_cast<uint64_t>(i) &&
            fuzzcheck::IsJson(out),
        "uint %s", out.c_str());
  }
  if (size >= 16) {
    Timestamp t;
    std::memcpy(&t.unix_seconds, data, 8);
    uint32_t nsec;
    int32_t offset;
    std::memcpy(&nsec, data + 8, 4);
    std::memcpy(&offset, data + 12, 4);
    // Any instant within +-2^62 s, far beyond the years 0..9999 on both sides;
    // the very ends of the int64 range are pinned down by a unit test.
    t.unix_seconds >>= 1;
    t.nsec = static_cast<int32_t>(nsec % 1000000000u);
    t.offset = offset;
    CheckTime(t);
    // Times a log line can carry: years 0..9999, offsets below a day and a bit.
    t.unix_seconds =
        Timestamp::kZeroUnix - 366 * 86400 +
        static_cast<int64_t>(static_cast<uint64_t>(t.unix_seconds) %
                             (10001ull * 366 * 86400));
    t.offset = offset % (25 * 3600 + 1);
    CheckTime(t);
  }

  // A record and a counters snapshot built from the input.
  Conn c;
  std::string_view rest = s;
  std::string* fields[] = {&c.ip, &c.method, &c.path, &c.ua};
  for (std::string* f : fields) {
    const size_t nl = rest.find('\n');
    *f = std::string(rest.substr(0, nl));
    rest =
        nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (size >= 12) {
    std::memcpy(&c.bytes, data, 8);
    std::memcpy(&c.status, data + 8, 4);
  }
  std::string doc;
  AppendConn(doc, c);
  FUZZ_CHECK(fuzzcheck::IsJson(doc), "record %s", doc.c_str());
  FUZZ_CHECK(doc.starts_with("{\"ip\":") &&
                 (doc.find(",\"method\":") != std::string::npos) ==
                     !c.method.empty() &&
                 (doc.find(",\"ua\":") != std::string::npos) == !c.ua.empty(),
             "record keys %s", doc.c_str());

  StoreStats st;
  if (size >= 40) {
    std::memcpy(&st.buffered, data, 4);
    std::memcpy(&st.first_seq, data + 4, 8);
    std::memcpy(&st.last_seq, data + 12, 8);
    std::memcpy(&st.total, data + 20, 8);
    std::memcpy(&st.dropped_total, data + 28, 8);
    std::memcpy(&st.clients, data + 36, 4);
  }
  doc.clear();
  AppendStats(doc, st);
  FUZZ_CHECK(fuzzcheck::IsJson(doc), "stats %s", doc.c_str());
  return 0;
}
