// Fuzzes the command-line parser with argument vectors cut from the input at
// NUL bytes: it either answers with status 0 or 2, or returns a record with
// at least one clean log path and a usable port.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "check.h"
#include "config/flags.h"

using namespace stormtap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < 64) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  const FlagsOutcome o = ParseArgs(args);
  if (o.exit) {
    FUZZ_CHECK(o.status == 0 || o.status == 2, "exit status %d", o.status);
    if (o.status == 0) {
      const bool version_answer =
          o.out == std::string("stormtap ") + kVersion + "\n" && o.err.empty();
      const bool help_answer = o.out.empty() && o.err == UsageText();
      FUZZ_CHECK(version_answer || help_answer, "status 0 with out=%s err=%s",
                 o.out.c_str(), o.err.c_str());
    } else {
      FUZZ_CHECK(o.out.empty() && !o.err.empty() && o.err.back() == '\n',
                 "status 2 with out=%s err=%s", o.out.c_str(), o.err.c_str());
    }
    return 0;
  }

  FUZZ_CHECK(!o.config.logs.empty(), "no log path");
  for (const std::string& log : o.config.logs) {
    const auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
             c == '\f';
    };
    FUZZ_CHECK(!log.empty() && !space(log.front()) && !space(log.back()) &&
                   log.find(',') == std::string::npos,
               "log path \"%s\"", log.c_str());
  }
  FUZZ_CHECK(o.config.port >= 1 && o.config.port <= 65535, "port %d",
             o.config.port);
  FUZZ_CHECK(o.out.empty() && o.err.empty(), "output without an exit");

  // Parsing is a pure function of the arguments.
  const FlagsOutcome again = ParseArgs(args);
  FUZZ_CHECK(!again.exit && again.config.logs == o.config.logs &&
                 again.config.port == o.config.port &&
                 again.config.poll == o.config.poll &&
                 again.config.client_ttl == o.config.client_ttl,
             "a second parse differs");
  return 0;
}
