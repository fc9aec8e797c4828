// Reports and Telegram delivery: the alert and snapshot texts, their cutting into
// message-sized chunks, one post to the Telegram Bot API, and the delivery of a
// whole report as numbered parts.
//
// Texts are assembled from their pieces in one allocation (TextBuilder); chunks
// are slices of the report itself, so nothing is split and joined again.
#include "bodies.hpp"
#include "burn_values.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <charconv>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bodies {
namespace {

// The Bot API's public origin; not a setting.
constexpr const char kTelegramOrigin[] = "https://api.telegram.org";
constexpr long kTelegramTimeout = 30;        // seconds, for urlopen
constexpr Py_ssize_t kErrorBodyShown = 300;  // characters of a refusal kept when it has no description
constexpr double kPartPause = 0.4;           // seconds between two posts of one report

const Text k_alert_title{"Owner burn rate changed"};
const Text k_snapshot_title{"Subnet owner burn rates (startup)"};
const Text k_utc{" UTC"};
const Text k_subnets{" subnets"};
const Text k_sn{"SN"};
const Text k_colon_space{": "};
const Text k_arrow{" \xe2\x86\x92 "};  // " → "
const Text k_newline{"\n"};
const Text k_blank_separator{"\n\n"};
const Text k_empty{""};
const Text k_open_paren{"("};
const Text k_slash{"/"};
const Text k_close_paren_newline{")\n"};

const Text k_netuid{"netuid"};
const Text k_format_owner_burn{"format_owner_burn"};
const Text k_owner_burn_from_row{"owner_burn_from_row"};
const Text k_incentive_burn{"incentive_burn"};
const Text k_chunk_text{"_chunk_text"};
const Text k_send_burn_telegram{"send_burn_telegram"};
const Text k_time{"time"};
const Text k_sleep{"sleep"};

const Text k_not_configured{"burn telegram not configured"};
const Text k_origin{kTelegramOrigin};
const Text k_bot{"/bot"};
const Text k_send_message{"/sendMessage"};
const Text k_urllib{"urllib"};
const Text k_parse{"parse"};
const Text k_quote{"quote"};
const Text k_safe{"safe"};
const Text k_colon{":"};
const Text k_urlencode{"urlencode"};
const Text k_chat_id{"chat_id"};
const Text k_text{"text"};
const Text k_disable_web_page_preview{"disable_web_page_preview"};
const Text k_true{"true"};
const Text k_encode{"encode"};
const Text k_decode{"decode"};
const Text k_utf8{"utf-8"};
const Text k_request{"request"};
const Text k_Request{"Request"};
const Text k_data{"data"};
const Text k_headers{"headers"};
const Text k_method{"method"};
const Text k_POST{"POST"};
const Text k_content_type{"Content-Type"};
const Text k_form_type{"application/x-www-form-urlencoded"};
const Text k_urlopen{"urlopen"};
const Text k_timeout{"timeout"};
const Text k_json{"json"};
const Text k_loads{"loads"};
const Text k_read{"read"};
const Text k_error{"error"};
const Text k_HTTPError{"HTTPError"};
const Text k_JSONDecodeError{"JSONDecodeError"};
const Text k_fp{"fp"};
const Text k_description{"description"};
const Text k_ok{"ok"};

// ---- helpers ----------------------------------------------------------------------

// Collects the pieces of a text and makes it with one allocation at the end.
// Pieces are strs, or ASCII characters written straight in (numbers), which
// spares a str object for each.
class TextBuilder {
 public:
  void add(const Text& piece) { add(Ref::borrow(piece.get())); }
  void add(PyObject* piece) { add(Ref::borrow(piece)); }
  // `piece` must be a str (a subclass is fine).
  void add(Ref piece) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(piece.get());
    // Every str is stored in the narrowest kind that holds it, so the widest
    // piece decides the kind of the whole.
    maxchar_ = std::max(maxchar_, PyUnicode_MAX_CHAR_VALUE(piece.get()));
    pieces_.push_back(Piece{std::move(piece), 0, n});
    length_ += n;
  }
  // Characters below 128 only. Runs of them make a single piece.
  void add_ascii(const char* text, size_t n) {
    if (!pieces_.empty() && !pieces_.back().str) {
      pieces_.back().length += static_cast<Py_ssize_t>(n);
    } else {
      pieces_.push_back(Piece{Ref(), ascii_.size(), static_cast<Py_ssize_t>(n)});
    }
    ascii_.append(text, n);
    maxchar_ = std::max<Py_UCS4>(maxchar_, 127);
    length_ += static_cast<Py_ssize_t>(n);
  }
  void add_int(long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    add_ascii(digits, static_cast<size_t>(end - digits));
  }

