// Taostats client: API settings and headers, the JSON GET, rate-limit retries and
// the latest subnet listing.
//
// Everything configurable is read from the namespace's `os.environ` at every call,
// and every request goes through the namespace's `urllib` and `json`, so a host
// that rebinds or reconfigures them changes the next request.
#include "bodies.hpp"

#include <climits>

namespace orvane::bodies {
namespace {

// The public origin of the taostats API, used when TAOSTATS_API_BASE is unset.
const Text k_default_api_base{"https://api.taostats.io"};
const Text k_default_user_agent{
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36"};

const Text k_TAOSTATS_API_BASE{"TAOSTATS_API_BASE"};
const Text k_TAOSTATS_USER_AGENT{"TAOSTATS_USER_AGENT"};
const Text k_TAOSTATS_API_KEY{"TAOSTATS_API_KEY"};

const Text k_Authorization{"Authorization"};
const Text k_User_Agent{"User-Agent"};
const Text k_Accept{"Accept"};
const Text k_Accept_Language{"Accept-Language"};
const Text k_accept_value{"application/json, text/plain, */*"};
const Text k_accept_language_value{"en-US,en;q=0.9"};

const Text k_empty{""};
const Text k_slash{"/"};
const Text k_amp{"&"};
const Text k_eq{"="};
const Text k_qmark{"?"};

// Module-level names.
const Text k_os{"os"};
const Text k_json{"json"};
const Text k_time{"time"};
const Text k_urllib{"urllib"};
const Text k_api_base{"api_base"};
const Text k_request_headers{"request_headers"};
const Text k_http_get_json{"http_get_json"};
const Text k_is_rate_limited{"is_rate_limited"};
const Text k_with_retries{"with_retries"};

// Attributes and methods.
const Text k_environ{"environ"};
const Text k_rstrip{"rstrip"};
const Text k_strip{"strip"};
const Text k_parse{"parse"};
const Text k_quote{"quote"};
const Text k_safe{"safe"};
const Text k_request{"request"};
const Text k_Request{"Request"};
const Text k_headers{"headers"};
const Text k_pop{"pop"};
const Text k_add_unredirected_header{"add_unredirected_header"};
const Text k_urlopen{"urlopen"};
const Text k_timeout{"timeout"};
const Text k_read{"read"};
const Text k_decode{"decode"};
const Text k_error{"error"};
const Text k_HTTPError{"HTTPError"};
const Text k_fp{"fp"};
const Text k_code{"code"};
const Text k_reason{"reason"};
const Text k_loads{"loads"};
const Text k_JSONDecodeError{"JSONDecodeError"};
const Text k_sleep{"sleep"};

// Members of the result mappings.
const Text k_http_status{"http_status"};
const Text k_status_code{"status_code"};
const Text k_message{"message"};
const Text k_parse_error{"parse_error"};
const Text k_raw{"raw"};
const Text k_rate_limited{"Rate Limited"};
const Text k_data{"data"};
const Text k_error_key{"error"};
const Text k_no_subnet_rows{"no_subnet_rows"};
const Text k_response{"response"};

// The listing request.
const Text k_listing_path{"/api/subnet/latest/v1"};
const Text k_limit{"limit"};
const Text k_order{"order"};
const Text k_netuid_asc{"netuid_asc"};
constexpr long kListingLimit = 1024;

constexpr long kRequestTimeout = 60;
constexpr Py_ssize_t kRawCut = 500;
constexpr double kFirstDelay = 2.0;
constexpr double kDelayGrowth = 1.8;
constexpr double kDelayCap = 120.0;

// os.environ.get(name, fallback), through the namespace's `os` as it is now.
Ref environ_get(const Text& name, PyObject* fallback) {
  Ref os = global(k_os);
  Ref environ = attr(os.get(), k_environ);
  return get_member(environ.get(), name, fallback);
}

// bytes.decode() (strict UTF-8); anything else through its own decode().
Ref decode_utf8(PyObject* raw) {
  if (PyBytes_CheckExact(raw)) {
    return Ref::check(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw), nullptr));
  }
  return call_method(raw, k_decode);
}

// `with urlopen(...) as resp: body = resp.read().decode()`: the response is
// closed (its __exit__ runs) whether the reading succeeds or fails. Empty when
// __exit__ swallowed a failure, as `body` would then stay unbound.
Ref read_response(PyObject* opened) {
  Ref body;
  with_context(opened, [&](PyObject* resp) {
    Ref raw = call_method(resp, k_read);
    body = decode_utf8(raw.get());
  });
  return body;
}

// The query text: entries whose value is neither None nor "" as
// quote(format(key)) "=" quote(format(value)), joined with "&" in order.
//
// The entries are walked as the interpreter's iteration of params.items()
// walks them, since comparing and formatting values can run code that changes
// the dict: a changed size, or more entries than the dict had at the start
// (a key swapped for another after it was passed), raise its RuntimeErrors.
Ref query_text(PyObject* params) {
  Ref pieces = Ref::check(PyList_New(0));
  Ref quote;
  const Py_ssize_t size = PyDict_GET_SIZE(params);
  Py_ssize_t left = size;
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  for (;;) {
    if (PyDict_GET_SIZE(params) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      throw_error();
    }
    if (!PyDict_Next(params, &pos, &k, &v)) break;
    if (left-- == 0) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      throw_error();
    }
    Ref key = Ref::borrow(k);
    Ref value = Ref::borrow(v);
    if (value.get() != Py_None &&
        check_int(PyObject_RichCompareBool(value.get(), k_empty.get(), Py_NE))) {
      if (!quote) {
        Ref urllib = global(k_urllib);
        Ref parse = attr(urllib.get(), k_parse);
        quote = attr(parse.get(), k_quote);
      }
      Ref key_text = format_empty(key.get());
      key_text = call_with_keywords(quote.get(), {key_text.get()}, {{&k_safe, k_empty.get()}});
      Ref value_text = format_empty(value.get());
      value_text = call_with_keywords(quote.get(), {value_text.get()}, {{&k_safe, k_empty.get()}});
      Ref piece = Ref::check(PyUnicode_Concat(key_text.get(), k_eq.get()));
      piece = Ref::check(PyUnicode_Concat(piece.get(), value_text.get()));
      check_int(PyList_Append(pieces.get(), piece.get()));
    }
  }
  return Ref::check(PyUnicode_Join(k_amp.get(), pieces.get()));
}

