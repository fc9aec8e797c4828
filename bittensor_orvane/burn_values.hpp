// How burn texts are read and shown, shared by the burn functions and the
// reports that show burns without calling them.
#pragma once

#include "runtime.hpp"

namespace orvane::burns {

// float(text) for an exact str: true with the value, false when the
// interpreter's float() would raise TypeError or ValueError. Other errors throw.
bool parse_float(PyObject* text, double* out);

// The namespace's OWNER_BURN_DECIMALS when it is an int from 0 to 100, which the
// quick display path handles; -1 otherwise (then the caller takes the general
// path, which also reports a missing name).
int quick_decimals();

// format(x, ".<digits>f") for 0 <= digits <= 100.
Ref show_number(double x, int digits);

}  // namespace orvane::burns
