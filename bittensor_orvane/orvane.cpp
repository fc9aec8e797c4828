// The module frame of bittensor_orvane.orvane: the function type of the module's
// functions, the table of the 23 functions with the binding rules every call
// follows, and the module definition with its create and exec steps.
//
// The module keeps its state process-wide: it is created and executed once per
// process, in one interpreter, and a later import hands back the same object.
#include "bodies.hpp"
#include "runtime.hpp"

#include <cstddef>
#include <new>
#include <string>

namespace orvane {
namespace {

// The dotted name used in traceback entries, in each function object's __module__ and in the
// version-mismatch warning.
constexpr const char kModuleName[] = "bittensor_orvane.orvane";
// File name given to the signature code objects, so inspect and tracebacks show it.
constexpr const char kSourceFile[] = "bittensor_orvane/orvane.cpp";

// ---- the function table ---------------------------------------------------------

enum class Kind : unsigned char { Positional, KeywordOnly };

// What the annotation imposes on an argument before the body runs.
enum class Conv : unsigned char { None, Str, Dict, List, Int, Float };

// One parameter of a table entry. A line of 0 means build_info uses the definition's line for
// conversion errors. has_default selects which of int_default or str_default is read; the other is
// ignored.
struct Param {
  const char* name;
  const char* annotation;
  Kind kind = Kind::Positional;
  int line = 0;  // source line of the parameter, where it differs from the definition's
  enum class Default : unsigned char { None, Int, Str } has_default = Default::None;
  long long int_default = 0;
  const char* str_default = nullptr;
};

// pos and kwonly differ only in Kind. Kind decides whether build_info counts the parameter in npos
// and puts its default into __defaults__ or __kwdefaults__.
constexpr Param pos(const char* name, const char* annotation, int line = 0) {
  return Param{name, annotation, Kind::Positional, line};
}
constexpr Param kwonly(const char* name, const char* annotation, int line = 0) {
  return Param{name, annotation, Kind::KeywordOnly, line};
}
// Returns a copy carrying an int default. For example, with_default(kwonly("max_retries", "int",
// 75), 6) yields a keyword-only max_retries that binds to 6 when omitted.
constexpr Param with_default(Param p, long long value) {
  p.has_default = Param::Default::Int;
  p.int_default = value;
  return p;
}
constexpr Param with_default(Param p, const char* value) {
  p.has_default = Param::Default::Str;
  p.str_default = value;
  return p;
}

// One table entry. nparams says how many slots of params are filled. A null doc becomes None as
// the function's __doc__.
struct FuncSpec {
  const char* name;
  int line;  // first line of the definition
  Body body;
  const char* returns;
  Param params[kMaxParams];
  int nparams;
  const char* doc = nullptr;
};

// In namespace order; the lines are those of the definitions in the module source.
const FuncSpec kFunctions[] = {
    {"api_base", 18, bodies::api_base, "str", {}, 0},
    {"request_headers", 22, bodies::request_headers, "dict[str, str]", {pos("auth", "str")}, 1},
    {"taostats_auth", 36, bodies::taostats_auth, "str | None", {}, 0},
    {"http_get_json",
     41,
     bodies::http_get_json,
     "dict[str, Any]",
     {pos("path", "str"), pos("params", "dict[str, Any]"), pos("auth", "str")},
     3},
    {"is_rate_limited", 64, bodies::is_rate_limited, "bool", {pos("payload", "dict[str, Any]")}, 1},
    {"with_retries",
     70,
     bodies::with_retries,
     "dict[str, Any]",
     {pos("path", "str"), pos("params", "dict[str, Any]"), pos("auth", "str"),
      with_default(kwonly("max_retries", "int", 75), 6)},
     4},
    {"fetch_all_subnets_latest",
     89,
     bodies::fetch_all_subnets_latest,
     "list[dict[str, Any]] | dict[str, Any]",
     {pos("auth", "str")},
     1},
    {"owner_burn_from_row", 101, bodies::owner_burn_from_row, "str", {pos("row", "dict[str, Any]")}, 1},
    {"format_owner_burn", 105, bodies::format_owner_burn, "str", {pos("value", "str")}, 1},
    {"owner_burn_changed",
     112,
     bodies::owner_burn_changed,
     "bool",
     {pos("old", "str"), pos("new", "str"), pos("threshold", "float")},
     3},
    {"load_burn_state", 119, bodies::load_burn_state, "dict[str, str]", {pos("path", "str")}, 1},
    {"save_burn_state",
     133,
     bodies::save_burn_state,
     "None",
     {pos("path", "str"), pos("burns", "dict[str, str]"), pos("updated_at", "str")},
     3},
    {"diff_burns",
     144,
     bodies::diff_burns,
     "list[tuple[str, str, str]]",
     {pos("prev", "dict[str, str]", 145), pos("current", "dict[str, str]", 146),
      pos("threshold", "float", 147)},
     3},
    {"format_burn_alert",
     158,
     bodies::format_burn_alert,
     "str",
     {pos("changes", "list[tuple[str, str, str]]"), pos("updated_at", "str")},
     2},
    {"format_burn_snapshot",
     167,
     bodies::format_burn_snapshot,
     "str",
     {pos("rows", "list[dict[str, Any]]"), pos("updated_at", "str")},
     2},
    {"_chunk_text",
     181,
     bodies::chunk_text,
     "list[str]",
     {pos("text", "str"), with_default(pos("max_len", "int"), 3900)},
     2},
    {"send_burn_telegram_messages",
     201,
     bodies::send_burn_telegram_messages,
     "tuple[bool, str]",
     {pos("text", "str"), pos("token", "str"), pos("chat_id", "str")},
     3},
    {"send_burn_telegram",
     216,
     bodies::send_burn_telegram,
     "tuple[bool, str]",
     {pos("text", "str"), pos("token", "str"), pos("chat_id", "str")},
     3},
    {"run_orvane_once",
     250,
     bodies::run_orvane_once,
     "int",
     {kwonly("state_path", "str", 252), kwonly("threshold", "float", 253),
      kwonly("burn_token", "str", 254), kwonly("burn_chat_id", "str", 255)},
     4},
    {"run_burn_startup_snapshot",
     288,
     bodies::run_burn_startup_snapshot,
     "int",
     {kwonly("state_path", "str", 290), kwonly("burn_token", "str", 291),
      kwonly("burn_chat_id", "str", 292)},
     3,
     "Fetch all subnets and send full burn-rate snapshot to burn Telegram."},
    {"_burn_is_paused", 320, bodies::burn_is_paused, "bool", {pos("pause_path", "str")}, 1},
    {"_sleep_until_interval",
     324,
     bodies::sleep_until_interval,
     "bool",
     {pos("interval_seconds", "float"), pos("pause_path", "str")},
     2,
     "Sleep in 1s steps. Returns False if paused before interval elapsed."},
    {"run_burn_poll_loop",
     336,
     bodies::run_burn_poll_loop,
     "None",
     {kwonly("state_path", "str", 338), kwonly("threshold", "float", 339),
      kwonly("interval_minutes", "float", 340), kwonly("burn_token", "str", 341),
      kwonly("burn_chat_id", "str", 342), with_default(kwonly("pause_path", "str", 343), "")},
     6},
};

// The static_assert ties the table length to 23, so adding or removing an entry also needs this
// count changed.
constexpr int kFunctionCount = sizeof(kFunctions) / sizeof(kFunctions[0]);
static_assert(kFunctionCount == 23);

// Annotations map to checks by text. "str", "int" and "float" must match exactly. Anything
// starting with "dict" or "list" counts as that container, so "dict[str, Any]" gives Dict and
// "list[tuple[str, str, str]]" gives List. Any other text gives None, and no check runs for that
// parameter.
Conv conv_of(const char* annotation) {
  const std::string a(annotation);
  if (a == "str") return Conv::Str;
  if (a == "int") return Conv::Int;
  if (a == "float") return Conv::Float;
  if (a.rfind("dict", 0) == 0) return Conv::Dict;
  if (a.rfind("list", 0) == 0) return Conv::List;
  return Conv::None;
}

// Only str, dict and list parameters get an exact-type check. Int and Float return nullptr here
// because they are converted instead of checked.
PyTypeObject* exact_type_of(Conv conv) {
  switch (conv) {
    case Conv::Str:
      return &PyUnicode_Type;
    case Conv::Dict:
      return &PyDict_Type;
    case Conv::List:
      return &PyList_Type;
    default:
      return nullptr;
  }
}

// What the calls need of a table entry, made once when the module is executed.
struct FuncInfo {
  // Points into kFunctions, which lives for the whole process, so the pointer stays valid for as
  // long as the function objects do.
  const FuncSpec* spec = nullptr;
  std::string dotted;  // full dotted name, for traceback entries
  int nparams = 0;
  int npos = 0;          // positional-or-keyword parameters
  int min_pos = 0;       // of which required
  // True when at least one positional parameter has a default. It switches the count error from
  // "exactly" to "at most" or "at least".
  bool optional_pos = false;
  PyObject* names[kMaxParams] = {};     // interned parameter names
  PyObject* defaults[kMaxParams] = {};  // default values (strong) or NULL
  // The conversion kind of each parameter, by index. Only int_params, float_params and
  // exact_params drive the call steps.
  Conv conv[kMaxParams] = {};
  // Line reported in the traceback entry when converting this parameter fails. It is the
  // parameter's own line when the table gives one, else the definition's line.
  int conv_line[kMaxParams] = {};
  // Indices of the parameters each call step looks at, in declaration order.
  int int_params[kMaxParams] = {};
  // Number of valid entries in int_params. nfloat and nexact play the same role for their arrays.
  int nint = 0;
  int float_params[kMaxParams] = {};
  int nfloat = 0;
  int exact_params[kMaxParams] = {};
  // Parallel to exact_params: entry k is the exact type required of parameter exact_params[k].
  PyTypeObject* exact_types[kMaxParams] = {};
  int nexact = 0;
  // Attributes of the function object, made once.
  PyObject* name = nullptr;
  PyObject* doc = nullptr;
  // A tuple of the positional defaults in declaration order, or None when there are none, as on a
  // Python function. For example, _chunk_text gets (3900,).
  PyObject* defaults_tuple = nullptr;
  // A dict of keyword-only defaults, or None when empty. run_burn_poll_loop is the only entry that
  // gets a dict, holding pause_path.
  PyObject* kwdefaults = nullptr;
  PyObject* annotations = nullptr;
  // Set last by build_info, so a non-null code marks a fully built entry.
  PyObject* code = nullptr;
};

// One FuncInfo per table entry, in the same order. It is filled by build_all_info and never freed.
FuncInfo g_info[kFunctionCount];
bool g_info_ready = false;

// A code object whose parameters are those of the function, so that
// inspect.signature reports them. Its bytecode only raises if run.
PyObject* make_signature_code(const FuncInfo& fi) {
  // Starts from an empty code object, then calls its replace method with the parameter counts and
  // names. For with_retries this gives co_argcount 3 and co_kwonlyargcount 1, with varnames path,
  // params, auth, max_retries. The layout relies on each entry listing its positional parameters
  // before its keyword-only ones, which every entry in the table does.
  Ref code = Ref::check(reinterpret_cast<PyObject*>(
      PyCode_NewEmpty(kSourceFile, fi.spec->name, fi.spec->line)));
  Ref varnames = Ref::check(PyTuple_New(fi.nparams));
  for (int i = 0; i < fi.nparams; ++i) {
    // PyTuple_SET_ITEM steals a reference, so the name gets a new one and fi.names keeps its own.
    PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(fi.names[i]));
  }
  Ref replace = Ref::check(PyObject_GetAttrString(code.get(), "replace"));
  Ref kwargs = Ref::check(PyDict_New());
  Ref argcount = new_int(fi.npos);
  Ref kwonlycount = new_int(fi.nparams - fi.npos);
  Ref nlocals = new_int(fi.nparams);
  check_int(PyDict_SetItemString(kwargs.get(), "co_argcount", argcount.get()));
  check_int(PyDict_SetItemString(kwargs.get(), "co_kwonlyargcount", kwonlycount.get()));
  check_int(PyDict_SetItemString(kwargs.get(), "co_nlocals", nlocals.get()));
  check_int(PyDict_SetItemString(kwargs.get(), "co_varnames", varnames.get()));
  Ref empty = Ref::check(PyTuple_New(0));
  // release hands the new code object's strong reference to the caller, which stores it in
  // fi.code.
  return Ref::check(PyObject_Call(replace.get(), empty.get(), kwargs.get())).release();
}

// Derives everything a call needs from one table entry. It sets the counts, the index lists for
// the conversion steps, strong references to the defaults, and the dunder attribute values. It
// throws PyError as soon as any interpreter call fails.
void build_info(FuncInfo& fi, const FuncSpec& spec) {
  fi.spec = &spec;
  fi.dotted = std::string(kModuleName) + "." + spec.name;
  fi.nparams = spec.nparams;
  // Collects positional defaults in order; it becomes __defaults__ at the end.
  Ref defaults_list = Ref::check(PyList_New(0));
  Ref kwdefaults = Ref::check(PyDict_New());
  Ref annotations = Ref::check(PyDict_New());
  for (int i = 0; i < spec.nparams; ++i) {
    const Param& p = spec.params[i];
    // Interned so that keyword names coming from ordinary call sites, which are usually interned
    // too, match by identity in find_keyword.
    fi.names[i] = PyUnicode_InternFromString(p.name);
    if (fi.names[i] == nullptr) throw_error();
    fi.conv[i] = conv_of(p.annotation);
    if (fi.conv[i] == Conv::Int) fi.int_params[fi.nint++] = i;
    if (fi.conv[i] == Conv::Float) fi.float_params[fi.nfloat++] = i;
    if (PyTypeObject* type = exact_type_of(fi.conv[i])) {
      fi.exact_params[fi.nexact] = i;
      fi.exact_types[fi.nexact++] = type;
    }
    fi.conv_line[i] = p.line != 0 ? p.line : spec.line;
    if (p.has_default == Param::Default::Int) {
      // The default objects are strong references owned by the FuncInfo. Binding lends them to
      // calls without taking new references.
      fi.defaults[i] = PyLong_FromLongLong(p.int_default);
    } else if (p.has_default == Param::Default::Str) {
      fi.defaults[i] = PyUnicode_FromString(p.str_default);
    }
    // Only checked when a default was requested, because a parameter without one leaves
    // defaults[i] null on purpose.
    if (p.has_default != Param::Default::None && fi.defaults[i] == nullptr) throw_error();
    if (p.kind == Kind::Positional) {
      ++fi.npos;
      // For _chunk_text, text has no default and max_len does. That gives npos 2, min_pos 1 and
      // optional_pos true.
      if (fi.defaults[i] != nullptr) {
        fi.optional_pos = true;
        check_int(PyList_Append(defaults_list.get(), fi.defaults[i]));
      } else {
        ++fi.min_pos;
      }
    } else if (fi.defaults[i] != nullptr) {
      check_int(PyDict_SetItem(kwdefaults.get(), fi.names[i], fi.defaults[i]));
    }
    Ref ann = new_str(p.annotation);
    check_int(PyDict_SetItem(annotations.get(), fi.names[i], ann.get()));
  }
  Ref ret = new_str(spec.returns);
  check_int(PyDict_SetItemString(annotations.get(), "return", ret.get()));
  fi.name = PyUnicode_InternFromString(spec.name);
  if (fi.name == nullptr) throw_error();
  fi.doc = spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
  if (fi.doc == nullptr) throw_error();
  // Mirrors Python functions: __defaults__ is None rather than an empty tuple when nothing has a
  // default.
  fi.defaults_tuple = PyList_GET_SIZE(defaults_list.get()) > 0
                          ? PyList_AsTuple(defaults_list.get())
                          : Py_NewRef(Py_None);
  if (fi.defaults_tuple == nullptr) throw_error();
  fi.kwdefaults = PyDict_GET_SIZE(kwdefaults.get()) > 0 ? kwdefaults.release() : Py_NewRef(Py_None);
  fi.annotations = annotations.release();
  fi.code = make_signature_code(fi);
}

// Exec step 4: the data behind the function objects. Kept for the process, so a
// failed exec followed by another import reuses what was made.
bool build_all_info() noexcept {
  // Once every entry is built, later execs skip the work entirely.
  if (g_info_ready) return true;
  try {
    for (int i = 0; i < kFunctionCount; ++i) {
      // An entry whose code is still null was never built, or failed partway. It is reset and
      // rebuilt. Entries finished on an earlier attempt are kept.
      if (g_info[i].code == nullptr) {
        g_info[i] = FuncInfo{};
        build_info(g_info[i], kFunctions[i]);
      }
    }
  } catch (PyError&) {
    // A PyError means the interpreter error is already set. bad_alloc is turned into MemoryError
    // so that exec can report it.
    return false;
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  g_info_ready = true;
  return true;
}

// ---- the function type --------------------------------------------------------------

struct FunctionObject {
  // The vectorcall field's offset is published through __vectorcalloffset__. With
  // Py_TPFLAGS_HAVE_VECTORCALL, this lets the interpreter call function_vectorcall without going
  // through tp_call. info is borrowed from g_info. The object fields are strong references.
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FuncInfo* info;
  PyObject* globals;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;
  PyObject* kwdefaults;
  PyObject* annotations;
  PyObject* code;
};

// Created on the first exec that gets this far. It is kept for the process and reused if a failed
// exec is followed by another import.
PyTypeObject* g_function_type = nullptr;

// Binding errors get a traceback entry at the definition line, since no body line has run yet.
PyObject* fail_binding(const FuncInfo& fi) {
  add_traceback(fi.dotted.c_str(), fi.spec->line);
  return nullptr;
}

// For example, calling with_retries with four positional arguments gives "takes exactly 3
// positional arguments (4 given)". max_retries is keyword-only, so its default does not make
// optional_pos true. Calling _chunk_text() gives "takes at least 1 positional argument (0 given)".
PyObject* fail_positional_count(const FuncInfo& fi, bool too_many, Py_ssize_t given) {
  const char* more_or_less;
  Py_ssize_t expected;
  if (too_many) {
    more_or_less = fi.optional_pos ? "at most" : "exactly";
    expected = fi.npos;
  } else {
    more_or_less = fi.optional_pos ? "at least" : "exactly";
    expected = fi.min_pos;
  }
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               fi.spec->name, more_or_less, expected, expected == 1 ? "" : "s", given);
  return fail_binding(fi);
}

// The keyword argument named `name`, or NULL. Call arguments are matched by
// identity first (the usual case for interned names), then by value.
PyObject* find_keyword(PyObject* kwnames, PyObject* const* kwvalues, Py_ssize_t nkw, PyObject* name) {
  // Two passes: a cheap pointer comparison over all keywords first, and only then value
  // comparison.
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    if (PyTuple_GET_ITEM(kwnames, j) == name) return kwvalues[j];
  }
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    // Non-str keys are skipped here, because PyUnicode_Compare needs str. fail_keywords reports
    // them later.
    if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) return kwvalues[j];
  }
  return nullptr;
}

