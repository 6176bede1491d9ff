// The threads of this test process, as the kernel lists them. An ended and
// joined thread can stay on that list a moment longer (much longer under
// qemu), so a count taken just after a join may still include it: tests
// compare with <= when they check that nothing was left behind.
#pragma once

#include <dirent.h>

namespace kestrava::testing {

inline int ThreadsOfProcess() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace kestrava::testing
