// Owned references and the one C++ exception that means "a Python error is set".
//
// Every function of the module that owns references holds them in `Ref`, so each
// path out of it, the error paths included, releases exactly what it took.
// Helpers that call into the C API throw `PyError` when the call failed; the
// entry points the interpreter calls catch it and return NULL, so no C++
// exception ever crosses into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace orvane {

// Thrown after a C API call failed with a Python exception set.
struct PyError {};

[[noreturn]] inline void throw_error() { throw PyError{}; }

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (which may be NULL).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  // Takes over the result of a C API call that returns a new reference or
  // NULL with an error set; throws on NULL.
  static Ref check(PyObject* p) {
    if (p == nullptr) throw_error();
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() noexcept { Py_CLEAR(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// For C API calls returning -1 on error.
inline int check_int(int r) {
  if (r < 0) throw_error();
  return r;
}

inline Py_ssize_t check_size(Py_ssize_t r) {
  if (r < 0 && PyErr_Occurred()) throw_error();
  return r;
}

}  // namespace orvane
