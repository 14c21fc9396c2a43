/*
 * Parses a delimited text table of marginal densities, fed as byte chunks, into blocked x/y
 * storage and then into per-marginal arrays. feed() cuts the bytes into lines and carries a
 * partial line in pending_. process_line() checks the encoding and skips blank and comment lines,
 * then sends the first remaining line to first_line() (separator, header, column roles) and every
 * later one to data_line(), which splits cells, parses x and y and appends them to fixed-size
 * blocks, with a group id in the long layout. finish() handles the last unterminated line and the
 * file-level checks; emit() must follow a successful finish(): it scatters rows by marginal and
 * runs the per-marginal checks, which map rows back to physical lines through marks_. Every
 * failure goes through fail(), which keeps only the first message.
 */
#include "core/text_table.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

namespace vexil::core {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The offset of the first byte that is NUL or not part of valid UTF-8, or npos.
std::size_t bad_text_byte(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes without a NUL at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      // Reading eight bytes through memcpy avoids an unaligned load. If any byte has its high bit
      // set (high), or the usual has-zero-byte test fires (zero), the whole word falls through to
      // the byte-by-byte path below, which finds the exact offset.
      std::memcpy(&w, s + i, 8);
      const std::uint64_t high = w & 0x8080808080808080ull;
      const std::uint64_t zero = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
      if ((high | zero) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c == 0) return i;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // These ranges follow UTF-8's rules: after 0xE0 and 0xF0 the narrower second-byte range
    // rejects overlong encodings, after 0xED it rejects surrogates, and after 0xF4 it rejects code
    // points above U+10FFFF. Lead bytes 0x80 to 0xC1 and above 0xF4 are rejected outright.
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // The length test comes first, so a sequence cut off by the end of the line is reported at its
    // lead byte without reading past n. Only the second byte has a range that depends on the lead
    // byte; later bytes only need the 10xxxxxx form.
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return npos;
}

// A tab counts as padding around a cell only when it is not itself the separator.
bool is_space(char c, char sep) { return c == ' ' || (c == '\t' && sep != '\t'); }

// Folds ASCII capitals only; other bytes, including UTF-8 sequences, pass through unchanged.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// A cell as a message shows it: quoted, cut after 40 characters.
std::string shown(std::string_view s) {
  std::string r = "'";
  if (s.size() > 40) {
    std::size_t k = 40;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;  // keep whole characters
    // Example: if byte 40 is the second byte of a two-byte character, k steps back to its lead
    // byte at 39, so 39 bytes are kept and no character is split.
    r.append(s.substr(0, k)).append("...");
  } else {
    r.append(s);
  }
  return r + "'";
}

// A double as the shortest text that reads back to it.
std::string number(double v) {
  char buf[32];
  // std::to_chars without a format gives the shortest form that reads back to the same double,
  // e.g. 0.1 prints as 0.1; "?" is returned only if the conversion fails.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, p) : std::string("?");
}

// count(1, "row", "rows") gives "1 row" and count(3, "row", "rows") gives "3 rows".
std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Outcomes of parse_number: missing is an empty or NA cell, and overflow is a well-formed number
// beyond the double range. Each caller turns these into its own message.
enum class Num { ok, missing, bad, overflow };

// Compares a with the lowercase literal b, folding only ASCII capitals in a. Both must end
// together, so "nan" does not match "na".
bool equal_nocase(std::string_view a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

Num parse_number(std::string_view s, char sep, std::string& scratch, double& v) {
  // Empty, NA and N/A (in any case) are missing; what a missing value means is decided by parse_x
  // and parse_y.
  if (s.empty() || equal_nocase(s, "na") || equal_nocase(s, "n/a")) return Num::missing;
  const char* b = s.data();
  const char* e = b + s.size();
  // std::from_chars does not accept a leading '+', so it is stripped here. "+", "++1" and "+-1"
  // are rejected rather than read as signed numbers.
  if (*b == '+') {
    ++b;
    if (b == e || *b == '+' || *b == '-') return Num::bad;
  }
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole cell must be consumed: "1.5x" stops early and falls through to the decimal-comma
  // test, then to bad.
  if (p == e && ec == std::errc()) return Num::ok;
  if (p == e && ec == std::errc::result_out_of_range) {
    // Too large, or so small that it rounds to zero or a subnormal: strtod tells which.
    scratch.assign(b, e);
    // from_chars leaves v unchanged on out_of_range, so strtod on a NUL-terminated copy supplies
    // the value. An infinite result means too large; zero or a subnormal is accepted.
    const double w = std::strtod(scratch.c_str(), nullptr);
    if (std::isinf(w)) return Num::overflow;
    v = w;
    return Num::ok;
  }
  // A decimal comma, in a table whose cells are not separated by commas.
  if (sep != ',' && std::count(s.begin(), s.end(), ',') == 1 && s.find('.') == std::string_view::npos) {
    // Exactly one comma and no period: "3,5" becomes "3.5" and is parsed again with ',' as sep, so
    // this branch cannot recurse a second time. "1,234.5" is bad.
    std::string copy(s);
    copy[copy.find(',')] = '.';
    return parse_number(copy, ',', scratch, v);
  }
  return Num::bad;
}

}  // namespace

// Keeps only the first failure and its line. Always returns false, so callers can write return
// fail(...).
bool TableReader::fail(std::size_t line, std::string message) {
  if (error_.empty()) {
    error_ = std::move(message);
    error_line_ = line;
  }
  return false;
}

bool TableReader::feed(const char* data, std::size_t n) {
  // Once the reader has failed, later bytes are ignored and error() and error_line() keep the
  // first failure.
  if (failed()) return false;
  const char* p = data;
  const char* end = data + n;
  // A line cut off by the previous chunk is completed with the bytes up to this chunk's first
  // newline. With no newline here, the whole chunk is appended and the line waits for more. A \r
  // left at the end of pending_ by a cut between \r and \n is stripped by process_line.
  if (!pending_.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
    if (nl == nullptr) {
      pending_.append(p, n);
      return true;
    }
    pending_.append(p, static_cast<std::size_t>(nl - p));
    if (!process_line(pending_.data(), pending_.data() + pending_.size())) return false;
    pending_.clear();
    p = nl + 1;
  }
  // Complete lines are processed straight from the caller's buffer without copying; only the
  // unterminated tail is copied into pending_.
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) {
      pending_.assign(p, static_cast<std::size_t>(end - p));
      break;
    }
    if (!process_line(p, nl)) return false;
    p = nl + 1;
  }
  return true;
}

