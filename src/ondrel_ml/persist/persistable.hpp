#pragma once
// Models that can be written to and read from a model file. Each implementer
// also offers `static Model load(const std::string& path)`, the constructor
// that reads it back; callers always know the concrete type.
#include <string>

namespace ondrel_ml::persist {

class Persistable {
 public:
  virtual ~Persistable() = default;
  // Writes the whole file, which takes the path's place only once complete:
  // a failure part-way, or Ctrl-C (base::Cancelled), leaves the path as it
  // was (see persist::BinWriter). Throws MlError.
  virtual void save(const std::string& path) const = 0;
};

}  // namespace ondrel_ml::persist

namespace ondrel_ml {
using persist::Persistable;
}  // namespace ondrel_ml
