// JSON Lines and CSV writers. Each builds its output in buffers that it
// reuses and hands to stdio in large pieces: no allocation per cell, and no
// stdio call per row.
#include "deliver/export.h"

#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "deliver/escape.h"

namespace {

// Output is handed to stdio once this much has gathered.
constexpr size_t kChunkBytes = 64 * 1024;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr char kCsvRecordEnd[] = "\r\n";
constexpr char kCsvSeparator = ',';
constexpr char kCsvValueJoin = '\n';
constexpr char kRawColumn[] = "raw";
constexpr std::string_view kFixedColumns[] = {"id", "received", "remote_addr", "status"};
constexpr char kRenamedFieldPrefix[] = "field.";

// The calendar (proleptic Gregorian), counted in 400-year eras from
// 0000-03-01, so that the leap day ends each year of the count.
constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kSecondsPerHour = 60 * kSecondsPerMinute;
constexpr int64_t kSecondsPerDay = 24 * kSecondsPerHour;
constexpr int64_t kDaysFromEraStartToEpoch = 719468;  // 0000-03-01 to 1970-01-01
constexpr int64_t kDaysPerEra = 146097;
constexpr int64_t kYearsPerEra = 400;
constexpr int64_t kDaysPerYear = 365;
constexpr int64_t kYearsPerLeapCycle = 4;
constexpr int64_t kYearsPerCentury = 100;
constexpr int64_t kDaysPer4Years = 1460;       // less the leap day
constexpr int64_t kDaysPer100Years = 36524;
constexpr int64_t kDaysPerEraLessOne = kDaysPerEra - 1;
constexpr int64_t kMonthsFromMarch = 10;       // March to December
constexpr int64_t kMonthsPerYear = 12;
constexpr int64_t kMarch = 3;
// Days before each month counted from March: (153 * m + 2) / 5.
constexpr int64_t kMonthDaysNumerator = 153;
constexpr int64_t kMonthDaysOffset = 2;
constexpr int64_t kMonthDaysDenominator = 5;
constexpr int kYearDigits = 4;
constexpr int kFieldDigits = 2;
constexpr int64_t kDecimal = 10;
constexpr int64_t kLargestShortYear = 9999;
// Where each part starts in "YYYY-MM-DDTHH:MM:SSZ".
constexpr size_t kYearAt = 0;
constexpr size_t kMonthAt = 5;
constexpr size_t kDayAt = 8;
constexpr size_t kHourAt = 11;
constexpr size_t kMinuteAt = 14;
constexpr size_t kSecondAt = 17;

// Appends n in decimal, at least `digits` of them.
void AppendNumber(std::string &out, int64_t n, int digits = 1) {
  char buffer[std::numeric_limits<uint64_t>::digits10 + 1];
  // Unsigned, so that the most negative number has a magnitude too.
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
  const auto length = static_cast<int>(result.ptr - buffer);
  if (n < 0) {
    out += '-';
  }
  for (int i = length; i < digits; ++i) {
    out += '0';
  }
  out.append(buffer, static_cast<size_t>(length));
}

void AppendUtc(std::string &out, int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t second_of_day = seconds % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const int64_t day_number = days + kDaysFromEraStartToEpoch;
  const int64_t era = (day_number >= 0 ? day_number : day_number - kDaysPerEraLessOne) / kDaysPerEra;
  const int64_t day_of_era = day_number - era * kDaysPerEra;
  const int64_t year_of_era = (day_of_era - day_of_era / kDaysPer4Years +
                               day_of_era / kDaysPer100Years - day_of_era / kDaysPerEraLessOne) /
                              kDaysPerYear;
  const int64_t day_of_year =
      day_of_era - (kDaysPerYear * year_of_era + year_of_era / kYearsPerLeapCycle - year_of_era / kYearsPerCentury);
  const int64_t month_from_march =
      (kMonthDaysDenominator * day_of_year + kMonthDaysOffset) / kMonthDaysNumerator;
  const int64_t day = day_of_year -
                      (kMonthDaysNumerator * month_from_march + kMonthDaysOffset) /
                          kMonthDaysDenominator +
                      1;
  const int64_t month = month_from_march < kMonthsFromMarch ? month_from_march + kMarch
                                                            : month_from_march + kMarch - kMonthsPerYear;
  const int64_t year = year_of_era + era * kYearsPerEra + (month < kMarch ? 1 : 0);

  // Years of four digits (all that a record can hold) are written in place;
  // others, whatever their length, by AppendNumber.
  char text[] = "0000-00-00T00:00:00Z";
  auto put = [&text](size_t at, int64_t value, int digits) {
    for (int i = digits; i-- > 0; value /= kDecimal) {
      text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % kDecimal);
    }
  };
  const bool short_year = year >= 0 && year <= kLargestShortYear;
  put(kYearAt, short_year ? year : 0, kYearDigits);
  put(kMonthAt, month, kFieldDigits);
  put(kDayAt, day, kFieldDigits);
  put(kHourAt, second_of_day / kSecondsPerHour, kFieldDigits);
  put(kMinuteAt, second_of_day % kSecondsPerHour / kSecondsPerMinute, kFieldDigits);
  put(kSecondAt, second_of_day % kSecondsPerMinute, kFieldDigits);
  if (short_year) {
    out.append(text, sizeof text - 1);
  } else {
    AppendNumber(out, year, kYearDigits);
    out.append(text + kYearDigits, sizeof text - 1 - kYearDigits);
  }
}

