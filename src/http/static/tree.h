// The file trees the static handler serves: the page built into the program,
// and a directory of the local file system read afresh at every request.
// Files and directories are opened by a cleaned, rooted path ("/docs/a.txt").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "http/body.h"

namespace stormtap::http {

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// What the handler needs to know of an opened file or directory.
struct FileInfo {
  bool is_dir = false;
  int64_t size = 0;
  // Seconds since the epoch, the sub-second part dropped; none for the
  // built-in tree and for a file whose time is the epoch itself.
  std::optional<int64_t> mtime;
};

// One opened file or directory of a tree. A file's bytes are read from it
// as long as it lives, whatever happens to its name meanwhile, so an answer
// can keep it and stream it.
class Node : public ByteSource {
 public:
  explicit Node(FileInfo info) : info_(info) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const FileInfo& info() const { return info_; }

  // Appends exactly n bytes from offset off to out; on an error or an early
  // end appends nothing.
  absl::Status ReadAt(int64_t off, int64_t n, std::string& out) const;
  // The entries of a directory, "." and ".." left out, in no set order.
  virtual absl::StatusOr<std::vector<DirEntry>> ReadDir() const = 0;

 private:
  FileInfo info_;
};

class Tree {
 public:
  virtual ~Tree() = default;
  // Opens a cleaned, rooted path. Errors: NotFound (no such file, a
  // non-directory on the way), PermissionDenied, or Internal for anything
  // else.
  virtual absl::StatusOr<std::unique_ptr<Node>> Open(
      const std::string& name) const = 0;
};

// The tree built into the program: one file, "/index.html".
std::unique_ptr<Tree> NewEmbeddedTree();

// A directory of the local file system; "" is the working directory. Nothing
// outside it is reachable by a cleaned path.
std::unique_ptr<Tree> NewDirTree(std::string root);

}  // namespace stormtap::http
