#include "config/flags.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "base/expression.h"
#include "base/quote.h"
#include "base/syslog_endpoint.h"
#include "base/version.h"
#include "config/values.h"

namespace stormtap {
namespace {

enum class Kind { kString, kInt, kFloat, kDuration, kSwitch };

// What the options write into while the command line is read: the config,
// the -log text before it is split, and -version.
struct Settings {
  Config config;
  std::string log;
  bool version = false;
};

// Reads one value into its field. The status message is the reason shown
// after the value in the error ("parse error", "value out of range").
absl::Status Assign(std::string& field, std::string_view value) {
  field = std::string(value);
  return absl::OkStatus();
}
absl::Status Assign(int32_t& field, std::string_view value) {
  absl::StatusOr<int32_t> v = ParseInt32(value);
  if (!v.ok()) return v.status();
  field = *v;
  return absl::OkStatus();
}
absl::Status Assign(double& field, std::string_view value) {
  absl::StatusOr<double> v = ParseFloat64(value);
  if (!v.ok()) return v.status();
  field = *v;
  return absl::OkStatus();
}
absl::Status Assign(std::chrono::nanoseconds& field, std::string_view value) {
  absl::StatusOr<std::chrono::nanoseconds> v = ParseDuration(value);
  if (!v.ok()) return v.status();
  field = *v;
  return absl::OkStatus();
}
absl::Status Assign(bool& field, std::string_view value) {
  std::optional<bool> v = ParseBool(value);
  if (!v) return absl::InvalidArgumentError("parse error");
  field = *v;
  return absl::OkStatus();
}

// A deadline: a duration above zero.
absl::Status AssignDeadline(std::chrono::nanoseconds& field,
                            std::string_view value) {
  absl::StatusOr<std::chrono::nanoseconds> v = ParseDuration(value);
  if (!v.ok()) return v.status();
  if (*v <= std::chrono::nanoseconds::zero())
    return absl::OutOfRangeError("value out of range");
  field = *v;
  return absl::OkStatus();
}

// An expression the lines are matched against: it must compile.
absl::Status AssignExpression(std::string& field, std::string_view value) {
  if (absl::Status st = CheckExpression(value); !st.ok()) return st;
  field = std::string(value);
  return absl::OkStatus();
}
// A replay speed: zero (off) or a finite number of at least kMinReplaySpeed.
absl::Status AssignSpeed(double& field, std::string_view value) {
  absl::StatusOr<double> v = ParseFloat64(value);
  if (!v.ok()) return v.status();
  if (!(*v >= 0) || !std::isfinite(*v))
    return absl::OutOfRangeError("value out of range");
  if (*v > 0 && *v < kMinReplaySpeed)
    return absl::OutOfRangeError(
        "velocidad por debajo del mínimo, 0.000001 (un segundo del log cada "
        "11,6 días)");
  field = *v;
  return absl::OkStatus();
}

using Setter = absl::Status (*)(Settings&, std::string_view);

// One option: its name, the kind of value it takes, its default as the
// option list shows it (empty: none shown), its help line, and where its
// value goes.
struct Option {
  std::string_view name;
  Kind kind;
  std::string_view def_shown;
  std::string_view help;
  Setter set;
};

// Sorted by name, byte order: the order of the option list.
constexpr Option kOptions[] = {
    {"addr", Kind::kString, "", "interfaz donde escuchar (vacío = todas)",
     [](Settings& s, std::string_view v) { return Assign(s.config.addr, v); }},
    {"anonymize-ip", Kind::kSwitch, "",
     "guardar y servir las direcciones de los clientes enmascaradas (IPv4 a "
     "/24, IPv6 a /64)",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.anonymize_ip, v);
     }},
    {"auth-file", Kind::kString, "",
     "archivo de tokens de acceso (NOMBRE ROL SECRETO por línea, ROL full o "
     "public): /api y /metrics piden Authorization: Bearer",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.auth_file, v);
     }},
    {"client-ttl", Kind::kDuration, "30s",
     "tiempo sin consultas tras el cual se olvida a un cliente",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.client_ttl, v);
     }},
    {"cors", Kind::kString, "\"*\"",
     "valor de Access-Control-Allow-Origin (vacío para desactivar)",
     [](Settings& s, std::string_view v) { return Assign(s.config.cors, v); }},
    {"exclude-ip", Kind::kString, "",
     "dejar fuera las líneas cuya dirección de cliente coincida con esta "
     "expresión RE2",
     [](Settings& s, std::string_view v) {
       return AssignExpression(s.config.exclude_ip, v);
     }},
    {"exclude-path", Kind::kString, "",
     "dejar fuera las líneas cuya ruta coincida con esta expresión RE2",
     [](Settings& s, std::string_view v) {
       return AssignExpression(s.config.exclude_path, v);
     }},
    {"exclude-ua", Kind::kString, "",
     "dejar fuera las líneas cuyo user agent coincida con esta expresión RE2",
     [](Settings& s, std::string_view v) {
       return AssignExpression(s.config.exclude_ua, v);
     }},
    {"from-start", Kind::kSwitch, "",
     "leer el log desde el inicio en vez de solo las líneas nuevas",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.from_start, v);
     }},
    {"geoip", Kind::kString, "",
     "base de datos MaxMind DB (GeoLite2, DB-IP...) para situar a los "
     "clientes en el mapa (varias separadas por coma)",
     [](Settings& s, std::string_view v) { return Assign(s.config.geoip, v); }},
    {"log", Kind::kString, "",
     "ruta del log de acceso nginx/Apache (varias separadas por coma) "
     "[obligatorio]",
     [](Settings& s, std::string_view v) { return Assign(s.log, v); }},
    // How the logs are written.
    {"log-format", Kind::kString, "\"combined\"",
     "formato de los logs: combined, common, vhost_combined, nginx_vhost, "
     "json, o un log_format de nginx o un LogFormat de Apache; para un solo "
     "log: -log RUTA=FORMATO",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.log_format, v);
     }},
    {"log-json-fields", Kind::kString, "",
     "con -log-format json, de qué miembro sale cada campo: "
     "ip=RUTA,time=RUTA,... (ip, time, request, method, path, status, bytes, "
     "ua, vhost, rt; RUTA con puntos entre objetos anidados)",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.log_json_fields, v);
     }},
    {"max-clients", Kind::kInt, "1000",
     "máximo de clientes cuya posición se recuerda",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.max_clients, v);
     }},
    {"max-conns", Kind::kInt, "50000",
     "máximo de conexiones guardadas en RAM; al llenarse se descartan las más "
     "antiguas",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.max_conns, v);
     }},
    {"max-mem", Kind::kInt, "256",
     "límite de memoria del proceso en MB; al superarlo se descartan "
     "conexiones",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.max_mem_mb, v);
     }},
    {"metrics", Kind::kSwitch, "", "servir métricas de Prometheus en /metrics",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.metrics, v);
     }},
    {"min-free", Kind::kFloat, "10",
     "%% mínimo de RAM libre del host; por debajo se descartan conexiones "
     "(Linux/Windows)",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.min_free, v);
     }},
    // The NATS JetStream bus.
    {"nats", Kind::kString, "",
     "servidores NATS JetStream: nats://HOST:PUERTO o tls://HOST:PUERTO, "
     "varios separados por coma",
     [](Settings& s, std::string_view v) {
       std::optional<std::vector<std::string>> urls = ParseServerUrls(v);
       if (!urls) return absl::InvalidArgumentError("parse error");
       s.config.nats = *std::move(urls);
       return absl::OkStatus();
     }},
    {"nats-consume", Kind::kString, "",
     "leer este stream de NATS JetStream como una entrada más (desde los "
     "mensajes nuevos; -from-start: desde el más antiguo)",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.nats_consume, v);
     }},
    {"nats-creds", Kind::kString, "",
     "archivo de credenciales NATS (.creds) para -nats",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.nats_creds, v);
     }},
    {"nats-durable", Kind::kString, "",
     "nombre del consumidor durable de -nats-consume: al reiniciar se sigue "
     "donde se dejó",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.nats_durable, v);
     }},
    {"nats-filter", Kind::kString, "",
     "con -nats-consume, leer solo los subjects que coincidan (p. ej. "
     "logs.madrid.>)",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.nats_filter, v);
     }},
    {"nats-publish", Kind::kString, "",
     "publicar cada línea leída (logs, entrada estándar, syslog) en este "
     "subject de NATS JetStream",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.nats_publish, v);
     }},
    {"nats-publish-only", Kind::kSwitch, "",
     "con -nats-publish, solo publicar: las líneas no se guardan aquí",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.nats_publish_only, v);
     }},
    {"nats-since", Kind::kDuration, "",
     "con -nats-consume, empezar por los mensajes de hace este tiempo "
     "(p. ej. 5m)",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.nats_since, v);
     }},
    {"nats-window", Kind::kInt, "1024",
     "publicaciones de cada entrada pendientes de confirmación a la vez, "
     "como máximo",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.nats_window, v);
     }},
    {"no-web", Kind::kSwitch, "", "no servir el cliente; solo la API",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.no_web, v);
     }},
    {"poll", Kind::kDuration, "250ms", "intervalo de sondeo del archivo de log",
     [](Settings& s, std::string_view v) { return Assign(s.config.poll, v); }},
    {"port", Kind::kInt, "8080", "puerto del servidor web integrado",
     [](Settings& s, std::string_view v) { return Assign(s.config.port, v); }},
    {"public", Kind::kSwitch, "",
     "servir a todos los lectores la vista pública: sin dirección, ruta, "
     "user agent ni referer",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.public_view, v);
     }},
    {"replay", Kind::kFloat, "",
     "reproducir el log desde el inicio al ritmo de sus marcas de tiempo, "
     "tantas veces más rápido (0 = seguir en vivo)",
     [](Settings& s, std::string_view v) {
       return AssignSpeed(s.config.replay_speed, v);
     }},
    {"syslog", Kind::kString, "",
     "recibir líneas de acceso por syslog (nginx, rsyslog): udp://DIR:PUERTO "
     "y tcp://DIR:PUERTO, varias separadas por coma",
     [](Settings& s, std::string_view v) {
       std::optional<std::vector<SyslogEndpoint>> list = ParseSyslogList(v);
       if (!list) return absl::InvalidArgumentError("parse error");
       s.config.syslog = *std::move(list);
       return absl::OkStatus();
     }},
    {"syslog-idle", Kind::kDuration, "5m0s",
     "tiempo sin mensajes tras el cual se cierra una conexión syslog TCP "
     "(0 = nunca)",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.syslog_idle, v);
     }},
    {"syslog-max-conns", Kind::kInt, "256",
     "máximo de conexiones syslog TCP abiertas a la vez en cada escucha",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.syslog_max_conns, v);
     }},
    {"tls-cert", Kind::kString, "",
     "certificado (cadena PEM) para servir HTTPS; va con -tls-key",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.tls_cert, v);
     }},
    {"tls-handshake", Kind::kDuration, "10s",
     "plazo del saludo TLS, desde que se acepta la conexión",
     [](Settings& s, std::string_view v) {
       return AssignDeadline(s.config.tls_handshake, v);
     }},
    {"tls-key", Kind::kString, "",
     "clave privada PEM del certificado de -tls-cert",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.tls_key, v);
     }},
    {"version", Kind::kSwitch, "", "mostrar versión y salir",
     [](Settings& s, std::string_view v) { return Assign(s.version, v); }},
    {"web", Kind::kString, "",
     "servir el cliente desde este directorio en vez del embebido",
     [](Settings& s, std::string_view v) {
       return Assign(s.config.web_dir, v);
     }},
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