// Index of the parameter named `key`, or -1.
int param_index(const FuncInfo& fi, PyObject* key) {
  // The identity test skips the comparison for interned keys. The caller has already checked that
  // key is a str.
  for (int i = 0; i < fi.nparams; ++i) {
    if (fi.names[i] == key || PyUnicode_Compare(key, fi.names[i]) == 0) return i;
  }
  return -1;
}

// Called when some keyword arguments matched no unfilled parameter: reports the
// first such keyword, in call order.
PyObject* fail_keywords(const FuncInfo& fi, PyObject* kwnames, Py_ssize_t nkw, Py_ssize_t nargs) {
  // Keywords naming a parameter at index nargs or above were consumed during binding and are
  // skipped. A name that was already filled by position gives "multiple values". An unknown name
  // gives "unexpected keyword argument". A non-str key gives "keywords must be strings". The first
  // offender in call order is the one reported.
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fi.spec->name);
      return fail_binding(fi);
    }
    int i = param_index(fi, key);
    if (i >= nargs) continue;
    if (i >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   fi.spec->name, key);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fi.spec->name,
                   key);
    }
    return fail_binding(fi);
  }
  // Reached only if every keyword matched an unfilled parameter, which contradicts the caller's
  // matched < nkw test.
  PyErr_SetString(PyExc_SystemError, "keyword binding failed without a reason");
  return fail_binding(fi);
}