// Hands the gathered output to stdio when there is enough of it (or, with
// force, whatever there is).
void Drain(std::FILE *out, std::string &chunk, bool force = false) {
  if (chunk.size() >= kChunkBytes || (force && !chunk.empty())) {
    std::fwrite(chunk.data(), 1, chunk.size(), out);
    chunk.clear();
  }
}

// The CSV columns of an export: field names as their headers show them.
class CsvColumns {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The column of name; a new one at the end when may_add, else kNone.
  size_t Find(std::string_view name, bool may_add) {
    const std::string_view key = Key(name);
    const auto found = index_.find(key);
    if (found != index_.end()) {
      return found->second;
    }
    if (!may_add) {
      return kNone;
    }
    names_.emplace_back(key);
    index_.emplace(names_.back(), names_.size() - 1);
    return names_.size() - 1;
  }

  void Learn(const Submission &submission) {
    for (const auto &field : submission.fields) {
      Find(field.first, true);
    }
    NoteRaw(submission);
  }

  void NoteRaw(const Submission &submission) { any_raw_ |= submission.raw.has_value(); }

  size_t size() const { return names_.size(); }
  bool any_raw() const { return any_raw_; }

  // The header line, renaming a field whose header would be the same as a
  // fixed column's.
  void AppendHeaderLine(std::string &out) const {
    std::unordered_set<std::string_view> fixed(std::begin(kFixedColumns), std::end(kFixedColumns));
    if (any_raw_) {
      fixed.insert(kRawColumn);
    }
    std::unordered_set<std::string> taken(names_.begin(), names_.end());
    for (std::string_view header : fixed) {
      taken.emplace(header);
    }
    bool first = true;
    for (std::string_view header : kFixedColumns) {
      if (!first) {
        out += kCsvSeparator;
      }
      first = false;
      AppendCsvCell(out, header);
    }
    for (std::string header : names_) {
      if (fixed.count(header) != 0) {
        do {
          header.insert(0, kRenamedFieldPrefix);
        } while (taken.count(header) != 0);
        taken.insert(header);
      }
      out += kCsvSeparator;
      AppendCsvCell(out, header);
    }
    if (any_raw_) {
      out += kCsvSeparator;
      AppendCsvCell(out, kRawColumn);
    }
    out += kCsvRecordEnd;
  }

 private:
  // The name as its header shows it; valid until the next call.
  std::string_view Key(std::string_view name) {
    if (IsValidUtf8(name)) {
      return name;
    }
    repaired_.clear();
    AppendRepairedUtf8(repaired_, name);
    return repaired_;
  }

  std::deque<std::string> names_;  // a deque: the index holds views of them
  std::unordered_map<std::string_view, size_t> index_;
  std::string repaired_;
  bool any_raw_ = false;
};

// The cells of one CSV row up to its last field column: the fixed cells, then
// one per column that the columns know of, each field in its column.
class CsvRowWriter {
 public:
  explicit CsvRowWriter(CsvColumns &columns) : columns_(columns) {}

  // With may_add, names not seen before get new columns at the end.
  void AppendCells(std::string &out, const Submission &submission, bool may_add) {
    AppendNumber(out, submission.id);
    out += kCsvSeparator;
    AppendUtc(out, submission.received);
    out += kCsvSeparator;
    AppendCsvCell(out, submission.remote_addr);
    out += kCsvSeparator;
    AppendCsvCell(out, StatusName(submission.status));

    // Chain the fields of each column in record order: first_ and last_ per
    // column, next_ per field.
    const Fields &fields = submission.fields;
    next_.assign(fields.size(), kNone);
    touched_.clear();
    if (recent_names_.size() < fields.size()) {
      recent_names_.resize(fields.size());
      recent_columns_.resize(fields.size(), kNone);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      // Submissions of one form mostly name their fields alike, in the same
      // order: a name as the one before at its place has the same column.
      size_t column = recent_columns_[i];
      if (column == kNone || recent_names_[i] != fields[i].first) {
        column = columns_.Find(fields[i].first, may_add);
        recent_names_[i] = fields[i].first;
        recent_columns_[i] = column;
      }
      if (column == kNone) {
        continue;  // unknown to the first of two passes: the source changed between them
      }
      if (column >= first_.size()) {
        first_.resize(column + 1, kNone);
        last_.resize(column + 1, kNone);
      }
      if (first_[column] == kNone) {
        first_[column] = i;
        touched_.push_back(column);
      } else {
        next_[last_[column]] = i;
      }
      last_[column] = i;
    }

    for (size_t column = 0; column < columns_.size(); ++column) {
      out += kCsvSeparator;
      const size_t first = column < first_.size() ? first_[column] : kNone;
      if (first == kNone) {
        continue;
      }
      if (next_[first] == kNone) {
        AppendCsvCell(out, fields[first].second);
        continue;
      }
      joined_.clear();
      for (size_t i = first; i != kNone; i = next_[i]) {
        if (i != first) {
          joined_ += kCsvValueJoin;
        }
        joined_ += fields[i].second;
      }
      AppendCsvCell(out, joined_);
    }
    for (size_t column : touched_) {
      first_[column] = kNone;
    }
  }

