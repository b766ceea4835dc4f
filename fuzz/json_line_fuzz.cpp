// Fuzzes the JSON line reader (-log-format json), with the usual members and
// with members mapped by -log-json-fields: any line gives either nothing or
// a record within its bounds whose JSON is well formed and whose time has an
// RFC 3339 form.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "check.h"
#include "ingest/log_format.h"
#include "store/record.h"

using namespace stormtap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const LogFormat> kUsual =
      *LogFormat::Compile("json");
  static const std::shared_ptr<const LogFormat> kMapped = *LogFormat::Compile(
      "json", "ip=a.b,time=t,status=s.s,ua=h.ua,vhost=v,rt=r,path=p");
  const std::string line(reinterpret_cast<const char*>(data), size);
  LineScratch scratch;
  for (const LogFormat* format : {kUsual.get(), kMapped.get()}) {
    const std::optional<ConnView> v = format->Parse(line, scratch);
    if (!v) continue;
    FUZZ_CHECK(!v->ip.empty() && v->ip.size() <= 64 && v->method.size() <= 16 &&
                   v->path.size() <= 256 && v->ua.size() <= 200 &&
                   v->vhost.size() <= kMaxVhostBytes,
               "clipped lengths");
    FUZZ_CHECK(v->status >= 0 && v->status <= 999, "status %d", v->status);
    FUZZ_CHECK(v->rt_us >= -1, "rt %lld", static_cast<long long>(v->rt_us));
    for (char ch : v->vhost)
      FUZZ_CHECK(!(ch >= 'A' && ch <= 'Z'), "vhost not lower-cased");
    std::string rfc;
    FUZZ_CHECK(AppendRfc3339(rfc, v->time), "time without an RFC 3339 form");
    std::string json;
    AppendConn(json, *v);
    FUZZ_CHECK(json.size() <= ConnJsonBound(*v), "record past its bound");
    FUZZ_CHECK(fuzzcheck::IsJson(json), "record %s", json.c_str());
  }
  return 0;
}