bool TableReader::finish() {
  if (failed()) return false;
  if (!pending_.empty()) {
    // Swapping moves the last line out, so pending_ is empty afterwards even if processing that
    // line fails.
    std::string last;
    last.swap(pending_);
    if (!process_line(last.data(), last.data() + last.size())) return false;
  }
  // started_ stays false when the file holds only blank and comment lines.
  if (!started_) return fail(0, "the file is empty: expected a table of x,y rows");
  if (rows_ == 0) return fail(0, "a header line but no data rows: add rows of x,y values");
  if (negatives_ > 0) {
    std::string m = "y = " + number(neg_value_) + " is negative";
    if (negatives_ > 1) m += " (as are " + count(negatives_ - 1, "other row", "other rows") + ")";
    // The message names the first negative value and its line, then the count of the others.
    // Example: with 10 finite y of which 6 are negative, 2 * 6 >= 10 gives the log-density hint. A
    // -inf y counts as negative but not as finite.
    m += ": a density cannot be negative; ";
    // Log-densities are mostly negative: more than half of the values is the telling sign.
    if (2 * negatives_ >= finite_y_) m += "these values look like log-densities: add --log";
    else m += "fix these values, or add --log if y holds log-densities";
    return fail(neg_line_, m);
  }
  // data_line fills counts_, first_row_ and contiguous_ only for a long table. A two-column table
  // therefore becomes one marginal holding every row in file order, as emit() and check_marginal()
  // expect.
  if (!long_) {
    counts_.assign(1, rows_);
    first_row_.assign(1, 0);
    contiguous_.assign(1, true);
  }
  return true;
}

