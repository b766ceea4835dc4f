#include "config/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "base/quote.h"
#include "base/version.h"

namespace stormtap {
namespace {

using namespace std::string_view_literals;

enum class Kind { String, Int, Float, Duration, Switch };

// Why a value was refused: its text does not parse, or it lies outside the
// range of its kind.
enum class ValueError { None, Parse, Range };

const char* reasonText(ValueError e) {
  return e == ValueError::Range ? "value out of range" : "parse error";
}

struct Option {
  std::string_view name;
  Kind kind;
  std::string_view defShown;  // default as the option list shows it; empty: none
  std::string_view help;
};

// Sorted by name, byte order: the order of the option list.
constexpr Option kOptions[] = {
    {"addr", Kind::String, "", "interfaz donde escuchar (vacío = todas)"},
    {"client-ttl", Kind::Duration, "30s", "tiempo sin consultas tras el cual se olvida a un cliente"},
    {"cors", Kind::String, "\"*\"", "valor de Access-Control-Allow-Origin (vacío para desactivar)"},
    {"from-start", Kind::Switch, "", "leer el log desde el inicio en vez de solo las líneas nuevas"},
    {"log", Kind::String, "",
     "ruta del log de acceso nginx/Apache (varias separadas por coma) [obligatorio]"},
    {"max-clients", Kind::Int, "1000", "máximo de clientes cuya posición se recuerda"},
    {"max-conns", Kind::Int, "50000",
     "máximo de conexiones guardadas en RAM; al llenarse se descartan las más antiguas"},
    {"max-mem", Kind::Int, "256",
     "límite de memoria del proceso en MB; al superarlo se descartan conexiones"},
    {"min-free", Kind::Float, "10",
     "%% mínimo de RAM libre del host; por debajo se descartan conexiones (Linux/Windows)"},
    {"no-web", Kind::Switch, "", "no servir el cliente; solo la API"},
    {"poll", Kind::Duration, "250ms", "intervalo de sondeo del archivo de log"},
    {"port", Kind::Int, "8080", "puerto del servidor web integrado"},
    {"version", Kind::Switch, "", "mostrar versión y salir"},
    {"web", Kind::String, "", "servir el cliente desde este directorio en vez del embebido"},
};

const Option* findOption(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

const char* kindWord(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Duration: return "duration";
    case Kind::Switch: return "";
  }
  return "";
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned integer with an optional base prefix ("0x", "0o", "0b", or a
// leading "0" for octal) and underscores between digits, at most maxVal.
ValueError parseUnsigned(std::string_view s, uint64_t maxVal, uint64_t& out) {
  out = 0;
  if (s.empty()) return ValueError::Parse;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return ValueError::Parse;
    }
    if (d >= base) return ValueError::Parse;
    if (n > (maxVal - d) / base) {
      out = maxVal;
      return ValueError::Range;
    }
    n = n * base + d;
  }
  if (underscores && !underscoreOK(s0)) return ValueError::Parse;
  out = n;
  return ValueError::None;
}

ValueError parseInt32(std::string_view s, int32_t& out) {
  if (s.empty()) return ValueError::Parse;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un;
  ValueError e = parseUnsigned(s, std::numeric_limits<uint32_t>::max(), un);
  if (e == ValueError::Parse) return e;
  const uint64_t cutoff = uint64_t{1} << 31;
  if (!neg && un >= cutoff) return ValueError::Range;
  if (neg && un > cutoff) return ValueError::Range;
  if (e == ValueError::Range) return e;
  out = neg ? static_cast<int32_t>(-static_cast<int64_t>(un)) : static_cast<int32_t>(un);
  return ValueError::None;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Decimal or hexadecimal floating point, "Inf"/"Infinity" with an optional
// sign, "NaN"; underscores between digits.
ValueError parseFloat64(std::string_view s, double& out) {
  if (s.empty()) return ValueError::Parse;
  {
    std::string_view t = s;
    double sign = 1;
    bool signed_ = false;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      signed_ = true;
      t.remove_prefix(1);
    }
    if (equalFold(t, "inf") || equalFold(t, "infinity")) {
      out = sign * std::numeric_limits<double>::infinity();
      return ValueError::None;
    }
    if (!signed_ && equalFold(t, "nan")) {
      out = std::numeric_limits<double>::quiet_NaN();
      return ValueError::None;
    }
  }
  // Check the shape, dropping underscores, then let strtod convert.
  std::string clean;
  clean.reserve(s.size());
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') clean.push_back(s[i++]);
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    clean.append(s.substr(i, 2));
    i += 2;
  }
  bool underscores = false, sawDigits = false, sawDot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) return ValueError::Parse;
      sawDot = true;
      clean.push_back(c);
      continue;
    }
    bool digit = (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
    if (!digit) break;
    sawDigits = true;
    clean.push_back(c);
  }
  if (!sawDigits) return ValueError::Parse;
  if (i < s.size()) {
    char e = lower(s[i]);
    if (e != (hex ? 'p' : 'e')) return ValueError::Parse;
    clean.push_back(s[i++]);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    bool expDigits = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') return ValueError::Parse;
      expDigits = true;
      clean.push_back(c);
    }
    if (!expDigits) return ValueError::Parse;
  } else if (hex) {
    return ValueError::Parse;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (underscores && !underscoreOK(s)) return ValueError::Parse;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return ValueError::Parse;
  if (errno == ERANGE && std::isinf(v)) return ValueError::Range;
  out = v;
  return ValueError::None;
}