// The namespace's json.JSONDecodeError, looked up for an except clause at `line`.
Ref json_decode_error(Call& c, int line) {
  c.line = line;
  Ref json = global(k_json);
  return attr(json.get(), k_JSONDecodeError);
}

// The except clause for urllib's HTTPError: the error body as JSON with
// "http_status" set, or the text form of the mapping.
Ref http_error_result(Call& c, PyObject* e) {
  c.line = 51;
  Ref text;
  Ref fp = attr(e, k_fp);
  if (truth(fp.get())) {
    Ref raw = call_method(e, k_read);
    text = decode_utf8(raw.get());
  } else {
    text = Ref::borrow(k_empty.get());
  }
  c.line = 53;
  Ref payload = try_except(
      c,
      [&] {
        Ref json = global(k_json);
        Ref loads = attr(json.get(), k_loads);
        return call(loads.get(), text.get());
      },
      [&] { return json_decode_error(c, 54); },
      [&](PyObject*) {
        c.line = 55;
        Ref code = attr(e, k_code);
        Ref message = truth(text.get()) ? std::move(text) : attr(e, k_reason);
        Ref mapping = Ref::check(PyDict_New());
        check_int(PyDict_SetItem(mapping.get(), k_status_code.get(), code.get()));
        check_int(PyDict_SetItem(mapping.get(), k_message.get(), message.get()));
        return mapping;
      });
  c.line = 56;
  Ref code = attr(e, k_code);
  check_int(PyObject_SetItem(payload.get(), k_http_status.get(), code.get()));
  c.line = 57;
  expect_type(payload.get(), &PyDict_Type, "dict");
  return payload;
}

// Whether a header value holds a line break that the HTTP client refuses to
// send: one that does not start a folded continuation (a space or a tab next;
// for a carriage return, a line feed too).
bool has_bare_line_break(PyObject* text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (ch != '\n' && ch != '\r') continue;
    const Py_UCS4 next = i + 1 < n ? PyUnicode_READ(kind, data, i + 1) : 0;
    if (next == ' ' || next == '\t' || (ch == '\r' && next == '\n')) continue;
    return true;
  }
  return false;
}

}  // namespace

