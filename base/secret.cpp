/*
 * Allocates, fills, moves and wipes the buffers; the destructor and move assignment both go
 * through Wipe(), so old bytes are zeroed before they are freed.
 */
#include "base/secret.h"

#include <string.h>  // explicit_bzero

#include <cstring>
#include <utility>

namespace base {

Secret::Secret(size_t size) : bytes_(size != 0 ? new char[size + 1]() : nullptr), size_(size) {}

Secret::Secret(std::string_view bytes) : Secret(bytes.size()) {
  if (!bytes.empty()) std::memcpy(bytes_.get(), bytes.data(), bytes.size());
}

// A moved size_t keeps its value, so size_ is set to 0 explicitly; view() would otherwise pair ""
// with the old length.
Secret::Secret(Secret&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Wipe() noexcept {
  // Unlike a plain memset before a free, this call is not optimised away.
  if (bytes_) explicit_bzero(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

WipedOnExit::~WipedOnExit() { explicit_bzero(text_.data(), text_.size()); }

}  // namespace base
