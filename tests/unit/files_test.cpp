// The static file handler: range parsing, content types, HTTP dates, and the
// replies of a directory tree and of the built-in page, built on temp dirs.
#include "http/static/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "http/mime.h"
#include "http/static/ranges.h"

// The built-in page's bytes, declared at global scope; the EmbeddedFiles tests compare answers
// against them byte for byte and check that the page spans two read chunks.
std::string_view EmbeddedIndexHtml();

namespace stormtap::http {
namespace {

namespace fs = std::filesystem;

// Calls a handler as the router does: with the request's target read.
void Call(const Route& route, const Request& req, Response& res) {
  // A target that ParseTarget rejects fails the test here instead of reaching the route, which
  // only ever sees a parsed target.
  const std::optional<Target> target = ParseTarget(req.target());
  ASSERT_TRUE(target) << req.target();
  route(req, *target, res);
}

// Every byte the answer's body sends, driven through its writer as the
// server does; a writer error is a test failure unless `failed` takes it.
std::string Sent(const Response& res, bool* failed = nullptr) {
  // Drives the body writer the way the serializer does: init once, then get until it returns
  // nothing or reports that no more follows.
  AnswerBody::writer w(res.base(), res.body());
  boost::beast::error_code ec;
  w.init(ec);
  std::string out;
  for (;;) {
    auto got = w.get(ec);
    // Stopping at the error still returns the bytes gathered so far, so a caller passing failed
    // can check how much went out, as the shrunk file's 1000 bytes show.
    if (ec) {
      if (failed)
        *failed = true;
      else
        ADD_FAILURE() << "writer: " << ec.message();
      break;
    }
    if (!got) break;
    for (const boost::asio::const_buffer& b : got->first)
      out.append(static_cast<const char*>(b.data()), b.size());
    if (!got->second) break;
  }
  return out;
}

// --- pure helpers
// -------------------------------------------------------------

TEST(ParseRange, Table) {
  using R = std::vector<ByteRange>;
  // The three outcomes of reading a Range header.
  enum class RangeError { kNone, kInvalid, kNoOverlap };
  // Each case reads a header against a file size and gives the outcome and the resulting ranges as
  // start and length. For a size of 10, bytes=-3 gives {7,3}, bytes=5-100 is clamped to {5,5}, and
  // bytes=20-30,0-1 keeps only the part that overlaps. An empty header or a bare bytes= gives no
  // ranges without being an error.
  struct Case {
    const char* header;
    int64_t size;
    RangeError error;
    R ranges;
  };
  const Case cases[] = {
      {"", 10, RangeError::kNone, {}},
      {"bytes=0-4", 10, RangeError::kNone, {{0, 5}}},
      {"bytes=2-", 10, RangeError::kNone, {{2, 8}}},
      {"bytes=-3", 10, RangeError::kNone, {{7, 3}}},
      {"bytes=-30", 10, RangeError::kNone, {{0, 10}}},
      {"bytes=5-100", 10, RangeError::kNone, {{5, 5}}},
      {"bytes=0-0,-1", 10, RangeError::kNone, {{0, 1}, {9, 1}}},
      {"bytes= 1-2 , ,3-4", 10, RangeError::kNone, {{1, 2}, {3, 2}}},
      {"bytes=", 10, RangeError::kNone, {}},
      {"bytes=20-30,0-1",
       10,
       RangeError::kNone,
       {{0, 2}}},  // one outside, one inside
      {"bytes=10-", 10, RangeError::kNoOverlap, {}},
      {"bytes=10-5",
       10,
       RangeError::kNoOverlap,
       {}},  // past the end wins over the bad end
      {"bytes=-0",
       10,
       RangeError::kNoOverlap,
       {}},  // a suffix of nothing selects no byte
      {"bytes=0-1", 0, RangeError::kNoOverlap, {}},
      {"bytes=-5", 0, RangeError::kNoOverlap, {}},
      {"items=0-1", 10, RangeError::kInvalid, {}},
      {"Bytes=0-1", 10, RangeError::kInvalid, {}},
      {"bytes=5", 10, RangeError::kInvalid, {}},
      {"bytes=4-2", 10, RangeError::kInvalid, {}},
      {"bytes=-", 10, RangeError::kInvalid, {}},
      {"bytes=a-b", 10, RangeError::kInvalid, {}},
      {"bytes=--1", 10, RangeError::kInvalid, {}},
      {"bytes=0-1,x", 10, RangeError::kInvalid, {}},
      {"bytes=99999999999999999999-", 10, RangeError::kInvalid, {}},
  };
  for (const Case& c : cases) {
    const std::optional<RangeRequest> got = ParseRange(c.header, c.size);
    // A nullopt is the invalid outcome and the unsatisfiable flag is the no-overlap one; an
    // invalid result is compared as having no ranges.
    const RangeError error = !got                 ? RangeError::kInvalid
                             : got->unsatisfiable ? RangeError::kNoOverlap
                                                  : RangeError::kNone;
    EXPECT_EQ(error, c.error) << c.header << " size " << c.size;
    EXPECT_EQ(got ? got->ranges : R{}, c.ranges)
        << c.header << " size " << c.size;
  }
}

TEST(CoalesceRanges, Table) {
  using R = std::vector<ByteRange>;
  struct Case {
    const char* why;
    R asked;
    int64_t size;
    R want;  // empty: the whole file
  };
  // many_apart holds 16 one-byte ranges at 0, 10, ..., 150, seventeen_apart adds one more at 160,
  // and same_byte asks 20000 times for the last byte of a 1 MiB file.
  R many_apart, seventeen_apart, same_byte;
  for (int64_t i = 0; i < 16; ++i) many_apart.push_back({i * 10, 1});
  seventeen_apart = many_apart;
  seventeen_apart.push_back({160, 1});
  for (int i = 0; i < 20000; ++i) same_byte.push_back({1048575, 1});
  // The sum of the asked lengths before merging decides when the whole file goes instead. {0,9}
  // and {1,9} ask for 18 of 10 bytes and fall back to the whole file, though merged they would be
  // {0,10}. {0,5} and {5,5} ask for exactly 10 and stay a range. same_byte asks for 20000 of
  // 1048576 bytes and merges into one range.
  const Case cases[] = {
      {"no ranges", {}, 10, {}},
      {"one range", {{2, 3}}, 10, {{2, 3}}},
      {"the whole file as a range", {{0, 10}}, 10, {{0, 10}}},
      {"apart, kept in the file's order",
       {{5, 2}, {0, 2}},
       10,
       {{0, 2}, {5, 2}}},
      {"touching", {{0, 5}, {5, 5}}, 10, {{0, 10}}},
      {"one byte apart", {{0, 4}, {5, 5}}, 10, {{0, 4}, {5, 5}}},
      {"overlapping", {{0, 4}, {2, 4}}, 10, {{0, 6}}},
      {"one inside another", {{1, 6}, {2, 2}}, 10, {{1, 6}}},
      {"a chain merged in any order", {{6, 2}, {0, 3}, {3, 3}}, 10, {{0, 8}}},
      {"adding up to more than the file", {{0, 9}, {1, 9}}, 10, {}},
      {"the same range twice, adding up to more", {{0, 10}, {0, 10}}, 10, {}},
      {"adding up to exactly the file", {{0, 5}, {5, 5}}, 10, {{0, 10}}},
      {"as many parts as allowed", many_apart, 1000, many_apart},
      {"one part too many", seventeen_apart, 1000, {}},
      {"20000 times the last byte", same_byte, 1048576, {{1048575, 1}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CoalesceRanges(c.asked, c.size), c.want) << c.why;
}

TEST(Mime, ByExtension) {
  // Extensions match without regard to case; an unknown one, an empty string and a bare dot all
  // give the empty string, meaning no type.
  const std::pair<const char*, const char*> cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".no-such-ext", ""},
      {"", ""},
      {".", ""},
  };
  for (auto [ext, want] : cases) EXPECT_EQ(TypeByExtension(ext), want) << ext;
  // Every text type carries a character set, from the host table or ours.
  if (std::string t = TypeByExtension(".txt"); !t.empty()) {
    EXPECT_EQ(t, "text/plain; charset=utf-8");
  }
}

TEST(Mime, Sniffing) {
  using namespace std::string_literals;
  // Whitespace before markup is skipped, and a tag name counts only when a terminating byte
  // follows it, so <html and <htmlx> stay text. A leading byte-order mark sets the character set,
  // and a control byte such as 0x01 makes the data binary. The s suffix makes std::string
  // literals, so embedded zero bytes stay in the data.
  const std::pair<std::string, const char*> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOF2xxxx", "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"text then \x01 binary"s, "application/octet-stream"},
      {"\x00\x00\x00\x00"s, "application/octet-stream"},
  };
  for (const auto& [data, want] : cases)
    EXPECT_EQ(DetectContentType(data), want) << data;
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + '\x01'),
            "text/plain; charset=utf-8");
}