  Ref build() const {
    Ref out = Ref::check(PyUnicode_New(length_, maxchar_));
    // Every piece fits the result's kind, so each is copied or widened straight in.
    switch (PyUnicode_KIND(out.get())) {
      case PyUnicode_1BYTE_KIND:
        copy_into(PyUnicode_1BYTE_DATA(out.get()));
        break;
      case PyUnicode_2BYTE_KIND:
        copy_into(PyUnicode_2BYTE_DATA(out.get()));
        break;
      default:
        copy_into(PyUnicode_4BYTE_DATA(out.get()));
        break;
    }
    return out;
  }

 private:
  struct Piece {
    Ref str;        // the piece, or empty for ASCII kept in ascii_
    size_t offset;  // into ascii_
    Py_ssize_t length;
  };

  template <class Char>
  void copy_into(Char* at) const {
    for (const Piece& p : pieces_) {
      const auto n = static_cast<size_t>(p.length);
      if (!p.str) {
        const auto* from = reinterpret_cast<const Py_UCS1*>(ascii_.data() + p.offset);
        at = std::copy_n(from, n, at);
        continue;
      }
      const void* data = PyUnicode_DATA(p.str.get());
      switch (PyUnicode_KIND(p.str.get())) {
        case PyUnicode_1BYTE_KIND:
          at = std::copy_n(static_cast<const Py_UCS1*>(data), n, at);
          break;
        case PyUnicode_2BYTE_KIND:
          at = std::copy_n(static_cast<const Py_UCS2*>(data), n, at);
          break;
        default:
          at = std::copy_n(static_cast<const Py_UCS4*>(data), n, at);
          break;
      }
    }
  }
  std::vector<Piece> pieces_;
  std::string ascii_;
  Py_ssize_t length_ = 0;
  Py_UCS4 maxchar_ = 0;
};

// A value shown "as the interpreter's str() renders it".
void add_shown(TextBuilder& out, PyObject* value) {
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      out.add_int(n);
      return;
    }
  }
  out.add(to_str(value));
}

Ref send_result(bool ok, PyObject* error_text) {
  return Ref::check(PyTuple_Pack(2, ok ? Py_True : Py_False, error_text));
}

// max_len as a C number; beyond the range it stands for "longer than any text"
// or "shorter than any text", which is all the comparisons need.
long long clamp_length(PyObject* value) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  if (n == -1 && PyErr_Occurred()) throw_error();
  return n;
}

// Where each line of `text` starts, followed by len(text) + 1, so that line i
// spans [starts[i], starts[i + 1] - 1).
std::vector<Py_ssize_t> line_starts(PyObject* text) {
  std::vector<Py_ssize_t> starts{0};
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  if (kind == PyUnicode_1BYTE_KIND) {
    const char* begin = static_cast<const char*>(data);
    const char* end = begin + length;
    for (const char* p = begin; p < end;) {
      const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (hit == nullptr) break;
      p = static_cast<const char*>(hit) + 1;
      starts.push_back(p - begin);
    }
  } else {
    for (Py_ssize_t i = 0; i < length; ++i) {
      if (PyUnicode_READ(kind, data, i) == '\n') starts.push_back(i + 1);
    }
  }
  starts.push_back(length + 1);
  return starts;
}

