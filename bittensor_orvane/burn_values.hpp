// How burn texts are read and shown, shared by the burn functions and the
// reports that show burns without calling them.
#pragma once

#include "runtime.hpp"

#include <cstddef>
#include <string_view>

namespace orvane::burns {

// float(text) for an exact str: true with the value, false when the
// interpreter's float() would raise TypeError or ValueError. Other errors throw.
bool parse_float(PyObject* text, double* out);

// The namespace's OWNER_BURN_DECIMALS when it is an int from 0 to 100, which the
// quick display path handles; -1 otherwise (then the caller takes the general
// path, which also reports a missing name).
int quick_decimals();

// format(x, ".<digits>f") for 0 <= digits <= 100, as ASCII characters.
class FixedText {
 public:
  // Throws PyError when the interpreter's formatting runs out of memory.
  FixedText(double x, int digits);
  std::string_view view() const noexcept { return {chars_, size_}; }

 private:
  // A sign, the 309 integral digits of the largest double, the point and up
  // to 100 places.
  static constexpr std::size_t kMaxSize = 1 + 309 + 1 + 100;
  char chars_[kMaxSize];
  std::size_t size_ = 0;
};

// format(x, ".<digits>f") for 0 <= digits <= 100, as a str.
Ref show_number(double x, int digits);

// repr(x), which is also str(x), of a float.
Ref float_repr(double x);

}  // namespace orvane::burns
