/*
 * Maps file extensions and leading content bytes to MIME type strings. Extension lookups use one
 * lazily built pair of hash tables: the built-in entries go in first, then lines of the host's
 * mime.types override them, and each type is normalised by WithCharset and stored under the
 * extension both as written and lower-cased. Sniffing cuts the data to its first 512 bytes and
 * finds the first non-whitespace byte once. It then tries an ordered signature list where the
 * first match wins, ending with a plain-text check and a fallback to application/octet-stream.
 */
#include "http/mime.h"

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "absl/strings/ascii.h"

namespace stormtap::http {

namespace {

// A table file that does not open is skipped, so a host without one keeps only the built-in
// entries.
constexpr const char* kHostTables[] = {"/etc/mime.types"};

// Adds "; charset=utf-8" to a text type that names no character set.
std::string WithCharset(std::string type) {
  // The prefix and charset tests run on a lower-cased copy so that "Text/HTML" counts too, while
  // the returned string keeps the case as written; "text/plain ;" loses its trailing ';' and blank
  // and becomes "text/plain; charset=utf-8".
  std::string low = absl::AsciiStrToLower(type);
  if (low.rfind("text/", 0) == 0 && low.find("charset=") == std::string::npos) {
    // Drop trailing blanks and an empty parameter list before appending.
    while (!type.empty() && (type.back() == ' ' || type.back() == ';'))
      type.pop_back();
    type += "; charset=utf-8";
  }
  return type;
}

struct Tables {
  std::unordered_map<std::string, std::string> exact;  // extension as written
  std::unordered_map<std::string, std::string> lower;  // extension lower-cased