// Attached as a note to the TypeError when the value is a subclass of the required built-in type,
// such as a dict subclass passed for params.
const char* const kSubclassNote =
    "Subclasses of the built-in types are not accepted here; pass the built-in type itself.";

// An exact-type check failed: TypeError, with a note when the value is a
// subclass of the expected type. No traceback entry for the function.
PyObject* fail_exact_type(const char* param, PyTypeObject* expected, PyObject* value) {
  // The TypeError is raised first. If the value is a subclass instance, the exception is taken
  // back out, given the note and re-raised. If add_note itself fails, that error replaces the
  // TypeError.
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               param, expected->tp_name, Py_TYPE(value)->tp_name);
  if (PyObject_TypeCheck(value, expected)) {
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* r = PyObject_CallMethod(exc, "add_note", "s", kSubclassNote);
    if (r == nullptr) {
      Py_DECREF(exc);  // the note's failure replaces the TypeError
      return nullptr;
    }
    Py_DECREF(r);
    PyErr_SetRaisedException(exc);
  }
  return nullptr;
}

// A body signals failure either by throwing or by returning an empty Ref with an error set. An
// empty Ref with no error set becomes SystemError. The traceback entry uses call.line, which
// starts at the definition line and is passed to the body by reference.
PyObject* run_body(const FuncInfo& fi, Call& call) {
  try {
    Ref result = fi.spec->body(call);
    if (result) return result.release();
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "function body returned no result");
  } catch (PyError&) {
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    // Any other C++ exception is turned into SystemError, so that no exception crosses into the
    // interpreter.
    PyErr_Format(PyExc_SystemError, "%s() failed with an unexpected C++ exception", fi.spec->name);
  }
  add_traceback(fi.dotted.c_str(), call.line);
  return nullptr;
}

