// SharedFloats: an optional float vector that copies share and nobody changes in place. A
// copy costs a reference count, and two copies of one vector are told equal without
// reading it, so a list compared row by row at every commit (the cache directory of
// version 9) pays for the vectors only where a row got another one. A new value is
// assigned whole; the vector behind a SharedFloats is never written through.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace ormel {

class SharedFloats {
 public:
  SharedFloats() = default;
  SharedFloats(std::nullopt_t) {}
  SharedFloats(std::vector<float> v) : p_(std::make_shared<const std::vector<float>>(std::move(v))) {}
  SharedFloats(const std::optional<std::vector<float>>& v) {
    if (v) p_ = std::make_shared<const std::vector<float>>(*v);
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::vector<float>& operator*() const { return *p_; }
  const std::vector<float>* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }

  // Bit for bit the same (so -0.0 differs from 0.0), or both absent; a shared copy at once.
  bool same_bits(const SharedFloats& o) const {
    if (p_ == o.p_) return true;
    if (!p_ || !o.p_ || p_->size() != o.p_->size()) return false;
    return std::memcmp(p_->data(), o.p_->data(), p_->size() * sizeof(float)) == 0;
  }
  // By value, as an optional vector compares.
  bool operator==(const SharedFloats& o) const { return p_ == o.p_ || (p_ && o.p_ ? *p_ == *o.p_ : false); }

 private:
  std::shared_ptr<const std::vector<float>> p_;
};

}  // namespace ormel
