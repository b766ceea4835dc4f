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

enum class Kind { kString, kInt, kFloat, kDuration, kSwitch };

// Why a value was refused: its text does not parse, or it lies outside the
// range of its kind.
enum class ValueError { kNone, kParse, kRange };

const char* ReasonText(ValueError e) {
  return e == ValueError::kRange ? "value out of range" : "parse error";
}

struct Option {
  std::string_view name;
  Kind kind;
  std::string_view
      def_shown;  // default as the option list shows it; empty: none
  std::string_view help;
};

// Sorted by name, byte order: the order of the option list.
constexpr Option kOptions[] = {
    {"addr", Kind::kString, "", "interfaz donde escuchar (vacío = todas)"},
    {"client-ttl", Kind::kDuration, "30s",
     "tiempo sin consultas tras el cual se olvida a un cliente"},
    {"cors", Kind::kString, "\"*\"",
     "valor de Access-Control-Allow-Origin (vacío para desactivar)"},
    {"from-start", Kind::kSwitch, "",
     "leer el log desde el inicio en vez de solo las líneas nuevas"},
    {"log", Kind::kString, "",
     "ruta del log de acceso nginx/Apache (varias separadas por coma) "
     "[obligatorio]"},
    {"max-clients", Kind::kInt, "1000",
     "máximo de clientes cuya posición se recuerda"},
    {"max-conns", Kind::kInt, "50000",
     "máximo de conexiones guardadas en RAM; al llenarse se descartan las más "
     "antiguas"},
    {"max-mem", Kind::kInt, "256",
     "límite de memoria del proceso en MB; al superarlo se descartan "
     "conexiones"},
    {"min-free", Kind::kFloat, "10",
     "%% mínimo de RAM libre del host; por debajo se descartan conexiones "
     "(Linux/Windows)"},
    {"no-web", Kind::kSwitch, "", "no servir el cliente; solo la API"},
    {"poll", Kind::kDuration, "250ms",
     "intervalo de sondeo del archivo de log"},
    {"port", Kind::kInt, "8080", "puerto del servidor web integrado"},
    {"version", Kind::kSwitch, "", "mostrar versión y salir"},
    {"web", Kind::kString, "",
     "servir el cliente desde este directorio en vez del embebido"},
};

const Option* FindOption(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

const char* KindWord(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kDuration:
      return "duration";
    case Kind::kSwitch:
      return "";
  }
  return "";
}

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool UnderscoreOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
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
ValueError ParseUnsigned(std::string_view s, uint64_t max_val, uint64_t& out) {
  out = 0;
  if (s.empty()) return ValueError::kParse;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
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
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return ValueError::kParse;
    }
    if (d >= base) return ValueError::kParse;
    if (n > (max_val - d) / base) {
      out = max_val;
      return ValueError::kRange;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoreOk(s0)) return ValueError::kParse;
  out = n;
  return ValueError::kNone;
}

ValueError ParseInt32(std::string_view s, int32_t& out) {
  if (s.empty()) return ValueError::kParse;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un;
  ValueError e = ParseUnsigned(s, std::numeric_limits<uint32_t>::max(), un);
  if (e == ValueError::kParse) return e;
  const uint64_t cutoff = uint64_t{1} << 31;
  if (!neg && un >= cutoff) return ValueError::kRange;
  if (neg && un > cutoff) return ValueError::kRange;
  if (e == ValueError::kRange) return e;
  out = neg ? static_cast<int32_t>(-static_cast<int64_t>(un))
            : static_cast<int32_t>(un);
  return ValueError::kNone;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Decimal or hexadecimal floating point, "Inf"/"Infinity" with an optional
// sign, "NaN"; underscores between digits.
ValueError ParseFloat64(std::string_view s, double& out) {
  if (s.empty()) return ValueError::kParse;
  {
    std::string_view t = s;
    double sign = 1;
    bool has_sign = false;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      has_sign = true;
      t.remove_prefix(1);
    }
    if (EqualFold(t, "inf") || EqualFold(t, "infinity")) {
      out = sign * std::numeric_limits<double>::infinity();
      return ValueError::kNone;
    }
    if (!has_sign && EqualFold(t, "nan")) {
      out = std::numeric_limits<double>::quiet_NaN();
      return ValueError::kNone;
    }
  }
  // Check the shape, dropping underscores, then let strtod convert.
  std::string clean;
  clean.reserve(s.size());
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') clean.push_back(s[i++]);
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    clean.append(s.substr(i, 2));
    i += 2;
  }
  bool underscores = false, saw_digits = false, saw_dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) return ValueError::kParse;
      saw_dot = true;
      clean.push_back(c);
      continue;
    }
    bool digit =
        (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    saw_digits = true;
    clean.push_back(c);
  }
  if (!saw_digits) return ValueError::kParse;
  if (i < s.size()) {
    char e = Lower(s[i]);
    if (e != (hex ? 'p' : 'e')) return ValueError::kParse;
    clean.push_back(s[i++]);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    bool exp_digits = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') return ValueError::kParse;
      exp_digits = true;
      clean.push_back(c);
    }
    if (!exp_digits) return ValueError::kParse;
  } else if (hex) {
    return ValueError::kParse;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (underscores && !UnderscoreOk(s)) return ValueError::kParse;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return ValueError::kParse;
  if (errno == ERANGE && std::isinf(v)) return ValueError::kRange;
  out = v;
  return ValueError::kNone;
}

