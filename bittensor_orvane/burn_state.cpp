// Burn values and state: how a subnet's owner burn is read from a row, shown and
// compared; the JSON state file; the comparison of two burn maps.
#include "bodies.hpp"

#include <cmath>

namespace orvane::bodies {
namespace {

const Text k_incentive_burn{"incentive_burn"};
const Text k_zero{"0"};
const Text k_OWNER_BURN_DECIMALS{"OWNER_BURN_DECIMALS"};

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
    bool plain = true;
    for (const char* p = s; p < last; ++p) {
      if (*p == '_' || *p == '\0') {
        plain = false;
        break;
      }
    }
    if (plain) {
      while (s < last && Py_ISSPACE(*s)) ++s;
      while (last > s && Py_ISSPACE(last[-1])) --last;
      if (s == last) return false;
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