// Calls proceed in a fixed order: bind the arguments, convert int parameters, convert float
// parameters, check exact types, then run the body. A call that fails several checks reports the
// first one in that order.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  const FuncInfo& fi = *reinterpret_cast<FunctionObject*>(self)->info;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // Under the vectorcall protocol, keyword values sit in args right after the nargs positional
  // ones, in kwnames order.
  PyObject* const* kwvalues = args + nargs;
  Call call{};
  call.line = fi.spec->line;

  // The keyword check runs first, so f(1, x=2) on a parameterless function reports the keyword.
  if (fi.nparams == 0) {
    if (nkw > 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() %s", fi.spec->name, "takes no keyword arguments");
      return fail_binding(fi);
    }
    if (nargs > 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", fi.spec->name, "takes no arguments",
                   nargs);
      return fail_binding(fi);
    }
    call.arg = nullptr;
    return run_body(fi, call);
  }

  // Binding. The usual call passes every parameter by position: its arguments
  // are used in place.
  PyObject* bound[kMaxParams];
  PyObject* const* values = args;
  // The fast path applies only with no keywords, exactly npos positional arguments, and no
  // keyword-only parameters. For example, http_get_json(p, q, a) uses args in place.
  // run_orvane_once always binds into bound, since its npos is 0 and its nparams is 4.
  if (nkw != 0 || nargs != fi.npos || fi.npos != fi.nparams) {
    // Too many positional arguments is checked before any keyword, so f(1, 2, 3, 4, path=x) on
    // with_retries reports the count.
    if (nargs > fi.npos) return fail_positional_count(fi, true, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    Py_ssize_t matched = 0;
    // Each parameter not filled by position takes its keyword value, else its default. A missing
    // required positional reports index i as the given count. bound holds borrowed references
    // only.
    for (int i = static_cast<int>(nargs); i < fi.nparams; ++i) {
      bound[i] = find_keyword(kwnames, kwvalues, nkw, fi.names[i]);
      if (bound[i] != nullptr) {
        ++matched;
      } else if (fi.defaults[i] != nullptr) {
        bound[i] = fi.defaults[i];
      } else if (i < fi.npos) {
        return fail_positional_count(fi, false, i);
      } else {
        PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", fi.spec->name,
                     fi.names[i]);
        return fail_binding(fi);
      }
    }
    // Some keyword matched no unfilled parameter: it is unknown, not a str, or repeats a
    // positional argument.
    if (matched < nkw) return fail_keywords(fi, kwnames, nkw, nargs);
    values = bound;
  }

  // Integer parameters, then float parameters.
  Ref converted[kMaxParams];
  // Copies onto bound first, so that converted values replace entries without writing into the
  // caller's args array.
  if (fi.nint != 0) {
    if (values != bound) {
      for (int i = 0; i < fi.nparams; ++i) bound[i] = values[i];
      values = bound;
    }
    for (int k = 0; k < fi.nint; ++k) {
      const int i = fi.int_params[k];
      // Only exact ints pass unchanged. A bool or another number goes through PyNumber_Long, so
      // max_retries=True becomes 1 and 2.7 becomes 2. A str such as "6" is not a number and raises
      // TypeError.
      if (PyLong_CheckExact(bound[i])) continue;
      if (PyNumber_Check(bound[i])) {
        converted[i] = Ref::steal(PyNumber_Long(bound[i]));
      } else {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     fi.spec->params[i].name, "int", Py_TYPE(bound[i])->tp_name);
      }
      // Covers both a failed PyNumber_Long and the TypeError just set. The traceback entry points
      // at the parameter's line.
      if (!converted[i]) {
        add_traceback(fi.dotted.c_str(), fi.conv_line[i]);
        return nullptr;
      }
      // converted keeps the new int alive until the call returns, so this borrowed pointer stays
      // valid while the body runs.
      bound[i] = converted[i].get();
    }
  }
  // Floats are not replaced in values. The body reads the double from call.num[i], and values[i]
  // keeps the original object, for example threshold=1 gives 1.0. Because -1.0 is also a real
  // result, an error is confirmed with PyErr_Occurred.
  for (int k = 0; k < fi.nfloat; ++k) {
    const int i = fi.float_params[k];
    PyObject* v = values[i];
    double d = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
      add_traceback(fi.dotted.c_str(), fi.conv_line[i]);
      return nullptr;
    }
    call.num[i] = d;
  }

  // Exact types.
  for (int k = 0; k < fi.nexact; ++k) {
    const int i = fi.exact_params[k];
    if (!Py_IS_TYPE(values[i], fi.exact_types[k])) {
      return fail_exact_type(fi.spec->params[i].name, fi.exact_types[k], values[i]);
    }
  }

  // call.arg points either into the caller's args or into this stack frame's bound array. It is
  // valid only for the duration of the body.
  call.arg = values;
  return run_body(fi, call);
}

