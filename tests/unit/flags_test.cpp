/*
 * Tests the command-line parser: ParseArgs turns an argument vector into a FlagsOutcome that
 * either carries a Config or tells the caller to exit, with a status and the exact text for
 * standard output and standard error. The cases cover the defaults and the full usage text, then
 * the flag syntax: one or two dashes, -name=value, booleans that take no separate value, and
 * parsing that stops at the first non-option. They also cover number, float and duration parsing,
 * range checks, and the 200-byte cut of quoted values in error messages. Arguments left after
 * parsing come back in ignored, and IgnoredArgsLine formats them for a start-up message.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <cmath>

namespace stormtap {
namespace {

using namespace std::chrono_literals;

// Takes the vector by value, so a braced list of string literals builds the
// std::vector<std::string> that ParseArgs needs.
FlagsOutcome Parse(std::vector<std::string> args) { return ParseArgs(args); }

// Expected usage, compared byte for byte: flags sorted by name, each with a type word except
// booleans, and a "(default ...)" suffix only where the default is not zero or empty. Many error
// cases below append this whole text.
constexpr char kUsage[] =
    "stormtap 2026.11.03\n"
    "\n"
    "Uso: stormtap -log /var/log/nginx/access.log -port 8080 [opciones]\n"
    "\n"
    "  -addr string\n"
    "    \tinterfaz donde escuchar (vacío = todas)\n"
    "  -anonymize-ip\n"
    "    \tguardar y servir las direcciones de los clientes enmascaradas (IPv4 "
    "a /24, IPv6 a /64)\n"
    "  -auth-file string\n"
    "    \tarchivo de tokens de acceso (NOMBRE ROL SECRETO por línea, ROL full "
    "o public): /api y /metrics piden Authorization: Bearer\n"
    "  -client-ttl duration\n"
    "    \ttiempo sin consultas tras el cual se olvida a un cliente (default "
    "30s)\n"
    "  -cors string\n"
    "    \tvalor de Access-Control-Allow-Origin (vacío para desactivar) "
    "(default \"*\")\n"
    "  -exclude-ip string\n"
    "    \tdejar fuera las líneas cuya dirección de cliente coincida con esta "
    "expresión RE2\n"
    "  -exclude-path string\n"
    "    \tdejar fuera las líneas cuya ruta coincida con esta expresión RE2\n"
    "  -exclude-ua string\n"
    "    \tdejar fuera las líneas cuyo user agent coincida con esta expresión "
    "RE2\n"
    "  -from-start\n"
    "    \tleer el log desde el inicio en vez de solo las líneas nuevas\n"
    "  -geoip string\n"
    "    \tbase de datos MaxMind DB (GeoLite2, DB-IP...) para situar a los "
    "clientes en el mapa (varias separadas por coma)\n"
    "  -log string\n"
    "    \truta del log de acceso nginx/Apache (varias separadas por coma) "
    "[obligatorio]\n"
    "  -log-format string\n"
    "    \tformato de los logs: combined, common, vhost_combined, nginx_vhost, "
    "json, o un log_format de nginx o un LogFormat de Apache; para un solo "
    "log: -log RUTA=FORMATO (default \"combined\")\n"
    "  -log-json-fields string\n"
    "    \tcon -log-format json, de qué miembro sale cada campo: "
    "ip=RUTA,time=RUTA,... (ip, time, request, method, path, status, bytes, "
    "ua, vhost, rt; RUTA con puntos entre objetos anidados)\n"
    "  -max-clients int\n"
    "    \tmáximo de clientes cuya posición se recuerda (default 1000)\n"
    "  -max-conns int\n"
    "    \tmáximo de conexiones guardadas en RAM; al llenarse se descartan las "
    "más antiguas (default 50000)\n"
    "  -max-mem int\n"
    "    \tlímite de memoria del proceso en MB; al superarlo se descartan "
    "conexiones (default 256)\n"
    "  -metrics\n"
    "    \tservir métricas de Prometheus en /metrics\n"
    "  -min-free float\n"
    "    \t%% mínimo de RAM libre del host; por debajo se descartan conexiones "
    "(Linux/Windows) (default 10)\n"
    "  -nats string\n"
    "    \tservidores NATS JetStream: nats://HOST:PUERTO o tls://HOST:PUERTO, "
    "varios separados por coma\n"
    "  -nats-consume string\n"
    "    \tleer este stream de NATS JetStream como una entrada más (desde los "
    "mensajes nuevos; -from-start: desde el más antiguo)\n"
    "  -nats-creds string\n"
    "    \tarchivo de credenciales NATS (.creds) para -nats\n"
    "  -nats-durable string\n"
    "    \tnombre del consumidor durable de -nats-consume: al reiniciar se "
    "sigue donde se dejó\n"
    "  -nats-filter string\n"
    "    \tcon -nats-consume, leer solo los subjects que coincidan (p. ej. "
    "logs.madrid.>)\n"
    "  -nats-publish string\n"
    "    \tpublicar cada línea leída (logs, entrada estándar, syslog) en este "
    "subject de NATS JetStream\n"
    "  -nats-publish-only\n"
    "    \tcon -nats-publish, solo publicar: las líneas no se guardan aquí\n"
    "  -nats-since duration\n"
    "    \tcon -nats-consume, empezar por los mensajes de hace este tiempo "
    "(p. ej. 5m)\n"
    "  -nats-window int\n"
    "    \tpublicaciones de cada entrada pendientes de confirmación a la vez, "
    "como máximo (default 1024)\n"
    "  -no-web\n"
    "    \tno servir el cliente; solo la API\n"
    "  -poll duration\n"
    "    \tintervalo de sondeo del archivo de log (default 250ms)\n"
    "  -port int\n"
    "    \tpuerto del servidor web integrado (default 8080)\n"
    "  -public\n"
    "    \tservir a todos los lectores la vista pública: sin dirección, ruta, "
    "user agent ni referer\n"
    "  -replay float\n"
    "    \treproducir el log desde el inicio al ritmo de sus marcas de tiempo, "
    "tantas veces más rápido (0 = seguir en vivo)\n"
    "  -syslog string\n"
    "    \trecibir líneas de acceso por syslog (nginx, rsyslog): "
    "udp://DIR:PUERTO y tcp://DIR:PUERTO, varias separadas por coma\n"
    "  -syslog-idle duration\n"
    "    \ttiempo sin mensajes tras el cual se cierra una conexión syslog "
    "TCP (0 = nunca) (default 5m0s)\n"
    "  -syslog-max-conns int\n"
    "    \tmáximo de conexiones syslog TCP abiertas a la vez en cada escucha "
    "(default 256)\n"
    "  -tls-cert string\n"
    "    \tcertificado (cadena PEM) para servir HTTPS; va con -tls-key\n"
    "  -tls-handshake duration\n"
    "    \tplazo del saludo TLS, desde que se acepta la conexión (default "
    "10s)\n"
    "  -tls-key string\n"
    "    \tclave privada PEM del certificado de -tls-cert\n"
    "  -version\n"
    "    \tmostrar versión y salir\n"
    "  -web string\n"
    "    \tservir el cliente desde este directorio en vez del embebido\n";

// Any change to a flag's name, help, order or default must be made here too, because every error
// case that appends kUsage would fail along with this one.
TEST(Flags, UsageTextIsExact) { EXPECT_EQ(UsageText(), kUsage); }

// Only -log is given, so every other field must hold the default that kUsage advertises.
TEST(Flags, Defaults) {
  auto o = Parse({"-log", "a.log"});
  ASSERT_FALSE(o.exit);
  const Config& c = o.config;
  EXPECT_EQ(c.logs, std::vector<std::string>{"a.log"});
  EXPECT_EQ(c.addr, "");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.max_conns, 50000);
  EXPECT_EQ(c.max_mem_mb, 256);
  EXPECT_EQ(c.min_free, 10.0);
  EXPECT_FALSE(c.from_start);
  EXPECT_EQ(c.poll, 250ms);
  EXPECT_EQ(c.web_dir, "");
  EXPECT_FALSE(c.no_web);
  EXPECT_EQ(c.cors, "*");
  EXPECT_EQ(c.client_ttl, 30s);
  EXPECT_EQ(c.max_clients, 1000);
  EXPECT_FALSE(c.metrics);
  EXPECT_TRUE(c.syslog.empty());
  EXPECT_EQ(c.syslog_max_conns, 256);
  EXPECT_EQ(c.syslog_idle, 5min);
}

TEST(Flags, GeolocationOptions) {
  // Two leading dashes work like one, and a boolean flag alone sets it to true.
  auto o = Parse({"-log", "a.log", "-geoip", "/var/lib/GeoIP/City.mmdb",
                  "--anonymize-ip"});
  ASSERT_FALSE(o.exit);
  EXPECT_EQ(o.config.geoip, "/var/lib/GeoIP/City.mmdb");
  EXPECT_TRUE(o.config.anonymize_ip);
  // "-geoip=" sets an explicit empty value, and a boolean set to false needs the "=" form.
  o = Parse({"-log", "a.log", "-geoip=", "-anonymize-ip=false"});
  ASSERT_FALSE(o.exit);
  EXPECT_EQ(o.config.geoip, "");
  EXPECT_FALSE(o.config.anonymize_ip);
}

// The certificate and the key must come together; either one alone ends with status 2 and a
// one-line error, without the usage text.
TEST(Flags, TlsPairGoesTogether) {
  auto o = Parse({"-log", "a.log", "-tls-cert", "c.pem", "-tls-key=k.pem",
                  "-auth-file", "tokens"});
  ASSERT_FALSE(o.exit);
  EXPECT_EQ(o.config.tls_cert, "c.pem");
  EXPECT_EQ(o.config.tls_key, "k.pem");
  EXPECT_EQ(o.config.auth_file, "tokens");
  o = Parse({"-log", "a.log", "-tls-cert", "c.pem"});
  EXPECT_TRUE(o.exit);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "error: -tls-cert necesita -tls-key (la clave privada)\n");
  o = Parse({"-log", "a.log", "-tls-key", "k.pem"});
  EXPECT_TRUE(o.exit);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "error: -tls-key necesita -tls-cert (el certificado)\n");
}

// Unlike most range errors, the default here is above zero, and 1.5s shows that fractional
// durations reach the field as 1500ms.
TEST(Flags, TlsHandshakeDeadlineIsAboveZero) {
  EXPECT_EQ(Parse({"-log", "a.log"}).config.tls_handshake,
            std::chrono::seconds(10));
  EXPECT_EQ(
      Parse({"-log", "a.log", "-tls-handshake", "1.5s"}).config.tls_handshake,
      std::chrono::milliseconds(1500));
  // Zero and negative durations both fail the range check, and the error has the same shape as a
  // parse failure, with the usage text appended.
  for (const char* v : {"0", "-1s"}) {
    const FlagsOutcome o = Parse({"-log", "a.log", "-tls-handshake", v});
    EXPECT_TRUE(o.exit) << v;
    EXPECT_EQ(o.status, 2) << v;
    EXPECT_EQ(o.err, "invalid value \"" + std::string(v) +
                         "\" for flag -tls-handshake: value out of range\n" +
                         kUsage);
  }
}

// Command lines that end the process: status and exact output.
TEST(Flags, Answers) {
  // Kept as a std::string so that usage + "..." concatenates in the table below.
  const std::string usage = kUsage;
  // Notable rows: "-log ,  ," counts as missing, because empty pieces are dropped. -version wins
  // over a bad -port and prints to standard output with status 0. Help prints usage to standard
  // error with status 0. A missing -log is reported before a bad -port. A bare IPv6 syslog address
  // without brackets is a parse error. In "-no-web false", the word false is not consumed, so
  // parsing stops there and -log is never seen. A tab in a value is shown escaped as \t.
  // "--nope=3" is reported as -nope.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usage + "\nerror: falta -log\n"},
      {{"-log", ",  ,"}, 2, "", usage + "\nerror: falta -log\n"},
      {{"-version", "-port", "0"}, 0, "stormtap 2026.11.03\n", ""},
      {{"--version"}, 0, "stormtap 2026.11.03\n", ""},
      {{"-version=true"}, 0, "stormtap 2026.11.03\n", ""},
      {{"-h"}, 0, "", usage},
      {{"-help"}, 0, "", usage},
      {{"--h"}, 0, "", usage},
      {{"--help", "-log", "a"}, 0, "", usage},
      {{"-log", "a.log", "-port", "0"}, 2, "", "error: -port inválido\n"},
      {{"-log", "a.log", "-port", "-1"}, 2, "", "error: -port inválido\n"},
      {{"-log", "a.log", "-port", "65536"}, 2, "", "error: -port inválido\n"},
      {{"-port", "0"}, 2, "", usage + "\nerror: falta -log\n"},
      {{"-syslog", " , "}, 2, "", usage + "\nerror: falta -log\n"},
      {{"-syslog", "udp://127.0.0.1:514", "-port", "0"},
       2,
       "",
       "error: -port inválido\n"},
      {{"-syslog", "udp://::1:514"},
       2,
       "",
       "invalid value \"udp://::1:514\" for flag -syslog: parse error\n" +
           usage},
      {{"-log", "a.log", "-max-conns", "2147483648"},
       2,
       "",
       "invalid value \"2147483648\" for flag -max-conns: value out of "
       "range\n" +
           usage},
      {{"-log", "a.log", "-max-conns", "-2147483649"},
       2,
       "",
       "invalid value \"-2147483649\" for flag -max-conns: value out of "
       "range\n" +
           usage},
      {{"-log", "a.log", "-poll", "1x"},
       2,
       "",
       "invalid value \"1x\" for flag -poll: parse error\n" + usage},
      {{"-log", "a.log", "-port", "abc"},
       2,
       "",
       "invalid value \"abc\" for flag -port: parse error\n" + usage},
      {{"-log", "a.log", "-min-free", "1e400"},
       2,
       "",
       "invalid value \"1e400\" for flag -min-free: value out of range\n" +
           usage},
      {{"-log", "a.log", "-client-ttl", "30"},
       2,
       "",
       "invalid value \"30\" for flag -client-ttl: parse error\n" + usage},
      {{"-log", "a.log", "-port", "8\t0"},
       2,
       "",
       "invalid value \"8\\t0\" for flag -port: parse error\n" + usage},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\n" + usage},
      {{"--nope=3"}, 2, "", "flag provided but not defined: -nope\n" + usage},
      {{"---log", "a"}, 2, "", "bad flag syntax: ---log\n" + usage},
      {{"-=x"}, 2, "", "bad flag syntax: -=x\n" + usage},
      {{"--=x"}, 2, "", "bad flag syntax: --=x\n" + usage},
      {{"-log"}, 2, "", "flag needs an argument: -log\n" + usage},
      {{"-log", "a", "-from-start=yes"},
       2,
       "",
       "invalid boolean value \"yes\" for -from-start: parse error\n" + usage},
      {{"-no-web", "false", "-log", "a.log"},
       2,
       "",
       usage + "\nerror: falta -log\n"},
  };
  // Every row must end the process, so exit is checked before status and both output streams.
  for (const auto& c : cases) {
    std::string shown;
    // Each argument is wrapped in brackets so that empty or whitespace-only arguments stay visible
    // in the failure trace.
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    auto o = Parse(c.args);
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// -replay: 0 (off) or at least 0.000001; anything else ends the start.
TEST(Flags, ReplaySpeed) {
  // Refusal reason for positive speeds below the minimum. 5e-324, the smallest positive double,
  // takes this reason rather than "value out of range", which is kept for negative and infinite
  // speeds.
  const std::string slow =
      "velocidad por debajo del mínimo, 0.000001 (un segundo del log cada "
      "11,6 días)";
  struct Case {
    const char* text;
    double want;      // when taken
    std::string why;  // when refused: the reason after the value
  } cases[] = {
      {"0", 0, ""},
      {"0.000001", 1e-6, ""},
      {"1e-6", 1e-6, ""},
      {"60", 60, ""},
      {"1e-10", 0, slow},
      {"0.0000009", 0, slow},
      {"5e-324", 0, slow},
      {"-1", 0, "value out of range"},
      {"Inf", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FlagsOutcome o = Parse({"-log", "a", "-replay", c.text});
    // An empty reason marks an accepted value; the exact double is compared because "1e-6" and
    // "0.000001" must parse to the same value.
    if (c.why.empty()) {
      ASSERT_FALSE(o.exit) << o.err;
      EXPECT_EQ(o.config.replay_speed, c.want);
    } else {
      EXPECT_TRUE(o.exit);
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.err, "invalid value \"" + std::string(c.text) +
                           "\" for flag -replay: " + c.why + "\n" + kUsage);
    }
  }
}

// An error shows at most the first 200 bytes of a value, cut before a
// character that does not fit whole, with "…" after it.
TEST(Flags, ErrorsQuoteAtMost200Bytes) {
  const std::string usage = kUsage;
  // 100000 opening parentheses are not a valid RE2 pattern. The error quotes the value and also
  // the pattern inside RE2's own message, and each quote is cut to 200 bytes.
  const std::string parens(100000, '(');
  const std::string cut_parens(200, '(');
  std::string accents = "a";  // 1 + 150 × 2 bytes: 99 accents fit in 200
  for (int i = 0; i < 150; ++i) accents += "é";
  // 'a' plus 99 accents is 199 bytes; a 100th accent would occupy bytes 200 and 201, so it is cut
  // whole rather than split.
  std::string accents_cut = "a";
  for (int i = 0; i < 99; ++i) accents_cut += "é";
  // A value of exactly 200 bytes is shown without "…", while 201 or more gets it after the closing
  // quote. For an undefined flag the 200 bytes count after the single dash. For bad syntax the
  // whole argument is cut, so "---" uses 3 of the 200 bytes and leaves 197 for the letters.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-log", "a", "-exclude-path", parens},
       "invalid value \"" + cut_parens +
           "\"… for flag -exclude-path: missing ): " + cut_parens + "…\n" +
           usage},
      {{"-log", "a", "-port", std::string(300, '9')},
       "invalid value \"" + std::string(200, '9') +
           "\"… for flag -port: value out of range\n" + usage},
      {{"-log", "a", "-port", std::string(200, '9')},
       "invalid value \"" + std::string(200, '9') +
           "\" for flag -port: value out of range\n" + usage},
      {{"-log", "a", "-port", accents},
       "invalid value \"" + accents_cut + "\"… for flag -port: parse error\n" +
           usage},
      {{"-log", "a", "-from-start=" + std::string(201, 'y')},
       "invalid boolean value \"" + std::string(200, 'y') +
           "\"… for -from-start: parse error\n" + usage},
      {{"-" + std::string(300, 'n')},
       "flag provided but not defined: -" + std::string(200, 'n') + "…\n" +
           usage},
      {{"---" + std::string(300, 'n')},
       "bad flag syntax: ---" + std::string(197, 'n') + "…\n" + usage},
  };
  for (const Case& c : cases) {
    // Only the first 20 bytes go into the trace, because these arguments run up to 100000 bytes.
    SCOPED_TRACE(c.args.back().substr(0, 20));
    const FlagsOutcome o = Parse(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.err);
  }
  // The ignored-arguments line quotes each argument with the same 200-byte cut and the same "…"
  // marker.
  EXPECT_EQ(IgnoredArgsLine({std::string(250, 'x')}),
            "argumentos ignorados (las opciones terminan en el primer "
            "argumento que no es una opción): \"" +
                std::string(200, 'x') + "\"…");
}

// Commas split the value and each piece is trimmed, with empty pieces dropped. A repeated -log
// replaces the earlier list instead of adding to it, and duplicate paths in one value are kept.
TEST(Flags, LogList) {
  EXPECT_EQ(Parse({"-log", " a.log , b.log , "}).config.logs,
            (std::vector<std::string>{"a.log", "b.log"}));
  EXPECT_EQ(Parse({"-log", "a.log", "-log", "b.log"}).config.logs,
            std::vector<std::string>{"b.log"});
  EXPECT_EQ(Parse({"-log=a.log,a.log"}).config.logs,
            (std::vector<std::string>{"a.log", "a.log"}));
}

// A piece "PATH=FORMAT" gives that log its format when FORMAT is a preset
// or a format string; any other '=' belongs to the path.
TEST(Flags, LogFormats) {
  // "b=c.log" stays a path because "c.log" is neither a preset nor a format string. The format
  // after "c.log=" keeps its inner spaces and quotes. log_formats runs parallel to logs, with ""
  // where a piece gave no format.
  const FlagsOutcome o =
      ParseArgs({"-log",
                 "a.log=vhost_combined, b=c.log ,c.log=$remote_addr "
                 "\"$request\" $status,d.log",
                 "-log-format", "json", "-log-json-fields", "ip=client.ip"});
  ASSERT_FALSE(o.exit) << o.err;
  EXPECT_EQ(o.config.logs,
            (std::vector<std::string>{"a.log", "b=c.log", "c.log", "d.log"}));
  EXPECT_EQ(
      o.config.log_formats,
      (std::vector<std::string>{"vhost_combined", "",
                                "$remote_addr \"$request\" $status", ""}));
  EXPECT_EQ(o.config.log_format, "json");
  EXPECT_EQ(o.config.log_json_fields, "ip=client.ip");
  // Without -log-format the global format is the combined preset.
  EXPECT_EQ(ParseArgs({"-log", "a.log"}).config.log_format, "combined");
}

TEST(Flags, SyslogWithoutLog) {
  const auto o = Parse({"-syslog", "udp://:514, tcp://[::1]:601",
                        "-syslog-max-conns", "8", "-syslog-idle", "90s"});
  ASSERT_FALSE(o.exit) << o.err;
  EXPECT_TRUE(o.config.logs.empty());
  EXPECT_EQ(o.config.syslog,
            (std::vector<SyslogEndpoint>{
                {SyslogEndpoint::Transport::kUdp, "", 514},
                {SyslogEndpoint::Transport::kTcp, "::1", 601}}));
  EXPECT_EQ(o.config.syslog_max_conns, 8);
  EXPECT_EQ(o.config.syslog_idle, 90s);
  // A lone "-" is a terminator only where a flag is expected; here it is taken as the value of
  // -log.
  EXPECT_EQ(Parse({"-log", "-"}).config.logs, std::vector<std::string>{"-"});
}

TEST(Flags, Syntax) {
  // A value that starts with a dash is still taken as the argument of -log, and "-no-web=0" sets
  // the boolean to false.
  auto o =
      Parse({"--port=9000", "-log", "-weird.log", "-from-start", "-no-web=0"});
  ASSERT_FALSE(o.exit);
  EXPECT_EQ(o.config.port, 9000);
  EXPECT_EQ(o.config.logs,
            std::vector<std::string>{
                "-weird.log"});  // next argument taken as the value
  EXPECT_TRUE(o.config.from_start);
  EXPECT_FALSE(o.config.no_web);
  EXPECT_TRUE(Parse({"-log", "a.log", "--metrics"}).config.metrics);

  // Parsing stops at the first non-option, at a lone "-" and after "--".
  EXPECT_EQ(Parse({"-log", "a.log", "extra", "-port", "1"}).config.port, 8080);
  // A lone "-" ends option parsing like any other non-option, so the later -port is ignored.
  EXPECT_EQ(Parse({"-log", "a.log", "-", "-port", "1"}).config.port, 8080);
  EXPECT_EQ(Parse({"-log", "a.log", "--", "-port", "1"}).config.port, 8080);
  // After "--", even an undefined flag is left alone and raises no error.
  EXPECT_FALSE(Parse({"-log", "a.log", "--", "-nope"}).exit);

  // What is left is handed back to be named at start-up; "--" is not.
  using Args = std::vector<std::string>;
  // The first "--" is consumed and a second one is kept. A boolean never takes the next argument,
  // so "false" after -from-start is the first leftover.
  const std::pair<Args, Args> left[] = {
      {{"-log", "a.log", "extra", "-port", "1"}, {"extra", "-port", "1"}},
      {{"-log", "a.log", "-", "-port", "1"}, {"-", "-port", "1"}},
      {{"-log", "a.log", "--", "-port", "1"}, {"-port", "1"}},
      {{"-log", "a.log", "--", "--"}, {"--"}},
      {{"-log", "a.log", "--"}, {}},
      {{"-log", "a.log", "-from-start", "false"}, {"false"}},
      {{"-log", "a.log"}, {}},
  };
  for (const auto& [args, want] : left)
    EXPECT_EQ(Parse(args).ignored, want) << testing::PrintToString(args);
  // Each leftover is quoted and separated by one space, so "a b" stays visibly one argument.
  EXPECT_EQ(IgnoredArgsLine({"b.log", "-port", "a b"}),
            "argumentos ignorados (las opciones terminan en el primer "
            "argumento que no es una opción): \"b.log\" \"-port\" \"a b\"");

  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(
        Parse({std::string("-from-start=") + v, "-log", "a"}).config.from_start)
        << v;
  // Each case sets -from-start first, so every false spelling must undo it: a later occurrence
  // overrides an earlier one.
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_FALSE(
        Parse({"-from-start", std::string("-from-start=") + v, "-log", "a"})
            .config.from_start)
        << v;
  // An empty -cors value is kept as empty, which the usage text describes as disabling the header.
  EXPECT_EQ(Parse({"-cors=", "-log", "a"}).config.cors, "");
  // Only the first "=" splits the name from the value; the rest belong to the value.
  EXPECT_EQ(Parse({"-addr=a=b", "-log", "a"}).config.addr, "a=b");
}

// Integers follow base-prefix rules. 0x1F90 is 1·4096 + 15·256 + 9·16 = 8080. A leading 0 means
// octal, so "017" is 15 and "08" is invalid. Underscores may only separate digits or follow a
// prefix, and values must fit in 32 bits. -max-mem itself has no range check, so -5 is accepted.
TEST(Flags, Integers) {
  struct Case {
    const char* text;
    bool ok;
    int32_t want;
  } cases[] = {
      {"0x1F90", true, 8080},
      {"0X1f90", true, 8080},
      {"017", true, 15},
      {"0o17", true, 15},
      {"0b101", true, 5},
      {"+5", true, 5},
      {"-5", true, -5},
      {"1_000", true, 1000},
      {"0x_1F", true, 31},
      {"0", true, 0},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"08", false, 0},
      {"1__0", false, 0},
      {"_1", false, 0},
      {"1_", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"+-1", false, 0},
      {"1.0", false, 0},
      {" 1", false, 0},
      {"0b2", false, 0},
  };
  for (const auto& c : cases) {
    auto o = Parse({"-log", "a", "-max-mem", c.text});
    EXPECT_EQ(!o.exit, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(o.config.max_mem_mb, c.want) << c.text;
    }
  }
  // 1 and 65535 are the port bounds accepted here; 0 and 65536 are refused in the Answers table.
  EXPECT_EQ(Parse({"-log", "a", "-port", "1"}).config.port, 1);
  EXPECT_EQ(Parse({"-log", "a", "-port", "65535"}).config.port, 65535);
}

// Hexadecimal floats need a p exponent, so "0x1" fails while "0x1p-2" is 0.25. Infinity spellings
// are accepted, and 1e-400 underflows to 0 without error, whereas 1e400 overflows and is refused
// in the Answers table. -min-free takes negative values.
TEST(Flags, Floats) {
  struct Case {
    const char* text;
    bool ok;
    double want;
  } cases[] = {
      {"5", true, 5},
      {"2.5", true, 2.5},
      {"-1", true, -1},
      {".5", true, 0.5},
      {"5.", true, 5},
      {"1e1", true, 10},
      {"1E-1", true, 0.1},
      {"0x1p-2", true, 0.25},
      {"1_0.5", true, 10.5},
      {"+Inf", true, INFINITY},
      {"-infinity", true, -INFINITY},
      {"1e-400", true, 0},
      {"abc", false, 0},
      {"1e", false, 0},
      {"1.2.3", false, 0},
      {"", false, 0},
      {"0x1", false, 0},
      {"+nan", false, 0},
      {"10%", false, 0},
  };
  for (const auto& c : cases) {
    auto o = Parse({"-log", "a", "-min-free", c.text});
    EXPECT_EQ(!o.exit, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(o.config.min_free, c.want) << c.text;
    }
  }
  // "NaN" is accepted even though "+nan" is refused, so the stored value must be checked with
  // isnan; NaN never compares equal.
  auto nan = Parse({"-log", "a", "-min-free", "NaN"});
  ASSERT_FALSE(nan.exit);
  EXPECT_TRUE(std::isnan(nan.config.min_free));
}

// Every number needs a unit except a bare "0". Both the micro sign and the Greek mu mean
// microseconds. A fraction needs a digit on at least one side of the point, so "1.s" passes and
// ".s" fails. The total must fit in signed 64-bit nanoseconds: 2562047h47m16.854775807s is
// INT64_MAX nanoseconds, and one nanosecond more is refused.
TEST(Flags, Durations) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    bool ok;
    nanoseconds want;
  } cases[] = {
      {"250ms", true, 250ms},
      {"1.5s", true, 1500ms},
      {"2m30s", true, 150s},
      {"1h", true, 3600s},
      {"0", true, 0ns},
      {"-1s", true, -1s},
      {"+3us", true, 3us},
      {"3µs", true, 3us},
      {"3μs", true, 3us},
      {".5s", true, 500ms},
      {"10ns", true, 10ns},
      {"1h2m3s4ms5us6ns", true, 3723004005006ns},
      {"2562047h47m16.854775807s", true, nanoseconds(INT64_MAX)},
      {"2562047h47m16.854775808s", false, 0ns},
      // Number times unit beyond 64 bits must not wrap round (to ~25m here).
      {"5124096h", false, 0ns},
      {"", false, 0ns},
      {"1", false, 0ns},
      {"1x", false, 0ns},
      {"s", false, 0ns},
      {".s", false, 0ns},
      {"1.s", true, 1s},
      {"-", false, 0ns},
      {"1s ", false, 0ns},
  };
  for (const auto& c : cases) {
    // -poll has no range check, so "-1s" reaches the config as a negative duration.
    auto o = Parse({"-log", "a", "-poll", c.text});
    EXPECT_EQ(!o.exit, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(o.config.poll, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace stormtap