// The rows in the order sorted(rows, key=lambda r: int(r.get("netuid", 0)))
// gives: every key is made first (the first failing one ends the call), then a
// stable sort by key.
std::vector<Ref> rows_by_netuid(PyObject* rows) {
  // sorted() orders a copy, so a key call that changes `rows` disturbs nothing.
  const Py_ssize_t n = PyList_GET_SIZE(rows);
  std::vector<Ref> copy;
  copy.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) copy.push_back(Ref::borrow(PyList_GET_ITEM(rows, i)));

  Ref zero = new_int(0);
  std::vector<IntKey> keys;
  keys.reserve(copy.size());
  for (const Ref& row : copy) {
    Ref value = get_member(row.get(), k_netuid, zero.get());
    Ref number = Ref::check(PyNumber_Long(value.get()));
    keys.push_back(int_key(number.get()));
  }
  const std::vector<std::size_t> order = stable_order(keys);

  std::vector<Ref> sorted;
  sorted.reserve(copy.size());
  for (const std::size_t i : order) sorted.push_back(std::move(copy[i]));
  return sorted;
}

// A shown burn worked out without calling format_owner_burn (and, for a row,
// owner_burn_from_row): either a text shown as it is, or a number shown with
// `digits` places. Not made when the calls have to be made.
struct DirectBurn {
  bool made = false;
  Ref text;
  double number = 0.0;
  int digits = 0;
};

// format_owner_burn(text) for a burn whose number is `x`, when `format` is
// still the module's own function and OWNER_BURN_DECIMALS one the quick path
// handles.
DirectBurn number_directly(PyObject* format, double x) {
  DirectBurn burn;
  if (!is_module_function(format, bodies::format_owner_burn)) return burn;
  burn.digits = burns::quick_decimals();
  burn.number = x;
  burn.made = burn.digits >= 0;
  return burn;
}

// format_owner_burn(value) without the call, when `format` is still the
// module's own function and `value` an exact str (anything else needs the
// call, which checks it). The result is exactly what the call would give.
DirectBurn shown_directly(PyObject* format, PyObject* value) {
  if (!is_module_function(format, bodies::format_owner_burn) || !PyUnicode_CheckExact(value)) {
    return DirectBurn{};
  }
  double x = 0.0;
  if (!burns::parse_float(value, &x)) {
    // A text that is no number is shown as it is.
    DirectBurn burn;
    burn.text = Ref::borrow(value);
    burn.made = true;
    return burn;
  }
  return number_directly(format, x);
}

// Gives format_owner_burn(owner_burn_from_row(row)) without calling them, when
// `format` and `from_row` are still the module's own two functions and the
// row's burn is a plain value: missing, None, a float, an int within 2**53
// (whose burn text reads back as the same double) or a str. The result is then
// exactly what the two calls would give.
DirectBurn burn_directly(PyObject* format, PyObject* from_row, PyObject* row) {
  if (!is_module_function(from_row, bodies::owner_burn_from_row) || !PyDict_CheckExact(row)) {
    return DirectBurn{};
  }
  PyObject* found = nullptr;
  check_int(PyDict_GetItemRef(row, k_incentive_burn.get(), &found));
  Ref value = Ref::steal(found);
  double x = 0.0;  // a false burn (missing, null, 0, 0.0, -0.0, "") is the text "0"
  if (!value || value.get() == Py_None) {
  } else if (PyFloat_CheckExact(value.get())) {
    // A float's burn text is its repr, which reads back as the same double.
    if (PyFloat_AS_DOUBLE(value.get()) != 0.0) x = PyFloat_AS_DOUBLE(value.get());
  } else if (PyLong_CheckExact(value.get())) {
    constexpr long long kExact = 1LL << 53;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (overflow != 0 || n > kExact || n < -kExact) return DirectBurn{};
    x = static_cast<double>(n);
  } else if (PyUnicode_CheckExact(value.get())) {
    if (PyUnicode_GET_LENGTH(value.get()) != 0) return shown_directly(format, value.get());
  } else {
    return DirectBurn{};
  }
  return number_directly(format, x);
}