// Every field is filled before the module check. A failed PyUnicode_FromString then lets Py_DECREF
// run function_dealloc on a complete object, and Py_CLEAR skips the null module. Tracking starts
// only on success. qualname equals name because every function sits at module level.
PyObject* function_new(const FuncInfo& fi, PyObject* globals) {
  auto* f = PyObject_GC_New(FunctionObject, g_function_type);
  if (f == nullptr) return nullptr;
  f->vectorcall = function_vectorcall;
  f->info = &fi;
  f->globals = Py_NewRef(globals);
  f->name = Py_NewRef(fi.name);
  f->qualname = Py_NewRef(fi.name);
  f->module = PyUnicode_FromString(kModuleName);
  f->doc = Py_NewRef(fi.doc);
  f->defaults = Py_NewRef(fi.defaults_tuple);
  f->kwdefaults = Py_NewRef(fi.kwdefaults);
  f->annotations = Py_NewRef(fi.annotations);
  f->code = Py_NewRef(fi.code);
  if (f->module == nullptr) {
    Py_DECREF(f);
    return nullptr;
  }
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject*>(f);
}

// Visits the heap type as well as the object fields, since each instance holds a reference to its
// type. info is plain C data and is not visited.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->globals);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->code);
  return 0;
}

int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->code);
  return 0;
}

