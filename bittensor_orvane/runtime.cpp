// Shared helpers of the function bodies: text constants, namespace lookups,
// typed-value checks and traceback entries.
#include "runtime.hpp"

#include <frameobject.h>

#include <algorithm>
#include <map>
#include <vector>
#include <utility>

namespace orvane {

FrameState g_frame;

// ---- text constants -----------------------------------------------------------

namespace {
Text* g_texts = nullptr;  // registration list, built during static initialisation
bool g_texts_created = false;
}  // namespace

Text::Text(const char* text) noexcept : text_(text), next_(g_texts) { g_texts = this; }

bool Text::create_all() noexcept {
  if (g_texts_created) return true;
  for (Text* t = g_texts; t != nullptr; t = t->next_) {
    if (t->obj_ != nullptr) continue;
    t->obj_ = PyUnicode_InternFromString(t->text_);
    if (t->obj_ == nullptr) return false;
  }
  g_texts_created = true;
  return true;
}

bool Text::created() noexcept { return g_texts_created; }

// ---- namespace ------------------------------------------------------------------

PyObject* module_dict() noexcept { return g_frame.dict; }
PyObject* builtin_open() noexcept { return g_frame.open; }
PyObject* builtin_sorted() noexcept { return g_frame.sorted; }
PyObject* builtin_enumerate() noexcept { return g_frame.enumerate; }

// Names are looked up at every use, and most uses find what the last one
// found. A dict watcher on the namespace and on the builtins moves a version on
// at every change of either (an assignment, a deletion, clear(), update(), ...),
// and a name whose last lookup was made at the current version is answered
// from that lookup. The interpreter calls the watcher before it applies the
// change, so the value kept, borrowed, is still held by its dict whenever its
// version is current. What is found while the dicts are not watched is not
// kept.
std::uint64_t g_names_version = 1;

namespace {

bool g_names_watched = false;
int g_watcher_id = -1;

int names_changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  ++g_names_version;
  return 0;
}

}  // namespace

void watch_namespace() noexcept {
  ++g_names_version;
  g_names_watched = false;
  if (g_watcher_id < 0) {
    g_watcher_id = PyDict_AddWatcher(names_changed);
    if (g_watcher_id < 0) {
      PyErr_Clear();  // every id taken: no caching, same results
      return;
    }
  }
  if (PyDict_Watch(g_watcher_id, g_frame.dict) < 0 ||
      PyDict_Watch(g_watcher_id, g_frame.builtins) < 0) {
    PyErr_Clear();
    return;
  }
  g_names_watched = true;
}

Ref look_up(const Text& name) {
  // Taken before the lookup: a key's __eq__ run by it may change the dicts,
  // and what it found then is not kept.
  const std::uint64_t version = g_names_version;
  PyObject* value = nullptr;
  if (check_int(PyDict_GetItemRef(g_frame.dict, name.get(), &value)) == 0 &&
      check_int(PyDict_GetItemRef(g_frame.builtins, name.get(), &value)) == 0) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    throw_error();
  }
  if (g_names_watched) {
    name.found_ = value;
    name.found_at_ = version;
  }
  return Ref::steal(value);
}

// ---- conversions ----------------------------------------------------------------

Ref to_str(PyObject* obj) {
  if (PyUnicode_CheckExact(obj)) return Ref::borrow(obj);
  return Ref::check(PyObject_Str(obj));
}

Ref format_empty(PyObject* obj) {
  if (PyUnicode_CheckExact(obj)) return Ref::borrow(obj);
  if (PyLong_CheckExact(obj)) return Ref::check(PyObject_Str(obj));
  return Ref::check(PyObject_Format(obj, nullptr));
}

void expect_type(PyObject* value, PyTypeObject* type, const char* expected) {
  if (value == Py_None || Py_IS_TYPE(value, type)) return;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(value)->tp_name);
  throw_error();
}

namespace {
const Text k_get{"get"};
}

Ref get_member(PyObject* obj, const Text& key) {
  if (PyDict_CheckExact(obj)) {
    PyObject* value = nullptr;
    if (check_int(PyDict_GetItemRef(obj, key.get(), &value)) == 1) return Ref::steal(value);
    return Ref::borrow(Py_None);
  }
  return call_method(obj, k_get, key.get());
}

Ref get_member(PyObject* obj, const Text& key, PyObject* fallback) {
  if (PyDict_CheckExact(obj)) {
    PyObject* value = nullptr;
    if (check_int(PyDict_GetItemRef(obj, key.get(), &value)) == 1) return Ref::steal(value);
    return Ref::borrow(fallback);
  }
  return call_method(obj, k_get, key.get(), fallback);
}