// --- the handlers
// ---------------------------------------------------------------

constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The HTTP-date form of kMtime; Last-Modified and every date condition below are compared with it.
constexpr const char* kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

std::string Hdr(const Response& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? std::string("<none>") : std::string(it->value());
}

// The Range header asking for these byte ranges (start, length).
std::string RangeHeader(const std::vector<ByteRange>& ranges) {
  std::string header = "bytes=";
  for (const ByteRange& r : ranges) {
    // A size above 6 means something follows bytes=, so commas go only between pairs. The end is
    // inclusive, so {2,3} and {8,1} give bytes=2-4,8-8.
    if (header.size() > 6) header += ",";
    header +=
        std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1);
  }
  return header;
}

// The answer a Range of these byte ranges (start, length) of `file` must get,
// byte for byte: a single range alone, several as multipart parts under the
// boundary the answer's Content-Type names.
std::string WantedRanges(const Response& res, std::string_view file,
                         const std::vector<ByteRange>& ranges,
                         std::string_view ctype) {
  const std::string size = std::to_string(file.size());
  const auto content_range = [&](const ByteRange& r) {
    return "bytes " + std::to_string(r.start) + "-" +
           std::to_string(r.start + r.length - 1) + "/" + size;
  };
  if (ranges.size() == 1) {
    EXPECT_EQ(Hdr(res, "Content-Range"), content_range(ranges[0]));
    return std::string(file.substr(ranges[0].start, ranges[0].length));
  }
  const std::string type = Hdr(res, "Content-Type");
  constexpr std::string_view kMultipart = "multipart/byteranges; boundary=";
  EXPECT_TRUE(type.starts_with(kMultipart)) << type;
  const std::string boundary = type.substr(kMultipart.size());
  // Each part opens with --boundary, preceded by CRLF after the first part, then its Content-Range
  // and Content-Type, a blank line and its bytes. The body ends with CRLF, --boundary-- and CRLF,
  // as the Ranges test spells out for bytes=0-1,5-.
  std::string want;
  for (const ByteRange& r : ranges) {
    want += (want.empty() ? "--" : "\r\n--") + boundary +
            "\r\nContent-Range: " + content_range(r) +
            "\r\nContent-Type: " + std::string(ctype) + "\r\n\r\n";
    want.append(file.substr(r.start, r.length));
  }
  return want + "\r\n--" + boundary + "--\r\n";
}

class DirFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is named after the process and the test, so concurrent runs and different tests
    // never share a tree; removing it first clears what an interrupted run left behind.
    root_ = fs::temp_directory_path() /
            ("stormtap-files-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    handler_ = DirFiles(root_.string());
  }
  void TearDown() override {
    // The error_code overloads keep a failing cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  void write(const std::string& rel, std::string_view data,
             int64_t mtime = kMtime) {
    // Setting the time last fixes Last-Modified at kMtime instead of the moment of the run.
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    SetMtime(rel, mtime);
  }
  void mkdir(const std::string& rel, int64_t mtime = kMtime) {
    fs::create_directories(root_ / rel);
    SetMtime(rel, mtime);
  }
  void SetMtime(const std::string& rel, int64_t mtime) {
    // Access and modification times both become mtime in whole seconds; flag 0 follows a symlink
    // to its target.
    timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), ts, 0), 0);
  }
  Response get(
      std::string_view target,
      std::initializer_list<std::pair<const char*, const char*>> headers = {},
      std::string_view method = "GET") {
    // The method is taken as a string so HEAD can be asked; the HTTP/1.1 request goes through Call
    // as the router would pass it.
    Request req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    for (auto [k, v] : headers) req.insert(k, v);
    Response res;
    res.version(11);
    Call(handler_, req, res);
    return res;
  }

  fs::path root_;
  Route handler_;
};