// The type is read before the memory is freed and released afterwards, dropping the reference each
// heap-type instance holds on its type.
void function_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  function_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Produces the same form as a plain Python function, for example <function api_base at 0x…>.
PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Put on a class, the function binds as a method, like a plain function.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Access through the class, or with no instance, returns the function itself. Access through an
  // instance returns a bound method whose first argument is that instance.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Pickled by reference: the module and the qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) {
  // Returning a str tells pickle to store a global reference. Unpickling looks up __qualname__ in
  // the module named by __module__.
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// All attributes are read-only. Py_T_OBJECT_EX raises AttributeError instead of returning None if
// a field is null, as it is after function_clear.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), Py_READONLY, nullptr},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(FunctionObject, defaults), Py_READONLY, nullptr},
    {"__kwdefaults__", Py_T_OBJECT_EX, offsetof(FunctionObject, kwdefaults), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(FunctionObject, annotations), Py_READONLY,
     nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(FunctionObject, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so calls that do not use vectorcall still reach
// function_vectorcall.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION leaves function_new as the only way to make instances. METHOD_DESCRIPTOR
// lets method calls on a class skip creating the bound method.
PyType_Spec function_spec = {
    "bittensor_orvane.orvane.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

// ---- create and exec ----------------------------------------------------------------

int64_t g_first_interpreter = -1;

// Copies spec.<attr> into the namespace as <key>; a missing attribute is skipped.
int copy_spec_attr(PyObject* spec, PyObject* dict, const char* attr, const char* key,
                   bool allow_none) {
  // Returns -1 only when the lookup itself fails. A missing attribute is skipped. None is copied
  // only when allow_none is set, so a spec whose submodule_search_locations is None gives no
  // __path__.
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttrString(spec, attr, &value) < 0) return -1;
  int r = 0;
  if (value != nullptr && (allow_none || value != Py_None)) {
    r = PyDict_SetItemString(dict, key, value);
  }
  Py_XDECREF(value);
  return r;
}

PyObject* orvane_create(PyObject* spec, PyModuleDef*) {
  // The first interpreter to create the module is recorded for the process. Creating it from any
  // other interpreter raises ImportError.
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (g_first_interpreter == -1) {
    g_first_interpreter = id;
  } else if (id != g_first_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  // A module that already exists is handed back. Step 1 of orvane_exec then accepts it as the
  // registered module and does nothing.
  if (g_frame.module != nullptr) return Py_NewRef(g_frame.module);

  // The module is named from spec.name, and spec attributes become the usual dunders before exec
  // runs.
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  PyObject* dict = PyModule_GetDict(module);
  if (copy_spec_attr(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attr(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attr(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

// `import <dotted>` binding the top-level package under its first component.
void import_into(PyObject* dict, const char* dotted, const char* bind_as) {
  // With no fromlist, the import call returns the top-level package. For example, importing
  // "urllib.parse" binds the name urllib while loading the parse submodule. dict serves as
  // globals, and level 0 makes the import absolute.
  Ref name = new_str(dotted);
  Ref module = Ref::check(PyImport_ImportModuleLevelObject(name.get(), dict, nullptr, nullptr, 0));
  check_int(PyDict_SetItemString(dict, bind_as, module.get()));
}

// `from <module> import <names...>`.
void import_from(PyObject* dict, const char* module_name, std::initializer_list<const char*> names) {
  // With a non-empty fromlist, the import returns the named module itself, and each name is then
  // read off it as an attribute.
  Ref modname = new_str(module_name);
  Ref fromlist = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* n : names) {
    PyObject* s = PyUnicode_FromString(n);
    if (s == nullptr) throw_error();
    PyTuple_SET_ITEM(fromlist.get(), i++, s);
  }
  Ref module =
      Ref::check(PyImport_ImportModuleLevelObject(modname.get(), dict, nullptr, fromlist.get(), 0));
  for (const char* n : names) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(module.get(), n, &value) < 0) throw_error();
    // A missing name raises ImportError in the wording of the from statement. It includes the
    // module's __file__ when that can be read, and a failure to read __file__ is cleared.
    if (value == nullptr) {
      PyObject* file = nullptr;
      if (PyObject_GetOptionalAttrString(module.get(), "__file__", &file) < 0) PyErr_Clear();
      if (file != nullptr) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%S)", n, module_name,
                     file);
        Py_DECREF(file);
      } else {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (unknown location)", n,
                     module_name);
      }
      throw_error();
    }
    int r = PyDict_SetItemString(dict, n, value);
    Py_DECREF(value);
    check_int(r);
  }
}

// Exec step 3: the running interpreter must be the one the module was built for.
int check_runtime_version() {
  // Py_Version holds the major version in bits 24 to 31 and the minor version in bits 16 to 23.
  // For 3.12 the top bytes are 0x03 and 0x0C.
  const int major = static_cast<int>((Py_Version >> 24) & 0xff);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof(message),
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major, minor);
  // A mismatch is only a RuntimeWarning. Exec fails here only when the warning filters turn that
  // warning into an error.
  return PyErr_WarnEx(nullptr, message, 1);
}