// A duration such as "250ms", "1.5s", "2m30s", "-1h" or "0".
ValueError ParseDuration(std::string_view s, std::chrono::nanoseconds& out) {
  constexpr uint64_t kMax = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return ValueError::kNone;
  }
  if (s.empty()) return ValueError::kParse;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9')))
      return ValueError::kParse;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kMax / 10) return ValueError::kParse;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return ValueError::kParse;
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
    if (!pre && !post) return ValueError::kParse;
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return ValueError::kParse;
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60ull * 1000000000;
    else if (u == "h")
      unit = 3600ull * 1000000000;
    else
      return ValueError::kParse;
    if (v > kMax / unit) return ValueError::kParse;
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > kMax) return ValueError::kParse;
    }
    d += v;
    if (d > kMax) return ValueError::kParse;
  }
  if (neg) {
    out = std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
    return ValueError::kNone;
  }
  if (d > kMax - 1) return ValueError::kParse;
  out = std::chrono::nanoseconds(static_cast<int64_t>(d));
  return ValueError::kNone;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True")
    return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False")
    return false;
  return std::nullopt;
}

// Stores a parsed value into its field of the record.
ValueError SetValue(Config& cfg, std::string& log_value, bool& show_version,
                    std::string_view name, std::string_view value) {
  if (name == "log") {
    log_value = value;
    return ValueError::kNone;
  }
  if (name == "addr") return cfg.addr = value, ValueError::kNone;
  if (name == "web") return cfg.web_dir = value, ValueError::kNone;
  if (name == "cors") return cfg.cors = value, ValueError::kNone;
  if (name == "port") return ParseInt32(value, cfg.port);
  if (name == "max-conns") return ParseInt32(value, cfg.max_conns);
  if (name == "max-mem") return ParseInt32(value, cfg.max_mem_mb);
  if (name == "max-clients") return ParseInt32(value, cfg.max_client);
  if (name == "min-free") return ParseFloat64(value, cfg.min_free);
  if (name == "poll") return ParseDuration(value, cfg.poll);
  if (name == "client-ttl") return ParseDuration(value, cfg.client_ttl);
  std::optional<bool> b = ParseBool(value);
  if (!b) return ValueError::kParse;
  if (name == "from-start")
    cfg.from_start = *b;
  else if (name == "no-web")
    cfg.no_web = *b;
  else if (name == "version")
    show_version = *b;
  return ValueError::kNone;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

FlagsOutcome Fail(std::string message) {
  FlagsOutcome o;
  o.exit = true;
  o.status = 2;
  o.err = std::move(message);
  o.err += '\n';
  o.err += UsageText();
  return o;
}

}  // namespace

std::string UsageText() {
  std::string u = "stormtap ";
  u += kVersion;
  u += "\n\nUso: stormtap -log /var/log/nginx/access.log -port 8080 "
       "[opciones]\n\n";
  for (const auto& o : kOptions) {
    u += "  -";
    u += o.name;
    if (o.kind != Kind::kSwitch) {
      u += ' ';
      u += KindWord(o.kind);
    }
    u += "\n    \t";
    u += o.help;
    if (!o.def_shown.empty()) {
      u += " (default ";
      u += o.def_shown;
      u += ')';
    }
    u += '\n';
  }
  return u;
}

FlagsOutcome ParseArgs(const std::vector<std::string>& args) {
  FlagsOutcome o;
  Config& cfg = o.cfg;
  std::string log_value;
  bool show_version = false;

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
      return Fail("bad flag syntax: " + std::string(s));
    ++i;
    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Option* opt = FindOption(name);
    if (opt == nullptr) {
      if (name == "help" || name == "h") {
        FlagsOutcome help;
        help.exit = true;
        help.status = 0;
        help.err = UsageText();
        return help;
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (opt->kind == Kind::kSwitch) {
      if (!has_value) value = "true";
      if (SetValue(cfg, log_value, show_version, name, value) !=
          ValueError::kNone)
        return Fail("invalid boolean value " + Quote(value) + " for -" +
                    std::string(name) + ": parse error");
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value)
      return Fail("flag needs an argument: -" + std::string(name));
    if (ValueError e = SetValue(cfg, log_value, show_version, name, value);
        e != ValueError::kNone)
      return Fail("invalid value " + Quote(value) + " for flag -" +
                  std::string(name) + ": " + ReasonText(e));
  }

  if (show_version) {
    o.exit = true;
    o.status = 0;
    o.out = std::string("stormtap ") + kVersion + "\n";
    return o;
  }

  std::string_view rest = log_value;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) cfg.logs.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (cfg.logs.empty()) {
    o.exit = true;
    o.status = 2;
    o.err = UsageText() + "\nerror: falta -log\n";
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

Config ParseFlags(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  FlagsOutcome o = ParseArgs(args);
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