namespace {
const Text k_sys{"sys"};
const Text k_stderr{"stderr"};
const Text k_write{"write"};
}  // namespace

void stderr_write(PyObject* text) {
  Ref sys = global(k_sys);
  Ref err = attr(sys.get(), k_stderr);
  call_method(err.get(), k_write, text);
}

const Text k_enter{"__enter__"};
const Text k_exit{"__exit__"};

// ---- calls and statements --------------------------------------------------------------

// callable(*positional, **keywords), the keywords given as (name, value) pairs.
Ref call_with_keywords(PyObject* callable, std::initializer_list<PyObject*> positional,
                       std::initializer_list<std::pair<const Text*, PyObject*>> keywords) {
  std::vector<PyObject*> argv;
  argv.reserve(1 + positional.size() + keywords.size());
  argv.push_back(nullptr);
  for (PyObject* arg : positional) argv.push_back(arg);
  Ref names = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
  Py_ssize_t i = 0;
  for (const auto& [name, value] : keywords) {
    PyTuple_SET_ITEM(names.get(), i++, Py_NewRef(name->get()));
    argv.push_back(value);
  }
  return Ref::check(PyObject_Vectorcall(
      callable, argv.data() + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

namespace {

[[noreturn]] void too_many_values(Py_ssize_t expected) {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
  throw_error();
}

[[noreturn]] void need_more_values(Py_ssize_t found) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
               found == 1 ? "" : "s");
  throw_error();
}

}  // namespace

// `t_1, ..., t_n = value`: a tuple or list of n items directly, anything else
// by iterating it. Another count raises ValueError with the module's texts.
void unpack(PyObject* value, int n, Ref* out) {
  if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
    const Py_ssize_t size = Py_SIZE(value);
    if (size == n) {
      PyObject** items = PySequence_Fast_ITEMS(value);
      for (int i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
      return;
    }
    if (size > n) too_many_values(n);
    need_more_values(size);
  }
  Ref it = Ref::check(PyObject_GetIter(value));
  for (int i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(it.get());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw_error();
      need_more_values(i);
    }
    out[i] = Ref::steal(item);
  }
  PyObject* extra = PyIter_Next(it.get());
  if (extra != nullptr) {
    Py_DECREF(extra);
    too_many_values(n);
  }
  if (PyErr_Occurred()) throw_error();
}

// Gives the exception being raised `handled` as its __context__, as raising
// inside an except clause for `handled` does. One that got its context deeper
// down (raised inside some other except clause) keeps it; one that got the
// exception our caller is handling, because it was raised while that was the
// latest, gets `handled` instead. A cycle through `handled` is cut, as the
// interpreter cuts it.
void chain_context(PyObject* handled) noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == handled) {
    PyErr_SetRaisedException(exc);
    return;
  }
  PyObject* outer = PyErr_GetHandledException();
  PyObject* own = PyException_GetContext(exc);
  if (own == nullptr || (own == outer && own != handled)) {
    PyObject* link = handled;
    PyObject* slow = handled;  // Floyd's check, for a chain that already loops
    bool step_slow = false;
    while (PyObject* next = PyException_GetContext(link)) {
      Py_DECREF(next);  // the chain holds it
      if (next == exc) {
        PyException_SetContext(link, nullptr);
        break;
      }
      link = next;
      if (link == slow) break;
      if (step_slow) {
        slow = PyException_GetContext(slow);
        Py_DECREF(slow);
      }
      step_slow = !step_slow;
    }
    PyException_SetContext(exc, Py_NewRef(handled));
  }
  Py_XDECREF(own);
  Py_XDECREF(outer);
  PyErr_SetRaisedException(exc);
}