Ref api_base(Call& c) {
  c.line = 19;
  Ref value = environ_get(k_TAOSTATS_API_BASE, k_default_api_base.get());
  Ref base = call_method(value.get(), k_rstrip, k_slash.get());
  expect_type(base.get(), &PyUnicode_Type, "str");
  return base;
}

Ref request_headers(Call& c) {
  c.line = 23;
  Ref user_agent = environ_get(k_TAOSTATS_USER_AGENT, k_default_user_agent.get());
  c.line = 24;
  Ref headers = Ref::check(PyDict_New());
  check_int(PyDict_SetItem(headers.get(), k_Authorization.get(), c.arg[0]));
  check_int(PyDict_SetItem(headers.get(), k_User_Agent.get(), user_agent.get()));
  check_int(PyDict_SetItem(headers.get(), k_Accept.get(), k_accept_value.get()));
  check_int(PyDict_SetItem(headers.get(), k_Accept_Language.get(), k_accept_language_value.get()));
  return headers;
}

Ref taostats_auth(Call& c) {
  c.line = 37;
  Ref value = environ_get(k_TAOSTATS_API_KEY, k_empty.get());
  Ref key = call_method(value.get(), k_strip);
  c.line = 38;
  if (!truth(key.get())) return Ref::borrow(Py_None);
  expect_type(key.get(), &PyUnicode_Type, "str");
  return key;
}

Ref http_get_json(Call& c) {
  PyObject* path = c.arg[0];
  PyObject* params = c.arg[1];
  PyObject* auth = c.arg[2];

  c.line = 42;
  Ref query = query_text(params);
  c.line = 43;
  Ref base = call_global(k_api_base);
  base = format_empty(base.get());
  Ref url = Ref::check(PyUnicode_Concat(base.get(), path));
  if (PyUnicode_GET_LENGTH(query.get()) != 0) {
    url = Ref::check(PyUnicode_Concat(url.get(), k_qmark.get()));
    url = Ref::check(PyUnicode_Concat(url.get(), query.get()));
  }
  c.line = 44;
  Ref headers = call_global(k_request_headers, auth);
  c.line = 45;
  Ref req;
  {
    Ref urllib = global(k_urllib);
    Ref request = attr(urllib.get(), k_request);
    Ref cls = attr(request.get(), k_Request);
    req = call_with_keywords(cls.get(), {url.get()}, {{&k_headers, headers.get()}});
  }
  // The API key goes only to the origin asked: urllib copies a request's
  // ordinary headers onto a redirect, but never its unredirected ones, and it
  // still sends those on this request.
  c.line = 46;
  {
    Ref req_headers = attr(req.get(), k_headers);
    Ref key = call_method(req_headers.get(), k_pop, k_Authorization.get(), Py_None);
    if (key.get() != Py_None) {
      // The HTTP client would refuse such a key with a ValueError that quotes
      // it, and the poll loop writes that text to the log. Refused here with
      // the same error, at the line of the request, without the key.
      if (PyUnicode_Check(key.get()) && has_bare_line_break(key.get())) {
        c.line = 48;
        PyErr_SetString(PyExc_ValueError,
                        "Invalid header value for Authorization: the API key holds a line break");
        throw_error();
      }
      call_method(req.get(), k_add_unredirected_header, k_Authorization.get(), key.get());
    }
  }

  Ref body;
  c.line = 48;
  Ref refused = try_except(
      c,
      [&] {
        Ref urllib = global(k_urllib);
        Ref request = attr(urllib.get(), k_request);
        Ref urlopen = attr(request.get(), k_urlopen);
        Ref timeout = new_int(kRequestTimeout);
        Ref opened = call_with_keywords(urlopen.get(), {req.get()}, {{&k_timeout, timeout.get()}});
        body = read_response(opened.get());
        return Ref();
      },
      [&] {
        c.line = 50;
        Ref urllib = global(k_urllib);
        Ref error = attr(urllib.get(), k_error);
        return attr(error.get(), k_HTTPError);
      },
      [&](PyObject* e) { return http_error_result(c, e); });
  if (refused) return refused;
  if (!body) {
    c.line = 59;
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment",
                 "body");
    throw_error();
  }

  c.line = 59;
  return try_except(
      c,
      [&] {
        Ref json = global(k_json);
        Ref loads = attr(json.get(), k_loads);
        Ref parsed = call(loads.get(), body.get());
        expect_type(parsed.get(), &PyDict_Type, "dict");
        return parsed;
      },
      [&] { return json_decode_error(c, 60); },
      [&](PyObject* exc) {
        c.line = 61;
        Ref message = Ref::check(PyObject_Str(exc));
        Ref raw = Ref::check(PyUnicode_Substring(body.get(), 0, kRawCut));
        Ref result = Ref::check(PyDict_New());
        check_int(PyDict_SetItem(result.get(), k_parse_error.get(), message.get()));
        check_int(PyDict_SetItem(result.get(), k_raw.get(), raw.get()));
        return result;
      });
}

