// What every function body of the module shares: the bound arguments of a call,
// the text constants, name lookups in the module namespace at the moment of use,
// calls, typed-value checks and traceback entries.
#pragma once

#include "pyref.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace orvane {

inline constexpr int kMaxParams = 6;

// The bound arguments of one call of a module function, handed to its body
// after binding, conversions and exact-type checks succeeded.
struct Call {
  // One entry per parameter in declaration order, every one set (defaults
  // included). Borrowed: the caller's arguments outlive the call.
  PyObject* const* arg;
  // Float parameters as converted on entry (only meaningful at their index).
  double num[kMaxParams];
  // The source line of the statement being run, for the traceback entry
  // added when an exception leaves the body.
  int line;
};

using Body = Ref (*)(Call&);

// An interned str made when the module is executed and kept for the life of the
// process. Declare one per text a source needs, at namespace scope:
//   static const Text k_get{"get"};
class Text {
 public:
  explicit Text(const char* text) noexcept;
  PyObject* get() const noexcept { return obj_; }
  const char* c_str() const noexcept { return text_; }

  // Creates every registered text; false with an error set on failure.
  static bool create_all() noexcept;
  static bool created() noexcept;

 private:
  friend Ref global(const Text& name);
  friend Ref look_up(const Text& name);
  friend bool name_kept(const Text& name) noexcept;

  const char* text_;
  PyObject* obj_ = nullptr;
  Text* next_;
  // What `global` last found under this name, borrowed from the dict that
  // holds it, and the namespace version it was found at (see runtime.cpp).
  mutable PyObject* found_ = nullptr;
  mutable std::uint64_t found_at_ = 0;
};

// ---- the module namespace -------------------------------------------------

// Process-wide frame state, written only while the module is created and
// executed (the import machinery serialises both).
struct FrameState {
  PyObject* module = nullptr;    // the registered module object (strong)
  PyObject* dict = nullptr;      // its namespace (borrowed from the module)
  PyObject* builtins = nullptr;  // the builtins module's dict (strong)
  PyObject* open = nullptr;      // built-ins kept at exec (strong)
  PyObject* sorted = nullptr;
  PyObject* enumerate = nullptr;
};
extern FrameState g_frame;

// The module's namespace dict (borrowed; the module lives for the process).
PyObject* module_dict() noexcept;

// Moves on at every change of the namespace or the builtins while both are
// watched (runtime.cpp).
extern std::uint64_t g_names_version;

// The lookup itself, of a name not found at the current version.
Ref look_up(const Text& name);

// A module-level name as seen right now: the namespace, then the builtins
// module; NameError "name '...' is not defined" when neither has it.
inline Ref global(const Text& name) {
  if (name.found_at_ == g_names_version) return Ref::borrow(name.found_);
  return look_up(name);
}

// Whether `global(name)` now answers from its last lookup, without a lookup
// (which may run Python code: a key's __eq__ in the namespace).
inline bool name_kept(const Text& name) noexcept { return name.found_at_ == g_names_version; }

// Lets `global` keep what it found until the namespace or the builtins change
// (exec step 5, once both dicts are known). Where the interpreter has no dict
// watcher left for us, names are simply looked up at every use.
void watch_namespace() noexcept;

// The built-ins kept when the module was executed.
PyObject* builtin_open() noexcept;
PyObject* builtin_sorted() noexcept;
PyObject* builtin_enumerate() noexcept;

// ---- calls ----------------------------------------------------------------