// Exec step 5.
int keep_builtins() {
  // Keeps the builtins dict and the open, sorted and enumerate objects in g_frame. Py_XSETREF
  // releases anything a failed earlier exec left there. PyDict_GetItemStringRef returns a strong
  // reference, and the slot takes ownership of it.
  PyObject* builtins = PyImport_ImportModule("builtins");
  if (builtins == nullptr) return -1;
  PyObject* dict = PyModule_GetDict(builtins);
  Py_XSETREF(g_frame.builtins, Py_NewRef(dict));
  Py_DECREF(builtins);
  PyObject** slots[] = {&g_frame.open, &g_frame.sorted, &g_frame.enumerate};
  const char* names[] = {"open", "sorted", "enumerate"};
  for (int i = 0; i < 3; ++i) {
    PyObject* value = nullptr;
    if (PyDict_GetItemStringRef(dict, names[i], &value) < 0) return -1;
    if (value == nullptr) {
      // A name missing from builtins raises NameError, the same error a lookup in Python code
      // would raise.
      PyErr_Format(PyExc_NameError, "name '%s' is not defined", names[i]);
      return -1;
    }
    Py_XSETREF(*slots[i], value);
  }
  return 0;
}

// Returns 0 on success. On failure it returns -1 with an exception set and unregisters the module.
int orvane_exec(PyObject* module) {
  // 1. Executed once per process.
  if (g_frame.module != nullptr) {
    // The same module object can arrive here a second time, because orvane_create hands back
    // g_frame.module. Such a call is a no-op.
    if (g_frame.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'orvane' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  // 2. Register.
  g_frame.module = Py_NewRef(module);
  // A borrowed reference, valid while g_frame.module holds the module.
  g_frame.dict = PyModule_GetDict(module);
  PyObject* dict = g_frame.dict;
  // Tracks the source line of the step in progress, so that a failure gets a traceback entry at
  // that line.
  int line = 1;
  try {
    // 3.
    check_int(check_runtime_version());
    // 4.
    if (!Text::create_all() || !build_all_info()) throw_error();
    // Built once per process. A later exec after a failed one reuses the type.
    if (g_function_type == nullptr) {
      g_function_type = reinterpret_cast<PyTypeObject*>(
          PyType_FromModuleAndSpec(module, &function_spec, nullptr));
      if (g_function_type == nullptr) throw_error();
    }
    // 5.
    check_int(keep_builtins());
    watch_namespace();
    // 6. The module body, in source order.
    line = 5;
    import_into(dict, "json", "json");
    line = 6;
    import_into(dict, "os", "os");
    line = 7;
    import_into(dict, "sys", "sys");
    line = 8;
    import_into(dict, "time", "time");
    line = 9;
    import_into(dict, "urllib.error", "urllib");
    line = 10;
    import_into(dict, "urllib.parse", "urllib");
    line = 11;
    import_into(dict, "urllib.request", "urllib");
    line = 12;
    import_from(dict, "datetime", {"datetime", "timezone"});
    line = 13;
    import_from(dict, "typing", {"Any"});
    line = 15;
    // OWNER_BURN_DECIMALS is an ordinary namespace entry, so it can be read or rebound like any
    // module global.
    Ref decimals = new_int(4);
    check_int(PyDict_SetItemString(dict, "OWNER_BURN_DECIMALS", decimals.get()));
    // Functions are bound in table order. Each one holds the module dict as __globals__, and line
    // moves to its definition in case creating it fails.
    for (const FuncInfo& fi : g_info) {
      line = fi.spec->line;
      Ref fn = Ref::check(function_new(fi, dict));
      check_int(PyDict_SetItem(dict, fi.name, fn.get()));
    }
  } catch (PyError&) {
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  }
  if (!PyErr_Occurred()) return 0;
  // A failed exec leaves nothing registered, so that a later import starts over.
  if (Text::created()) add_traceback("init bittensor_orvane.orvane", line);
  // Clearing the module lets a later import pass step 1 and run the whole exec again.
  Py_CLEAR(g_frame.module);
  g_frame.dict = nullptr;
  return -1;
}

// Multi-phase initialisation: the interpreter calls orvane_create first, then orvane_exec on the
// object it returned.
PyModuleDef_Slot orvane_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(orvane_create)},
    {Py_mod_exec, reinterpret_cast<void*>(orvane_exec)},
    {0, nullptr},
};

