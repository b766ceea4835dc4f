/*
 * Serves a file tree behind the router. ServeFile makes the request path absolute, redirects
 * "/index.html" and slash forms that don't match the node's kind, opens the node, and then serves
 * a directory's index.html, a listing, or the file through ServeContent. ServeContent sets
 * Last-Modified, evaluates the conditional fields, picks a content type by extension or from the
 * first bytes, and turns the Range field into a FilePart whose spans are read from the open file
 * while the answer is written. Serving wraps a shared tree in a Route, and each of the two public
 * calls builds one.
 */
#include "http/static/files.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "base/http_date.h"
#include "base/log.h"
#include "base/quote.h"
#include "http/fields.h"
#include "http/mime.h"
#include "http/reply.h"
#include "http/static/listing.h"
#include "http/static/preconditions.h"
#include "http/static/ranges.h"
#include "http/static/tree.h"
#include "http/url.h"

namespace stormtap::http {
namespace {

// A redirect relative to the request's own path, keeping its query.
void LocalRedirect(Response& res, const Target& t, std::string location) {
  // The raw query is kept as it came, so "?a=b" reaches the redirect target unchanged. Any body
  // prepared earlier is dropped.
  if (!t.raw_query.empty()) {
    location.push_back('?');
    location.append(t.raw_query);
  }
  res.set(bhttp::field::location, location);
  res.result(bhttp::status::moved_permanently);
  res.body().clear();
}

// A 304 carries no body, so the fields describing one go with it. A Last-Modified set before this
// call stays.
void WriteNotModified(Response& res) {
  res.erase(bhttp::field::content_type);
  res.erase(bhttp::field::content_length);
  res.erase(bhttp::field::content_encoding);
  res.result(bhttp::status::not_modified);
  res.body().clear();
}

// The Last-Modified that ServeContent sets before the preconditions stays on the 412.
void WritePreconditionFailed(Response& res) {
  res.result(bhttp::status::precondition_failed);
  res.body().clear();
}

// The last element of a slash-separated path ("/" for only slashes, "." for
// "").
std::string_view BaseName(std::string_view p) {
  // Trailing slashes are stripped first. "/a/b/" gives "b", "///" gives "/" and "a" gives "a".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// The extension of the last path element, with its dot; "" when none.
std::string_view Extension(std::string_view name) {
  // Scans backwards and stops at a slash. "x.tar.gz" gives ".gz", ".bashrc" gives the whole name,
  // and "/d.x/f" gives "".
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

void DirList(Response& res, const Node& dir, const std::string& name) {
  // A directory that can't be read is logged and answered with 500, and the Last-Modified that
  // ServeFile set beforehand is removed.
  absl::StatusOr<std::vector<DirEntry>> entries = dir.ReadDir();
  if (!entries.ok()) {
    Log("error al leer el directorio %s: %s", Quote(name).c_str(),
        std::string(entries.status().message()).c_str());
    res.erase(bhttp::field::last_modified);
    WriteError(res, "Error reading directory", 500);
    return;
  }
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.result(bhttp::status::ok);
  res.body() = ListingHtml(*std::move(entries));
}

void FailRead(Response& res) {
  res.erase(bhttp::field::last_modified);
  WriteError(res, "500 Internal Server Error", 500);
}

void ServeContent(const Request& req, Response& res, std::string_view name,
                  std::shared_ptr<const Node> f) {
  const FileInfo& info = f->info();
  // The field is set before the preconditions are checked, so a 304 or 412 carries it as well. A
  // file without an mtime gets none.
  if (info.mtime)
    res.set(bhttp::field::last_modified, FormatHttpDate(*info.mtime));
  switch (EvaluatePreconditions(req, info.mtime)) {
    case Precondition::kFailed:
      return WritePreconditionFailed(res);
    case Precondition::kNotModified:
      return WriteNotModified(res);
    case Precondition::kServe:
      break;
  }
  std::string_view range_header = FieldValue(req, "Range");
  // When If-Range no longer matches, the Range field is ignored and the whole file is served with
  // 200.
  if (!range_header.empty() && !RangeStillApplies(req, info.mtime))
    range_header = {};

  const int64_t size = info.size;
  std::string ctype = TypeByExtension(Extension(name));
  if (ctype.empty()) {
    std::string head;
    // No type is known for the extension, so up to the first 512 bytes are read to sniff one. For
    // a 100-byte file only 100 are read. A failed read ends in 500.
    if (!f->ReadAt(0, std::min<int64_t>(size, 512), head).ok())
      return FailRead(res);
    ctype = DetectContentType(head);
  }

  std::optional<RangeRequest> asked = ParseRange(range_header, size);
  // A Range field that can't be parsed gets 416 with no Content-Range.
  if (!asked) {
    res.erase(bhttp::field::last_modified);
    return WriteError(res, "invalid range", 416);
  }
  if (asked->unsatisfiable) {
    if (size != 0) {
      res.erase(bhttp::field::last_modified);
      res.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
      return WriteError(res, "invalid range: failed to overlap", 416);
    }
    // Some clients send a Range with every request: an empty file goes whole.
    asked->ranges.clear();
  }
  // With no ranges left, the else branch below serves the whole file with 200.
  const std::vector<ByteRange> ranges =
      CoalesceRanges(std::move(asked->ranges), size);

  // The answer's bytes come from the open file while they are written, a
  // chunk at a time: the file is never held in memory.
  auto part = std::make_shared<FilePart>();
  part->source = f;
  // A single range is sent as a plain 206, with its own Content-Range and the file's type.
  if (ranges.size() == 1) {
    const ByteRange& r = ranges[0];
    part->spans.push_back({"", r.start, r.length});
    res.result(bhttp::status::partial_content);
    res.set(bhttp::field::content_range, ContentRange(r, size));
    res.set(bhttp::field::content_type, ctype);
  } else if (ranges.size() > 1) {
    const std::string boundary = RandomBoundary();
    for (size_t i = 0; i < ranges.size(); ++i) {
      const ByteRange& r = ranges[i];
      // Every part after the first starts with CRLF, which ends the previous part's bytes. The
      // tail closes the last part and the multipart body.
      std::string lead = i == 0 ? "--" : "\r\n--";
      lead += boundary;
      lead += "\r\nContent-Range: " + ContentRange(r, size) +
              "\r\nContent-Type: " + ctype + "\r\n\r\n";
      part->spans.push_back({std::move(lead), r.start, r.length});
    }
    part->tail = "\r\n--" + boundary + "--\r\n";
    res.result(bhttp::status::partial_content);
    res.set(bhttp::field::content_type,
            "multipart/byteranges; boundary=" + boundary);
  } else {
    part->spans.push_back({"", 0, size});
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, ctype);
  }
  res.set(bhttp::field::accept_ranges, "bytes");
  // Content-Length is set from the part even for HEAD, which announces the same length without
  // sending any bytes.
  res.set(bhttp::field::content_length, std::to_string(part->size()));
  res.body().clear();
  // HEAD announces the length only; the file is not read.
  if (req.method() != bhttp::verb::head) res.body().set_file(std::move(part));
}

void ServeFile(const Tree& tree, const Request& req, const Target& target,
               Response& res) {
  std::string upath;
  // A path without a leading slash is made absolute before it is cleaned and opened.
  if (!target.path.starts_with('/')) upath.push_back('/');
  upath += target.path;

  constexpr std::string_view kIndex = "/index.html";
  // "/docs/index.html?x" is redirected to "./?x", which resolves to "/docs/". The index is then
  // served through the directory branch below.
  if (upath.ends_with(kIndex)) return LocalRedirect(res, target, "./");

  const std::string name = PathClean(upath);
  absl::StatusOr<std::unique_ptr<Node>> opened = tree.Open(name);
  if (!opened.ok()) {
    switch (opened.status().code()) {
      case absl::StatusCode::kNotFound:
        return WriteError(res, "404 page not found", 404);
      case absl::StatusCode::kPermissionDenied:
        return WriteError(res, "403 Forbidden", 403);
      case absl::StatusCode::kResourceExhausted:
        // The process is out of descriptors: this connection gives its own
        // back, so that the server recovers rather than every connection
        // holding on and waiting.
        WriteError(res, "503 Service Unavailable", 503);
        // The 503 also ends keep-alive, so the connection closes after this answer.
        res.keep_alive(false);
        return;
      default:
        return WriteError(res, "500 Internal Server Error", 500);
    }
  }
  std::unique_ptr<Node> node = *std::move(opened);

  // Canonical form: a directory ends in "/", a file does not.
  if (node->info().is_dir) {
    // A directory is reached only with a trailing slash. For example, "/docs" is redirected to
    // "docs/".
    if (upath.back() != '/')
      return LocalRedirect(res, target, std::string(BaseName(upath)) + "/");
  } else if (upath.back() == '/') {
    // For a file, "/a/b.txt/" gives "../b.txt", which resolves to "/a/b.txt".
    std::string_view base = BaseName(upath);
    if (base == "/" || base == ".") base = {};
    return LocalRedirect(res, target, "../" + std::string(base));
  }

  // The name only feeds the extension lookup in ServeContent, so the cleaned path's last element
  // is enough.
  std::string file_name(BaseName(name));
  if (node->info().is_dir) {
    // The root's index is "/index.html", and any other directory's is its name plus "/index.html".
    // An index that is itself a directory is ignored.
    std::string index =
        (name == "/" ? std::string() : name) + std::string(kIndex);
    absl::StatusOr<std::unique_ptr<Node>> idx = tree.Open(index);
    if (idx.ok() && !(*idx)->info().is_dir) {
      node = *std::move(idx);
      file_name = "index.html";
    }
  }

  if (node->info().is_dir) {
    // A listing has no other validator, so only If-Modified-Since is consulted.
    if (NotModifiedSince(req, node->info().mtime)) return WriteNotModified(res);
    if (node->info().mtime)
      res.set(bhttp::field::last_modified, FormatHttpDate(*node->info().mtime));
    return DirList(res, *node, name);
  }
  ServeContent(req, res, file_name, std::move(node));
}

Route Serving(std::shared_ptr<const Tree> tree) {
  // The lambda holds the tree's shared_ptr, so the tree lives as long as any copy of the route.
  return [tree = std::move(tree)](const Request& req, const Target& target,
                                  Response& res) {
    ServeFile(*tree, req, target, res);
  };
}

}  // namespace

Route EmbeddedFiles() { return Serving(NewEmbeddedTree()); }

Route DirFiles(std::string dir) { return Serving(NewDirTree(std::move(dir))); }

}  // namespace stormtap::http