TEST_F(DirFilesTest, ServesAFile) {
  write("style.css", "body{}");
  Response res = get("/style.css");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Sent(res), "body{}");
  EXPECT_EQ(Hdr(res, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(Hdr(res, "Content-Length"), "6");
  EXPECT_EQ(Hdr(res, "Accept-Ranges"), "bytes");
  EXPECT_EQ(Hdr(res, "Last-Modified"), kMtimeText);
  // With no ETag sent, the entity-tag conditions in ConditionalRequests can match only *.
  EXPECT_EQ(Hdr(res, "ETag"), "<none>");
}

TEST_F(DirFilesTest, HeadAnnouncesLengthWithoutBody) {
  write("data.bin", std::string(1000, 'x'));
  Response get1 = get("/data.bin");
  Response head = get("/data.bin", {}, "HEAD");
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_TRUE(Sent(head).empty());
  EXPECT_EQ(Hdr(head, "Content-Length"), "1000");
  EXPECT_EQ(Hdr(head, "Content-Type"), Hdr(get1, "Content-Type"));
  Response head_range =
      get("/data.bin", {{"Range", "bytes=0-9,20-29"}}, "HEAD");
  Response get_range = get("/data.bin", {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(head_range.result_int(), 206u);
  EXPECT_TRUE(Sent(head_range).empty());
  // The HEAD sends no body yet announces as many bytes as the GET's multipart body holds, even
  // though each answer draws a fresh boundary.
  EXPECT_EQ(Hdr(head_range, "Content-Length"),
            std::to_string(Sent(get_range).size()));
}

TEST_F(DirFilesTest, ContentTypeBySniffingWithoutExtension) {
  write("page", "<html><body>hi</body></html>");
  write("blob", std::string("\x01\x02\x03", 3));
  write("notes.", "plain words");
  EXPECT_EQ(Hdr(get("/page"), "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Hdr(get("/blob"), "Content-Type"), "application/octet-stream");
  // notes. has an empty extension, which TypeByExtension maps to no type, so its type is sniffed
  // as for a name without an extension.
  EXPECT_EQ(Hdr(get("/notes."), "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(DirFilesTest, ListingBytes) {
  write("b.txt", "b");
  write("a&b", "x");
  write(".hidden", "h");
  write("q?x#y", "q");
  write("c:d", "c");
  write("<i>'\"", "i");
  mkdir("sub dir");
  write("sub dir/inner", "i");
  // Writing entries changed the directories' times, so they are set back; the listing's
  // Last-Modified is the directory's own time.
  SetMtime("sub dir", kMtime);
  SetMtime("", kMtime);
  Response res = get("/");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Hdr(res, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Hdr(res, "Last-Modified"), kMtimeText);
  // Entries come in byte order (. before < before letters) and directories end in /. Names are
  // escaped as HTML in the text and percent-encoded in the href, and c:d gets ./ so its colon is
  // not read as a scheme.
  EXPECT_EQ(Sent(res),
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"%3Ci%3E%27%22\">&lt;i&gt;&#39;&#34;</a>\n"
            "<a href=\"a&b\">a&amp;b</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"q%3Fx%23y\">q?x#y</a>\n"
            "<a href=\"sub%20dir/\">sub dir/</a>\n"
            "</pre>\n");
  // Hidden files are served like any other.
  EXPECT_EQ(Sent(get("/.hidden")), "h");

  // A listing answers If-Modified-Since too: 304 with no body or Content-Type at the directory's
  // own time, and 200 for a date one second earlier.
  Response not_modified = get("/", {{"If-Modified-Since", kMtimeText}});
  EXPECT_EQ(not_modified.result_int(), 304u);
  EXPECT_TRUE(Sent(not_modified).empty());
  EXPECT_EQ(Hdr(not_modified, "Content-Type"), "<none>");
  EXPECT_EQ(get("/", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}})
                .result_int(),
            200u);
}

TEST_F(DirFilesTest, IndexAndCanonicalRedirects) {
  write("docs/index.html", "<p>docs</p>");
  write("file.txt", "f");
  mkdir("empty");
  struct Case {
    const char* target;
    const char* location;
  };
  // Redirect locations are relative and keep the query: an index.html points to its directory, a
  // directory gains its slash, and a file asked with a slash loses it through ../.
  const Case cases[] = {
      {"/index.html", "./"},
      {"/docs/index.html?x=1", "./?x=1"},
      {"/docs", "docs/"},
      {"/docs?a=b", "docs/?a=b"},
      {"/empty", "empty/"},
      {"/file.txt/", "../file.txt"},
      {"/file.txt/?q", "../file.txt?q"},
  };
  for (const Case& c : cases) {
    Response res = get(c.target);
    EXPECT_EQ(res.result_int(), 301u) << c.target;
    EXPECT_EQ(Hdr(res, "Location"), c.location) << c.target;
    EXPECT_TRUE(Sent(res).empty()) << c.target;
  }
  Response res = get("/docs/");
  // /docs/ serves docs/index.html itself, typed as HTML.
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Sent(res), "<p>docs</p>");
  EXPECT_EQ(Hdr(res, "Content-Type"), "text/html; charset=utf-8");
  // An empty directory without index.html gets a listing with no entries.
  EXPECT_EQ(Sent(get("/empty/")).find("<pre>\n</pre>\n") != std::string::npos,
            true);
}

TEST_F(DirFilesTest, OpenErrors) {
  write("file.txt", "f");
  write("secret/inner", "s");
  EXPECT_EQ(get("/missing").result_int(), 404u);
  EXPECT_EQ(Sent(get("/missing")), "404 page not found\n");
  EXPECT_EQ(get("/file.txt/below").result_int(),
            404u);  // through a non-directory
  // A %00 in the path decodes to a zero byte, and the request still gets 404.
  EXPECT_EQ(get("/a%00b").result_int(), 404u);
  EXPECT_EQ(get("/..\\..\\etc\\passwd").result_int(), 404u);
  // A name longer than any file name, and a chain of links that never ends,
  // name no file.
  std::string long_name = "/";
  long_name.append(300, 'n');
  EXPECT_EQ(get(long_name).result_int(), 404u);
  fs::create_symlink("loop-b", root_ / "loop-a");
  fs::create_symlink("loop-a", root_ / "loop-b");
  EXPECT_EQ(get("/loop-a").result_int(), 404u);
  EXPECT_EQ(get("/loop-a/inner").result_int(), 404u);
  // The handler cleans the path itself: nothing above the root is reachable.
  write("../outside-" + root_.filename().string(), "outside");
  EXPECT_EQ(get("/../outside-" + root_.filename().string()).result_int(), 404u);
  fs::remove(root_.parent_path() / ("outside-" + root_.filename().string()));

  Response missing_root;
  Request req;
  req.method(bhttp::verb::get);
  req.target("/");
  // A handler built on a root that does not exist is still created and answers 404.
  Call(DirFiles((root_ / "nope").string()), req, missing_root);
  EXPECT_EQ(missing_root.result_int(), 404u);
}

TEST_F(DirFilesTest, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write("secret/inner", "s");
  // With no permission bits on secret, opening secret/inner fails for lack of permission, which
  // the handler answers with 403.
  fs::permissions(root_ / "secret", fs::perms::none);
  Response denied = get("/secret/inner");
  EXPECT_EQ(denied.result_int(), 403u);
  EXPECT_EQ(Sent(denied), "403 Forbidden\n");
}

TEST_F(DirFilesTest, SymlinksAreFollowed) {
  write("real/data.txt", "linked");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  fs::create_symlink(root_ / "real/data.txt", root_ / "file-link.txt");
  EXPECT_EQ(Sent(get("/alias/data.txt")), "linked");
  EXPECT_EQ(Sent(get("/file-link.txt")), "linked");
  // A link to a directory gets a directory's redirect, so the link is resolved before the type is
  // checked.
  EXPECT_EQ(Hdr(get("/alias"), "Location"), "alias/");
}

TEST_F(DirFilesTest, Ranges) {
  write("digits.txt", "0123456789");
  // A single range keeps the file's own Content-Type and gets 206 with its Content-Range and the
  // range's length.
  Response one = get("/digits.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(one.result_int(), 206u);
  EXPECT_EQ(Sent(one), "234");
  EXPECT_EQ(Hdr(one, "Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(Hdr(one, "Content-Length"), "3");
  EXPECT_EQ(Hdr(one, "Content-Type"), "text/plain; charset=utf-8");

  Response suffix = get("/digits.txt", {{"Range", "bytes=-2"}});
  EXPECT_EQ(Sent(suffix), "89");
  EXPECT_EQ(Hdr(suffix, "Content-Range"), "bytes 8-9/10");

  Response multi = get("/digits.txt", {{"Range", "bytes=0-1,5-"}});
  EXPECT_EQ(multi.result_int(), 206u);
  const std::string ct = Hdr(multi, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ct.rfind(prefix, 0), 0u) << ct;
  const std::string b = ct.substr(prefix.size());
  // Each part carries the file's own type, and the boundary is 60 characters long.
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(Sent(multi),
            "--" + b +
                "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                "charset=utf-8\r\n\r\n01"
                "\r\n--" +
                b +
                "\r\nContent-Range: bytes 5-9/10\r\nContent-Type: text/plain; "
                "charset=utf-8\r\n\r\n56789"
                "\r\n--" +
                b + "--\r\n");
  EXPECT_EQ(Hdr(multi, "Content-Length"), std::to_string(Sent(multi).size()));
  EXPECT_NE(
      Hdr(get("/digits.txt", {{"Range", "bytes=0-1,5-"}}), "Content-Type"),
      ct);  // a fresh boundary

  Response bad = get("/digits.txt", {{"Range", "bytes=abc"}});
  EXPECT_EQ(bad.result_int(), 416u);
  EXPECT_EQ(Sent(bad), "invalid range\n");
  EXPECT_EQ(Hdr(bad, "Content-Type"), "text/plain; charset=utf-8");

  Response none = get("/digits.txt", {{"Range", "bytes=10-20"}});
  EXPECT_EQ(none.result_int(), 416u);
  EXPECT_EQ(Sent(none), "invalid range: failed to overlap\n");
  EXPECT_EQ(Hdr(none, "Content-Range"), "bytes */10");

  Response too_much =
      get("/digits.txt",
          {{"Range", "bytes=0-8,1-9"}});  // 18 bytes of a 10-byte file
  // Asking for more bytes than the file holds gives the plain 200 answer, in line with
  // CoalesceRanges' whole-file result.
  EXPECT_EQ(too_much.result_int(), 200u);
  EXPECT_EQ(Sent(too_much), "0123456789");

  // Ranges that add up to exactly the file are still ranges.
  Response all = get("/digits.txt", {{"Range", "bytes=0-"}});
  EXPECT_EQ(all.result_int(), 206u);
  EXPECT_EQ(Hdr(all, "Content-Range"), "bytes 0-9/10");
  EXPECT_EQ(Sent(all), "0123456789");
  // Touching ranges are merged into one part.
  Response halves = get("/digits.txt", {{"Range", "bytes=0-4,5-9"}});
  EXPECT_EQ(halves.result_int(), 206u);
  EXPECT_EQ(Hdr(halves, "Content-Range"), "bytes 0-9/10");
  EXPECT_EQ(Hdr(halves, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Sent(halves), "0123456789");

  write("empty.txt", "");
  // A zero-byte file ignores the Range and answers 200 with an empty body, though ParseRange alone
  // finds no overlap for bytes=0-1 at size 0.
  Response empty = get("/empty.txt", {{"Range", "bytes=0-10"}});
  EXPECT_EQ(empty.result_int(), 200u);
  EXPECT_EQ(Sent(empty), "");
  EXPECT_EQ(Hdr(empty, "Content-Range"), "<none>");
}

// A range longer than the chunk the file is read in, ending before the end
// of the file, gets exactly its bytes: the last chunk of each range is cut
// at the range's end, alone or among several parts.
TEST_F(DirFilesTest, RangesAcrossChunksHoldOnlyTheirBytes) {
  constexpr int64_t kChunk = AnswerBody::kChunkBytes;
  // Each byte cycles through 90 printable values, shifted every 65521 bytes, so the pattern does
  // not simply repeat every 90 bytes and a part read from the wrong offset does not match.
  std::string data(4 * kChunk + 777, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('!' + (i * 7 + i / 65521) % 90);
  write("data.txt", data);
  const int64_t n = static_cast<int64_t>(data.size());
  // The data runs four chunks and 777 bytes; the last case's third part, {n-500, 499}, ends one
  // byte before the end of the file.
  const std::vector<std::vector<ByteRange>> cases = {
      {{100, 3 * kChunk - 50}},  // several chunks, ends mid-chunk
      {{5, kChunk + 1}},         // one byte into the second chunk
      {{0, 2 * kChunk}},         // ends on a chunk's edge
      {{0, kChunk + 10}, {2 * kChunk, kChunk + 100}},
      {{1, kChunk + 1}, {kChunk + 100, kChunk + 1}, {n - 500, 499}},
  };
  for (const std::vector<ByteRange>& ranges : cases) {
    const std::string header = RangeHeader(ranges);
    SCOPED_TRACE(header);
    Response res = get("/data.txt", {{"Range", header.c_str()}});
    ASSERT_EQ(res.result_int(), 206u);
    const std::string want =
        WantedRanges(res, data, ranges, "text/plain; charset=utf-8");
    const std::string sent = Sent(res);
    EXPECT_EQ(Hdr(res, "Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(sent.size(), want.size());
    EXPECT_TRUE(sent == want);  // not printed: megabytes
  }
}

TEST_F(DirFilesTest, ManyRangesDoNotAmplify) {
  write("big.bin", std::string(4095, 'b') + "e");
  std::string header = "bytes=-1";
  // 1000 suffix ranges of -1 all name byte 4095, so they merge into one and answer as a single
  // one-byte 206 rather than a thousand parts.
  for (int i = 0; i < 999; ++i) header += ",-1";
  Response same = get("/big.bin", {{"Range", header.c_str()}});
  EXPECT_EQ(same.result_int(), 206u);
  EXPECT_EQ(Hdr(same, "Content-Range"), "bytes 4095-4095/4096");
  EXPECT_EQ(Sent(same), "e");

  std::string apart = "bytes=0-0";
  // 0-0 plus 10, 20, ..., 160 makes 17 separate one-byte ranges, one past the part limit, so the
  // whole 4096-byte file goes as 200.
  for (int i = 1; i <= 16; ++i) {
    const std::string at = std::to_string(i * 10);
    apart.append(",").append(at).append("-").append(at);
  }
  Response whole = get("/big.bin", {{"Range", apart.c_str()}});
  EXPECT_EQ(whole.result_int(), 200u);
  EXPECT_EQ(Hdr(whole, "Content-Range"), "<none>");
  EXPECT_EQ(Sent(whole).size(), 4096u);
}

// The file is opened once, by the handler, and read while the answer is
// written: nothing of it is held in memory before.
TEST_F(DirFilesTest, AnswersStreamFromTheOpenFile) {
  const std::string data(1 << 20, 'z');
  write("big.bin", data);
  Response whole = get("/big.bin");
  Response ranges = get("/big.bin", {{"Range", "bytes=0-1,-2"}});
  // A non-null file and fewer than 1024 held bytes for a 1 MiB answer show that the body reads
  // from the descriptor instead of holding the data.
  ASSERT_NE(whole.body().file(), nullptr);
  EXPECT_LT(whole.body().held_bytes(), 1024u);
  EXPECT_EQ(whole.body().total_size(), data.size());
  // Removed under the answers: the open file still gives every byte.
  fs::remove(root_ / "big.bin");
  EXPECT_EQ(Sent(whole), data);
  const std::string multi = Sent(ranges);
  EXPECT_EQ(Hdr(ranges, "Content-Length"), std::to_string(multi.size()));
  // The suffix -2 of the 1048576-byte file is its last two bytes, 1048574 to 1048575.
  EXPECT_NE(multi.find("bytes 1048574-1048575/1048576\r\n"), std::string::npos);

  // A file cut short under its answer cannot keep the announced length: the
  // writer fails instead of sending less.
  write("shrinks.bin", data);
  Response cut = get("/shrinks.bin");
  // Shrinking the file after the answer announced 1 MiB leaves only 1000 bytes to read.
  fs::resize_file(root_ / "shrinks.bin", 1000);
  bool failed = false;
  EXPECT_EQ(Sent(cut, &failed).size(), 1000u);
  EXPECT_TRUE(failed);
}

TEST_F(DirFilesTest, ConditionalRequests) {
  write("f.txt", "content");
  constexpr const char* kOlder = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    std::vector<std::pair<const char*, const char*>> headers;
    unsigned status;
  };
  // With no ETag, If-Match passes only with * and a tag never matches. A later If-Modified-Since
  // still means not modified, and one that does not parse is ignored. If-Range needs the exact
  // date: an older or later one gives the full 200.
  const std::vector<Case> cases = {
      {{{"If-Modified-Since", kMtimeText}}, 304},
      {{{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", kOlder}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      {{{"If-Unmodified-Since", kOlder}}, 412},
      {{{"If-Unmodified-Since", kMtimeText}}, 200},
      {{{"If-Match", "*"}}, 200},
      {{{"If-Match", "\"abc\""}}, 412},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", kOlder}},
       200},  // If-Match decides first
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"abc\", W/\"def\""}}, 200},
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kMtimeText}},
       200},  // If-None-Match wins
      {{{"Range", "bytes=0-1"}, {"If-Range", kMtimeText}}, 206},
      {{{"Range", "bytes=0-1"}, {"If-Range", kOlder}}, 200},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Wed, 15 Nov 2023 00:00:00 GMT"}},
       200},  // a later date is no match either
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200},
  };
  for (const Case& c : cases) {
    Request req;
    req.method(bhttp::verb::get);
    req.target("/f.txt");
    std::string desc;
    for (auto [k, v] : c.headers) {
      req.insert(k, v);
      desc += std::string(k) + ": " + v + "; ";
    }
    Response res;
    Call(handler_, req, res);
    EXPECT_EQ(res.result_int(), c.status) << desc;
    if (c.status == 304) {
      EXPECT_EQ(Hdr(res, "Content-Type"), "<none>") << desc;
      EXPECT_EQ(Hdr(res, "Content-Length"), "<none>") << desc;
      EXPECT_EQ(Hdr(res, "Last-Modified"), kMtimeText) << desc;
      EXPECT_TRUE(Sent(res).empty()) << desc;
    }
    if (c.status == 412) {
      EXPECT_TRUE(Sent(res).empty()) << desc;
    }
    if (c.status == 200) {
      EXPECT_EQ(Sent(res), "content") << desc;
    }
    if (c.status == 200) {
      EXPECT_EQ(Sent(res), "content") << desc;
    }
  }
}

TEST_F(DirFilesTest, ChangesShowWithoutRestart) {
  // Each request looks in the tree again: a file created after the handler was built is found, and
  // a rewrite of a different length is served whole.
  EXPECT_EQ(get("/late.txt").result_int(), 404u);
  write("late.txt", "v1");
  EXPECT_EQ(Sent(get("/late.txt")), "v1");
  write("late.txt", "version 2");
  EXPECT_EQ(Sent(get("/late.txt")), "version 2");
}

TEST(EmbeddedFiles, ServesThePage) {
  Route h = EmbeddedFiles();
  auto call = [&](std::string_view method, std::string_view target,
                  std::initializer_list<std::pair<const char*, const char*>>
                      headers = {}) {
    Request req;
    req.method_string(method);
    req.target(target);
    for (auto [k, v] : headers) req.insert(k, v);
    Response res;
    Call(h, req, res);
    return res;
  };
  Response root = call("GET", "/");
  EXPECT_EQ(root.result_int(), 200u);
  EXPECT_EQ(Sent(root), EmbeddedIndexHtml());
  EXPECT_EQ(Hdr(root, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Hdr(root, "Content-Length"),
            std::to_string(EmbeddedIndexHtml().size()));
  EXPECT_EQ(Hdr(root, "Last-Modified"), "<none>");

  // No modification time: date conditions and date If-Range never apply.
  EXPECT_EQ(
      call("GET", "/", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}})
          .result_int(),
      200u);
  Response ranged = call(
      "GET", "/",
      {{"Range", "bytes=0-4"}, {"If-Range", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  EXPECT_EQ(ranged.result_int(), 200u);
  Response part = call("GET", "/", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(part.result_int(), 206u);
  EXPECT_EQ(Sent(part), EmbeddedIndexHtml().substr(0, 5));

  Response head = call("HEAD", "/");
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_TRUE(Sent(head).empty());
  EXPECT_EQ(Hdr(head, "Content-Length"),
            std::to_string(EmbeddedIndexHtml().size()));

  // The index redirect applies to any path ending in /index.html, so /web/index.html redirects
  // even though /web/ itself is not found.
  EXPECT_EQ(Hdr(call("GET", "/index.html"), "Location"), "./");
  EXPECT_EQ(call("GET", "/other.js").result_int(), 404u);
  EXPECT_EQ(call("GET", "/web/index.html").result_int(),
            301u);  // ends in /index.html
  EXPECT_EQ(call("GET", "/web/").result_int(),
            404u);  // the tree is rooted at web
  EXPECT_EQ(call("GET", "/sub/").result_int(), 404u);
  EXPECT_EQ(Hdr(call("GET", "/index.html/"), "Location"), "../index.html");
}

// The built-in page is read in chunks too: ranges across them that end
// before the end of the page hold only their bytes.
TEST(EmbeddedFiles, RangesAcrossChunksHoldOnlyTheirBytes) {
  constexpr int64_t kChunk = AnswerBody::kChunkBytes;
  const std::string_view page = EmbeddedIndexHtml();
  const int64_t n = static_cast<int64_t>(page.size());
  // The cases need the page to run past kChunk + 3000 bytes, since the third case's second part
  // starts at kChunk + 2000.
  ASSERT_GT(n, kChunk + 3000) << "the page no longer spans two chunks";
  Route h = EmbeddedFiles();
  // The first range ends 1000 bytes before the page's end and the second ends one byte into the
  // second chunk. The third case's second part starts at kChunk + 2000 with length n - kChunk -
  // 2017, so it ends 17 bytes before the end.
  const std::vector<std::vector<ByteRange>> cases = {
      {{7, n - 1007}},
      {{0, kChunk + 1}},
      {{3, kChunk + 498}, {kChunk + 2000, n - kChunk - 2017}},
  };
  for (const std::vector<ByteRange>& ranges : cases) {
    const std::string header = RangeHeader(ranges);
    SCOPED_TRACE(header);
    Request req;
    req.method(bhttp::verb::get);
    req.target("/");
    req.insert("Range", header);
    Response res;
    Call(h, req, res);
    ASSERT_EQ(res.result_int(), 206u);
    const std::string want =
        WantedRanges(res, page, ranges, "text/html; charset=utf-8");
    const std::string sent = Sent(res);
    EXPECT_EQ(sent.size(), want.size());
    EXPECT_TRUE(sent == want);
  }
}

}  // namespace
}  // namespace stormtap::http
