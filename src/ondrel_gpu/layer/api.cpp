#include "ondrel_gpu/layer/api.hpp"

#include <dlfcn.h>
#include <pthread.h>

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

}  // namespace ondrel_gpu::layer