// Appends a burn worked out directly.
void add_direct(TextBuilder& out, const DirectBurn& burn) {
  if (burn.text) {
    out.add(burn.text.get());
    return;
  }
  const burns::FixedText shown(burn.number, burn.digits);
  out.add_ascii(shown.view().data(), shown.view().size());
}

// Appends format_owner_burn(value), the name looked up now: worked out here
// while it is the module's own function, called otherwise.
void add_formatted(TextBuilder& out, PyObject* value) {
  Ref format = global(k_format_owner_burn);
  const DirectBurn direct = shown_directly(format.get(), value);
  if (direct.made) {
    add_direct(out, direct);
    return;
  }
  Ref shown = call(format.get(), value);
  out.add(to_str(shown.get()));
}

// The except clause for urllib.error.HTTPError of send_burn_telegram: Telegram
// answered with an error status, and `e` carries its reply.
Ref refusal_text(Call& c, PyObject* e) {
  c.line = 232;
  Ref err_body;
  Ref fp = attr(e, k_fp);
  if (truth(fp.get())) {
    Ref raw = call_method(e, k_read);
    err_body = call_method(raw.get(), k_decode, k_utf8.get());
  } else {
    err_body = Ref::borrow(k_empty.get());
  }
  c.line = 234;
  Ref err;
  Ref not_json = try_except(
      c,
      [&] {
        Ref json = global(k_json);
        Ref loads = attr(json.get(), k_loads);
        err = call(loads.get(), err_body.get());
        return Ref();
      },
      [&] {
        c.line = 236;
        Ref json = global(k_json);
        return attr(json.get(), k_JSONDecodeError);
      },
      [&](PyObject*) {
        c.line = 237;
        if (truth(err_body.get())) return send_result(false, err_body.get());
        Ref shown = Ref::check(PyObject_Str(e));
        return send_result(false, shown.get());
      });
  if (not_json) return not_json;
  c.line = 235;
  Ref description = get_member(err.get(), k_description);
  if (truth(description.get())) return send_result(false, description.get());
  Ref head = PyUnicode_CheckExact(err_body.get())
                 ? Ref::check(PyUnicode_Substring(
                       err_body.get(), 0,
                       std::min(kErrorBodyShown, PyUnicode_GET_LENGTH(err_body.get()))))
                 : Ref::check(PySequence_GetSlice(err_body.get(), 0, kErrorBodyShown));
  return send_result(false, head.get());
}


// The first two lines of both reports: the title and the time stamp in UTC.
void start_report(TextBuilder& out, const Text& title, PyObject* updated_at) {
  out.add(title);
  out.add(k_newline);
  out.add(updated_at);
  out.add(k_utc);
  out.add(k_newline);
}

}  // namespace

// ---- alert and snapshot texts -------------------------------------------------------

Ref format_burn_alert(Call& c) {
  PyObject* changes = c.arg[0];
  PyObject* updated_at = c.arg[1];
  c.line = 159;
  TextBuilder out;
  start_report(out, k_alert_title, updated_at);  // then the empty third line
  // Indexed like the list iterator, so a list changed by a rebound helper is
  // walked as a for loop would walk it.
  for (Py_ssize_t i = 0;; ++i) {
    c.line = 160;
    if (i >= PyList_GET_SIZE(changes)) break;
    Ref change = Ref::borrow(PyList_GET_ITEM(changes, i));
    Ref values[3];
    unpack(change.get(), 3, values);
    c.line = 161;
    Ref netuid = to_str(values[0].get());
    out.add(k_newline);
    out.add(k_sn);
    out.add(std::move(netuid));
    out.add(k_colon_space);
    add_formatted(out, values[1].get());
    out.add(k_arrow);
    add_formatted(out, values[2].get());
  }
  c.line = 162;
  return out.build();
}

