// Watch orchestration: one watch cycle, the startup snapshot, and the poll loop
// with its pause file. Every function and module it uses is looked up in the
// module namespace when it is used, so a host can rebind any of them.
#include "bodies.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

namespace orvane::bodies {
namespace {

const Text k_taostats_auth{"taostats_auth"};
const Text k_fetch_all_subnets_latest{"fetch_all_subnets_latest"};
const Text k_owner_burn_from_row{"owner_burn_from_row"};
const Text k_load_burn_state{"load_burn_state"};
const Text k_diff_burns{"diff_burns"};
const Text k_save_burn_state{"save_burn_state"};
const Text k_format_burn_alert{"format_burn_alert"};
const Text k_format_burn_snapshot{"format_burn_snapshot"};
const Text k_send_burn_telegram_messages{"send_burn_telegram_messages"};
const Text k_burn_is_paused{"_burn_is_paused"};
const Text k_sleep_until_interval{"_sleep_until_interval"};
const Text k_run_orvane_once{"run_orvane_once"};
const Text k_datetime{"datetime"};
const Text k_timezone{"timezone"};
const Text k_utc{"utc"};
const Text k_now{"now"};
const Text k_strftime{"strftime"};
const Text k_stamp_format{"%Y-%m-%dT%H:%M:%SZ"};
const Text k_json{"json"};
const Text k_dumps{"dumps"};
const Text k_os{"os"};
const Text k_path{"path"};
const Text k_isfile{"isfile"};
const Text k_time{"time"};
const Text k_sleep{"sleep"};
const Text k_error{"error"};
const Text k_netuid{"netuid"};
const Text k_state_path{"state_path"};
const Text k_threshold{"threshold"};
const Text k_burn_token{"burn_token"};
const Text k_burn_chat_id{"burn_chat_id"};
const Text k_line_no_api{"[burn] taostats API not available (must be bundled in package defaults)\n"};
const Text k_line_paused{"[burn] monitoring paused\n"};

// Joins texts that are all exact str.
Ref concat(std::initializer_list<PyObject*> parts) {
  Ref joined = Ref::check(PyUnicode_FromStringAndSize(nullptr, 0));
  for (PyObject* part : parts) {
    PyObject* next = PyUnicode_Concat(joined.get(), part);
    joined = Ref::check(next);
  }
  return joined;
}

void write_line(const char* prefix, PyObject* value, const char* suffix) {
  Ref head = new_str(prefix);
  Ref text = format_empty(value);
  Ref tail = new_str(suffix);
  Ref line = concat({head.get(), text.get(), tail.get()});
  stderr_write(line.get());
}

// ---- the part of a line that comes from outside ----------------------------------------
//
// A peer's reply, a mapping that holds one, or an exception's text is written
// as one line of bounded size without the secrets in use: each secret of six
// characters or more is written as "***", line breaks and other control
// characters are escaped, and what is longer than 2000 characters is cut, with
// a marker saying how much was left out. The host's log lines follow the same
// rules (shared/log.py); both give the same text for the same input.

constexpr Py_ssize_t kOutsideShown = 2000;
constexpr Py_ssize_t kShortestSecret = 6;

const Text k_TAOSTATS_API_KEY{"TAOSTATS_API_KEY"};
const Text k_environ{"environ"};
const Text k_strip{"strip"};
const Text k_redacted{"***"};
const Text k_empty{""};

// The taostats API key as the module uses it (TAOSTATS_API_KEY, stripped),
// read through the namespace's os.environ as taostats_auth reads it, but
// without calling it: only when a line with an outside part is written, so
// that nothing a host observes changes on the normal paths. Where that read
// fails (a host's stand-in os), the process environment gives the key.
// Empty when there is none.
Ref api_key_in_use() {
  Ref value;
  try {
    Ref os = global(k_os);
    Ref environ = attr(os.get(), k_environ);
    value = get_member(environ.get(), k_TAOSTATS_API_KEY, k_empty.get());
    if (!PyUnicode_Check(value.get())) value.reset();
  } catch (PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
  }
  if (!value) {
    const char* raw = std::getenv(k_TAOSTATS_API_KEY.c_str());
    value = Ref::check(raw != nullptr ? PyUnicode_DecodeFSDefault(raw) : PyUnicode_FromString(""));
  }
  Ref exact = Ref::check(PyUnicode_FromObject(value.get()));
  return call_method(exact.get(), k_strip);
}

// Writes `count` with thousands separators: 48213 as 48,213.
std::u32string with_separators(Py_ssize_t count) {
  std::string digits = std::to_string(count);
  std::u32string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(U',');
    out.push_back(static_cast<char32_t>(digits[i]));
  }
  return out;
}

// How a character of an outside text is written: itself, or its escape.
int escaped(Py_UCS4 ch, char32_t* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (ch) {
    case '\n': out[0] = U'\\', out[1] = U'n'; return 2;
    case '\r': out[0] = U'\\', out[1] = U'r'; return 2;
    case '\t': out[0] = U'\\', out[1] = U't'; return 2;
    default: break;
  }
  const bool control = ch < 0x20 || (ch >= 0x7F && ch < 0xA0);
  if (control) {
    const char32_t head[] = {U'\\', U'x', static_cast<char32_t>(kHex[ch >> 4]), static_cast<char32_t>(kHex[ch & 15])};
    std::copy(std::begin(head), std::end(head), out);
    return 4;
  }
  if (ch == 0x2028 || ch == 0x2029) {
    const char32_t head[] = {U'\\', U'u', U'2', U'0', U'2', static_cast<char32_t>(kHex[ch & 15])};
    std::copy(std::begin(head), std::end(head), out);
    return 6;
  }
  out[0] = static_cast<char32_t>(ch);
  return 1;
}

// `text` with the secrets redacted, control characters escaped and its length
// bounded. A text that needs none of it comes back as it is.
Ref one_line(PyObject* text, std::initializer_list<PyObject*> secrets) {
  Ref redacted = Ref::check(PyUnicode_FromObject(text));
  for (PyObject* secret : secrets) {
    if (PyUnicode_GET_LENGTH(secret) < kShortestSecret) continue;
    redacted = Ref::check(PyUnicode_Replace(redacted.get(), secret, k_redacted.get(), -1));
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(redacted.get());
  const int kind = PyUnicode_KIND(redacted.get());
  const void* data = PyUnicode_DATA(redacted.get());
  char32_t expansion[6];
  Py_ssize_t written = 0;  // length of the escaped text
  for (Py_ssize_t i = 0; i < n; ++i) written += escaped(PyUnicode_READ(kind, data, i), expansion);
  if (written == n && n <= kOutsideShown) return redacted;

  std::u32string out;
  out.reserve(static_cast<std::size_t>(std::min(written, kOutsideShown)) + 40);
  for (Py_ssize_t i = 0; i < n && static_cast<Py_ssize_t>(out.size()) < kOutsideShown; ++i) {
    const int m = escaped(PyUnicode_READ(kind, data, i), expansion);
    for (int j = 0; j < m && static_cast<Py_ssize_t>(out.size()) < kOutsideShown; ++j) out.push_back(expansion[j]);
  }
  if (written > kOutsideShown) {
    out += U"\u2026 (";
    out += with_separators(written - kOutsideShown);
    out += U" more characters)";
  }
  return Ref::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// Writes prefix + the outside text made safe + "\n", in one write. `token` is
// the Telegram bot token in use.
void write_outside_line(const char* prefix, PyObject* outside, PyObject* token) {
  Ref text = format_empty(outside);
  Ref key = api_key_in_use();
  Ref safe = one_line(text.get(), {key.get(), token});
  write_line(prefix, safe.get(), "\n");
}

// Source lines of the statements the cycle and the startup snapshot share.
struct FetchLines {
  int auth, auth_test, no_api_write, no_api_return, stamp, fetch, error_test, error_write,
      error_return, rows, current;
};

// What a cycle or a snapshot has once it holds rows.
struct Fetched {
  Ref updated_at;
  Ref rows;
  Ref current;
};

// The common start of a cycle and of the startup snapshot: the API key, the
// time stamp, the listing and the burn map. False after writing the line for a
// missing key or a failed fetch (the caller then returns 1). `token` is the
// bot token, kept out of that line.
bool fetch_burns(Call& c, const FetchLines& at, const char* fetch_failed, PyObject* token, Fetched& out) {
  c.line = at.auth;
  Ref auth = call_global(k_taostats_auth);
  c.line = at.auth_test;
  if (!truth(auth.get())) {
    c.line = at.no_api_write;
    stderr_write(k_line_no_api.get());
    c.line = at.no_api_return;
    return false;
  }

  c.line = at.stamp;
  {
    Ref datetime = global(k_datetime);
    Ref timezone = global(k_timezone);
    Ref utc = attr(timezone.get(), k_utc);
    Ref now = call_method(datetime.get(), k_now, utc.get());
    out.updated_at = call_method(now.get(), k_strftime, k_stamp_format.get());
  }

  c.line = at.fetch;
  Ref result = call_global(k_fetch_all_subnets_latest, auth.get());
  c.line = at.error_test;
  if (PyDict_Check(result.get())) {
    Ref error = get_member(result.get(), k_error);
    if (truth(error.get())) {
      c.line = at.error_write;
      Ref json = global(k_json);
      Ref dumped = call_method(json.get(), k_dumps, result.get());
      write_outside_line(fetch_failed, dumped.get(), token);
      c.line = at.error_return;
      return false;
    }
  }

  c.line = at.rows;
  expect_type(result.get(), &PyList_Type, "list");
  out.rows = std::move(result);

  c.line = at.current;
  out.current = Ref::check(PyDict_New());
  Ref it = Ref::check(PyObject_GetIter(out.rows.get()));
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref row = Ref::steal(item);
    if (!check_int(PySequence_Contains(row.get(), k_netuid.get()))) continue;
    Ref netuid = Ref::check(PyObject_GetItem(row.get(), k_netuid.get()));
    Ref key = to_str(netuid.get());
    Ref burn = call_global(k_owner_burn_from_row, row.get());
    check_int(PyDict_SetItem(out.current.get(), key.get(), burn.get()));
  }
  if (PyErr_Occurred()) throw_error();
  return true;
}

Ref int_result(long value) { return Ref::check(PyLong_FromLong(value)); }

// Source lines and texts of the delivery step the cycle and the snapshot share.
struct DeliveryLines {
  int send, test, sent_write, failed_write, result;
  const char* sent_prefix;
  const char* sent_suffix;
  const char* failed_prefix;
};

// Posts `text`, writes the line on its delivery and gives the result: 0 when
// delivered, else 1. `counted` is what the success line counts.
Ref deliver(Call& c, const DeliveryLines& at, PyObject* text, PyObject* token, PyObject* chat_id,
            PyObject* counted) {
  c.line = at.send;
  Ref sent = call_global(k_send_burn_telegram_messages, text, token, chat_id);
  Ref outcome[2];
  unpack(sent.get(), 2, outcome);
  const Ref& ok = outcome[0];
  c.line = at.test;
  if (truth(ok.get())) {
    c.line = at.sent_write;
    Ref count = Ref::check(PyLong_FromSsize_t(check_size(PyObject_Length(counted))));
    write_line(at.sent_prefix, count.get(), at.sent_suffix);
  } else {
    c.line = at.failed_write;
    write_outside_line(at.failed_prefix, outcome[1].get(), token);
  }
  c.line = at.result;
  return int_result(truth(ok.get()) ? 0 : 1);
}

}  // namespace

Ref run_orvane_once(Call& c) {
  PyObject* state_path = c.arg[0];
  PyObject* burn_token = c.arg[2];
  PyObject* burn_chat_id = c.arg[3];
  static constexpr FetchLines at{257, 258, 259, 262, 264, 265, 266, 267, 268, 270, 271};
  Fetched f;
  if (!fetch_burns(c, at, "[burn] fetch failed: ", burn_token, f)) return int_result(1);

  c.line = 272;
  Ref prev = call_global(k_load_burn_state, state_path);
  c.line = 273;
  Ref changes;
  if (truth(prev.get())) {
    Ref threshold = new_float(c.num[1]);
    changes = call_global(k_diff_burns, prev.get(), f.current.get(), threshold.get());
  } else {
    changes = Ref::check(PyList_New(0));
  }
  c.line = 274;
  call_global(k_save_burn_state, state_path, f.current.get(), f.updated_at.get());

  c.line = 276;
  if (!truth(changes.get())) return int_result(0);

  c.line = 279;
  Ref diff_msg = call_global(k_format_burn_alert, changes.get(), f.updated_at.get());
  static constexpr DeliveryLines sent{280, 281, 282, 284, 285, "[burn] alert sent (", " subnet(s))\n",
                                      "[burn] telegram failed: "};
  return deliver(c, sent, diff_msg.get(), burn_token, burn_chat_id, changes.get());
}

Ref run_burn_startup_snapshot(Call& c) {
  PyObject* state_path = c.arg[0];
  PyObject* burn_token = c.arg[1];
  PyObject* burn_chat_id = c.arg[2];
  static constexpr FetchLines at{295, 296, 297, 300, 302, 303, 304, 305, 306, 308, 309};
  Fetched f;
  if (!fetch_burns(c, at, "[burn] startup fetch failed: ", burn_token, f)) return int_result(1);

  c.line = 310;
  call_global(k_save_burn_state, state_path, f.current.get(), f.updated_at.get());
  c.line = 311;
  Ref snapshot = call_global(k_format_burn_snapshot, f.rows.get(), f.updated_at.get());
  static constexpr DeliveryLines sent{312, 313, 314, 316, 317, "[burn] startup snapshot sent (",
                                      " subnets)\n", "[burn] startup telegram failed: "};
  return deliver(c, sent, snapshot.get(), burn_token, burn_chat_id, f.rows.get());
}

Ref burn_is_paused(Call& c) {
  PyObject* pause_path = c.arg[0];
  c.line = 321;
  if (PyUnicode_GET_LENGTH(pause_path) == 0) return Ref::borrow(Py_False);
  Ref os = global(k_os);
  Ref path = attr(os.get(), k_path);
  return call_method(path.get(), k_isfile, pause_path);
}

Ref sleep_until_interval(Call& c) {
  PyObject* pause_path = c.arg[1];
  c.line = 326;
  double remaining = c.num[0] > 0.0 ? c.num[0] : 0.0;
  for (;;) {
    c.line = 327;
    if (!(remaining > 0)) break;
    c.line = 328;
    if (truth(call_global(k_burn_is_paused, pause_path).get())) {
      c.line = 329;
      return Ref::borrow(Py_False);
    }
    c.line = 330;
    const double step = remaining < 1.0 ? remaining : 1.0;
    c.line = 331;
    Ref time = global(k_time);
    Ref seconds = new_float(step);
    call_method(time.get(), k_sleep, seconds.get());
    c.line = 332;
    remaining -= step;
  }
  c.line = 333;
  const bool paused = truth(call_global(k_burn_is_paused, pause_path).get());
  return Ref::borrow(paused ? Py_False : Py_True);
}

namespace {

// Runs one cycle through the namespace's run_orvane_once, by keyword. An
// Exception it raises is reported on one line and dropped; anything else
// propagates.
void guarded_cycle(Call& c, PyObject* const* args) {
  c.line = 354;
  Ref cycle = global(k_run_orvane_once);
  Ref threshold = new_float(c.num[1]);
  try {
    call_with_keywords(cycle.get(), {},
                       {{&k_state_path, args[0]},
                        {&k_threshold, threshold.get()},
                        {&k_burn_token, args[3]},
                        {&k_burn_chat_id, args[4]}});
    return;
  } catch (PyError&) {
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
  c.line = 360;
  Ref caught = Ref::steal(PyErr_GetRaisedException());
  c.line = 361;
  try {
    write_outside_line("[burn] error: ", caught.get(), args[3]);
  } catch (PyError&) {
    // As in an except clause: an error of the write carries the cycle's.
    chain_context(caught.get());
    throw;
  }
}

}  // namespace

Ref run_burn_poll_loop(Call& c) {
  PyObject* const* args = c.arg;
  PyObject* pause_path = args[5];
  c.line = 345;
  const double interval = (c.num[2] > 1.0 ? c.num[2] : 1.0) * 60;
  auto waited = [&](int line) {
    c.line = line;
    Ref seconds = new_float(interval);
    return truth(call_global(k_sleep_until_interval, seconds.get(), pause_path).get());
  };
  auto paused = [&](int line) {
    c.line = line;
    stderr_write(k_line_paused.get());
    return Ref::borrow(Py_None);
  };

  if (!waited(346)) return paused(347);
  for (;;) {
    c.line = 350;
    if (truth(call_global(k_burn_is_paused, pause_path).get())) return paused(351);
    guarded_cycle(c, args);
    if (!waited(362)) return paused(363);
  }
}

}  // namespace orvane::bodies
