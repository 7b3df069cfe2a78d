// Before main: the test program's main thread enters the real-time class
// (best effort), so the frame-paced threads and programs it starts keep their
// deadlines on a machine loaded with ordinary work, as they do on air.
#include "tests/support/proc/test_support.h"

namespace {
const bool realtime = vorlix_test::realtime_best_effort();
} // namespace
