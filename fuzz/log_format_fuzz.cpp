// Fuzzes the format compiler: the input's first line is a format (a preset,
// an nginx log_format or an Apache LogFormat string), the other lines are
// lines of a log. A format that compiles must read every line exactly as the
// expression its steps stand for does, and give records within their bounds
// whose JSON is well formed.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "check.h"
#include "ingest/access_line.h"
#include "ingest/log_format.h"
#include "oracle/log_format_oracle.h"
#include "store/record.h"

using namespace stormtap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view format_text =
      std::string_view(input).substr(0, nl == std::string::npos ? size : nl);
  const absl::StatusOr<std::shared_ptr<const LogFormat>> compiled =
      LogFormat::Compile(format_text);
  if (!compiled.ok()) {
    FUZZ_CHECK(!compiled.status().message().empty(), "refused without a word");
    return 0;
  }
  const LogFormat& format = **compiled;
  if (nl == std::string::npos) return 0;
  std::string_view rest = std::string_view(input).substr(nl + 1);
  LineScratch scratch;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{}
                                         : rest.substr(end + 1);
    const std::optional<ConnView> v = format.Parse(line, scratch);
    if (format.kind() == LogFormat::Kind::kFields) {
      const std::optional<OracleConn> o = OracleParse(format, line);
      FUZZ_CHECK(v.has_value() == o.has_value(), "scanner %d, expression %d",
                 v.has_value(), o.has_value());
      if (v) {
        FUZZ_CHECK(v->ip == o->ip, "ip");
        FUZZ_CHECK(v->status == o->status, "status %d vs %d", v->status,
                   o->status);
        FUZZ_CHECK(v->method == o->method, "method");
        FUZZ_CHECK(v->path == o->path, "path");
        FUZZ_CHECK(v->ua == o->ua, "ua");
        FUZZ_CHECK(v->vhost == o->vhost, "vhost");
        FUZZ_CHECK(v->bytes == ParseBytes(o->bytes_text), "bytes");
      }
    }
    if (!v) continue;
    FUZZ_CHECK(!v->ip.empty() && v->ip.size() <= 64 && v->method.size() <= 16 &&
                   v->path.size() <= 256 && v->ua.size() <= 200 &&
                   v->vhost.size() <= kMaxVhostBytes,
               "clipped lengths");
    FUZZ_CHECK(v->rt_us >= -1, "rt %lld", static_cast<long long>(v->rt_us));
    std::string json;
    AppendConn(json, *v);
    FUZZ_CHECK(json.size() <= ConnJsonBound(*v), "record past its bound");
    FUZZ_CHECK(fuzzcheck::IsJson(json), "record %s", json.c_str());
  }
  return 0;
}