Ref format_burn_snapshot(Call& c) {
  PyObject* rows = c.arg[0];
  PyObject* updated_at = c.arg[1];
  c.line = 168;
  TextBuilder out;
  start_report(out, k_snapshot_title, updated_at);
  c.line = 171;
  out.add_int(PyList_GET_SIZE(rows));
  out.add(k_subnets);
  out.add(k_newline);  // then the empty fourth line
  c.line = 174;
  const std::vector<Ref> ordered = rows_by_netuid(rows);
  for (const Ref& row : ordered) {
    c.line = 175;
    Ref netuid = get_member(row.get(), k_netuid);
    c.line = 176;
    Ref format = global(k_format_owner_burn);
    Ref from_row = global(k_owner_burn_from_row);
    const DirectBurn direct = burn_directly(format.get(), from_row.get(), row.get());
    Ref burn;
    if (!direct.made) {
      Ref raw = call(from_row.get(), row.get());
      burn = call(format.get(), raw.get());
    }
    c.line = 177;
    out.add_ascii("\nSN", 3);
    add_shown(out, netuid.get());
    out.add_ascii(": ", 2);
    if (direct.made) {
      add_direct(out, direct);
    } else {
      out.add(to_str(burn.get()));
    }
  }
  c.line = 178;
  return out.build();
}

// ---- chunking ------------------------------------------------------------------------

// Report layout: three header lines, an empty separator line, then body lines.
// Every chunk repeats the header and an empty line, then takes body lines
// greedily while it stays within max_len; a chunk's single body line is never
// cut, however long. The fourth line is dropped only when it is the empty
// separator: a text with something else there (an alert's first change line)
// keeps it as its first body line, so no line is ever lost.
Ref chunk_text(Call& c) {
  PyObject* text = c.arg[0];
  c.line = 182;
  const long long max_len = clamp_length(c.arg[1]);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  Ref chunks = Ref::check(PyList_New(0));
  c.line = 183;
  if (length <= max_len) {
    check_int(PyList_Append(chunks.get(), text));
    return chunks;
  }
  c.line = 185;
  const std::vector<Py_ssize_t> starts = line_starts(text);
  const Py_ssize_t lines = static_cast<Py_ssize_t>(starts.size()) - 1;
  auto line_end = [&starts](Py_ssize_t i) { return starts[static_cast<size_t>(i) + 1] - 1; };
  auto line_start = [&starts](Py_ssize_t i) { return starts[static_cast<size_t>(i)]; };

  const Py_ssize_t header_end = line_end(std::min<Py_ssize_t>(lines, 3) - 1);
  Py_ssize_t first_body = lines;  // none
  if (lines >= 4) first_body = line_end(3) == line_start(3) ? 4 : 3;
  c.line = 187;
  if (first_body >= lines) {
    Ref header = Ref::check(PyUnicode_Substring(text, 0, header_end));
    check_int(PyList_Append(chunks.get(), header.get()));
    return chunks;
  }

  c.line = 189;
  Ref header = Ref::check(PyUnicode_Substring(text, 0, header_end));
  Ref prefix = Ref::check(PyUnicode_Concat(header.get(), k_blank_separator.get()));
  const Py_ssize_t prefix_len = header_end + 2;
  // Consecutive body lines joined with "\n" are exactly the slice of the text
  // that holds them.
  auto close_chunk = [&](Py_ssize_t first, Py_ssize_t last) {
    Ref body = Ref::check(PyUnicode_Substring(text, line_start(first), line_end(last)));
    Ref chunk = Ref::check(PyUnicode_Concat(prefix.get(), body.get()));
    check_int(PyList_Append(chunks.get(), chunk.get()));
  };
  c.line = 192;
  Py_ssize_t chunk_first = first_body;
  for (Py_ssize_t i = first_body + 1; i < lines; ++i) {
    const Py_ssize_t candidate = prefix_len + (line_end(i) - line_start(chunk_first));
    if (candidate > max_len) {
      c.line = 196;
      close_chunk(chunk_first, i - 1);
      chunk_first = i;
    }
  }
  c.line = 199;
  close_chunk(chunk_first, lines - 1);
  return chunks;
}