 private:
  static constexpr size_t kNone = CsvColumns::kNone;
  CsvColumns &columns_;
  std::vector<size_t> first_, last_, next_, touched_;
  std::vector<std::string> recent_names_;  // the names of the row before, and their columns
  std::vector<size_t> recent_columns_;
  std::string joined_;
};

// Ends a row whose cells stop after `columns` field columns: the empty cells
// of the columns that came later, the raw cell (when the export has one) and
// the record end.
void AppendRowEnd(std::string &out, const CsvColumns &all, size_t columns,
                  std::string_view raw_cell) {
  out.append(all.size() - columns, kCsvSeparator);
  if (all.any_raw()) {
    out += kCsvSeparator;
    out += raw_cell;
  }
  out += kCsvRecordEnd;
}

// How a row waits in the spill: this, then its cells, then its raw cell.
struct SpilledRow {
  size_t cells_bytes;
  size_t columns;  // field columns the cells reach
  size_t raw_bytes;
};

// Where the rows of a one-pass CSV export wait for the header, in chunks of
// whole rows: in memory up to memory_bytes (most exports; no file at all),
// beyond that in an unlinked temporary file, so that an export of any size
// takes bounded memory.
class RowSpill {
 public:
  explicit RowSpill(size_t memory_bytes) : memory_bytes_(memory_bytes) {}

  // Keeps chunk's rows and leaves it empty; false (from then on) when they
  // could not be kept.
  bool Take(std::string &chunk) {
    if (!failed_ && !chunk.empty()) {
      if (!file_ && in_memory_ + chunk.size() <= memory_bytes_) {
        in_memory_ += chunk.size();
        chunks_.push_back(std::move(chunk));
      } else {
        if (!file_) {
          file_.reset(std::tmpfile());
          failed_ = !file_;
          for (const std::string &kept : chunks_) {
            failed_ = failed_ || !Put(kept);
          }
          chunks_.clear();
        }
        failed_ = failed_ || !Put(chunk);
      }
    }
    chunk.clear();
    return !failed_;
  }

  // Starts reading back from the first chunk; false when not all was kept.
  bool Rewind() {
    if (file_) {
      failed_ = failed_ || std::fflush(file_.get()) != 0 || std::ferror(file_.get()) != 0;
      std::rewind(file_.get());
    }
    return !failed_;
  }

  // The next chunk into `chunk`; false at the end, or when it cannot be read
  // back (then AtEnd() is false).
  bool Next(std::string &chunk) {
    if (!file_) {
      if (next_ == chunks_.size()) {
        return false;
      }
      chunk = std::move(chunks_[next_++]);
      return true;
    }
    size_t size = 0;
    if (std::fread(&size, sizeof size, 1, file_.get()) != 1) {
      at_end_ = std::feof(file_.get()) != 0 && std::ferror(file_.get()) == 0;
      return false;
    }
    chunk.resize(size);
    return std::fread(&chunk[0], 1, size, file_.get()) == size;
  }

  bool AtEnd() const { return file_ ? at_end_ : next_ == chunks_.size(); }

 private:
  bool Put(const std::string &chunk) {
    const size_t size = chunk.size();
    return std::fwrite(&size, sizeof size, 1, file_.get()) == 1 &&
           std::fwrite(chunk.data(), 1, size, file_.get()) == size;
  }

  const size_t memory_bytes_;
  std::vector<std::string> chunks_;
  size_t in_memory_ = 0;
  size_t next_ = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file_{nullptr, std::fclose};
  bool failed_ = false;
  bool at_end_ = false;
};

