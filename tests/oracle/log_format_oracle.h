// An independent reading of a compiled format string, for the tests and the
// fuzz target: the format's steps become one RE2 expression (each field a
// group whose extent is defined by the literal after it), and the groups
// give the connection the scanner must return. The server never runs it.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/log_format.h"

namespace stormtap {

// The expression a format's steps stand for: the literals as they are, and
// for each field a group: a quoted text with backslash escapes between two
// quotes, a run of non-whitespace for the last field, two runs joined by one
// space for a log time before a space, else a run of anything but the first
// byte of the next literal. Anything after the last literal is free.
inline std::string FormatPattern(const std::vector<LogFormat::Step>& steps) {
  std::string re = "^";
  for (size_t i = 0; i < steps.size(); ++i) {
    re += RE2::QuoteMeta(steps[i].literal);
    if (steps[i].last) break;
    const std::string& next = steps[i + 1].literal;
    if (QuotedField(steps, i)) {
      re += R"re(((?:[^"\\]|\\.)*))re";
    } else if (next.empty()) {
      re += R"re((\S*))re";
    } else if (steps[i].field == LogFormat::Field::kTimeLog && next[0] == ' ') {
      re += "([^ ]* [^ ]*)";
    } else {
      re += "([^" + RE2::QuoteMeta(std::string(1, next[0])) + "]*)";
    }
  }
  return re;
}

// What the expression's groups say the line holds; nullopt when it does not
// match or the address is empty or the status not three digits. Texts are
// copies, clipped as the record clips them.
struct OracleConn {
  std::string ip, method, path, ua, vhost;
  int status = 0;
  std::string bytes_text, time_text, rt_text;
};

inline std::optional<OracleConn> OracleParse(const LogFormat& format,
                                             std::string_view line) {
  const std::vector<LogFormat::Step>& steps = format.steps();
  // One compiled expression per format, kept for the next line.
  thread_local std::string pattern;
  thread_local std::unique_ptr<RE2> compiled;
  if (compiled == nullptr || pattern != FormatPattern(steps)) {
    pattern = FormatPattern(steps);
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    compiled = std::make_unique<RE2>(pattern, opts);
  }
  const RE2& re = *compiled;
  if (!re.ok()) return std::nullopt;
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> g(static_cast<size_t>(groups) + 1);
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                RE2::UNANCHORED, g.data(), groups + 1)) {
    return std::nullopt;
  }
  OracleConn c;
  std::string request, method, path;
  bool has_request = false;
  auto cut = [](re2::StringPiece s, size_t n) {
    return std::string(s.data(), std::min<size_t>(s.size(), n));
  };
  using F = LogFormat::Field;
  for (size_t i = 0, k = 1; i + 1 < steps.size(); ++i, ++k) {
    const re2::StringPiece v = g[k];
    switch (steps[i].field) {
      case F::kIp:
        c.ip = cut(v, 64);
        if (v.empty()) return std::nullopt;
        break;
      case F::kStatus:
        if (v.size() != 3 || !isdigit(static_cast<unsigned char>(v[0])) ||
            !isdigit(static_cast<unsigned char>(v[1])) ||
            !isdigit(static_cast<unsigned char>(v[2])))
          return std::nullopt;
        c.status = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
        break;
      case F::kRequest:
        request = std::string(v.data(), v.size());
        has_request = true;
        break;
      case F::kMethod:
        method = cut(v, 16);
        break;
      case F::kPath:
        path = cut(v, 256);
        break;
      case F::kBytes:
        c.bytes_text = std::string(v.data(), v.size());
        break;
      case F::kUa:
        if (v != "-") c.ua = cut(v, 200);
        break;
      case F::kVhost: {
        std::string h(v.data(), v.size());
        if (h == "-") h.clear();
        if (!h.empty() && h[0] == '[') {
          h = h.substr(
              0, h.find(']') == std::string::npos ? h.size() : h.find(']') + 1);
        } else if (std::count(h.begin(), h.end(), ':') == 1) {
          h = h.substr(0, h.find(':'));
        }
        h = h.substr(0, kMaxVhostBytes);
        for (char& ch : h)
          ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.vhost = h;
        break;
      }
      case F::kTimeLog:
      case F::kTimeIso:
      case F::kTimeUnix:
        c.time_text = std::string(v.data(), v.size());
        break;
      case F::kRtSeconds:
      case F::kRtMillis:
      case F::kRtMicros:
        c.rt_text = std::string(v.data(), v.size());
        break;
      case F::kSkip:
        break;
    }
  }
  if (has_request) {
    const size_t sp = request.find(' ');
    if (sp == std::string::npos) {
      c.path = request.substr(0, 256);
    } else {
      const std::string rest = request.substr(sp + 1);
      c.method = request.substr(0, std::min<size_t>(sp, 16));
      c.path = rest.substr(0, rest.find(' ')).substr(0, 256);
    }
  }
  if (!method.empty()) c.method = method;
  if (!path.empty()) c.path = path;
  return c;
}

}  // namespace stormtap