// ---- delivery --------------------------------------------------------------------------

Ref send_burn_telegram_messages(Call& c) {
  PyObject* text = c.arg[0];
  PyObject* token = c.arg[1];
  PyObject* chat_id = c.arg[2];
  c.line = 202;
  Ref parts = call_global(k_chunk_text, text);
  c.line = 203;
  const Py_ssize_t total = check_size(PyObject_Size(parts.get()));
  c.line = 204;
  Ref it = Ref::check(PyObject_GetIter(parts.get()));
  Py_ssize_t index = 0;
  for (;;) {
    c.line = 204;
    PyObject* next = PyIter_Next(it.get());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw_error();
      break;
    }
    Ref part = Ref::steal(next);
    ++index;
    c.line = 205;
    Ref body;
    if (total == 1) {
      body = std::move(part);
    } else {
      TextBuilder numbered;
      numbered.add(k_open_paren);
      numbered.add_int(index);
      numbered.add(k_slash);
      numbered.add_int(total);
      numbered.add(k_close_paren_newline);
      numbered.add(format_empty(part.get()));
      body = numbered.build();
    }
    c.line = 206;
    Ref result = call_global(k_send_burn_telegram, body.get(), token, chat_id);
    Ref outcome[2];
    unpack(result.get(), 2, outcome);
    c.line = 207;
    if (!truth(outcome[0].get())) {
      c.line = 208;
      return send_result(false, outcome[1].get());
    }
    c.line = 209;
    if (index < total) {
      c.line = 210;
      Ref time = global(k_time);
      Ref sleep = attr(time.get(), k_sleep);
      Ref pause = new_float(kPartPause);
      call(sleep.get(), pause.get());
    }
  }
  c.line = 211;
  return send_result(true, k_empty.get());
}

namespace {

// The text as it goes on the wire: a lone surrogate (a JSON reply can carry
// "\ud800") cannot be encoded as UTF-8, so each is sent as U+FFFD instead of
// making the post raise. Any other text comes back as it is.
Ref wire_text(PyObject* text) {
  if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) return Ref::borrow(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const auto lone = [](Py_UCS4 ch) { return ch >= 0xD800 && ch <= 0xDFFF; };
  Py_ssize_t i = 0;
  while (i < n && !lone(PyUnicode_READ(kind, data, i))) ++i;
  if (i == n) return Ref::borrow(text);
  Ref copy = Ref::check(PyUnicode_New(n, std::max<Py_UCS4>(PyUnicode_MAX_CHAR_VALUE(text), 0xFFFD)));
  if (PyUnicode_CopyCharacters(copy.get(), 0, text, 0, n) < 0) throw_error();
  const int copy_kind = PyUnicode_KIND(copy.get());
  void* copy_data = PyUnicode_DATA(copy.get());
  for (; i < n; ++i) {
    if (lone(PyUnicode_READ(kind, data, i))) PyUnicode_WRITE(copy_kind, copy_data, i, 0xFFFD);
  }
  return copy;
}

}  // namespace

