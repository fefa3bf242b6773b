// A secret's bytes: a password, a salted password, a key.
//
// A Secret holds exactly the bytes it was made with (its buffer is never grown, so no copy is
// left behind in freed memory by a reallocation) and wipes them when it is destroyed or moved
// from. It can be moved but not copied, so a second copy is only ever made on purpose, as another
// Secret. It is always followed by a NUL byte, for the C interfaces that take one (they see the
// secret cut at an embedded NUL, so callers that hand it on refuse those first).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Secret {
 public:
  Secret() = default;
  // size bytes of zeros, to be filled through data().
  explicit Secret(size_t size);
  // A copy of bytes.
  explicit Secret(std::string_view bytes);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_ ? bytes_.get() : ""; }
  const char* c_str() const { return data(); }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(bytes_.get()); }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }

 private:
  void Wipe() noexcept;

  std::unique_ptr<char[]> bytes_;  // size_ bytes and a NUL; null when empty
  size_t size_ = 0;
};

// Wipes a std::string's bytes when it goes out of scope, for a secret that a library hands over
// only as one (std::getline); the string itself is kept.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::string& text) : text_(text) {}
  ~WipedOnExit();
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace base
