// The listing of /dev: the machine's own gpiochip nodes hidden, the board's
// chips shown, through readdir and through scandir as libgpiod lists them.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "board.h"

namespace fake_board {
namespace {

// The directory streams on /dev: the real entries without the machine's own
// gpiochip nodes, then the board's.
struct DevListing {
  // Number of the board chip to hand out next; at kChipCount the listing is at its end.
  int next_chip = 0;
  // Set once the real stream has run out; from then on the real function is not called again for
  // this stream.
  bool real_done = false;
  // Storage for the board entry last returned, one per entry type. The next board entry on the
  // same stream overwrites it, as readdir permits.
  dirent entry{};
  dirent64 entry64{};
};
std::mutex g_dirs_mu;
std::map<DIR*, DevListing> g_dirs;

bool IsDevDir(const char* name) {
  return name && (std::strcmp(name, "/dev") == 0 || std::strcmp(name, "/dev/") == 0);
}

// ChipNumber moves `s` past what it parsed, so the empty check demands a full match: "gpiochip4"
// passes, "gpiochip4x" does not.
bool IsChipName(const char* name) {
  std::string_view s(name);
  return ChipNumber(s) >= 0 && s.empty();
}

// Runs in two phases, kept per stream in g_dirs: real entries are passed on, skipping chip nodes,
// until the real stream returns null; then each call builds one board chip in the member `slot`
// points to. Streams not in g_dirs go straight to the real function.
template <typename Entry, typename Real>
Entry* ReadDev(DIR* dir, Real real, Entry DevListing::*slot) {
  {
    std::lock_guard lock(g_dirs_mu);
    if (g_dirs.find(dir) == g_dirs.end()) return real(dir);
  }
  for (;;) {
    bool real_done;
    {
      std::lock_guard lock(g_dirs_mu);
      real_done = g_dirs[dir].real_done;
    }
    if (real_done) break;
    // A null here ends only the first phase, so errno goes back to the caller's value before the
    // board's chips follow.
    const int saved = errno;
    Entry* e = real(dir);
    if (!e) {
      errno = saved;
      std::lock_guard lock(g_dirs_mu);
      g_dirs[dir].real_done = true;
      break;
    }
    if (!IsChipName(e->d_name)) return e;
  }
  std::lock_guard lock(g_dirs_mu);
  DevListing& l = g_dirs[dir];
  // Null with errno untouched is how readdir reports the end.
  if (l.next_chip >= kChipCount) return nullptr;
  Entry& e = l.*slot;
  std::memset(&e, 0, sizeof e);
  e.d_ino = 1000 + l.next_chip;
  e.d_type = DT_CHR;
  e.d_reclen = sizeof e;
  std::snprintf(e.d_name, sizeof e.d_name, "gpiochip%d", l.next_chip);
  ++l.next_chip;
  return &e;
}

// scandir on /dev, as libgpiod's chip iterator lists the chips: the real
// entries that pass the filter, without the machine's gpiochip nodes, and the
// board's chips that pass it, sorted as asked.
template <typename Entry, typename Real, typename Filter, typename Compare>
int ScanDev(const char* name, Entry*** list, Filter filter, Compare compare, Real real) {
  if (!IsDevDir(name)) return real(name, list, filter, compare);
  Entry** found = nullptr;
  // No comparison yet: the order is settled below, once the board's chips are in the list too.
  const int n = real(name, &found, filter, nullptr);
  if (n < 0) return n;
  std::vector<Entry*> kept;
  for (int i = 0; i < n; ++i) {
    if (IsChipName(found[i]->d_name)) {
      // scandir allocates each entry separately, so a dropped one is freed here.
      std::free(found[i]);
    } else {
      kept.push_back(found[i]);
    }
  }
  std::free(found);
  for (int chip = 0; chip < kChipCount; ++chip) {
    // Allocated singly because the caller releases every entry with free().
    auto* e = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
    if (!e) break;
    e->d_ino = 1000 + chip;
    e->d_type = DT_CHR;
    e->d_reclen = sizeof(Entry);
    std::snprintf(e->d_name, sizeof e->d_name, "gpiochip%d", chip);
    if (filter && !filter(e)) {
      std::free(e);
      continue;
    }
    kept.push_back(e);
  }
  if (compare) {
    std::sort(kept.begin(), kept.end(), [compare](Entry* a, Entry* b) {
      return compare(const_cast<const Entry**>(&a), const_cast<const Entry**>(&b)) < 0;
    });
  }
  // At least one slot, since malloc(0) may return null and an empty result would then look like
  // ENOMEM.
  auto* out =
      static_cast<Entry**>(std::malloc(sizeof(Entry*) * std::max<std::size_t>(1, kept.size())));
  if (!out) {
    for (Entry* e : kept) std::free(e);
    errno = ENOMEM;
    return -1;
  }
  std::copy(kept.begin(), kept.end(), out);
  *list = out;
  return static_cast<int>(kept.size());
}

}  // namespace
}  // namespace fake_board

using namespace fake_board;

FAKE_EXPORT DIR* opendir(const char* name) {
  DIR* dir = C().opendir(name);
  if (dir && IsDevDir(name)) {
    std::lock_guard lock(g_dirs_mu);
    g_dirs[dir] = DevListing{};
  }
  return dir;
}

FAKE_EXPORT int closedir(DIR* dir) {
  {
    // Erased before the real close: afterwards another thread's opendir could receive the same
    // pointer, and its fresh state would be lost.
    std::lock_guard lock(g_dirs_mu);
    g_dirs.erase(dir);
  }
  return C().closedir(dir);
}

FAKE_EXPORT struct dirent* readdir(DIR* dir) {
  return ReadDev(dir, C().readdir, &DevListing::entry);
}

FAKE_EXPORT struct dirent64* readdir64(DIR* dir) {
  return ReadDev(dir, C().readdir64, &DevListing::entry64);
}

FAKE_EXPORT int scandir(const char* name, struct dirent*** list,
                        int (*filter)(const struct dirent*),
                        int (*compare)(const struct dirent**, const struct dirent**)) {
  return ScanDev(name, list, filter, compare, C().scandir);
}

FAKE_EXPORT int scandir64(const char* name, struct dirent64*** list,
                          int (*filter)(const struct dirent64*),
                          int (*compare)(const struct dirent64**, const struct dirent64**)) {
  return ScanDev(name, list, filter, compare, C().scandir64);
}