// m_size is 0, so the module has no per-module state. Everything it keeps lives in process-wide
// globals such as g_frame and g_info.
PyModuleDef orvane_def = {
    PyModuleDef_HEAD_INIT,
    "orvane",
    "Bittensor subnet owner burn rate monitoring via taostats.\n"
    "\n"
    "Reads the latest record of every subnet in one listing request, keeps the\n"
    "owner burn rates in a JSON state file and posts a plain-text alert to a\n"
    "Telegram chat when burns moved by more than a threshold. The entry points are\n"
    "run_orvane_once (one watch cycle), run_burn_startup_snapshot (post all burns\n"
    "and store them as the baseline) and run_burn_poll_loop (watch until a pause\n"
    "file appears).",
    0,
    nullptr,
    orvane_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// False until the function type exists. Otherwise it checks that obj is exactly one of this
// module's function objects and that its table entry runs body.
bool is_module_function(PyObject* obj, Body body) noexcept {
  return g_function_type != nullptr && Py_IS_TYPE(obj, g_function_type) &&
         reinterpret_cast<FunctionObject*>(obj)->info->spec->body == body;
}

}  // namespace orvane

// Returns the definition rather than a module. The interpreter then runs the create and exec
// slots.
PyMODINIT_FUNC PyInit_orvane(void) { return PyModuleDef_Init(&orvane::orvane_def); }