bool TableReader::process_line(const char* b, const char* e) {
  // line_ counts every physical line, blank and comment lines included, so messages give the
  // physical line number.
  ++line_;
  // A \r\n ending loses its \r here; a lone \r inside the line stays part of a cell.
  if (e > b && e[-1] == '\r') --e;
  if (line_ == 1) {
    const auto* u = reinterpret_cast<const unsigned char*>(b);
    const std::size_t n = static_cast<std::size_t>(e - b);
    if (n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
      b += 3;
      bom_ = true;
    } else if (n >= 2 && ((u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF))) {
      return fail(1, "the file is UTF-16 text: save it as UTF-8");
    }
  }
  // The check runs on every line before any parsing, so every cell parsed below is valid UTF-8
  // without NUL bytes.
  const std::size_t bad = bad_text_byte(reinterpret_cast<const unsigned char*>(b), static_cast<std::size_t>(e - b));
  if (bad != npos) {
    const unsigned c = static_cast<unsigned char>(b[bad]);
    if (c == 0) return fail(line_, "a NUL byte: this is not a text table (UTF-16 text? save it as UTF-8)");
    // The offending byte is written as two hex digits, e.g. a lone 0xFF yields "(byte 0xFF)".
    static const char hex[] = "0123456789ABCDEF";
    std::string m = "not UTF-8 text (byte 0x";
    m += hex[c >> 4];
    m += hex[c & 15];
    return fail(line_, m + "): save the table as UTF-8");
  }
  const char* s = b;
  while (s < e && (*s == ' ' || *s == '\t')) ++s;
  // Only spaces and tabs count as blank here, whatever the separator, so a line of tabs is
  // skipped. '#' must be the first non-blank character; a '#' later in a line is data.
  if (s == e || *s == '#') return true;  // a blank line or a comment
  // The first non-blank, non-comment line decides the separator and whether there is a header;
  // every later one is a data row.
  return started_ ? data_line(b, e) : first_line(b, e);
}

bool TableReader::split(const char* b, const char* e) {
  // cells_ holds views into the line, or into unquoted_ for cells rewritten to drop doubled
  // quotes. Both are cleared for each line, so a view is valid only until the next split.
  cells_.clear();
  unquoted_.clear();
  const char* p = b;
  for (;;) {
    while (p < e && is_space(*p, sep_)) ++p;
    std::string_view cell;
    // A cell is quoted only when its first non-blank character is '"'; a quote anywhere else in a
    // cell is an ordinary character.
    if (p < e && *p == '"') {
      const char* q = p + 1;
      bool doubled = false;
      const char* close;
      for (;;) {
        // Lines are cut at \n before this runs, so a quoted cell cannot span lines. A "" pair is
        // skipped as an escaped quote, not taken as the close.
        close = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(e - q)));
        if (close == nullptr) return fail(line_, "a quoted cell has no closing quote (\"): close it on the same line");
        if (close + 1 < e && close[1] == '"') {
          doubled = true;
          q = close + 2;
          continue;
        }
        break;
      }
      cell = std::string_view(p + 1, static_cast<std::size_t>(close - p - 1));
      if (doubled) {
        // Example: "a""b" gives the view a""b, which is copied as a"b by skipping the second quote
        // of each pair. unquoted_ is a deque, so adding a string leaves earlier ones in place and
        // views into them stay valid.
        std::string& u = unquoted_.emplace_back();
        for (std::size_t i = 0; i < cell.size(); ++i) {
          u += cell[i];
          if (cell[i] == '"') ++i;
        }
        cell = u;
      }
      p = close + 1;
      while (p < e && is_space(*p, sep_)) ++p;
      // After the closing quote only padding may come before the separator or the end of the line,
      // so "ab"c fails.
      if (p < e && *p != sep_) return fail(line_, "text after a quoted cell: put the whole cell inside the quotes");
    } else {
      // An unquoted cell runs to the next separator, with trailing padding trimmed; it may be
      // empty.
      const char* r = p < e ? static_cast<const char*>(std::memchr(p, sep_, static_cast<std::size_t>(e - p))) : e;
      if (r == nullptr) r = e;
      const char* t = r;
      while (t > p && is_space(t[-1], sep_)) --t;
      cell = std::string_view(p, static_cast<std::size_t>(t - p));
      p = r;
    }
    cells_.push_back(cell);
    // A separator as the last character loops once more with p == e and yields an empty final
    // cell, so "1,2," splits into three cells.
    if (p >= e) break;
    ++p;  // the separator
  }
  return true;
}

