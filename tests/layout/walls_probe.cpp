// Must not compile as a source of bus/, which sees only itself and the
// directories below it (cmake/layers.cmake): its include of threads/ runs
// down and builds, its include of host/ runs back up.
#include "host/dvrcore.h"
#include "threads/mutexlock.h"

int main() { return g_pDVRCore != nullptr; }
