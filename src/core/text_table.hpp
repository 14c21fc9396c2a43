// Reading marginal densities from a delimited text table.
//
// A table holds one marginal as two columns (x, y), or many as a long table with a name column beside x
// and y. The reader takes the file's bytes in pieces of any size (feed, then finish), so a file of any
// length is read through a small buffer, and stores the parsed values in blocks; emit() then writes them
// grouped by marginal into arrays the caller sized from the counts.
//
// Format
//   Text in UTF-8; a leading byte-order mark is skipped. Lines end in \n or \r\n. Blank lines and lines
//   whose first non-blank character is '#' are skipped anywhere.
//   Separator: detected on the first line that is read: tab when it has one outside quotes, else ';',
//   else ','. A cell may be quoted with '"' ("" inside stands for one quote); spaces around a cell are
//   ignored.
//   Header: the first line is a header when one of its cells names a column: x, y, or the name column
//   (name, parameter or variable), in any case. A header must name x and y. An empty first cell is a
//   row index (as pandas writes one) and its column is skipped; other cells with names the reader does not
//   know are skipped too and listed in ignored_columns(). Without a header the table must have exactly two
//   columns, x then y.
//   Numbers: what std::from_chars reads (nan, inf and infinity in any case included), an optional leading
//   '+' and, in a table separated by ';' or tabs, a decimal comma. An empty y cell, or NA, is a missing
//   density (NaN); x must be a finite number.
//
// Checks, each failing with the physical line number (1-based; 0 for a file-level failure) and a message
// that says what is wrong and what to do: non-UTF-8 bytes, NUL bytes, unterminated quotes, a wrong number
// of cells, a cell that is not a number, x not finite, a value too large for a double, y infinite, a
// negative y without log mode (reported once the whole file is read, with the count and whether the values
// look like log-densities), an empty file, a header without rows, and per marginal (in emit): fewer than 3
// rows, all x equal, a repeated x.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexil::core {

class TableReader {
 public:
  struct Options {
    bool log = false;  // y holds log-densities: any finite y or -inf is valid
  };

  explicit TableReader(Options options) : options_(options) {}
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

  // The next bytes of the file. False once the table has failed (see error()); later calls do nothing.
  bool feed(const char* data, std::size_t n);
  // The end of the file: the last line, and the checks that need the whole file.
  bool finish();
  // Writes x and y grouped by marginal (in order of first appearance, rows in file order) into arrays of
  // rows() elements each, and offsets (marginals() + 1 elements), then checks every marginal. The stored
  // blocks are released as they are copied. False with error() set when a marginal fails its checks.
  bool emit(double* x, double* y, std::int64_t* offsets);

  bool failed() const noexcept { return !error_.empty(); }
  const std::string& error() const noexcept { return error_; }
  std::size_t error_line() const noexcept { return error_line_; }

  // What was read (valid after finish()).
  std::size_t rows() const noexcept { return rows_; }
  std::size_t marginals() const noexcept { return long_ ? names_.size() : (rows_ > 0 ? 1 : 0); }
  bool long_layout() const noexcept { return long_; }
  const std::vector<std::string>& names() const noexcept { return names_; }
  char separator() const noexcept { return sep_; }
  bool has_header() const noexcept { return header_; }
  bool had_bom() const noexcept { return bom_; }
  bool index_column() const noexcept { return index_column_; }
  const std::vector<std::string>& ignored_columns() const noexcept { return ignored_; }
  // Missing densities (empty, NA or NaN y) per marginal (after emit) and in all.
  const std::vector<std::size_t>& missing() const noexcept { return missing_; }

 private:
  enum class Role : unsigned char { skip, x, y, name };

  bool process_line(const char* b, const char* e);
  bool first_line(const char* b, const char* e);
  bool data_line(const char* b, const char* e);
  bool split(const char* b, const char* e);
  bool fail(std::size_t line, std::string message);
  bool parse_x(std::string_view cell, double& v);
  bool parse_y(std::string_view cell, double& v);
  bool check_marginal(std::size_t g, const double* x, const double* y, std::size_t n, std::size_t first_row);
  std::size_t line_of_row(std::size_t row) const;
  std::size_t row_of(std::size_t g, std::size_t k, std::size_t first_row) const;
  std::string label(std::size_t g) const;

  Options options_;
  std::string error_;
  std::size_t error_line_ = 0;

  // Reading state.
  std::string pending_;  // a line split across feeds
  std::size_t line_ = 0;  // physical line number of the line being processed
  bool started_ = false;  // the first line (header or data) has been read
  bool bom_ = false, header_ = false, index_column_ = false, long_ = false;
  char sep_ = ',';
  std::vector<Role> roles_;
  std::size_t n_cells_ = 2;
  std::vector<std::string> ignored_;
  std::vector<std::string_view> cells_;
  std::deque<std::string> unquoted_;  // storage for cells that held doubled quotes
  std::string scratch_;

  // Values, in blocks of kBlock rows.
  static constexpr std::size_t kBlock = 1 << 16;
  std::vector<std::unique_ptr<double[]>> xb_, yb_;
  std::vector<std::unique_ptr<std::uint32_t[]>> gb_;
  std::size_t rows_ = 0;
  // Row -> line: (row, line) at every row whose line is not the previous row's line + 1.
  std::vector<std::pair<std::size_t, std::size_t>> marks_;
  std::size_t last_line_ = 0;

  // Marginals of a long table.
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::size_t> counts_, first_row_;
  std::vector<bool> contiguous_;
  std::uint32_t last_id_ = 0;
  std::vector<std::size_t> missing_;

  // Negative densities (without log mode), reported by finish().
  std::size_t negatives_ = 0, neg_line_ = 0, finite_y_ = 0;
  double neg_value_ = 0.0;
};

}  // namespace vexil::core