// A special method looked up on the type, as the `with` statement does, bound
// to `obj`; empty when the type lacks it.
Ref special_method(PyObject* obj, const Text& name) {
  PyObject* mro = Py_TYPE(obj)->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return Ref{};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    Ref dict = Ref::check(PyType_GetDict(base));
    PyObject* found = nullptr;
    if (check_int(PyDict_GetItemRef(dict.get(), name.get(), &found)) == 0) continue;
    Ref value = Ref::steal(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) return value;
    return Ref::check(get(found, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
  }
  return Ref{};
}

// ---- ordering ------------------------------------------------------------------------

IntKey int_key(PyObject* integer) {
  IntKey key;
  int overflow = 0;
  key.value = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (key.value == -1 && PyErr_Occurred()) throw_error();
  key.range = overflow;
  if (overflow != 0) key.big = Ref::borrow(integer);
  return key;
}

// Keys come mostly in ascending order already (listings and maps follow the
// netuid); small dense keys are counted into place; anything else is sorted
// with the index as the last key, which makes the order total and so the plain
// sort stable.
std::vector<std::size_t> stable_order(const std::vector<IntKey>& keys) {
  const std::size_t n = keys.size();
  std::vector<std::size_t> order(n);
  bool all_small = true;
  bool ascending = true;
  long long low = 0, high = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const IntKey& k = keys[i];
    if (k.range != 0) {
      all_small = false;
      break;
    }
    if (i == 0) {
      low = high = k.value;
    } else {
      ascending = ascending && keys[i - 1].value <= k.value;
      low = std::min(low, k.value);
      high = std::max(high, k.value);
    }
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (all_small && ascending) return order;
  // Offsets from `low` in unsigned arithmetic, exact even across the full range.
  const auto offset = [low](long long key) {
    return static_cast<std::size_t>(static_cast<unsigned long long>(key) -
                                    static_cast<unsigned long long>(low));
  };
  if (all_small && offset(high) <= 4 * n + 64) {
    std::vector<std::size_t> start(offset(high) + 2, 0);
    for (const IntKey& k : keys) ++start[offset(k.value) + 1];
    for (std::size_t j = 1; j < start.size(); ++j) start[j] += start[j - 1];
    for (std::size_t i = 0; i < n; ++i) order[start[offset(keys[i].value)]++] = i;
    return order;
  }
  // Int objects beyond 64 bits never fail to compare; the flag only guards
  // against the impossible.
  bool compare_failed = false;
  const auto big_less = [&](PyObject* x, PyObject* y) {
    if (compare_failed) return false;
    const int r = PyObject_RichCompareBool(x, y, Py_LT);
    if (r < 0) compare_failed = true;
    return r > 0;
  };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const IntKey& x = keys[a];
    const IntKey& y = keys[b];
    if (x.range != y.range) return x.range < y.range;
    if (x.range == 0) {
      if (x.value != y.value) return x.value < y.value;
    } else {
      if (big_less(x.big.get(), y.big.get())) return true;
      if (big_less(y.big.get(), x.big.get())) return false;
    }
    return a < b;
  });
  if (compare_failed) throw_error();
  return order;
}

// ---- traceback entries ------------------------------------------------------------

namespace {

constexpr const char kSourceFile[] = "bittensor_orvane/orvane.cpp";

// Code objects of traceback entries, one per (function, line), made on first use.
std::map<std::pair<const char*, int>, PyObject*>& code_cache() {
  static auto* cache = new std::map<std::pair<const char*, int>, PyObject*>();
  return *cache;
}

// The file named in traceback entries may exist relative to the working
// directory (a checkout of this project), and its lines have nothing to do with
// the entries' line numbers. A linecache entry without lines, marked as made by a
// loader so that checkcache keeps it, makes printed tracebacks show no source
// line next to these entries. Leaves any pending exception as it was.
void shield_source_lines() noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* module = PyImport_ImportModule("linecache");
  PyObject* cache = module ? PyObject_GetAttrString(module, "cache") : nullptr;
  if (cache != nullptr && PyDict_Check(cache)) {
    PyObject* key = PyUnicode_FromString(kSourceFile);
    PyObject* entry = key ? Py_BuildValue("(iO[]O)", 0, Py_None, key) : nullptr;
    if (entry != nullptr) {
      PyObject* kept = PyDict_SetDefault(cache, key, entry);
      (void)kept;  // borrowed
    }
    Py_XDECREF(entry);
    Py_XDECREF(key);
  }
  Py_XDECREF(cache);
  Py_XDECREF(module);
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
}

}  // namespace

void add_traceback(const char* dotted_name, int line) noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  PyObject* code = nullptr;
  auto& cache = code_cache();
  auto it = cache.find({dotted_name, line});
  if (it != cache.end()) {
    code = it->second;
  } else {
    code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, dotted_name, line));
    if (code == nullptr) {
      PyErr_Clear();
      PyErr_SetRaisedException(exc);
      return;
    }
    try {
      cache.emplace(std::make_pair(dotted_name, line), code);
    } catch (...) {
      Py_DECREF(code);
      PyErr_SetRaisedException(exc);
      return;
    }
  }
  PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                                     g_frame.dict, nullptr);
  if (frame == nullptr) {
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return;
  }
  PyErr_SetRaisedException(exc);
  // On failure PyTraceBack_Here leaves its own error chained to ours.
  (void)PyTraceBack_Here(frame);
  Py_DECREF(frame);
  shield_source_lines();
}

}  // namespace orvane