// Appends the rows of one spilled chunk, ended as the final columns demand;
// false when the chunk does not hold whole rows.
bool AppendSpilledRows(std::string &out, std::string_view chunk, const CsvColumns &columns) {
  while (!chunk.empty()) {
    SpilledRow row{};
    if (chunk.size() < sizeof row) {
      return false;
    }
    std::memcpy(&row, chunk.data(), sizeof row);
    chunk.remove_prefix(sizeof row);
    if (chunk.size() < row.cells_bytes || chunk.size() - row.cells_bytes < row.raw_bytes ||
        row.columns > columns.size()) {
      return false;
    }
    out.append(chunk.substr(0, row.cells_bytes));
    AppendRowEnd(out, columns, row.columns, chunk.substr(row.cells_bytes, row.raw_bytes));
    chunk.remove_prefix(row.cells_bytes + row.raw_bytes);
  }
  return true;
}

// One pass over the source: the rows wait in a spill, each cut after the
// columns known when it was written (columns come in first-seen order, so
// later ones only add empty cells to it), until the header can be written.
// False, with nothing written to out, when the spill could not keep them;
// otherwise *complete says whether every row was read back.
bool WriteCsvThroughSpill(std::FILE *out, const SubmissionSource &source, size_t memory_bytes,
                          bool *complete) {
  CsvColumns columns;
  CsvRowWriter row(columns);
  RowSpill spill(memory_bytes);
  std::string chunk;
  source([&](const Submission &submission) {
    const size_t header_at = chunk.size();
    chunk.append(sizeof(SpilledRow), '\0');
    const size_t cells_at = chunk.size();
    row.AppendCells(chunk, submission, true);
    columns.NoteRaw(submission);
    const size_t raw_at = chunk.size();
    if (submission.raw) {
      AppendCsvCell(chunk, *submission.raw);
    }
    const SpilledRow spilled = {raw_at - cells_at, columns.size(), chunk.size() - raw_at};
    std::memcpy(&chunk[header_at], &spilled, sizeof spilled);
    if (chunk.size() >= kChunkBytes) {
      spill.Take(chunk);
      chunk.reserve(kChunkBytes * 2);
    }
  });
  if (!spill.Take(chunk) || !spill.Rewind()) {
    return false;
  }

  std::string output;
  output.reserve(kChunkBytes * 2);
  output += kByteOrderMark;
  columns.AppendHeaderLine(output);
  bool whole = true;
  while (whole && spill.Next(chunk)) {
    whole = AppendSpilledRows(output, chunk, columns);
    Drain(out, output);
  }
  *complete = whole && spill.AtEnd();
  Drain(out, output, true);
  return true;
}

// Two passes over the source, the first to learn the columns: for when the
// rows cannot wait in a spill.
void WriteCsvInTwoPasses(std::FILE *out, const SubmissionSource &source) {
  CsvColumns columns;
  source([&](const Submission &submission) { columns.Learn(submission); });
  std::string chunk;
  chunk.reserve(kChunkBytes * 2);
  chunk += kByteOrderMark;
  columns.AppendHeaderLine(chunk);
  CsvRowWriter row(columns);
  std::string raw_cell;
  source([&](const Submission &submission) {
    row.AppendCells(chunk, submission, false);
    raw_cell.clear();
    if (submission.raw) {
      AppendCsvCell(raw_cell, *submission.raw);
    }
    AppendRowEnd(chunk, columns, columns.size(), raw_cell);
    Drain(out, chunk);
  });
  Drain(out, chunk, true);
}

}  // namespace

std::string FormatUtc(int64_t seconds) {
  std::string out;
  AppendUtc(out, seconds);
  return out;
}

void WriteJsonLines(std::FILE *out, const SubmissionSource &source) {
  std::string chunk;
  chunk.reserve(kChunkBytes * 2);
  source([&](const Submission &submission) {
    chunk += "{\"id\":";
    AppendNumber(chunk, submission.id);
    chunk += ",\"received\":\"";
    AppendUtc(chunk, submission.received);
    chunk += "\",\"remote_addr\":";
    AppendJsonString(chunk, submission.remote_addr);
    chunk += ",\"status\":";
    AppendJsonString(chunk, StatusName(submission.status));
    chunk += ",\"fields\":[";
    bool first = true;
    for (const auto &field : submission.fields) {
      chunk += first ? "[" : ",[";
      first = false;
      AppendJsonString(chunk, field.first);
      chunk += ',';
      AppendJsonString(chunk, field.second);
      chunk += ']';
    }
    chunk += "],\"raw\":";
    if (submission.raw) {
      AppendJsonString(chunk, *submission.raw);
    } else {
      chunk += "null";
    }
    chunk += "}\n";
    Drain(out, chunk);
  });
  Drain(out, chunk, true);
}

bool WriteCsv(std::FILE *out, const SubmissionSource &source, size_t memory_bytes) {
  bool complete = true;
  if (!WriteCsvThroughSpill(out, source, memory_bytes, &complete)) {
    WriteCsvInTwoPasses(out, source);
  }
  return complete;
}
