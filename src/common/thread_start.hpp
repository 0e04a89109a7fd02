// Starting a run's threads without exceptions: a thread the system cannot
// give (a process or memory limit) is reported as a failed start, so that the
// caller goes on with the threads it has. The starts of a run are counted in
// its records, where a test can make one of them fail.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace dorvex {

// The thread starts of one run. Read and written only by the thread that
// starts the run's threads.
struct ThreadStarts {
  unsigned failing_start = 0;  // the start (counted from 1) that fails as if refused; 0: none
  unsigned tried = 0;          // starts tried so far
};

// Starts `body` on `thread`; false, with `thread` left as it was, if it
// cannot be started.
template <class Body>
bool start_thread(ThreadStarts& starts, std::thread& thread, Body&& body) {
  if (++starts.tried == starts.failing_start) return false;
  try {
    thread = std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace dorvex
