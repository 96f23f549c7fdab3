#include "ondrel_gpu/layer/api.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ondrel_gpu::layer {

namespace {

Api table;
bool loaded = false;
std::mutex load_mutex;
bool forked = false;

bool fill(void* lib) {
#define ONDREL_GPU_LAYER_LOAD(name)                                                    \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(lib, "wgpu" #name)); \
  if (!table.name) return false;
  ONDREL_GPU_LAYER_FUNCTIONS(ONDREL_GPU_LAYER_LOAD)
#undef ONDREL_GPU_LAYER_LOAD
  return true;
}

}  // namespace

const Api* load(const std::string& path) {
  std::lock_guard lock(load_mutex);
  if (loaded) return &table;
  if (path.empty()) return nullptr;
  // Kept open for the life of the process: buffers may outlive every device.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  if (!fill(lib) || (table.GetVersion() >> 24) != kNativeMajorVersion) {
    table = Api{};
    dlclose(lib);
    return nullptr;
  }
  loaded = true;
  ::pthread_atfork(nullptr, nullptr, [] { forked = true; });
  return &table;
}

const Api& api() { return table; }

bool in_forked_child() noexcept { return forked; }

void end_forked_child_at_exit() noexcept {
#if defined(__GLIBC__)
  // The flag is a copy of the parent's in a child made by a child: that child
  // inherits the handler its parent registered, which already runs first.
  static bool registered = false;
  if (!forked || registered) return;
  // on_exit, not atexit: the handler needs the status the process exits with.
  registered = ::on_exit(
                   [](int status, void*) {
                     std::fflush(nullptr);
                     ::_exit(status);
                   },
                   nullptr) == 0;
#endif
}

}  // namespace ondrel_gpu::layer
