#include "http/static/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

// Defined by the build: the page assembled from web/src/.
std::string_view EmbeddedIndexHtml();

namespace stormtap::http {
namespace {

// The error an open or stat failure stands for, with the system's wording.
absl::Status OpenError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    // A name no file can have, and a chain of links that never ends, name
    // no file either.
    case ENAMETOOLONG:
    case ELOOP:
      return absl::NotFoundError(std::strerror(err));
    case EACCES:
    case EPERM:
      return absl::PermissionDeniedError(std::strerror(err));
    // Out of descriptors: a passing shortage, not a fault of the file.
    case EMFILE:
    case ENFILE:
      return absl::ResourceExhaustedError(std::strerror(err));
    default:
      return absl::InternalError(std::strerror(err));
  }
}

}  // namespace

absl::Status Node::ReadAt(int64_t off, int64_t n, std::string& out) const {
  const size_t base = out.size();
  out.resize(base + static_cast<size_t>(n));
  int64_t done = 0;
  while (done < n) {
    absl::StatusOr<size_t> got = ReadSome(off + done, out.data() + base + done,
                                          static_cast<size_t>(n - done));
    if (!got.ok() || *got == 0) {
      out.resize(base);
      return got.ok() ? absl::OutOfRangeError("unexpected end of file")
                      : got.status();
    }
    done += static_cast<int64_t>(*got);
  }
  return absl::OkStatus();
}

namespace {

// --- the local file system --------------------------------------------------

class FdNode final : public Node {
 public:
  FdNode(int fd, FileInfo info) : Node(info), fd_(fd) {}
  ~FdNode() override { ::close(fd_); }

  absl::StatusOr<size_t> ReadSome(int64_t off, char* out,
                                  size_t n) const override {
    for (;;) {
      const ssize_t r = ::pread(fd_, out, n, off);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return absl::InternalError(std::strerror(errno));
    }
  }

  absl::StatusOr<std::vector<DirEntry>> ReadDir() const override {
    int dfd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return absl::InternalError(std::strerror(errno));
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      const int err = errno;
      ::close(dfd);
      return absl::InternalError(std::strerror(err));
    }
    std::vector<DirEntry> entries;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) {
          const int err = errno;
          ::closedir(d);
          return absl::InternalError(std::strerror(err));
        }
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
      }
      entries.push_back({std::string(name), dir});
    }
    ::closedir(d);
    return entries;
  }

 private:
  const int fd_;
};

class DirTree final : public Tree {
 public:
  explicit DirTree(std::string root)
      : root_(root.empty() ? "." : std::move(root)) {}

  absl::StatusOr<std::unique_ptr<Node>> Open(
      const std::string& name) const override {
    // name is cleaned and rooted, so it holds no ".." and stays under the root.
    // A NUL byte could only cut the path short: no such file can exist.
    if (name.find('\0') != std::string::npos)
      return absl::NotFoundError("NUL byte in the path");
    const std::string full = root_ + name;
    // O_NONBLOCK keeps a FIFO in the tree from stalling the request.
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return OpenError(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return OpenError(err);
    }
    FileInfo info;
    info.is_dir = S_ISDIR(st.st_mode);
    info.size = st.st_size;
    // The epoch itself counts as "no time", as an unset time would.
    if (!(st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0))
      info.mtime = st.st_mtim.tv_sec;
    return std::make_unique<FdNode>(fd, info);
  }

 private:
  const std::string root_;
};

// --- the built-in tree ------------------------------------------------------

class MemFile final : public Node {
 public:
  explicit MemFile(std::string_view data)
      : Node({false, static_cast<int64_t>(data.size()), std::nullopt}),
        data_(data) {}
  absl::StatusOr<size_t> ReadSome(int64_t off, char* out,
                                  size_t n) const override {
    if (off < 0) return absl::OutOfRangeError("negative offset");
    if (static_cast<uint64_t>(off) >= data_.size()) return 0;
    return data_.copy(out, n, static_cast<size_t>(off));
  }
  absl::StatusOr<std::vector<DirEntry>> ReadDir() const override {
    return absl::FailedPreconditionError("not a directory");
  }

 private:
  const std::string_view data_;
};

class MemRoot final : public Node {
 public:
  MemRoot() : Node({true, 0, std::nullopt}) {}
  absl::StatusOr<size_t> ReadSome(int64_t, char*, size_t) const override {
    return absl::FailedPreconditionError("is a directory");
  }
  absl::StatusOr<std::vector<DirEntry>> ReadDir() const override {
    return std::vector<DirEntry>{{"index.html", false}};
  }
};

class EmbeddedTree final : public Tree {
 public:
  absl::StatusOr<std::unique_ptr<Node>> Open(
      const std::string& name) const override {
    if (name == "/") return std::make_unique<MemRoot>();
    if (name == "/index.html")
      return std::make_unique<MemFile>(EmbeddedIndexHtml());
    return absl::NotFoundError("no such file in the built-in tree");
  }
};

}  // namespace

std::unique_ptr<Tree> NewEmbeddedTree() {
  return std::make_unique<EmbeddedTree>();
}

std::unique_ptr<Tree> NewDirTree(std::string root) {
  return std::make_unique<DirTree>(std::move(root));
}

}  // namespace stormtap::http