bool TableReader::first_line(const char* b, const char* e) {
  started_ = true;
  // The separator: a tab, else a semicolon, else a comma, outside quotes.
  bool quoted = false, tab = false, semicolon = false;
  // Quotes toggle a flag so that separators inside quoted cells are ignored. The separator fixed
  // here holds for every later line.
  for (const char* p = b; p < e; ++p) {
    if (*p == '"') quoted = !quoted;
    if (quoted) continue;
    tab = tab || *p == '\t';
    semicolon = semicolon || *p == ';';
  }
  sep_ = tab ? '\t' : semicolon ? ';' : ',';
  if (!split(b, e)) return false;

  // Any one recognised name, in any case, makes the line a header, and the header rules then
  // apply. Example: "x,value" is a header that names no y column, so it fails.
  bool header = false;
  for (std::string_view c : cells_) {
    const std::string n = lower(c);
    header = header || n == "x" || n == "y" || n == "name" || n == "parameter" || n == "variable";
  }
  if (header) {
    header_ = true;
    int nx = 0, ny = 0, nn = 0;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      const std::string n = lower(cells_[i]);
      Role r = Role::skip;
      if (n == "x") {
        r = Role::x;
        ++nx;
      } else if (n == "y") {
        r = Role::y;
        ++ny;
      } else if (n == "name" || n == "parameter" || n == "variable") {
        r = Role::name;
        ++nn;
      } else if (n.empty() && i == 0) {
        index_column_ = true;
      } else {
        ignored_.emplace_back(n.empty() ? std::string("(unnamed)") : std::string(cells_[i]));
      }
      roles_.push_back(r);
    }
    // The header needs exactly one x, exactly one y and at most one name. A duplicate is reported
    // before a missing column, checked in the order x, y, name.
    if (nx != 1 || ny != 1 || nn > 1) {
      const char* what = nx > 1 ? "x" : ny > 1 ? "y" : nn > 1 ? "name" : nullptr;
      if (what != nullptr)
        return fail(line_, std::string("the header names more than one ") + what +
                               " column: keep one column each for name, x and y");
      // No column is duplicated here, so x or y is missing; x is named when both are.
      return fail(line_, std::string("the header names no '") + (nx == 0 ? "x" : "y") +
                             "' column: name the columns x and y (and name, for a table of several marginals)");
    }
    // A name column switches to the long layout. n_cells_ is the header width that every data row
    // must match.
    long_ = nn == 1;
    n_cells_ = cells_.size();
    return true;
  }
  // Without a header the line must be exactly x,y.
  if (cells_.size() != 2) {
    if (cells_.size() == 1)
      return fail(line_, "one column: expected two columns x,y separated by a comma, semicolon or tab");
    return fail(line_, std::to_string(cells_.size()) +
                           " columns and no header line naming them: add a header line such as x,y (or name,x,y "
                           "for a table of several marginals)");
  }
  roles_ = {Role::x, Role::y};
  n_cells_ = 2;
  // The line is already split, so null pointers tell data_line to reuse cells_ and parse this
  // first line as data.
  return data_line(nullptr, nullptr);
}