template <class... A>
Ref call(PyObject* callable, A... args) {
  PyObject* argv[] = {nullptr, args...};
  return Ref::check(PyObject_Vectorcall(callable, argv + 1,
                                        sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <>
inline Ref call<>(PyObject* callable) {
  return Ref::check(PyObject_CallNoArgs(callable));
}

// Calls the module-level name `name` (looked up now) with positional arguments.
template <class... A>
Ref call_global(const Text& name, A... args) {
  Ref fn = global(name);
  return call(fn.get(), args...);
}

template <class... A>
Ref call_method(PyObject* self, const Text& name, A... args) {
  PyObject* argv[] = {self, args...};
  return Ref::check(PyObject_VectorcallMethod(
      name.get(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Whether `obj` is one of the module's own function objects, the one whose body
// is `body`. A caller that looked such a function up may then decide a call
// with exactly its body's logic itself, skipping the binding, where the
// arguments need no conversion or check (defined in orvane.cpp).
bool is_module_function(PyObject* obj, Body body) noexcept;

// callable(*positional, **keywords), the keywords given as (name, value) pairs.
Ref call_with_keywords(PyObject* callable, std::initializer_list<PyObject*> positional,
                       std::initializer_list<std::pair<const Text*, PyObject*>> keywords);

// Attribute of an object; throws with the interpreter's AttributeError.
inline Ref attr(PyObject* obj, const Text& name) {
  return Ref::check(PyObject_GetAttr(obj, name.get()));
}

// ---- small conversions ------------------------------------------------------

inline bool truth(PyObject* obj) { return check_int(PyObject_IsTrue(obj)) != 0; }

inline Ref new_str(const char* text) { return Ref::check(PyUnicode_FromString(text)); }

inline Ref new_float(double value) { return Ref::check(PyFloat_FromDouble(value)); }

inline Ref new_int(long long value) { return Ref::check(PyLong_FromLongLong(value)); }

// str(obj), the str itself for an exact str.
Ref to_str(PyObject* obj);

// format(obj, ""): the text an f-string gives for {obj}.
Ref format_empty(PyObject* obj);

// The value, when it is exactly `type` or None; otherwise TypeError
// "Expected <expected>, got <type name>".
void expect_type(PyObject* value, PyTypeObject* type, const char* expected);

// obj.get(key) (or obj.get(key, fallback)): an exact dict is read directly,
// anything else through its own `get` method.
Ref get_member(PyObject* obj, const Text& key);
Ref get_member(PyObject* obj, const Text& key, PyObject* fallback);

// sys.stderr.write(text), looked up through the namespace's `sys`.
void stderr_write(PyObject* text);

// A body that a later piece of work brings: raises NotImplementedError.
[[noreturn]] inline void not_built(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", name);
  throw_error();
}

// ---- statements ------------------------------------------------------------------

// `t_1, ..., t_n = value` into out[0..n): a tuple or list of n items directly,
// anything else by iterating it. Another count raises ValueError
// "too many values to unpack (expected n)" or "need more than k values to unpack".
void unpack(PyObject* value, int n, Ref* out);

// Gives the exception being raised `handled` as its __context__, as raising
// inside an except clause for `handled` does (see runtime.cpp).
void chain_context(PyObject* handled) noexcept;

// A special method looked up on the type, as the `with` statement does, bound
// to `obj`; empty when the type lacks it.
Ref special_method(PyObject* obj, const Text& name);

extern const Text k_enter;
extern const Text k_exit;

// `with manager as value: body(value)`, run as the interpreter runs it. Returns
// false when __exit__ swallowed an exception of the body.
template <class Fn>
bool with_context(PyObject* manager, Fn&& body) {
  Ref enter = special_method(manager, k_enter);
  if (!enter) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(manager)->tp_name);
    throw_error();
  }
  Ref exit = special_method(manager, k_exit);
  if (!exit) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the context manager protocol "
                 "(missed __exit__ method)",
                 Py_TYPE(manager)->tp_name);
    throw_error();
  }
  Ref value = call(enter.get());
  try {
    body(value.get());
  } catch (PyError&) {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    bool swallowed;
    try {
      Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
      Ref verdict = call(exit.get(), reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(),
                         tb ? tb.get() : Py_None);
      swallowed = truth(verdict.get());
    } catch (PyError&) {
      chain_context(exc.get());
      throw;
    }
    if (swallowed) return false;
    PyErr_SetRaisedException(exc.release());
    throw;
  }
  call(exit.get(), Py_None, Py_None, Py_None);
  return true;
}

// `try: return body()` / `except <clause()> as exc: return handler(exc)`, in a
// body whose statements set c.line. The class is looked up only when an
// exception arrives, as an except clause does; an exception it does not name
// passes on unchanged, entered at the line that raised it, and one raised by
// the lookup or the handler carries the caught exception as its context.
template <class Body, class Clause, class Handler>
Ref try_except(Call& c, Body&& body, Clause&& clause, Handler&& handler) {
  try {
    return body();
  } catch (PyError&) {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    const int failed_line = c.line;
    try {
      Ref cls = clause();
      if (!PyErr_GivenExceptionMatches(exc.get(), cls.get())) {
        c.line = failed_line;
        PyErr_SetRaisedException(exc.release());
        throw_error();
      }
      return handler(exc.get());
    } catch (PyError&) {
      if (exc) chain_context(exc.get());
      throw;
    }
  }
}

// ---- ordering ------------------------------------------------------------------------

// An int used as a sort key: a C integer when it fits in 64 bits, otherwise
// the int object itself.
struct IntKey {
  long long value = 0;
  int range = 0;  // -1 below, 0 within, 1 above the 64-bit range
  Ref big;        // the int, when range is not 0
};

// The key of an exact int.
IntKey int_key(PyObject* integer);

// Indices in ascending key order, equal keys in their given order: the order
// the interpreter's stable sorted() gives.
std::vector<std::size_t> stable_order(const std::vector<IntKey>& keys);

// ---- traceback entries --------------------------------------------------------

// Adds an entry for `dotted_name` at `line` of the module's source to the
// traceback of the exception being raised.
void add_traceback(const char* dotted_name, int line) noexcept;

}  // namespace orvane