Ref send_burn_telegram(Call& c) {
  PyObject* text = c.arg[0];
  PyObject* token = c.arg[1];
  PyObject* chat_id = c.arg[2];
  c.line = 217;
  if (PyUnicode_GET_LENGTH(token) == 0 || PyUnicode_GET_LENGTH(chat_id) == 0) {
    c.line = 218;
    return send_result(false, k_not_configured.get());
  }

  // The token goes into the path percent-encoded: a "/", "?", "#", space or
  // control character in it must not change the request (or surface in an
  // error text). Real tokens hold none of these and are sent unchanged.
  c.line = 219;
  Ref url;
  {
    Ref urllib = global(k_urllib);
    Ref parse = attr(urllib.get(), k_parse);
    Ref quote = attr(parse.get(), k_quote);
    Ref quoted = call_with_keywords(quote.get(), {token}, {{&k_safe, k_colon.get()}});
    TextBuilder built;
    built.add(k_origin);
    built.add(k_bot);
    built.add(format_empty(quoted.get()));
    built.add(k_send_message);
    url = built.build();
  }

  c.line = 220;
  Ref data;
  {
    Ref urllib = global(k_urllib);
    Ref parse = attr(urllib.get(), k_parse);
    Ref urlencode = attr(parse.get(), k_urlencode);
    Ref fields = Ref::check(PyDict_New());
    Ref sent = wire_text(text);
    check_int(PyDict_SetItem(fields.get(), k_chat_id.get(), chat_id));
    check_int(PyDict_SetItem(fields.get(), k_text.get(), sent.get()));
    check_int(PyDict_SetItem(fields.get(), k_disable_web_page_preview.get(), k_true.get()));
    Ref form = call(urlencode.get(), fields.get());
    data = call_method(form.get(), k_encode, k_utf8.get());
  }

  c.line = 226;
  Ref request;
  {
    Ref urllib = global(k_urllib);
    Ref module = attr(urllib.get(), k_request);
    Ref request_type = attr(module.get(), k_Request);
    Ref headers = Ref::check(PyDict_New());
    check_int(PyDict_SetItem(headers.get(), k_content_type.get(), k_form_type.get()));
    request = call_with_keywords(
        request_type.get(), {url.get()},
        {{&k_data, data.get()}, {&k_headers, headers.get()}, {&k_method, k_POST.get()}});
  }

  Ref payload;
  bool completed = false;
  c.line = 229;
  // except urllib.error.HTTPError (a refusal), then except OSError (no answer).
  Ref http_error;
  Ref failed = try_except(
      c,
      [&] {
        Ref urllib = global(k_urllib);
        Ref module = attr(urllib.get(), k_request);
        Ref urlopen = attr(module.get(), k_urlopen);
        Ref timeout = new_int(kTelegramTimeout);
        Ref response =
            call_with_keywords(urlopen.get(), {request.get()}, {{&k_timeout, timeout.get()}});
        completed = with_context(response.get(), [&](PyObject* resp) {
          c.line = 230;
          Ref json = global(k_json);
          Ref loads = attr(json.get(), k_loads);
          Ref raw = call_method(resp, k_read);
          Ref reply = call_method(raw.get(), k_decode, k_utf8.get());
          payload = call(loads.get(), reply.get());
        });
        return Ref();
      },
      [&] {
        c.line = 231;
        Ref urllib = global(k_urllib);
        Ref error = attr(urllib.get(), k_error);
        http_error = attr(error.get(), k_HTTPError);
        return Ref::check(PyTuple_Pack(2, http_error.get(), PyExc_OSError));
      },
      [&](PyObject* exc) {
        if (PyErr_GivenExceptionMatches(exc, http_error.get())) return refusal_text(c, exc);
        c.line = 239;
        Ref shown = Ref::check(PyObject_Str(exc));
        return send_result(false, shown.get());
      });
  if (failed) return failed;

  c.line = 240;
  if (!completed) {
    // __exit__ swallowed the body's exception before payload was bound.
    PyErr_SetString(PyExc_UnboundLocalError,
                    "cannot access local variable 'payload' where it is not associated with a value");
    throw_error();
  }
  Ref ok = get_member(payload.get(), k_ok);
  if (!truth(ok.get())) {
    c.line = 241;
    Ref shown = Ref::check(PyObject_Str(payload.get()));
    return send_result(false, shown.get());
  }
  c.line = 242;
  return send_result(true, k_empty.get());
}

}  // namespace orvane::bodies
