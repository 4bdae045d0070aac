// JSON Lines and CSV writers. Each builds its output in one buffer that it
// reuses and hands to stdio in large pieces: an export of many thousands of
// submissions allocates only while the buffers grow.
#include "deliver/export.h"

#include <charconv>
#include <deque>
#include <limits>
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

  AppendNumber(out, year, kYearDigits);
  out += '-';
  AppendNumber(out, month, kFieldDigits);
  out += '-';
  AppendNumber(out, day, kFieldDigits);
  out += 'T';
  AppendNumber(out, second_of_day / kSecondsPerHour, kFieldDigits);
  out += ':';
  AppendNumber(out, second_of_day % kSecondsPerHour / kSecondsPerMinute, kFieldDigits);
  out += ':';
  AppendNumber(out, second_of_day % kSecondsPerMinute, kFieldDigits);
  out += 'Z';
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
  // Index of the column for name, or kNone.
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void Learn(const Submission &submission) {
    for (const auto &field : submission.fields) {
      const std::string_view key = Key(field.first);
      if (index_.find(key) == index_.end()) {
        names_.emplace_back(key);
        index_.emplace(names_.back(), names_.size() - 1);
      }
    }
    any_raw_ |= submission.raw.has_value();
  }

  size_t Find(std::string_view name) {
    const auto found = index_.find(Key(name));
    return found == index_.end() ? kNone : found->second;
  }

  size_t size() const { return names_.size(); }
  bool any_raw() const { return any_raw_; }

  // The header line's headers for the field columns, renamed where a field
  // would share its header with a fixed column.
  std::vector<std::string> Headers() const {
    std::unordered_set<std::string_view> fixed(std::begin(kFixedColumns), std::end(kFixedColumns));
    if (any_raw_) {
      fixed.insert(kRawColumn);
    }
    std::unordered_set<std::string> taken(names_.begin(), names_.end());
    for (std::string_view header : fixed) {
      taken.emplace(header);
    }
    std::vector<std::string> headers(names_.begin(), names_.end());
    for (std::string &header : headers) {
      if (fixed.count(header) == 0) {
        continue;
      }
      do {
        header.insert(0, kRenamedFieldPrefix);
      } while (taken.count(header) != 0);
      taken.insert(header);
    }
    return headers;
  }

 private:
  // The name as its header shows it; valid for the next call only.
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

// Writes one CSV row at a time, placing each field in its column.
class CsvRowWriter {
 public:
  explicit CsvRowWriter(CsvColumns &columns)
      : columns_(columns), first_(columns.size(), kNone), last_(columns.size(), kNone) {}

  void Append(std::string &out, const Submission &submission) {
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
    for (size_t i = 0; i < fields.size(); ++i) {
      const size_t column = columns_.Find(fields[i].first);
      if (column == kNone) {
        continue;  // not in the first pass: the source changed between passes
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
      const size_t first = first_[column];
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

    if (columns_.any_raw()) {
      out += kCsvSeparator;
      if (submission.raw) {
        AppendCsvCell(out, *submission.raw);
      }
    }
    out += kCsvRecordEnd;
  }

 private:
  static constexpr size_t kNone = CsvColumns::kNone;
  CsvColumns &columns_;
  std::vector<size_t> first_, last_, next_, touched_;
  std::string joined_;
};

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

void WriteCsv(std::FILE *out, const SubmissionSource &source) {
  CsvColumns columns;
  source([&](const Submission &submission) { columns.Learn(submission); });

  std::string chunk;
  chunk.reserve(kChunkBytes * 2);
  chunk += kByteOrderMark;
  bool first = true;
  for (std::string_view header : kFixedColumns) {
    if (!first) {
      chunk += kCsvSeparator;
    }
    first = false;
    AppendCsvCell(chunk, header);
  }
  for (const std::string &header : columns.Headers()) {
    chunk += kCsvSeparator;
    AppendCsvCell(chunk, header);
  }
  if (columns.any_raw()) {
    chunk += kCsvSeparator;
    AppendCsvCell(chunk, kRawColumn);
  }
  chunk += kCsvRecordEnd;

  CsvRowWriter row(columns);
  source([&](const Submission &submission) {
    row.Append(chunk, submission);
    Drain(out, chunk);
  });
  Drain(out, chunk, true);
}