bool TableReader::data_line(const char* b, const char* e) {
  if (b != nullptr && !split(b, e)) return false;
  if (cells_.size() != n_cells_) {
    // Trailing empty cells (a separator at the end of the line) are tolerated.
    bool trailing = cells_.size() > n_cells_;
    // Example: "1,2," against n_cells_ = 2 gives three cells with an empty third and is accepted.
    // A row with too few cells is never accepted.
    for (std::size_t i = n_cells_; trailing && i < cells_.size(); ++i) trailing = cells_[i].empty();
    if (!trailing) {
      std::string m = count(cells_.size(), "cell", "cells") + " where " + std::to_string(n_cells_) + " were expected";
      if (header_) m += " (as many as the header line has): fix this row";
      else if (cells_.size() == 1) m += " (x,y): expected two columns x,y separated by a comma, semicolon or tab";
      else m += " (x,y): fix this row, or add a header line naming the columns (x, y and name)";
      return fail(line_, m);
    }
  }
  double x = 0.0, y = 0.0;
  std::string_view name;
  // Cells beyond n_cells_ are ignored, and parsing stops at the first bad cell in column order.
  for (std::size_t i = 0; i < n_cells_; ++i) {
    switch (roles_[i]) {
      case Role::x:
        if (!parse_x(cells_[i], x)) return false;
        break;
      case Role::y:
        if (!parse_y(cells_[i], y)) return false;
        break;
      case Role::name: name = cells_[i]; break;
      case Role::skip: break;
    }
  }
  std::uint32_t id = 0;
  if (long_) {
    if (name.empty()) return fail(line_, "the name cell is empty: every row must name its marginal");
    // Consecutive rows of one marginal skip the hash lookup by comparing their name with the last
    // one.
    if (!names_.empty() && name == names_[last_id_]) {
      id = last_id_;
    } else {
      auto it = ids_.find(std::string(name));
      if (it == ids_.end()) {
        // Ids are stored as uint32 in gb_, so the number of names is capped to fit.
        if (names_.size() >= std::numeric_limits<std::uint32_t>::max())
          return fail(line_, "too many marginals in one table");
        id = static_cast<std::uint32_t>(names_.size());
        ids_.emplace(std::string(name), id);
        names_.emplace_back(name);
        counts_.push_back(0);
        // first_row_ holds a row index, not a line number; line_of_row() converts it.
        first_row_.push_back(rows_);
        contiguous_.push_back(true);
      } else {
        id = it->second;
        contiguous_[id] = false;  // its rows resume after another marginal's
      }
      last_id_ = id;
    }
    ++counts_[id];
  }
  // Values go into fixed blocks of kBlock rows, so growing the table never moves stored values.
  // Example: with kBlock = 65536, row 65536 is the first slot of block 1, which is allocated at
  // that moment.
  const std::size_t block = rows_ / kBlock, at = rows_ % kBlock;
  if (at == 0) {
    xb_.emplace_back(new double[kBlock]);
    yb_.emplace_back(new double[kBlock]);
    if (long_) gb_.emplace_back(new std::uint32_t[kBlock]);
  }
  xb_[block][at] = x;
  yb_[block][at] = y;
  if (long_) gb_[block][at] = id;
  // A mark is stored only where the row-to-line step breaks: the first row, or a row after a
  // blank, comment or header line. A file without gaps keeps a single mark.
  if (rows_ == 0 || line_ != last_line_ + 1) marks_.emplace_back(rows_, line_);
  last_line_ = line_;
  ++rows_;
  return true;
}

bool TableReader::parse_x(std::string_view cell, double& v) {
  switch (parse_number(cell, sep_, scratch_, v)) {
    case Num::ok:
      // Text such as nan or inf parses as ok but fails here, because x must be finite.
      if (std::isfinite(v)) return true;
      return fail(line_, "x = " + shown(cell) + " is not a finite number: give every row a finite x");
    case Num::missing:
      return fail(line_, cell.empty() ? "x is empty: give every row a finite x"
                                      : "x is missing (" + shown(cell) + "): give every row a finite x");
    case Num::overflow: return fail(line_, "x = " + shown(cell) + " is too large for a double: rescale the x values");
    case Num::bad: break;
  }
  std::string m = "x = " + shown(cell) + " is not a number: fix the cell";
  // On the first row of a headerless file, a word in x may be a mistyped header, so the message
  // hints at that.
  if (rows_ == 0 && !header_) m += ", or, if this line is a header, name its columns x and y";
  return fail(line_, m);
}