// A duration such as "250ms", "1.5s", "2m30s", "-1h" or "0".
ValueError parseDuration(std::string_view s, std::chrono::nanoseconds& out) {
  constexpr uint64_t kMax = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return ValueError::None;
  }
  if (s.empty()) return ValueError::Parse;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return ValueError::Parse;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kMax / 10) return ValueError::Parse;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return ValueError::Parse;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return ValueError::Parse;
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return ValueError::Parse;
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000;
    else if (u == "m") unit = 60ull * 1000000000;
    else if (u == "h") unit = 3600ull * 1000000000;
    else return ValueError::Parse;
    if (v > kMax / unit) return ValueError::Parse;
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return ValueError::Parse;
    }
    d += v;
    if (d > kMax) return ValueError::Parse;
  }
  if (neg) {
    out = std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
    return ValueError::None;
  }
  if (d > kMax - 1) return ValueError::Parse;
  out = std::chrono::nanoseconds(static_cast<int64_t>(d));
  return ValueError::None;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Stores a parsed value into its field of the record.
ValueError setValue(config& cfg, std::string& logValue, bool& showVersion, std::string_view name,
                    std::string_view value) {
  if (name == "log") {
    logValue = value;
    return ValueError::None;
  }
  if (name == "addr") return cfg.addr = value, ValueError::None;
  if (name == "web") return cfg.webDir = value, ValueError::None;
  if (name == "cors") return cfg.cors = value, ValueError::None;
  if (name == "port") return parseInt32(value, cfg.port);
  if (name == "max-conns") return parseInt32(value, cfg.maxConns);
  if (name == "max-mem") return parseInt32(value, cfg.maxMemMB);
  if (name == "max-clients") return parseInt32(value, cfg.maxClient);
  if (name == "min-free") return parseFloat64(value, cfg.minFree);
  if (name == "poll") return parseDuration(value, cfg.poll);
  if (name == "client-ttl") return parseDuration(value, cfg.clientTTL);
  std::optional<bool> b = parseBool(value);
  if (!b) return ValueError::Parse;
  if (name == "from-start") cfg.fromStart = *b;
  else if (name == "no-web") cfg.noWeb = *b;
  else if (name == "version") showVersion = *b;
  return ValueError::None;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

FlagsOutcome fail(std::string message) {
  FlagsOutcome o;
  o.exit = true;
  o.status = 2;
  o.err = std::move(message);
  o.err += '\n';
  o.err += usageText();
  return o;
}

}  // namespace

std::string usageText() {
  std::string u = "stormtap ";
  u += version;
  u += "\n\nUso: stormtap -log /var/log/nginx/access.log -port 8080 [opciones]\n\n";
  for (const auto& o : kOptions) {
    u += "  -";
    u += o.name;
    if (o.kind != Kind::Switch) {
      u += ' ';
      u += kindWord(o.kind);
    }
    u += "\n    \t";
    u += o.help;
    if (!o.defShown.empty()) {
      u += " (default ";
      u += o.defShown;
      u += ')';
    }
    u += '\n';
  }
  return u;
}

FlagsOutcome parseArgs(const std::vector<std::string>& args) {
  FlagsOutcome o;
  config& cfg = o.cfg;
  std::string logValue;
  bool showVersion = false;

  for (size_t i = 0; i < args.size();) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option (or a lone "-")
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(s));
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* opt = findOption(name);
    if (opt == nullptr) {
      if (name == "help" || name == "h") {
        FlagsOutcome help;
        help.exit = true;
        help.status = 0;
        help.err = usageText();
        return help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (opt->kind == Kind::Switch) {
      if (!hasValue) value = "true";
      if (setValue(cfg, logValue, showVersion, name, value) != ValueError::None)
        return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                    ": parse error");
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
    if (ValueError e = setValue(cfg, logValue, showVersion, name, value); e != ValueError::None)
      return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                  reasonText(e));
  }

  if (showVersion) {
    o.exit = true;
    o.status = 0;
    o.out = std::string("stormtap ") + version + "\n";
    return o;
  }

  std::string_view rest = logValue;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = trimSpace(rest.substr(0, comma));
    if (!piece.empty()) cfg.logs.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (cfg.logs.empty()) {
    o.exit = true;
    o.status = 2;
    o.err = usageText() + "\nerror: falta -log\n";
    return o;
  }
  if (cfg.port < 1 || cfg.port > 65535) {
    o.exit = true;
    o.status = 2;
    o.err = "error: -port inválido\n";
    return o;
  }
  return o;
}

config parseFlags(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  FlagsOutcome o = parseArgs(args);
  if (o.exit) {
    if (!o.out.empty()) std::fwrite(o.out.data(), 1, o.out.size(), stdout);
    if (!o.err.empty()) std::fwrite(o.err.data(), 1, o.err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(o.status);
  }
  return o.cfg;
}

}  // namespace stormtap
