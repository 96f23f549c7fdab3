#pragma once
// Models that can be written to and read from a model file. Each implementer
// also offers `static Model load(const std::string& path)`, the constructor
// that reads it back; callers always know the concrete type.
#include <string>

namespace ondrel_ml::persist {

class Persistable {
 public:
  virtual ~Persistable() = default;
  // Writes the whole file (created, or truncated and rewritten in place). A
  // failure part-way, or Ctrl-C (base::Cancelled), leaves the file empty
  // (see persist::BinWriter). Throws MlError.
  virtual void save(const std::string& path) const = 0;
};

}  // namespace ondrel_ml::persist

namespace ondrel_ml {
using persist::Persistable;
}  // namespace ondrel_ml