// A -log piece "PATH=FORMAT" split at its first '=' when what follows is a
// preset name or a format string (it holds a '$' or a '%'); otherwise the
// whole piece is the path and the format is empty.
std::pair<std::string_view, std::string_view> SplitLogFormat(
    std::string_view piece) {
  const size_t eq = piece.find('=');
  if (eq == std::string_view::npos || eq == 0) return {piece, {}};
  const std::string_view format = piece.substr(eq + 1);
  for (std::string_view preset :
       {"combined", "common", "vhost_combined", "nginx_vhost", "json"}) {
    if (format == preset) return {piece.substr(0, eq), format};
  }
  if (format.find_first_of("$%") != std::string_view::npos)
    return {piece.substr(0, eq), format};
  return {piece, {}};
}

// What is wrong with the -nats options taken together; empty: nothing.
std::string NatsError(const Config& cfg) {
  const bool uses_bus = !cfg.nats_publish.empty() || !cfg.nats_consume.empty();
  if (cfg.nats.empty()) {
    if (!cfg.nats_publish.empty()) return "-nats-publish necesita -nats";
    if (!cfg.nats_consume.empty()) return "-nats-consume necesita -nats";
    if (!cfg.nats_creds.empty()) return "-nats-creds necesita -nats";
  } else if (!uses_bus) {
    return "-nats necesita -nats-publish o -nats-consume";
  }
  if (cfg.nats_publish_only && cfg.nats_publish.empty())
    return "-nats-publish-only necesita -nats-publish";
  if (cfg.nats_consume.empty() &&
      (!cfg.nats_filter.empty() || !cfg.nats_durable.empty() ||
       cfg.nats_since.count() != 0)) {
    return "-nats-filter, -nats-durable y -nats-since necesitan -nats-consume";
  }
  if (cfg.nats_since.count() < 0) return "-nats-since no puede ser negativo";
  if (cfg.nats_since.count() > 0 && cfg.from_start)
    return "-nats-since y -from-start se excluyen";
  if (cfg.nats_window < 1) return "-nats-window debe ser al menos 1";
  // The server refuses these in a stream's or a consumer's name.
  if (cfg.nats_consume.find_first_of(" \t.*>/\\") != std::string::npos)
    return "-nats-consume: nombre de stream inválido";
  if (cfg.nats_durable.find_first_of(" \t.*>/\\") != std::string::npos)
    return "-nats-durable: nombre de consumidor inválido";
  return {};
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
  Settings settings;

  size_t i = 0;
  for (; i < args.size();) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option (or a lone "-")
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Fail("bad flag syntax: " + CutText(s, kShownValueBytes));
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
      return Fail("flag provided but not defined: -" +
                  CutText(name, kShownValueBytes));
    }
    if (opt->kind == Kind::kSwitch) {
      if (!has_value) value = "true";
      if (!opt->set(settings, value).ok())
        return Fail("invalid boolean value " +
                    QuoteCut(value, kShownValueBytes) + " for -" +
                    std::string(name) + ": parse error");
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value)
      return Fail("flag needs an argument: -" + std::string(name));
    if (absl::Status st = opt->set(settings, value); !st.ok())
      return Fail("invalid value " + QuoteCut(value, kShownValueBytes) +
                  " for flag -" + std::string(name) + ": " +
                  std::string(st.message()));
  }

  if (settings.version) {
    o.exit = true;
    o.status = 0;
    o.out = std::string("stormtap ") + kVersion + "\n";
    return o;
  }

  Config& cfg = settings.config;
  for (absl::string_view piece : absl::StrSplit(settings.log, ',')) {
    piece = absl::StripAsciiWhitespace(piece);
    if (piece.empty()) continue;
    const auto [path, format] =
        SplitLogFormat(std::string_view(piece.data(), piece.size()));
    cfg.logs.emplace_back(path);
    cfg.log_formats.emplace_back(format);
  }
  // With syslog listeners or a stream to read there is something to show
  // without a log.
  if (cfg.logs.empty() && cfg.syslog.empty() && cfg.nats_consume.empty()) {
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
  if (cfg.tls_cert.empty() != cfg.tls_key.empty()) {
    o.exit = true;
    o.status = 2;
    o.err = cfg.tls_cert.empty()
                ? "error: -tls-key necesita -tls-cert (el certificado)\n"
                : "error: -tls-cert necesita -tls-key (la clave privada)\n";
    return o;
  }
  if (std::string err = NatsError(cfg); !err.empty()) {
    o.exit = true;
    o.status = 2;
    o.err = "error: " + err + "\n";
    return o;
  }
  if (cfg.replay_speed > 0) cfg.from_start = true;  // a replay starts there
  o.config = std::move(cfg);
  o.ignored.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

std::string IgnoredArgsLine(const std::vector<std::string>& ignored) {
  std::string line =
      "argumentos ignorados (las opciones terminan en el primer argumento que "
      "no es una opción):";
  for (const std::string& arg : ignored) {
    line += ' ';
    line += QuoteCut(arg, kShownValueBytes);
  }
  return line;
}

}  // namespace stormtap
