#include "platform/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#include "platform/fd.h"
#include "platform/format.h"

namespace kestrava {
namespace {

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + name, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The plain way: truncate and write in place. Used where no file can be made
// beside the target, e.g. a directory the program may not write to.
Error WriteInPlace(const std::string& filename, std::string_view text, int mode = -1) {
  Fd fd(::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode < 0 ? 0644 : mode));
  if (!fd.ok()) return Error::FromErrno("open " + filename, errno);
  if (mode >= 0 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return Error::FromErrno("chmod " + filename, errno);
  }
  if (Error err = WriteAll(fd.get(), text, filename)) return err;
  if (fd.Close() != 0) return Error::FromErrno("close " + filename, errno);
  return {};
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A symbolic link stays in place: the file it points to is the one replaced,
// and its temporary files lie beside that file. Empty when the link cannot be
// resolved.
std::string ReplaceTarget(const std::string& filename) {
  struct stat link_st;
  if (::lstat(filename.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(filename.c_str(), resolved) == nullptr) return "";
    return resolved;
  }
  return filename;
}

std::string TempName(const std::string& target, long pid, unsigned n) {
  return fmt::format("{}.{}.{}.tmp", target, pid, n);
}

// The pid in `name` when it is exactly "<base>.<pid>.<n>.tmp" with decimal
// numbers as TempName writes them, else 0.
long LeftoverPid(std::string_view name, std::string_view base) {
  auto number = [](std::string_view s, auto& value) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;  // no sign, no blank
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
  };
  if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.' ||
      !name.ends_with(".tmp")) {
    return 0;
  }
  name = name.substr(base.size() + 1, name.size() - base.size() - 1 - 4);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return 0;
  long pid = 0;
  unsigned n = 0;
  if (!number(name.substr(0, dot), pid) || !number(name.substr(dot + 1), n)) return 0;
  return pid;
}

// The temporary files of killed replacements beside `target`, as
// RemoveReplaceLeftovers describes.
void RemoveLeftovers(const std::string& target) {
  const std::string dir = DirectoryOf(target), base = BaseOf(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const long self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const long pid = LeftoverPid(e->d_name, base);
    if (pid <= 0) continue;
    if (pid != self && !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) continue;
    // Through the directory's descriptor: the name is the one just read.
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Makes a new, empty file beside `target`; its name is returned in `name`.
Fd CreateTempBeside(const std::string& target, std::string& name, int mode) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = TempName(target, ::getpid(), counter++);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return Fd(fd);
  }
  return Fd(-1);
}

}  // namespace

bool RegularFile::Open(const std::filesystem::path& p, std::error_code& ec) {
  fd_ = Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd_.ok()) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd_.Reset();
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  stamp_ = FileStamp{.dev = static_cast<std::uint64_t>(st.st_dev),
                     .ino = static_cast<std::uint64_t>(st.st_ino),
                     .size = static_cast<std::uint64_t>(st.st_size),
                     .mtime_sec = st.st_mtim.tv_sec,
                     .mtime_nsec = st.st_mtim.tv_nsec,
                     .ctime_sec = st.st_ctim.tv_sec,
                     .ctime_nsec = st.st_ctim.tv_nsec};
  return true;
}

bool RegularFile::ReadAll(std::string& content, std::error_code& ec) {
  content.resize(static_cast<std::size_t>(stamp_.size));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n =
        ::pread(fd_.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  return true;
}

Error CheckReadable(const std::string& filename) {
  Fd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Error::FromErrno("open " + filename, errno);
  return {};
}

Error ReadFile(const std::string& filename, std::string& text) {
  Fd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Error::FromErrno("open " + filename, errno);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read " + filename, errno);
    if (n == 0) return {};
    text.append(buf, static_cast<std::size_t>(n));
  }
}

Error ReplaceFileDurably(const std::string& filename, std::string_view text, int mode) {
  const std::string target = ReplaceTarget(filename);
  if (target.empty()) return WriteInPlace(filename, text, mode);

  // The rename needs only the directory's write permission; the file's own
  // must hold too, as it would for writing in place. Opening it for writing
  // (without truncating) asks exactly that, and fails with the same error.
  {
    Fd probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    const int open_errno = errno;
    if (!probe.ok() && open_errno != ENOENT) {
      return Error::FromErrno("open " + filename, open_errno);
    }
  }

  RemoveLeftovers(target);
  std::string temp;
  Fd fd = CreateTempBeside(target, temp, mode < 0 ? 0644 : mode);
  if (!fd.ok()) return WriteInPlace(filename, text, mode);

  auto fail = [&temp](Error err) {
    ::unlink(temp.c_str());
    return err;
  };
  if (Error err = WriteAll(fd.get(), text, temp)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(Error::FromErrno("sync " + temp, errno));
  struct stat old_st;
  if (mode >= 0) {
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
      return fail(Error::FromErrno("chmod " + temp, errno));
    }
  } else if (::stat(target.c_str(), &old_st) == 0) {
    if (::fchmod(fd.get(), old_st.st_mode & 07777) != 0) {
      return fail(Error::FromErrno("chmod " + temp, errno));
    }
    // Only a privileged process may give the file away; otherwise the new
    // file belongs to us, which is what the old one was written as anyway.
    [[maybe_unused]] int ignored = ::fchown(fd.get(), old_st.st_uid, old_st.st_gid);
  }
  if (fd.Close() != 0) return fail(Error::FromErrno("close " + temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(Error::FromErrno("rename " + temp + " " + target, errno));
  }

  // The rename itself is durable only once the directory is on disk.
  const std::string dir = DirectoryOf(target);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return Error::FromErrno("open " + dir, errno);
  // Some file systems cannot sync a directory; the file is in place then.
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) {
    return Error::FromErrno("sync " + dir, errno);
  }
  return {};
}

void RemoveReplaceLeftovers(const std::string& filename) {
  if (const std::string target = ReplaceTarget(filename); !target.empty()) {
    RemoveLeftovers(target);
  }
}

Error OpenForAppend(const std::string& filename, Fd& fd) {
  fd = Fd(::open(filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.ok()) return Error::FromErrno("open " + filename, errno);
  return {};
}

long AppendOnce(const Fd& fd, const void* data, std::size_t size) {
  return ::write(fd.get(), data, size);
}

}  // namespace kestrava
