// Burn values and state: how a subnet's owner burn is read from a row, shown and
// compared; the JSON state file; the comparison of two burn maps.
#include "bodies.hpp"
#include "burn_values.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// Parses [s, last) when it is a plain decimal number (an optional sign, digits
// with at most one point, an optional exponent): true with the correctly
// rounded value, as the interpreter's own parser gives it. False when the text
// has another form; the caller then asks that parser.
bool parse_plain_decimal(const char* s, const char* last, double* out) {
  const char* const start = s;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool negative = s < last && *s == '-';
  if (s < last && (*s == '-' || *s == '+')) ++s;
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
  if (significant <= 19 && mantissa <= (1ULL << 53) && e >= -22 && e <= 22) {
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
bool parse_float_impl(PyObject* text, double* out) {
  if (PyUnicode_IS_ASCII(text)) {
    const char* s = static_cast<const char*>(PyUnicode_DATA(text));
    const char* last = s + PyUnicode_GET_LENGTH(text);
    while (s < last && Py_ISSPACE(*s)) ++s;
    while (last > s && Py_ISSPACE(last[-1])) --last;
    if (s == last) return false;
    // A long plain decimal (a burn at full precision, 17 digits) is beyond
    // the quick exact way below, which would read it and then hand it to
    // from_chars all the same: from_chars (correctly rounded, as the
    // interpreter's strtod) reads it at once. It reads no "+" sign, no
    // underscore and no word after a digit, and refuses a magnitude beyond
    // the range of a double: those texts take the ways below.
    if (last - s > 16 && (*s == '.' || (*s >= '0' && *s <= '9') ||
                          (*s == '-' && (s[1] == '.' || (s[1] >= '0' && s[1] <= '9'))))) {
      const auto [end, ec] = std::from_chars(s, last, *out);
      if (ec == std::errc() && end == last) return true;
    }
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
  if (!burn) return Ref::borrow(k_zero.get());
  // A float subclass may test and show itself otherwise: only an exact float,
  // the usual JSON number, is read here (false when zero, NaN true).
  if (PyFloat_CheckExact(burn.get())) {
    const double x = PyFloat_AS_DOUBLE(burn.get());
    return x == 0.0 ? Ref::borrow(k_zero.get()) : burns::float_repr(x);
  }
  if (!truth(burn.get())) return Ref::borrow(k_zero.get());
  return to_str(burn.get());
}

Ref format_owner_burn(Call& c) {
  PyObject* value = c.arg[0];
  c.line = 107;
  double x;
  if (!burns::parse_float(value, &x)) return Ref::borrow(value);
  const int digits = burns::quick_decimals();
  if (digits >= 0) return burns::show_number(x, digits);
  Ref decimals = global(k_OWNER_BURN_DECIMALS);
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

namespace {

// Whether two exact str hold the same text (their storage is canonical).
inline __attribute__((always_inline)) bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  // Burn texts are short and mostly differ early: compared a word at a time
  // here rather than through a call.
  const auto* pa = static_cast<const unsigned char*>(PyUnicode_DATA(a));
  const auto* pb = static_cast<const unsigned char*>(PyUnicode_DATA(b));
  std::size_t bytes = static_cast<std::size_t>(length) * PyUnicode_KIND(a);
  for (; bytes >= 8; bytes -= 8, pa += 8, pb += 8) {
    std::uint64_t wa, wb;
    std::memcpy(&wa, pa, 8);
    std::memcpy(&wb, pb, 8);
    if (wa != wb) return false;
  }
  for (; bytes > 0; --bytes, ++pa, ++pb) {
    if (*pa != *pb) return false;
  }
  return true;
}

// Eight ASCII digits, loaded as a little-endian word: whether they are all
// digits, and their value (the usual SWAR reduction, pairs, then fours).
bool eight_digits(std::uint64_t chunk) noexcept {
  return ((chunk & 0xF0F0F0F0F0F0F0F0u) == 0x3030303030303030u) &&
         (((chunk + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) == 0x3030303030303030u);
}

std::uint64_t eight_digits_value(std::uint64_t chunk) noexcept {
  chunk -= 0x3030303030303030u;
  chunk = (chunk * 10) + (chunk >> 8);
  return (((chunk & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
          (((chunk >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
         32;
}

// Adds the run of digits at `s` to `digits`; a long run (`eight_at_a_time`)
// eight digits at a time where it can. Digits beyond the 19th wrap around:
// the caller counts them and refuses such a text.
inline __attribute__((always_inline)) void take_digits(const char*& s, const char* last,
                                                       std::uint64_t& digits,
                                                       bool eight_at_a_time) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    while (eight_at_a_time && last - s >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s, 8);
      if (!eight_digits(chunk)) break;
      digits = digits * 100000000u + eight_digits_value(chunk);
      s += 8;
    }
  }
  for (unsigned d; s < last && (d = static_cast<unsigned char>(*s) - 48u) < 10; ++s) {
    digits = digits * 10 + d;
  }
}

// A plain decimal burn text ([sign]digits[.digits] with at most 19 digits,
// ASCII whitespace around it) read quickly: its digits times a power of ten,
// within 2^-51 of its value relative to it (three roundings: the digits, the
// power and the product). False for any other text.
inline __attribute__((always_inline)) bool approx_plain_decimal(PyObject* text, double* out) noexcept {
  if (!PyUnicode_IS_ASCII(text)) return false;
  const char* s = static_cast<const char*>(PyUnicode_DATA(text));
  const char* last = s + PyUnicode_GET_LENGTH(text);
  while (s < last && Py_ISSPACE(*s)) ++s;
  while (last > s && Py_ISSPACE(last[-1])) --last;
  bool negative = false;
  if (s < last && (*s == '-' || *s == '+')) negative = *s++ == '-';
  std::uint64_t digits = 0;
  const char* const whole_start = s;
  take_digits(s, last, digits, false);  // mostly a single 0
  std::ptrdiff_t count = s - whole_start;
  std::ptrdiff_t fraction = 0;
  if (s < last && *s == '.') {
    const char* const fraction_start = ++s;
    take_digits(s, last, digits, true);
    fraction = s - fraction_start;
    count += fraction;
  }
  // At most 19 digits: below 2^64, so none wrapped around.
  if (s != last || count == 0 || count > 19) return false;
  static constexpr double kInversePowers[] = {
      1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,  1e-8,  1e-9,
      1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16, 1e-17, 1e-18, 1e-19};
  const double value = static_cast<double>(digits) * kInversePowers[fraction];
  *out = negative ? -value : value;
  return true;
}

// The change test of owner_burn_changed: the numbers differ by more than the
// threshold, or, when either text is not a number, the texts differ.
//
// Two plain decimals are first compared as read quickly: each is then within
// 2^-51 of its value, relative to it, so their difference is within 2^-49 of
// the sum of their sizes of the one the exact values give. Only a difference
// that close to the threshold (or a threshold that is no finite number) needs
// the exact values.
bool burns_changed(PyObject* old_burn, PyObject* new_burn, double threshold) {
  double old_value, new_value;
  if (approx_plain_decimal(old_burn, &old_value) && approx_plain_decimal(new_burn, &new_value)) {
    const double difference = std::fabs(old_value - new_value);
    const double margin =
        (std::fabs(threshold) + std::fabs(old_value) + std::fabs(new_value)) * 0x1p-40;
    if (difference > threshold + margin) return true;
    if (difference < threshold - margin) return false;
  }
  if (burns::parse_float(old_burn, &old_value) && burns::parse_float(new_burn, &new_value)) {
    return std::fabs(old_value - new_value) > threshold;
  }
  return check_int(PyObject_RichCompareBool(old_burn, new_burn, Py_NE)) != 0;
}

}  // namespace

Ref owner_burn_changed(Call& c) {
  c.line = 114;
  return Ref::borrow(burns_changed(c.arg[0], c.arg[1], c.num[2]) ? Py_True : Py_False);
}

// ---- the state file ---------------------------------------------------------------

namespace {

const Text k_os{"os"};
const Text k_path{"path"};
const Text k_isfile{"isfile"};
const Text k_fsync{"fsync"};
const Text k_replace{"replace"};
const Text k_realpath{"realpath"};
const Text k_json{"json"};
const Text k_load{"load"};
const Text k_dump{"dump"};
const Text k_JSONDecodeError{"JSONDecodeError"};
const Text k_owner_burn_rate{"owner_burn_rate"};
const Text k_updated_at_utc{"updated_at_utc"};
const Text k_encoding{"encoding"};
const Text k_opener{"opener"};
const Text k_utf_8{"utf-8"};
const Text k_indent{"indent"};
const Text k_sort_keys{"sort_keys"};
const Text k_mode_read{"r"};
const Text k_mode_write{"w"};
const Text k_line_break{"\n"};
const Text k_write{"write"};
const Text k_flush{"flush"};
const Text k_fileno{"fileno"};
const Text k_close{"close"};

// open(file, mode, encoding="utf-8") with the open kept at load time.
Ref open_utf8(PyObject* file, const Text& mode) {
  Ref kwnames = Ref::check(PyTuple_Pack(1, k_encoding.get()));
  PyObject* argv[] = {nullptr, file, mode.get(), k_utf_8.get()};
  return Ref::check(PyObject_Vectorcall(builtin_open(), argv + 1,
                                        2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

// Closes `f` while an exception is being raised, as the end of a `with` block
// does: a failing close raises its own error, with the pending one as context.
void close_while_raising(PyObject* f) noexcept {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* r = PyObject_CallMethodNoArgs(f, k_close.get());
  if (r != nullptr) {
    Py_DECREF(r);
    PyErr_SetRaisedException(pending);
    return;
  }
  PyObject* failed = PyErr_GetRaisedException();
  if (pending != nullptr && failed != pending) {
    PyException_SetContext(failed, pending);  // steals `pending`
  } else {
    Py_XDECREF(pending);
  }
  PyErr_SetRaisedException(failed);
}

// Whether the exception being raised is one that load_burn_state turns into an
// empty map: an OSError or the namespace's json.JSONDecodeError. As with an
// `except (OSError, json.JSONDecodeError)` clause, the class is looked up
// whatever the exception, and when that fails the new error carries the pending
// one as context.
bool load_failure_is_tolerated(Call& c) {
  PyObject* pending = PyErr_GetRaisedException();
  const int failed_line = c.line;
  c.line = 125;
  Ref decode_error;
  try {
    Ref json = global(k_json);
    decode_error = attr(json.get(), k_JSONDecodeError);
    if (!PyExceptionClass_Check(decode_error.get())) {
      PyErr_SetString(PyExc_TypeError,
                      "catching classes that do not inherit from BaseException is not allowed");
      throw_error();
    }
  } catch (PyError&) {
    PyObject* failed = PyErr_GetRaisedException();
    PyException_SetContext(failed, pending);  // steals `pending`
    PyErr_SetRaisedException(failed);
    throw;
  }
  c.line = failed_line;
  const bool tolerated = PyErr_GivenExceptionMatches(pending, PyExc_OSError) ||
                         PyErr_GivenExceptionMatches(pending, decode_error.get());
  PyErr_SetRaisedException(pending);
  return tolerated;
}

// ---- saving the state file ----------------------------------------------------------

// A fresh suffix for the sibling temporary file. Uniqueness is enforced by
// creating the file exclusively; the mixing only makes collisions (other
// processes, a forked child with the same state) unlikely.
std::uint64_t next_temp_suffix() noexcept {
  static std::uint64_t state = 0;
  if (state == 0) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    state = static_cast<std::uint64_t>(ts.tv_sec) * 1000000007u ^
            static_cast<std::uint64_t>(ts.tv_nsec);
  }
  state += 0x9E3779B97F4A7C15u;
  std::uint64_t z = state ^ (static_cast<std::uint64_t>(getpid()) << 29);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Where a state file's temporary files go and what they are called:
// "<name>.<12 hex digits>.tmp" beside it, or, for a name too long to carry that
// suffix, ".orvane.<8 hex digits of the name's hash>.<12 hex digits>.tmp". A
// killed save leaves such a file behind; a later save of the same state file
// knows its own by these forms.
struct TempNames {
  std::string directory;   // with its trailing "/", or empty for the working directory
  std::string long_stem;   // "<name>."
  std::string short_stem;  // ".orvane.<hash>."

  explicit TempNames(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    directory.assign(path, static_cast<std::size_t>(name - path));
    long_stem = std::string(name) + ".";
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const char* p = name; *p != '\0'; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
    char stem[24];
    std::snprintf(stem, sizeof stem, ".orvane.%08x.", static_cast<unsigned>(hash));
    short_stem = stem;
  }

  std::string make(bool short_form) const {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%012llx.tmp",
                  static_cast<unsigned long long>(next_temp_suffix() & 0xFFFFFFFFFFFFull));
    return directory + (short_form ? short_stem : long_stem) + suffix;
  }

  // Whether a directory entry is named in one of the two forms.
  bool matches(std::string_view entry) const {
    return has_form(entry, long_stem) || has_form(entry, short_stem);
  }

 private:
  static bool has_form(std::string_view entry, std::string_view stem) {
    constexpr std::size_t kDigits = 12;
    constexpr std::string_view kEnd = ".tmp";
    if (entry.size() != stem.size() + kDigits + kEnd.size() || !entry.starts_with(stem) ||
        !entry.ends_with(kEnd)) {
      return false;
    }
    const std::string_view digits = entry.substr(stem.size(), kDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
  }
};

// Temporary files older than this are left by a save that never finished
// (a killed process); a younger one may belong to a save still running.
constexpr time_t kStaleTempSeconds = 600;

// Removes the temporary files of this state file that killed saves left
// behind. Runs after a successful save; whatever fails here is skipped.
void remove_stale_temps(const TempNames& names) noexcept {
  DIR* dir = opendir(names.directory.empty() ? "." : names.directory.c_str());
  if (dir == nullptr) return;
  const time_t now = time(nullptr);
  while (const dirent* entry = readdir(dir)) {
    if (!names.matches(entry->d_name)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime > kStaleTempSeconds) (void)unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

// The descriptor of a file just created, handed to open() as what its opener
// returns: open() takes it over without opening the file again (a second open
// that truncates would make some file systems flush the file when it is
// closed). `taken` tells whether it got that far; from then on open() closes
// the descriptor on any failure.
struct HandOver {
  int fd;
  bool taken;
};

PyObject* hand_over(PyObject* capsule, PyObject* const*, Py_ssize_t) {
  auto* h = static_cast<HandOver*>(PyCapsule_GetPointer(capsule, nullptr));
  if (h == nullptr) return nullptr;
  PyObject* fd = PyLong_FromLong(h->fd);
  if (fd != nullptr) h->taken = true;
  return fd;
}

PyMethodDef g_hand_over_def = {"opener", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hand_over)),
                               METH_FASTCALL, nullptr};

// open(name, "w", encoding="utf-8", opener=...) over the descriptor `fd` of
// the file `name`, created a moment ago. The descriptor is closed whatever
// fails.
Ref open_created(PyObject* name, int fd) {
  HandOver h{fd, false};
  try {
    Ref capsule = Ref::check(PyCapsule_New(&h, nullptr, nullptr));
    Ref opener = Ref::check(PyCFunction_New(&g_hand_over_def, capsule.get()));
    Ref kwnames = Ref::check(PyTuple_Pack(2, k_encoding.get(), k_opener.get()));
    PyObject* argv[] = {nullptr, name, k_mode_write.get(), k_utf_8.get(), opener.get()};
    return Ref::check(PyObject_Vectorcall(builtin_open(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames.get()));
  } catch (PyError&) {
    if (!h.taken) close(fd);
    throw;
  }
}

// The temporary file of one save. It is created here, in C, and owned by this
// guard from that moment on: no Python code (and so no signal handler that
// raises) runs between its creation and the guard taking it over. Unless
// released after the rename, the guard closes and removes it on the way out,
// whatever exception is passing.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // Creates the file exclusively, with the permission bits of a plain
  // open(path, "w"): 0o666 less the umask. False when the directory refuses
  // it (then the caller rewrites the state file in place); other failures
  // raise OSError naming `path`, the state file the caller gave.
  bool create(const TempNames& names, PyObject* path) {
    constexpr int kAttempts = 100;
    bool short_form = false;
    for (int attempt = 1;; ++attempt) {
      const std::string name = names.make(short_form);
      int fd;
      do {
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        fsname_ = name;
        armed_ = true;
        name_ = Ref::check(PyUnicode_DecodeFSDefaultAndSize(fsname_.data(), static_cast<Py_ssize_t>(fsname_.size())));
        file_ = open_created(name_.get(), fd);
        return true;
      }
      if (errno == EACCES || errno == EPERM) return false;
      if (errno == EEXIST && attempt < kAttempts) continue;
      if (errno == ENAMETOOLONG && !short_form) {
        short_form = true;
        continue;
      }
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
      throw_error();
    }
  }

  PyObject* name() const noexcept { return name_.get(); }
  PyObject* file() const noexcept { return file_.get(); }
  void release() noexcept { armed_ = false; }

 private:
  void discard() noexcept {
    if (!armed_) return;
    armed_ = false;
    PyObject* pending = PyErr_GetRaisedException();
    if (file_) {
      PyObject* r = PyObject_CallMethodNoArgs(file_.get(), k_close.get());
      Py_XDECREF(r);
      PyErr_Clear();
    }
    (void)unlink(fsname_.c_str());
    PyErr_SetRaisedException(pending);
  }

  std::string fsname_;
  Ref name_;
  Ref file_;
  bool armed_ = false;
};

// The steps both ways of saving share, lines 136 to 139: the document, its
// line break, the flush; gives the file's descriptor.
Ref write_state(Call& c, PyObject* f, PyObject* state) {
  c.line = 136;
  {
    Ref json = global(k_json);
    Ref dump = attr(json.get(), k_dump);
    Ref indent = new_int(2);
    call_with_keywords(dump.get(), {state, f}, {{&k_indent, indent.get()}, {&k_sort_keys, Py_True}});
  }
  c.line = 137;
  call_method(f, k_write, k_line_break.get());
  c.line = 138;
  call_method(f, k_flush);
  c.line = 139;
  return call_method(f, k_fileno);
}

// Lines 140 and 141: the data on the disk, the file closed.
void sync_and_close(Call& c, PyObject* f, PyObject* fileno) {
  c.line = 140;
  {
    Ref os = global(k_os);
    call_method(os.get(), k_fsync, fileno);
  }
  c.line = 141;
  call_method(f, k_close);
}

// An OSError from fchown or fchmod, naming the state file.
[[noreturn]] void raise_errno_for(PyObject* path) {
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  throw_error();
}

// The replacement keeps the owner, group and permission bits of an existing
// state file, as a rewrite in place would: owner and group as far as the
// process may set them (a watcher that is not root can often set the group
// only, or neither).
void keep_owner_and_mode(const char* target, PyObject* fileno, PyObject* path) {
  struct stat st {};
  if (stat(target, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int fd = PyLong_AsInt(fileno);
  if (fd == -1 && PyErr_Occurred()) throw_error();
  struct stat own {};
  if (fstat(fd, &own) != 0) raise_errno_for(path);
  const auto refused = [] { return errno == EPERM || errno == EINVAL; };
  if ((own.st_uid != st.st_uid || own.st_gid != st.st_gid) && fchown(fd, st.st_uid, st.st_gid) != 0) {
    if (!refused()) raise_errno_for(path);
    if (own.st_gid != st.st_gid && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && !refused()) {
      raise_errno_for(path);
    }
  }
  if (fchmod(fd, st.st_mode & 0777) != 0) raise_errno_for(path);
}

// Errors of a save read as the interpreter's own for the caller's path: an
// OSError that names the temporary file or the target of a symbolic link names
// `path` instead, with no second file name (a failed rename names both files,
// and a second name set to None would still be printed, as " -> None").
void name_the_state_file(PyObject* path, PyObject* temp, PyObject* target) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return;
  PyObject* exc = PyErr_GetRaisedException();
  const auto ours = [&](const char* attribute) {
    PyObject* value = PyObject_GetAttrString(exc, attribute);
    bool found = false;
    if (value != nullptr && PyUnicode_Check(value)) {
      for (PyObject* name : {temp, target}) {
        if (name != nullptr && PyUnicode_Compare(value, name) == 0) found = true;
      }
    }
    Py_XDECREF(value);
    PyErr_Clear();
    return found;
  };
  const bool first = ours("filename");
  const bool second = ours("filename2");
  if (first || second) {
    (void)PyObject_SetAttrString(exc, "filename", path);
    (void)PyObject_DelAttrString(exc, "filename2");
  }
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
}

// A path that names no file to write (empty, ending in "/", or a directory,
// also through a link) fails as open(path, "w") fails: that open is made, and
// for such a path it cannot succeed, so nothing is created or truncated. Its
// error is then the interpreter's own for the caller's path, rather than one of
// the temporary file or the rename.
void refuse_what_open_refuses(const char* fspath, PyObject* path) {
  const std::size_t length = std::strlen(fspath);
  struct stat st {};
  const bool no_name = length == 0 || fspath[length - 1] == '/';
  if (!no_name && !(stat(fspath, &st) == 0 && S_ISDIR(st.st_mode))) return;
  int fd;
  do {
    fd = open(fspath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    // The directory was replaced by a file a moment ago: save over that.
    close(fd);
    return;
  }
  raise_errno_for(path);
}

}  // namespace

Ref load_burn_state(Call& c) {
  PyObject* path = c.arg[0];
  c.line = 120;
  {
    Ref os = global(k_os);
    Ref os_path = attr(os.get(), k_path);
    Ref is_file = call_method(os_path.get(), k_isfile, path);
    if (!truth(is_file.get())) return Ref::check(PyDict_New());
  }
  Ref data;
  try {
    c.line = 123;
    Ref f = open_utf8(path, k_mode_read);
    try {
      c.line = 124;
      Ref json = global(k_json);
      data = call_method(json.get(), k_load, f.get());
    } catch (PyError&) {
      close_while_raising(f.get());
      throw;
    }
    c.line = 123;
    call_method(f.get(), k_close);
  } catch (PyError&) {
    if (!load_failure_is_tolerated(c)) throw;
    PyErr_Clear();
    return Ref::check(PyDict_New());
  }
  c.line = 127;
  Ref burns = get_member(data.get(), k_owner_burn_rate);
  if (!PyDict_Check(burns.get())) return Ref::check(PyDict_New());
  c.line = 130;
  Ref result = Ref::check(PyDict_New());
  const Py_ssize_t size = PyDict_GET_SIZE(burns.get());
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(burns.get(), &pos, &key, &value)) {
    // str() of a value from json never runs code of ours, but hold both while
    // it runs, and refuse a map that changed under us, as iteration would.
    Ref k = Ref::borrow(key);
    Ref v = Ref::borrow(value);
    Ref text = to_str(v.get());
    if (PyDict_GET_SIZE(burns.get()) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      throw_error();
    }
    check_int(PyDict_SetItem(result.get(), k.get(), text.get()));
  }
  return result;
}

Ref save_burn_state(Call& c) {
  PyObject* const path = c.arg[0];
  c.line = 134;
  Ref state = Ref::check(PyDict_New());
  check_int(PyDict_SetItem(state.get(), k_updated_at_utc.get(), c.arg[2]));
  check_int(PyDict_SetItem(state.get(), k_owner_burn_rate.get(), c.arg[1]));
  c.line = 135;
  // The path as open() converts it, with its errors (a NUL character, a
  // surrogate the file system encoding cannot take).
  Ref fstarget;
  {
    PyObject* converted = nullptr;
    if (PyUnicode_FSConverter(path, &converted) == 0) throw_error();
    fstarget = Ref::steal(converted);
  }
  refuse_what_open_refuses(PyBytes_AS_STRING(fstarget.get()), path);
  // A state file that is a symbolic link is rewritten where the link points,
  // as writing it in place would, rather than replaced by a regular file.
  Ref target = Ref::borrow(path);
  {
    struct stat st {};
    if (lstat(PyBytes_AS_STRING(fstarget.get()), &st) == 0 && S_ISLNK(st.st_mode)) {
      Ref os = global(k_os);
      Ref os_path = attr(os.get(), k_path);
      target = call_method(os_path.get(), k_realpath, path);
      expect_type(target.get(), &PyUnicode_Type, "str");
      fstarget = Ref::check(PyUnicode_EncodeFSDefault(target.get()));
    }
  }
  const TempNames names(PyBytes_AS_STRING(fstarget.get()));
  TempFile tmp;
  try {
    if (tmp.create(names, path)) {
      // The normal way: a complete new file renamed over the old one, so a
      // crash, a kill or a full disk in the middle leaves the old file whole.
      Ref fileno = write_state(c, tmp.file(), state.get());
      keep_owner_and_mode(PyBytes_AS_STRING(fstarget.get()), fileno.get(), path);
      sync_and_close(c, tmp.file(), fileno.get());
      c.line = 142;
      Ref os = global(k_os);
      call_method(os.get(), k_replace, tmp.name(), target.get());
      tmp.release();
    } else {
      // The directory takes no new file (a watcher that may write the state
      // file but not its directory): rewrite the file in place, as the only
      // way left.
      Ref f = open_utf8(target.get(), k_mode_write);
      try {
        Ref fileno = write_state(c, f.get(), state.get());
        sync_and_close(c, f.get(), fileno.get());
      } catch (PyError&) {
        close_while_raising(f.get());
        throw;
      }
    }
  } catch (PyError&) {
    name_the_state_file(path, tmp.name(), target.get());
    throw;
  }
  remove_stale_temps(names);
  return Ref::borrow(Py_None);
}

// ---- the burn diff ------------------------------------------------------------------

namespace {

const Text k_owner_burn_changed{"owner_burn_changed"};

// The (netuid, burn) pairs of the current map, held while the diff runs.
struct DiffEntry {
  PyObject* netuid = nullptr;  // strong
  PyObject* burn = nullptr;    // strong
};

struct DiffEntries {
  std::vector<DiffEntry> items;
  std::vector<IntKey> keys;  // int(netuid) of each item
  DiffEntries() = default;
  DiffEntries(const DiffEntries&) = delete;
  DiffEntries& operator=(const DiffEntries&) = delete;
  ~DiffEntries() {
    for (DiffEntry& e : items) {
      Py_XDECREF(e.netuid);
      Py_XDECREF(e.burn);
    }
  }
};

// Whether every key of a dict is an exact str.
bool keys_are_exact_str(PyObject* dict) noexcept {
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// int(text) for an exact ASCII str of the plain form [spaces][sign]digits[spaces]
// with at most 18 digits, which int() surely reads as this value; false for
// any other text, which int() itself then reads.
bool parse_small_int(PyObject* text, long long* out) noexcept {
  if (!PyUnicode_IS_ASCII(text)) return false;
  const char* s = static_cast<const char*>(PyUnicode_DATA(text));
  const char* e = s + PyUnicode_GET_LENGTH(text);
  // Mostly a few digits and nothing else.
  if (e - s <= 4) {
    long long value = 0;
    const char* p = s;
    for (unsigned d; p < e && (d = static_cast<unsigned char>(*p) - 48u) < 10; ++p) value = value * 10 + d;
    if (p == e && p != s) {
      *out = value;
      return true;
    }
  }
  while (s < e && Py_ISSPACE(*s)) ++s;
  while (e > s && Py_ISSPACE(e[-1])) --e;
  bool negative = false;
  if (s < e && (*s == '+' || *s == '-')) negative = *s++ == '-';
  if (s == e || e - s > 18) return false;
  long long value = 0;
  for (; s < e; ++s) {
    if (*s < '0' || *s > '9') return false;
    value = value * 10 + (*s - '0');
  }
  *out = negative ? -value : value;
  return true;
}

// int(netuid), read here for plain texts and by int() for anything else.
IntKey netuid_key(PyObject* netuid) {
  IntKey key;
  if (PyUnicode_CheckExact(netuid) && parse_small_int(netuid, &key.value)) return key;
  Ref number = Ref::check(PyNumber_Long(netuid));
  return int_key(number.get());
}

}  // namespace

Ref diff_burns(Call& c) {
  PyObject* prev = c.arg[0];
  PyObject* current = c.arg[1];
  c.line = 148;
  Ref changes = Ref::check(PyList_New(0));
  Ref threshold;  // made for the first owner_burn_changed that is called

  // Every key is computed before the first comparison, so a netuid that int()
  // cannot read raises before anything else happens. Netuids are mostly plain
  // texts of small numbers, in ascending order already: those are read while
  // the pairs are taken, and keep their order.
  c.line = 149;
  DiffEntries entries;
  const Py_ssize_t n = PyDict_GET_SIZE(current);
  entries.items.reserve(static_cast<std::size_t>(n));
  bool in_order = true;
  {
    long long last_key = 0;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(current, &pos, &key, &value)) {
      entries.items.push_back(DiffEntry{Py_NewRef(key), Py_NewRef(value)});
      long long k;
      if (in_order && PyUnicode_CheckExact(key) && parse_small_int(key, &k) &&
          (entries.items.size() == 1 || k >= last_key)) {
        last_key = k;
      } else {
        in_order = false;
      }
    }
  }
  std::vector<std::size_t> order;
  if (!in_order) {
    entries.keys.reserve(entries.items.size());
    for (const DiffEntry& e : entries.items) entries.keys.push_back(netuid_key(e.netuid));
    order = stable_order(entries.keys);
  }

  // A pair's old burn is prev's value under the netuid. Where prev's keys are
  // all exact str, a text names at most one of its entries, and no lookup
  // runs Python code; where prev also lists them in the order the pairs come
  // (the maps of consecutive looks do), its next entry is the one a lookup
  // would find whenever its key has the netuid's text. It is taken from
  // there for as long as nothing has run that could change prev: no Python
  // code (an owner_burn_changed that is called, a lookup of the name), and no
  // object made that could start a collection, so the changes are made after
  // the loop.
  bool walk_prev = in_order && keys_are_exact_str(prev);
  Py_ssize_t prev_pos = 0;
  std::vector<std::pair<const DiffEntry*, Ref>> changed;  // the entry and its old burn
  const std::size_t count = entries.items.size();
  for (std::size_t j = 0; j < count; ++j) {
    const DiffEntry& e = entries.items[in_order ? j : order[j]];
    c.line = 151;
    Ref old_burn;
    if (walk_prev) {
      PyObject* key;
      PyObject* value;
      if (PyUnicode_CheckExact(e.netuid) && PyDict_Next(prev, &prev_pos, &key, &value) &&
          same_text(key, e.netuid)) {
        old_burn = Ref::borrow(value);
      } else {
        walk_prev = false;
      }
    }
    if (!old_burn) {
      PyObject* found = nullptr;
      if (check_int(PyDict_GetItemRef(prev, e.netuid, &found)) == 0) continue;
      old_burn = Ref::steal(found);
    }
    if (old_burn.get() == Py_None) continue;
    c.line = 153;
    // Looked up for each pair: Python code run by the lookup in `prev` (a key's
    // __eq__) or by a collection may have rebound the name since the last one.
    if (!name_kept(k_owner_burn_changed)) walk_prev = false;
    Ref changed_fn = global(k_owner_burn_changed);
    if (is_module_function(changed_fn.get(), bodies::owner_burn_changed) &&
        PyUnicode_CheckExact(old_burn.get()) && PyUnicode_CheckExact(e.burn)) {
      // The module's own owner_burn_changed with two exact str and a float:
      // its binding cannot fail, so its test is made here without the call.
      // Equal texts are no change unless the threshold is negative: as numbers
      // they differ by 0 (or NaN for infinities), as texts not at all; most
      // burns stay the same from one look to the next.
      if (c.num[2] >= 0.0 && same_text(old_burn.get(), e.burn)) continue;
      if (!burns_changed(old_burn.get(), e.burn, c.num[2])) continue;
    } else {
      walk_prev = false;
      if (!threshold) threshold = new_float(c.num[2]);
      PyObject* argv[] = {nullptr, old_burn.get(), e.burn, threshold.get()};
      Ref verdict = Ref::check(PyObject_Vectorcall(changed_fn.get(), argv + 1,
                                                   3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      if (verdict.get() != Py_True && (verdict.get() == Py_False || !truth(verdict.get()))) {
        continue;
      }
    }
    changed.emplace_back(&e, std::move(old_burn));
  }
  c.line = 154;
  for (const auto& [e, old_burn] : changed) {
    Ref change = Ref::check(PyTuple_Pack(3, e->netuid, old_burn.get(), e->burn));
    check_int(PyList_Append(changes.get(), change.get()));
  }
  c.line = 155;
  return changes;
}

}  // namespace orvane::bodies

namespace orvane::burns {

bool parse_float(PyObject* text, double* out) { return bodies::parse_float_impl(text, out); }

int quick_decimals() {
  PyObject* found = nullptr;
  check_int(PyDict_GetItemRef(module_dict(), bodies::k_OWNER_BURN_DECIMALS.get(), &found));
  Ref decimals = Ref::steal(found);
  if (!decimals || !PyLong_CheckExact(decimals.get())) return -1;
  int overflow = 0;
  const long digits = PyLong_AsLongAndOverflow(decimals.get(), &overflow);
  return overflow == 0 && digits >= 0 && digits <= 100 ? static_cast<int>(digits) : -1;
}

namespace {

// The default OWNER_BURN_DECIMALS, shown with std::to_chars; other precisions
// go through the interpreter's own formatting.
constexpr int kDefaultDecimals = 4;

Ref ascii_str(std::string_view text) {
  Ref out = Ref::check(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
  std::memcpy(PyUnicode_1BYTE_DATA(out.get()), text.data(), text.size());
  return out;
}

}  // namespace

FixedText::FixedText(double x, int digits) {
  if (digits == kDefaultDecimals) {
    // format() writes no sign for a NaN whatever its sign bit; to_chars does.
    if (std::isnan(x)) {
      size_ = 3;
      std::memcpy(chars_, "nan", size_);
      return;
    }
    // Correctly rounded from the exact binary value, ties to even, as format()
    // rounds; "inf" and "-inf" as format() writes them. The buffer holds the
    // longest text, so this cannot fail.
    const auto [end, ec] =
        std::to_chars(chars_, chars_ + kMaxSize, x, std::chars_format::fixed, digits);
    if (ec == std::errc()) {
      size_ = static_cast<std::size_t>(end - chars_);
      return;
    }
  }
  char* text = PyOS_double_to_string(x, 'f', digits, 0, nullptr);
  if (text == nullptr) throw_error();
  size_ = std::min(std::strlen(text), kMaxSize);
  std::memcpy(chars_, text, size_);
  PyMem_Free(text);
}

Ref show_number(double x, int digits) { return ascii_str(FixedText(x, digits).view()); }

// The shortest digits that read back as x come from to_chars in scientific
// form, "d[.ddd]e<sign><two or more digits>", and are laid out as the
// interpreter's repr() lays them out: that same text for a decimal exponent
// below -4 or from 16 on, plain digits with a point otherwise (".0" after an
// integral value).
Ref float_repr(double x) {
  if (std::isnan(x)) return ascii_str("nan");
  if (std::isinf(x)) return ascii_str(x > 0 ? "inf" : "-inf");
  char sci[32];
  const auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  if (ec != std::errc()) return Ref::check(PyObject_Repr(new_float(x).get()));
  const std::string_view text(sci, static_cast<std::size_t>(sci_end - sci));
  const std::size_t e_at = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e_at + (text[e_at + 1] == '+' ? 2 : 1), sci_end, exponent);
  if (exponent < -4 || exponent >= 16) return ascii_str(text);

  const bool negative = text[0] == '-';
  char digits[24];  // the significant digits without the point
  std::size_t n = 0;
  for (std::size_t i = negative ? 1 : 0; i < e_at; ++i) {
    if (text[i] != '.') digits[n++] = text[i];
  }
  // At most 17 digits, and the point at most 16 places from them: 40 characters.
  char out[48];
  std::size_t size = 0;
  if (negative) out[size++] = '-';
  if (exponent < 0) {
    out[size++] = '0';
    out[size++] = '.';
    for (int i = -1; i > exponent; --i) out[size++] = '0';
    std::memcpy(out + size, digits, n);
    size += n;
  } else {
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    for (std::size_t i = 0; i < whole; ++i) out[size++] = i < n ? digits[i] : '0';
    out[size++] = '.';
    if (n > whole) {
      std::memcpy(out + size, digits + whole, n - whole);
      size += n - whole;
    } else {
      out[size++] = '0';
    }
  }
  return ascii_str(std::string_view(out, size));
}

}  // namespace orvane::burns
