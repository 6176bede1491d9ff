// Whole files: reading one, replacing one durably, and appending to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.h"
#include "platform/fd.h"

namespace kestrava {

// What tells one version of a file from another without reading it: a file
// replaced (a package update renames new files over the old ones) or written
// in place has another inode or change time.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A regular file open for reading. Open neither follows a link in the last
// place (O_NOFOLLOW) nor waits (O_NONBLOCK: a FIFO or a device is never
// waited for), and checks the type on the open descriptor: anything but a
// regular file is "no such file".
class RegularFile {
 public:
  // False with `ec` set on failure.
  bool Open(const std::filesystem::path& p, std::error_code& ec);
  const FileStamp& stamp() const { return stamp_; }
  // The whole content (as far as it goes: a file that shrank meanwhile
  // gives what is left). False with `ec` set on failure.
  bool ReadAll(std::string& content, std::error_code& ec);

 private:
  Fd fd_;
  FileStamp stamp_;
};

// Opens `filename` for reading and closes it again: the plain system error
// ("open <filename>: ...") for a file that is missing or may not be read.
Error CheckReadable(const std::string& filename);

// Appends the whole content of `filename` to `text`.
Error ReadFile(const std::string& filename, std::string& text);

// Writes a complete new file beside `filename` and renames it over the old
// one, so that a crash or power cut leaves either the old or the new content
// on disk, never an empty or partial file. A symbolic link stays in place
// (the file it points to is replaced); the old file's mode and, where the
// process may, its owner carry over. Where no file can be made beside it,
// the file is written in place. Callers that may replace the same file at
// the same time order their calls themselves.
// With `mode`, the new file gets exactly that mode instead (0600 for a file
// of secrets), made so from its creation on.
Error ReplaceFileDurably(const std::string& filename, std::string_view text, int mode = -1);

// Removes the temporary files that replacements of `filename` killed
// half-way left behind: only names of exactly the pattern they make, and
// only those of this process (call it while no replacement of this file
// runs) or of a process that no longer runs, so that another program that
// replaces the file right now keeps its temporary file.
void RemoveReplaceLeftovers(const std::string& filename);

// Opens `filename` for appending, creating it (mode 0644) when it is missing.
Error OpenForAppend(const std::string& filename, Fd& fd);

// One write of `size` bytes at the end of a file opened for appending, with
// no buffer in between, so that what was written is in the file however the
// process ends; safe in a signal handler. A failed or short write is not
// retried: the bytes written, or -1.
long AppendOnce(const Fd& fd, const void* data, std::size_t size);

}  // namespace kestrava