bool TableReader::parse_y(std::string_view cell, double& v) {
  switch (parse_number(cell, sep_, scratch_, v)) {
    case Num::ok: break;
    // A missing y becomes NaN. The row is kept, and emit() counts it in missing().
    case Num::missing: v = std::numeric_limits<double>::quiet_NaN(); return true;
    case Num::overflow:
      return fail(line_, "y = " + shown(cell) +
                             " is too large for a double: rescale the densities (they need not be normalised)");
    case Num::bad: {
      std::string m = "y = " + shown(cell) + " is not a number: fix the cell";
      if (rows_ == 0 && !header_) m += ", or, if this line is a header, name its columns x and y";
      return fail(line_, m);
    }
  }
  // NaN read from the text "nan" is kept like a missing value and does not count in finite_y_.
  if (std::isnan(v)) return true;
  // +inf is rejected in both modes. -inf passes, and without log mode it counts as negative.
  if (v == std::numeric_limits<double>::infinity())
    return fail(line_, options_.log ? "the log-density y is +inf: give finite log-densities"
                                    : "y is infinite: give finite densities (they need not be normalised)");
  if (!options_.log && v < 0.0) {
    // Only the first negative's line and value are kept; finish() reports them with the count once
    // the whole file is read.
    if (negatives_++ == 0) {
      neg_line_ = line_;
      neg_value_ = v;
    }
  }
  if (std::isfinite(v)) ++finite_y_;
  return true;
}

std::size_t TableReader::line_of_row(std::size_t row) const {
  auto it = std::upper_bound(marks_.begin(), marks_.end(), row,
                             [](std::size_t r, const std::pair<std::size_t, std::size_t>& m) { return r < m.first; });
  // The first row always has a mark, so this is reached only with no marks; 0 is the file-level
  // line.
  if (it == marks_.begin()) return 0;
  --it;
  return it->second + (row - it->first);
}

std::size_t TableReader::row_of(std::size_t g, std::size_t k, std::size_t first_row) const {
  // k indexes the marginal's own rows in file order; a contiguous marginal maps directly.
  if (!long_ || contiguous_[g]) return first_row + k;
  // A marginal whose rows are spread over the file: find its k-th row.
  std::size_t seen = 0;
  // The scan reads gb_, so it relies on emit() keeping the group ids until every check is done.
  for (std::size_t r = 0; r < rows_; ++r)
    if (gb_[r / kBlock][r % kBlock] == g && seen++ == k) return r;
  // Falls back to first_row when the marginal has no k-th row.
  return first_row;
}

std::string TableReader::label(std::size_t g) const {
  return long_ ? "marginal " + shown(names_[g]) + ": " : std::string();
}

