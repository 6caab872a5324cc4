#pragma once

namespace kf {

// Common base of the framework's models (predictions, updates, transforms).
class ModelBase {
 public:
  virtual ~ModelBase() = default;
};

}  // namespace kf
