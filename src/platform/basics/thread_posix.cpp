/*
 * Runs a callable on a pthread with a chosen stack size and joins it, so the caller blocks until
 * the body ends.
 */
#include "platform/basics/thread.hpp"

#include <pthread.h>

#include "platform/basics/os_error.hpp"

namespace velmora::platform {

Result<void> run_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) return fail(os_error_text(rc));
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets a pointer to body in this frame; the join below keeps that frame alive while
  // the thread uses it.
  if (int rc = pthread_create(&thread, &attr, entry, &body); rc != 0) return fail(os_error_text(rc));
  if (int rc = pthread_join(thread, nullptr); rc != 0) return fail(os_error_text(rc));
  return ok();
}

}  // namespace velmora::platform