  // Assignment overwrites, so a later call for the same extension replaces an earlier one; this is
  // how host entries replace built-in ones. In `lower`, extensions that differ only in case share
  // a key, and the last one set wins.
  void set(const std::string& ext, const std::string& type) {
    std::string t = WithCharset(type);
    exact[ext] = t;
    lower[absl::AsciiStrToLower(ext)] = t;
  }
};

// The built-in entries come first; the host's tables override them.
Tables LoadTables() {
  Tables t;
  static constexpr std::pair<const char*, const char*> kBuiltin[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The built-in text types already name a charset, so WithCharset returns them unchanged.
  for (auto [ext, type] : kBuiltin) t.set(ext, type);

  for (const char* path : kHostTables) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string type;
      // Blank lines fail the first extraction and lines whose first field starts with '#' are
      // comments; after a successful extraction `type` is non-empty, so indexing [0] is in range.
      if (!(fields >> type) || type[0] == '#') continue;
      // A type needs a "/" and no parameters we cannot check; skip odd lines.
      if (type.find('/') == std::string::npos) continue;
      std::string ext;
      while (fields >> ext) {
        // A field starting with '#' begins a trailing comment and ends the line's extensions. The
        // file lists extensions without a dot, so one is prepended to match the keys of the
        // built-in table.
        if (ext[0] == '#') break;
        t.set("." + ext, type);
      }
    }
  }
  return t;
}

const Tables& SharedTables() {
  // A function-local static: the host file is read on first use and never again for the life of
  // the process.
  static const Tables kTables = LoadTables();  // initialised once, thread-safe
  return kTables;
}

// --- content sniffing -------------------------------------------------------

constexpr size_t kSniffLen = 512;

// The bytes skipped before HTML and XML patterns, and before the plain-text scan starts.
bool IsWs(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}
// The byte that must follow an HTML tag pattern for it to match: a blank or '>'.
bool IsTt(unsigned char b) { return b == ' ' || b == '>'; }

// `kind` picks the rule in Matches; `pat` and `mask` are used only by the kinds that compare
// bytes, and `skip_ws` only by kMasked.
struct Sig {
  enum Kind { kExact, kMasked, kHtml, kMp4, kText } kind;
  std::string_view pat;
  std::string_view mask;
  bool skip_ws = false;
  const char* type = "";
};

using namespace std::string_view_literals;

const std::vector<Sig>& Signatures() {
  // Order matters because DetectContentType returns the first match: markup patterns come before
  // the binary ones, and kText, which matches any data without control bytes, must stay last.
  static const std::vector<Sig> kSigs = [] {
    std::vector<Sig> v;
    constexpr const char* kHtml = "text/html; charset=utf-8";
    for (auto tag :
         {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv,
          "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv,
          "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv}) {
      v.push_back({Sig::kHtml, tag, {}, true, kHtml});
    }
    v.push_back({Sig::kMasked, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true,
                 "text/xml; charset=utf-8"});
    v.push_back({Sig::kExact, "%PDF-"sv, {}, false, "application/pdf"});
    v.push_back(
        {Sig::kExact, "%!PS-Adobe-"sv, {}, false, "application/postscript"});
    v.push_back({Sig::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv,
                 false, "text/plain; charset=utf-16be"});
    v.push_back({Sig::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv,
                 false, "text/plain; charset=utf-16le"});
    v.push_back({Sig::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv,
                 false, "text/plain; charset=utf-8"});
    v.push_back({Sig::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"});
    v.push_back({Sig::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"});
    v.push_back({Sig::kExact, "BM"sv, {}, false, "image/bmp"});
    v.push_back({Sig::kExact, "GIF87a"sv, {}, false, "image/gif"});
    v.push_back({Sig::kExact, "GIF89a"sv, {}, false, "image/gif"});
    v.push_back({Sig::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
                 "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                 false, "image/webp"});
    v.push_back(
        {Sig::kExact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"});
    v.push_back({Sig::kExact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"});
    v.push_back(
        {Sig::kMasked, ".snd"sv, "\xFF\xFF\xFF\xFF"sv, false, "audio/basic"});
    v.push_back({Sig::kMasked,
                 "FORM\x00\x00\x00\x00"
                 "AIFF"sv,
                 "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
                 "audio/aiff"});
    v.push_back({Sig::kMasked, "ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"});
    v.push_back({Sig::kMasked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false,
                 "application/ogg"});
    v.push_back({Sig::kMasked, "MThd\x00\x00\x00\x06"sv,
                 "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"});
    v.push_back({Sig::kMasked,
                 "RIFF\x00\x00\x00\x00"
                 "AVI "sv,
                 "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
                 "video/avi"});
    v.push_back({Sig::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
                 "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
                 "audio/wave"});
    v.push_back({Sig::kMp4, {}, {}, false, "video/mp4"});
    v.push_back({Sig::kExact, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"});
    // Static strings because the pattern holds embedded NULs and Sig keeps only views, which must
    // outlive the static vector. The mask's 34 zero bytes make those positions match anything, so
    // only the two bytes after them are compared.
    static const std::string kEotPat = std::string(34, '\0') + "LP";
    static const std::string kEotMask = std::string(34, '\0') + "\xFF\xFF";
    v.push_back({Sig::kMasked, kEotPat, kEotMask, false,
                 "application/vnd.ms-fontobject"});
    v.push_back({Sig::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"});
    v.push_back({Sig::kExact, "OTTO"sv, {}, false, "font/otf"});
    v.push_back({Sig::kExact, "ttcf"sv, {}, false, "font/collection"});
    v.push_back({Sig::kExact, "wOFF"sv, {}, false, "font/woff"});
    v.push_back({Sig::kExact, "wOF2"sv, {}, false, "font/woff2"});
    v.push_back(
        {Sig::kExact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"});
    v.push_back({Sig::kExact, "PK\x03\x04"sv, {}, false, "application/zip"});
    v.push_back({Sig::kExact,
                 "Rar!\x1A\x07\x00"sv,
                 {},
                 false,
                 "application/x-rar-compressed"});
    v.push_back({Sig::kExact,
                 "Rar!\x1A\x07\x01\x00"sv,
                 {},
                 false,
                 "application/x-rar-compressed"});
    v.push_back({Sig::kExact,
                 "\x00"
                 "asm"sv,
                 {},
                 false,
                 "application/wasm"});
    v.push_back({Sig::kText, {}, {}, false, "text/plain; charset=utf-8"});
    return v;
  }();
  return kSigs;
}

bool Matches(const Sig& s, std::string_view data, size_t first_non_ws) {
  switch (s.kind) {
    case Sig::kExact:
      // substr shortens to what data has, so input shorter than the pattern compares unequal.
      return data.substr(0, s.pat.size()) == s.pat;
    case Sig::kMasked: {
      if (s.skip_ws) data.remove_prefix(first_non_ws);
      if (data.size() < s.pat.size()) return false;
      for (size_t i = 0; i < s.pat.size(); ++i) {
        if ((static_cast<unsigned char>(data[i]) &
             static_cast<unsigned char>(s.mask[i])) !=
            static_cast<unsigned char>(s.pat[i])) {
          return false;
        }
      }
      return true;
    }
    case Sig::kHtml: {
      data.remove_prefix(first_non_ws);
      // The +1 ensures that the byte after the tag exists for IsTt.
      if (data.size() < s.pat.size() + 1) return false;
      for (size_t i = 0; i < s.pat.size(); ++i) {
        // Letters of the pattern (upper case) match in either case.
        auto b = static_cast<unsigned char>(s.pat[i]);
        auto d = static_cast<unsigned char>(data[i]);
        // Only upper-case letters of the pattern fold; other bytes such as '!' and '-' must match
        // exactly. "<html>" matches "<HTML", and its '>' passes IsTt.
        if (absl::ascii_isupper(b)) d = absl::ascii_toupper(d);
        if (b != d) return false;
      }
      return IsTt(static_cast<unsigned char>(data[s.pat.size()]));
    }
    case Sig::kMp4: {
      if (data.size() < 12) return false;
      // Reads the first four bytes as a big-endian box size. With a size of 24, brands are checked
      // at offsets 8, 16 and 20, skipping 12.
      uint32_t box = 0;
      for (int i = 0; i < 4; ++i)
        box = box << 8 | static_cast<unsigned char>(data[i]);
      // Every brand read below then lies inside data, since st stays under box and box is no
      // larger than data.size().
      if (data.size() < box || box % 4 != 0) return false;
      if (data.substr(4, 4) != "ftyp") return false;
      for (size_t st = 8; st < box; st += 4) {
        if (st == 12) continue;  // the version of the major brand
        if (data.substr(st, 3) == "mp4") return true;
      }
      return false;
    }
    case Sig::kText:
      // Rejects control bytes other than tab, LF, FF, CR and 0x1B. Empty or whitespace-only data
      // matches no earlier signature and passes here, so it is sniffed as text/plain.
      for (size_t i = first_non_ws; i < data.size(); ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) ||
            (b >= 0x1C && b <= 0x1F))
          return false;
      }
      return true;
  }
  return false;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const Tables& t = SharedTables();
  std::string key(ext);
  // The as-written table is tried first so that a case-specific host entry wins; ".HTML", absent
  // there, is then found as ".html".
  if (auto it = t.exact.find(key); it != t.exact.end()) return it->second;
  absl::AsciiStrToLower(&key);
  if (auto it = t.lower.find(key); it != t.lower.end()) return it->second;
  return {};
}

std::string DetectContentType(std::string_view data) {
  // Bytes past the 512th never affect the result.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  // Computed once and shared by every signature that skips leading whitespace.
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() &&
         IsWs(static_cast<unsigned char>(data[first_non_ws])))
    ++first_non_ws;
  for (const Sig& s : Signatures()) {
    if (Matches(s, data, first_non_ws)) return s.type;
  }
  return "application/octet-stream";
}

}  // namespace stormtap::http
