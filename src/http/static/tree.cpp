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
      return absl::NotFoundError(std::strerror(err));
    case EACCES:
    case EPERM:
      return absl::PermissionDeniedError(std::strerror(err));
    default:
      return absl::InternalError(std::strerror(err));
  }
}

// --- the local file system --------------------------------------------------

class FdNode final : public Node {
 public:
  FdNode(int fd, FileInfo info) : Node(info), fd_(fd) {}
  ~FdNode() override { ::close(fd_); }

  absl::Status ReadAt(int64_t off, int64_t n, std::string& out) const override {
    const size_t base = out.size();
    out.resize(base + static_cast<size_t>(n));
    int64_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, out.data() + base + done,
                          static_cast<size_t>(n - done), off + done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        const int err = r < 0 ? errno : 0;
        out.resize(base);
        return absl::InternalError(err != 0 ? std::strerror(err)
                                            : "unexpected end of file");
      }
      done += r;
    }
    return absl::OkStatus();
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
  absl::Status ReadAt(int64_t off, int64_t n, std::string& out) const override {
    if (off < 0 || n < 0 || off + n > info().size)
      return absl::OutOfRangeError("read past the end of the file");
    out.append(data_.substr(static_cast<size_t>(off), static_cast<size_t>(n)));
    return absl::OkStatus();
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
  absl::Status ReadAt(int64_t, int64_t, std::string&) const override {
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
