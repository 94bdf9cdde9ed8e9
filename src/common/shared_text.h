// An immutable text that every copy shares, as the host shares one str
// object among all who hold it: a value a file names once and many entries
// use (a label, a class name) costs its bytes once, and a copy costs a
// pointer. Reads as a const std::string.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace orvane {

class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(std::string text) : p_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}
  explicit SharedText(std::string_view text) : SharedText(std::string(text)) {}

  const std::string& str() const noexcept { return p_ ? *p_ : none(); }
  operator const std::string&() const noexcept { return str(); }
  operator std::string_view() const noexcept { return str(); }
  const char* c_str() const noexcept { return str().c_str(); }
  const char* data() const noexcept { return str().data(); }
  size_t size() const noexcept { return str().size(); }
  bool empty() const noexcept { return str().empty(); }

  // The one object behind this text and its copies (nullptr for the empty
  // text): two texts with one identity are equal without a look at their
  // bytes.
  const void* identity() const noexcept { return p_.get(); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.p_ == b.p_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.str() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    if (a.p_ == b.p_) return std::strong_ordering::equal;
    return a.str().compare(b.str()) <=> 0;
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
    return a.str().compare(b) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

 private:
  static const std::string& none() noexcept {
    static const std::string none;
    return none;
  }
  std::shared_ptr<const std::string> p_;
};

}  // namespace orvane
