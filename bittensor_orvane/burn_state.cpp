// Burn values and state: how a subnet's owner burn is read from a row, shown and
// compared; the JSON state file; the comparison of two burn maps.
#include "bodies.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace orvane::bodies {
namespace {

const Text k_incentive_burn{"incentive_burn"};
const Text k_zero{"0"};
const Text k_OWNER_BURN_DECIMALS{"OWNER_BURN_DECIMALS"};

// Whether a float text can start with `c`: a digit, a sign, a point, or the
// first letter of inf, infinity or nan. Saves raising and clearing an error for
// most texts that are not numbers.
bool could_start_number(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'i' || c == 'I' ||
         c == 'n' || c == 'N';
}

// Parses [s, last) when it is a plain decimal number (an optional minus, digits
// with at most one point, an optional exponent): true with the correctly
// rounded value, as the interpreter's own parser gives it. False when the text
// has another form; the caller then asks that parser.
bool parse_plain_decimal(const char* s, const char* last, double* out) {
  const char* const start = s;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool negative = s < last && *s == '-';
  if (negative) ++s;
  unsigned long long mantissa = 0;
  int significant = 0;  // digits in the mantissa after leading zeros
  int digits = 0;
  int scale = 0;  // power of ten the mantissa is to be multiplied by
  for (; s < last && digit(*s); ++s, ++digits) {
    if (significant < 19 && (mantissa != 0 || *s != '0')) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*s - '0');
      ++significant;
    } else if (mantissa != 0) {
      ++significant, ++scale;
    }
  }
  if (s < last && *s == '.') {
    for (++s; s < last && digit(*s); ++s, ++digits) {
      if (significant < 19 && (mantissa != 0 || *s != '0')) {
        mantissa = mantissa * 10 + static_cast<unsigned>(*s - '0');
        ++significant;
        --scale;
      } else if (mantissa == 0) {
        --scale;
      } else {
        ++significant;
      }
    }
  }
  if (digits == 0) return false;
  long exponent = 0;
  if (s < last && (*s == 'e' || *s == 'E')) {
    ++s;
    const bool exp_negative = s < last && *s == '-';
    if (s < last && (*s == '+' || *s == '-')) ++s;
    if (s == last) return false;
    for (; s < last && digit(*s); ++s) {
      if (exponent < 100000) exponent = exponent * 10 + (*s - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (s != last) return false;
  // Exact mantissa and power of ten: one IEEE operation, correctly rounded.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const long e = exponent + scale;
  if (significant <= 15 && e >= -22 && e <= 22) {
    double value = static_cast<double>(mantissa);
    value = e < 0 ? value / kPowers[-e] : value * kPowers[e];
    *out = negative ? -value : value;
    return true;
  }
  auto [ptr, ec] = std::from_chars(start, last, *out);
  return ec == std::errc() && ptr == last;
}

// float(text) for an exact str: true with the value, or false when the
// interpreter's float() raises TypeError or ValueError. Other errors throw.
//
// ASCII texts without underscores are parsed here exactly as float() parses
// them (ASCII whitespace stripped, then the interpreter's own strtod); any other
// text goes through float() itself.
bool parse_float(PyObject* text, double* out) {
  if (PyUnicode_IS_ASCII(text)) {
    const char* s = static_cast<const char*>(PyUnicode_DATA(text));
    const char* last = s + PyUnicode_GET_LENGTH(text);
    while (s < last && Py_ISSPACE(*s)) ++s;
    while (last > s && Py_ISSPACE(last[-1])) --last;
    if (s == last) return false;
    if (parse_plain_decimal(s, last, out)) return true;
    // Underscores and NULs need the interpreter's own checks.
    if (std::find_if(s, last, [](char c) { return c == '_' || c == '\0'; }) == last) {
      if (!could_start_number(*s)) return false;
      char* end = nullptr;
      double x = PyOS_string_to_double(s, &end, nullptr);
      if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_error();
        PyErr_Clear();
        return false;
      }
      if (end != last) return false;
      *out = x;
      return true;
    }
  }
  PyObject* value = PyFloat_FromString(text);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
      throw_error();
    }
    PyErr_Clear();
    return false;
  }
  *out = PyFloat_AS_DOUBLE(value);
  Py_DECREF(value);
  return true;
}

bool is_type_or_value_error() {
  return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

}  // namespace

Ref owner_burn_from_row(Call& c) {
  c.line = 102;
  PyObject* value = nullptr;
  check_int(PyDict_GetItemRef(c.arg[0], k_incentive_burn.get(), &value));
  Ref burn = Ref::steal(value);
  if (!burn || !truth(burn.get())) return Ref::borrow(k_zero.get());
  return to_str(burn.get());
}

Ref format_owner_burn(Call& c) {
  PyObject* value = c.arg[0];
  c.line = 107;
  double x;
  if (!parse_float(value, &x)) return Ref::borrow(value);
  Ref decimals = global(k_OWNER_BURN_DECIMALS);
  if (PyLong_CheckExact(decimals.get())) {
    int overflow = 0;
    long digits = PyLong_AsLongAndOverflow(decimals.get(), &overflow);
    if (overflow == 0 && digits >= 0 && digits <= 100) {
      char* text = PyOS_double_to_string(x, 'f', static_cast<int>(digits), 0, nullptr);
      if (text == nullptr) throw_error();
      PyObject* result = PyUnicode_FromString(text);
      PyMem_Free(text);
      return Ref::check(result);
    }
  }
  // Any other precision: build the format specification and let format() judge it.
  try {
    Ref digits = Ref::check(PyObject_Str(decimals.get()));
    Ref dot = new_str(".");
    Ref spec = Ref::check(PyNumber_Add(dot.get(), digits.get()));
    Ref f = new_str("f");
    spec = Ref::check(PyNumber_Add(spec.get(), f.get()));
    Ref number = new_float(x);
    return Ref::check(PyObject_Format(number.get(), spec.get()));
  } catch (PyError&) {
    if (!is_type_or_value_error()) throw;
    PyErr_Clear();
    return Ref::borrow(value);
  }
}

Ref owner_burn_changed(Call& c) {
  c.line = 114;
  double old_value, new_value;
  if (parse_float(c.arg[0], &old_value) && parse_float(c.arg[1], &new_value)) {
    return Ref::borrow(std::fabs(old_value - new_value) > c.num[2] ? Py_True : Py_False);
  }
  c.line = 116;
  int differ = check_int(PyObject_RichCompareBool(c.arg[0], c.arg[1], Py_NE));
  return Ref::borrow(differ ? Py_True : Py_False);
}

Ref load_burn_state(Call&) { not_built("load_burn_state"); }
Ref save_burn_state(Call&) { not_built("save_burn_state"); }
Ref diff_burns(Call&) { not_built("diff_burns"); }

}  // namespace orvane::bodies