Ref is_rate_limited(Call& c) {
  PyObject* payload = c.arg[0];
  c.line = 65;
  Ref status = get_member(payload, k_status_code);
  Ref limit_status = new_int(429);
  if (check_int(PyObject_RichCompareBool(status.get(), limit_status.get(), Py_EQ))) {
    return Ref::borrow(Py_True);
  }
  c.line = 67;
  Ref message = get_member(payload, k_message, k_empty.get());
  Ref text = to_str(message.get());
  int found = check_int(PyUnicode_Contains(text.get(), k_rate_limited.get()));
  return Ref::borrow(found ? Py_True : Py_False);
}

Ref with_retries(Call& c) {
  PyObject* path = c.arg[0];
  PyObject* params = c.arg[1];
  PyObject* auth = c.arg[2];
  // An attempt limit beyond long long is no limit in practice.
  int overflow = 0;
  long long max_retries = PyLong_AsLongLongAndOverflow(c.arg[3], &overflow);
  if (max_retries == -1 && PyErr_Occurred()) throw_error();
  if (overflow > 0) max_retries = LLONG_MAX;
  if (overflow < 0) max_retries = 0;

  double delay = kFirstDelay;
  for (long long attempt = 0; attempt < max_retries; ++attempt) {
    c.line = 79;
    Ref payload = call_global(k_http_get_json, path, params, auth);
    c.line = 80;
    Ref limited = call_global(k_is_rate_limited, payload.get());
    if (!truth(limited.get())) {
      c.line = 81;
      expect_type(payload.get(), &PyDict_Type, "dict");
      return payload;
    }
    // No sleep after the last attempt: its refusal is the result.
    if (attempt == max_retries - 1) {
      c.line = 83;
      expect_type(payload.get(), &PyDict_Type, "dict");
      return payload;
    }
    c.line = 84;
    Ref time = global(k_time);
    Ref sleep = attr(time.get(), k_sleep);
    Ref seconds = new_float(delay);
    call(sleep.get(), seconds.get());
    delay *= kDelayGrowth;
    if (delay > kDelayCap) delay = kDelayCap;
  }
  c.line = 86;
  PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment",
               "payload");
  throw_error();
}

Ref fetch_all_subnets_latest(Call& c) {
  c.line = 90;
  Ref params = Ref::check(PyDict_New());
  Ref limit = new_int(kListingLimit);
  check_int(PyDict_SetItem(params.get(), k_limit.get(), limit.get()));
  check_int(PyDict_SetItem(params.get(), k_order.get(), k_netuid_asc.get()));
  Ref p = call_global(k_with_retries, k_listing_path.get(), params.get(), c.arg[0]);
  c.line = 95;
  Ref rows = get_member(p.get(), k_data);
  if (!truth(rows.get())) rows = Ref::check(PyList_New(0));
  c.line = 96;
  if (!truth(rows.get())) {
    c.line = 97;
    Ref result = Ref::check(PyDict_New());
    check_int(PyDict_SetItem(result.get(), k_error_key.get(), k_no_subnet_rows.get()));
    check_int(PyDict_SetItem(result.get(), k_response.get(), p.get()));
    return result;
  }
  return rows;
}

}  // namespace orvane::bodies