bool TableReader::check_marginal(std::size_t g, const double* x, const double* y, std::size_t n,
                                 std::size_t first_row) {
  if (n < 3) {
    if (!long_) return fail(0, "only " + count(n, "data row", "data rows") + ": need at least 3 rows of x,y");
    return fail(line_of_row(row_of(g, 0, first_row)),
                label(g) + "only " + count(n, "row", "rows") + ": need at least 3 rows of x,y for each marginal");
  }
  const auto [lo, hi] = std::minmax_element(x, x + n);
  // minmax_element finds both ends in one pass; equal ends mean every x is the same.
  if (*lo == *hi)
    return fail(line_of_row(row_of(g, 0, first_row)), label(g) + "all " + std::to_string(n) +
                                                          " x values are equal (x = " + number(*lo) +
                                                          "): a marginal needs x values spread over its range");
  if (!options_.log) {
    // The integrals of the density and of its first two moments must stay finite.
    double ymax = 0.0, xabs = std::max(std::fabs(*lo), std::fabs(*hi));
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (y[i] > ymax) ymax = y[i], at = i;
    // Example: x in [-1e100, 1e100] gives 2e100 * 1e200 * 1e3 = 2e303, which is finite, but a y of
    // 1e6 then makes ymax * span infinite and fails. x up to 1e160 squares to inf and fails at
    // once. ymax starts at 0, so NaN and negative y never become the maximum.
    const double span = (*hi - *lo) * std::max(1.0, xabs * xabs) * 1e3;
    if (!std::isfinite(span))
      return fail(line_of_row(row_of(g, 0, first_row)),
                  label(g) + "x values up to " + number(xabs) + " are too large to integrate over: rescale x");
    // The row reported is the first one holding the largest y.
    if (!std::isfinite(ymax * span))
      return fail(line_of_row(row_of(g, at, first_row)),
                  label(g) + "y = " + number(ymax) +
                      " is too large to integrate over this range: rescale the densities (they need not be "
                      "normalised)");
  }
  bool increasing = true;
  for (std::size_t i = 1; i < n && increasing; ++i) increasing = x[i - 1] < x[i];
  // Strictly increasing x cannot repeat, so the sort below runs only for other orders.
  if (increasing) return true;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The stable sort keeps equal x in file order, so in each adjacent equal pair order[i-1] is the
  // earlier row.
  std::stable_sort(order.begin(), order.end(), [x](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  // The repeat that comes first in the file.
  std::size_t best = npos, best_first = 0;
  // Example: x = 3, 1, 3, 1 sorts to rows 1, 3, 0, 2. The equal pairs give repeats at rows 3 and
  // 2, and row 2 wins as the earlier, reported together with row 0.
  for (std::size_t i = 1; i < n; ++i) {
    if (x[order[i]] == x[order[i - 1]] && (best == npos || order[i] < best)) {
      best = order[i];
      best_first = order[i - 1];
    }
  }
  if (best == npos) return true;  // unsorted but distinct: the marginal sorts it
  const std::size_t line = line_of_row(row_of(g, best, first_row));
  const std::size_t before = line_of_row(row_of(g, best_first, first_row));
  return fail(line, label(g) + "x = " + number(x[best]) + " appears twice (also at line " + std::to_string(before) +
                        "): each x may appear only once in a marginal");
}

bool TableReader::emit(double* x, double* y, std::int64_t* offsets) {
  if (failed()) return false;
  // Requires a successful finish(), with x and y holding rows() elements and offsets marginals() +
  // 1.
  const std::size_t m = marginals();
  offsets[0] = 0;
  // offsets are prefix sums of counts_: counts 3 and 5 give 0, 3, 8. pos starts as each marginal's
  // first slot.
  for (std::size_t g = 0; g < m; ++g) offsets[g + 1] = offsets[g] + static_cast<std::int64_t>(counts_[g]);
  std::vector<std::size_t> pos(offsets, offsets + m);
  for (std::size_t b = 0; b < xb_.size(); ++b) {
    // The last block is only partly filled: rows() = 70000 leaves 4464 rows in block 1.
    const std::size_t n = std::min(kBlock, rows_ - b * kBlock);
    const double* xs = xb_[b].get();
    const double* ys = yb_[b].get();
    if (long_) {
      const std::uint32_t* gs = gb_[b].get();
      for (std::size_t i = 0; i < n; ++i) {
        // Each row goes to the next free slot of its marginal, so rows stay in file order within
        // each marginal.
        const std::size_t k = pos[gs[i]]++;
        x[k] = xs[i];
        y[k] = ys[i];
      }
    } else {
      // A two-column table is one marginal in file order, so each block copies straight to its
      // place.
      std::memcpy(x + b * kBlock, xs, n * sizeof(double));
      std::memcpy(y + b * kBlock, ys, n * sizeof(double));
    }
    xb_[b].reset();
    yb_[b].reset();
  }
  missing_.assign(m, 0);
  for (std::size_t g = 0; g < m; ++g) {
    const std::size_t b = static_cast<std::size_t>(offsets[g]), n = counts_[g];
    // NaN y is counted whether it came from an empty cell, NA or the text nan.
    for (std::size_t i = 0; i < n; ++i) missing_[g] += std::isnan(y[b + i]) ? 1 : 0;
    // Checks run in marginal order and stop at the first failure.
    if (!check_marginal(g, x + b, y + b, n, first_row_[g])) return false;
  }
  // gb_ is released only after the checks, because row_of() reads it to locate rows of
  // non-contiguous marginals.
  gb_.clear();
  return true;
}

}  // namespace vexil::core
