// The escaping functions, the CSV and JSON Lines exports, and the list and
// show renderings, with hostile values; the exports are read back with
// Python's csv and json modules.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "deliver/escape.h"
#include "deliver/export.h"
#include "deliver/show.h"
#include "support.h"

namespace {

// Pins the export and terminal text byte by byte, then checks the exports again by letting Python
// parse them. Tables of cases fix the helpers that repair, quote and escape one value; the writer
// tests build on one small set of awkward submissions, passed through SourceOf and captured in
// memory. Random submissions then go through Python and are compared with the repaired originals,
// so a mistake shared by writer and expected text still shows. The last tests change TZ or LC_ALL
// for the whole process and put them back before they end.
constexpr char kFffd[] = "\xEF\xBF\xBD";
// WriteCsv puts this mark first even when there are no submissions. The Python reader opens the
// file as utf-8-sig, which strips it; otherwise it would stick to the first header name.
constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr int64_t kReceived = 1797840900;  // 2026-12-21T08:15:00Z
constexpr int64_t kMinute = 60;

// Sets just the members that the exports print. Tests of the list and show renderings fill in
// mail, host, key, record and the like afterwards, and a submission left as made here shows its
// mail state as "none".
Submission Make(int64_t id, int64_t received, std::string remote_addr, Status status,
                Fields fields, std::optional<std::string> raw = std::nullopt) {
  Submission submission;
  submission.id = id;
  submission.received = received;
  submission.remote_addr = std::move(remote_addr);
  submission.status = status;
  submission.fields = std::move(fields);
  submission.raw = std::move(raw);
  return submission;
}

// The returned source keeps a reference, so the vector must outlive it. Each call walks the vector
// again from its start, which lets WriteCsv ask for the same submissions more than once when it
// has nowhere to store rows.
SubmissionSource SourceOf(const std::vector<Submission> &submissions) {
  return [&submissions](const std::function<void(const Submission &)> &visit) {
    for (const Submission &submission : submissions) {
      visit(submission);
    }
  };
}

// What write puts out, as bytes.
std::string Captured(const std::function<void(std::FILE *)> &write) {
  char *data = nullptr;
  size_t size = 0;
  std::FILE *out = open_memstream(&data, &size);
  write(out);
  // The stream's error flag has to be read before fclose, which ends the stream's life.
  EXPECT_EQ(std::ferror(out), 0);
  std::fclose(out);
  // With open_memstream, data and size are settled only by a flush or close, so the copy comes
  // after fclose. Passing the size keeps any NUL bytes in the output, and the buffer is then ours
  // to free.
  std::string bytes(data, size);
  std::free(data);
  return bytes;
}

std::string Json(const std::vector<Submission> &submissions) {
  return Captured([&](std::FILE *out) { WriteJsonLines(out, SourceOf(submissions)); });
}

std::string Csv(const std::vector<Submission> &submissions) {
  return Captured([&](std::FILE *out) { EXPECT_TRUE(WriteCsv(out, SourceOf(submissions))); });
}

std::string Shown(const Submission &submission, TerminalCharset charset) {
  return Captured([&](std::FILE *out) { WriteShow(out, submission, charset); });
}

// The hostile submissions of the exact-bytes tests.
std::vector<Submission> Hostile() {
  // Several expected texts below spell out these four, so a change here must be carried into all
  // of them. The second repeats "colour", uses the fixed column name "status" as a field and has
  // bytes that are not UTF-8. The third has raw input and no fields; the fourth has neither, and
  // no address.
  return {
      Make(1, kReceived, "192.0.2.7", Status::kOk,
           {{"name", "Ann \"Lee\""}, {"formula", "=cmd|' /C calc'!A0"}, {"msg", "one\rtwo"}}),
      Make(2, kReceived + kMinute, "2001:db8::1", Status::kSpam,
           {{"colour", "red"},
            {"colour", "blue"},
            {"bad\xff", "\xc3(x"},
            {"new\nname", "-1"},
            {"status", "@SUM(1+1)"},
            {"name", "'quoted"}}),
      Make(3, kReceived + 2 * kMinute, "198.51.100.2", Status::kTruncated, {},
           "line one\nline two\r\n+tail"),
      Make(4, kReceived + 3 * kMinute, "", Status::kOk, {}),
  };
}

// One replacement stands for the longest start of a character that could still have become valid.
// E2 82 is such a start, so it gives one mark; in E0 80 AF the 80 may not follow E0, so each of
// the three bytes gets its own. A byte that breaks a sequence is read again: C3 followed by "("
// gives the mark and then "(".
TEST(Utf8, RepairsEachIllFormedPartWithOneReplacement) {
  struct Case {
    std::string input;
    std::string repaired;
  } cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},         // U+1F600
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},         // U+10FFFF, the last
      {"\xff", kFffd},                                   // never a lead byte
      {"\x80\xbf", std::string(kFffd) + kFffd},          // stray continuations
      {"\xc3", kFffd},                                   // cut at the end
      {"\xc3(x", std::string(kFffd) + "(x"},             // the next byte decoded afresh
      {"\xe2\x82", kFffd},                               // one for the whole cut sequence
      {"\xe2\x82x", std::string(kFffd) + "x"},
      {"\xf0\x9f\x98", kFffd},
      {"\xf1\x80\x80\xc3\xa9", std::string(kFffd) + "\xc3\xa9"},
      {"\xc0\xaf", std::string(kFffd) + kFffd},          // overlong "/"
      {"\xc1\xbf", std::string(kFffd) + kFffd},
      {"\xe0\x80\xaf", std::string(kFffd) + kFffd + kFffd},  // overlong, 3 bytes
      {"\xed\xa0\x80", std::string(kFffd) + kFffd + kFffd},  // a surrogate
      {"\xf4\x90\x80\x80", std::string(kFffd) + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xf5\x80", std::string(kFffd) + kFffd},
      {"a\xffz", std::string("a") + kFffd + "z"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(RepairUtf8(c.input), c.repaired) << testing::PrintToString(c.input);
    // A string is valid exactly when repairing it changes nothing, so the one table checks both
    // functions and keeps them in agreement.
    EXPECT_EQ(IsValidUtf8(c.input), c.input == c.repaired) << testing::PrintToString(c.input);
  }
}

// A first character of = + - @, tab, CR, LF or an apostrophe gets an apostrophe in front, and
// quoting comes after that. So CR followed by "=1" becomes '<CR>=1 and is then wrapped in quotes
// because of the CR. A tab alone needs no quotes. Signs inside a value, as in "x-1", are left as
// they are.
TEST(CsvCell, QuotesNeutralisesAndRepairs) {
  struct Case {
    std::string value;
    std::string cell;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a b", "a b"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"one\rtwo", "\"one\rtwo\""},
      {"one\ntwo", "\"one\ntwo\""},
      {"=1+1", "'=1+1"},
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+49 30 1234", "'+49 30 1234"},
      {"-1", "'-1"},
      {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"\n=1", "\"'\n=1\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"'quoted", "''quoted"},  // so that one leading apostrophe is always the mark
      {"'", "''"},
      {"a=1", "a=1"},
      {"x-1", "x-1"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xff", kFffd},
      {"\xff,\"", std::string("\"") + kFffd + ",\"\"\""},
      {"=\xff", std::string("'=") + kFffd},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CsvCell(c.value), c.cell) << testing::PrintToString(c.value);
  }
}

TEST(JsonString, EscapesControlsAndRepairs) {
  struct Case {
    std::string value;
    std::string literal;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"a/b", R"("a/b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x08\x0c\x1b\x1f", R"("\u0001\u0008\u000c\u001b\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\"\\u0080\\u009b\\u009f\xc2\xa0\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xff", std::string("\"") + kFffd + "\""},
      {"a\xc3(b", std::string("\"a") + kFffd + "(b\""},
      {"\xed\xa0\x80\"", std::string("\"") + kFffd + kFffd + kFffd + "\\\"\""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(JsonString(c.value), c.literal) << testing::PrintToString(c.value);
  }
}

TEST(TerminalSafe, ShowsEveryControlAndIllFormedByteVisibly) {
  struct Case {
    std::string text;
    TerminalCharset charset;
    std::string shown;
  } cases[] = {
      {"plain text", TerminalCharset::kUtf8, "plain text"},
      {"a\rb", TerminalCharset::kUtf8, R"(a\rb)"},
      {"a\nb", TerminalCharset::kUtf8, R"(a\nb)"},
      {"a\tb", TerminalCharset::kUtf8, R"(a\tb)"},
      {"back\\slash", TerminalCharset::kUtf8, R"(back\\slash)"},
      {"\x1b[2J\x1b[H", TerminalCharset::kUtf8, R"(\x1b[2J\x1b[H)"},
      {"\x1b]0;title\x07", TerminalCharset::kUtf8, R"(\x1b]0;title\x07)"},
      {"\x01\x08\x7f", TerminalCharset::kUtf8, R"(\x01\x08\x7f)"},
      {"\xc2\x9b""31m", TerminalCharset::kUtf8, R"(\u{009b}31m)"},  // CSI, 8-bit form
      {"\xe2\x80\xae""txt", TerminalCharset::kUtf8, R"(\u{202e}txt)"},
      {"\xe2\x81\xa6", TerminalCharset::kUtf8, R"(\u{2066})"},
      {"\xd8\x9c", TerminalCharset::kUtf8, R"(\u{061c})"},
      {"\xe2\x80\x8f", TerminalCharset::kUtf8, R"(\u{200f})"},
      {"\xe2\x80\xa8", TerminalCharset::kUtf8, R"(\u{2028})"},
      {"\xc3\xa9t\xc3\xa9", TerminalCharset::kUtf8, "\xc3\xa9t\xc3\xa9"},
      {"\xff", TerminalCharset::kUtf8, R"(\xff)"},
      {"\xe2\x82x", TerminalCharset::kUtf8, R"(\xe2\x82x)"},
      {"\xed\xa0\x80", TerminalCharset::kUtf8, R"(\xed\xa0\x80)"},
      {"\xc3\xa9", TerminalCharset::kAscii, R"(\u{00e9})"},
      {"\xf0\x9f\x98\x80", TerminalCharset::kAscii, R"(\u{1f600})"},
      {"\xc3\x9b", TerminalCharset::kAscii, R"(\u{00db})"},  // 0x9B would be CSI there
      {"\xff", TerminalCharset::kAscii, R"(\xff)"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TerminalSafe(c.text, c.charset), c.shown) << testing::PrintToString(c.text);
  }
}

// The width counts what is displayed, not the input bytes. An ESC takes four columns as \x1b, so
// "a" plus ESC needs 5 and at width 4 leaves just "a". A two-byte é counts as one column, while
// the cut sequence E2 82 needs eight as \xe2\x82 and is dropped whole at width 4.
TEST(TerminalSafe, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string text;
    size_t max_width;
    std::string shown;
    bool whole;
  } cases[] = {
      {"abc", 3, "abc", true},
      {"abcd", 3, "abc", false},
      {"", 0, "", true},
      {"\x1b", 3, "", false},
      {"a\x1b", 5, R"(a\x1b)", true},
      {"a\x1b", 4, "a", false},
      {"\xc3\xa9\xc3\xa9", 1, "\xc3\xa9", false},
      {"\xe2\x82x", 4, "", false},  // one ill-formed part is one piece
  };
  for (const Case &c : cases) {
    // The function appends, so each case starts with an empty string. Its result tells the caller
    // whether all the text fitted, which is how ListLine or the like could know to mark a cut.
    std::string out;
    EXPECT_EQ(AppendTerminalSafe(out, c.text, TerminalCharset::kUtf8, c.max_width), c.whole)
        << testing::PrintToString(c.text);
    EXPECT_EQ(out, c.shown) << testing::PrintToString(c.text);
  }
}

// Times before 1970 must round down, not towards zero: -1 is the last second of 1969. The cases
// around February cover 2000, a leap year because 400 divides it, and 2100, which is not one.
// Years past 9999 grow a digit and years before 0 take a sign.
TEST(FormatUtc, WritesIso8601) {
  struct Case {
    int64_t seconds;
    const char *text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {kReceived, "2026-12-21T08:15:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-2208988800, "1900-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FormatUtc(c.seconds), c.text) << c.seconds;
  }
}

TEST(WriteJsonLines, WritesOneObjectPerSubmission) {
  // Fields are written as an array of pairs, not an object, so both "colour" entries survive in
  // their order. The replacement bytes sit in ordinary literals because raw ones do not process
  // \x, and one raw literal uses the delimiter j because its text contains )" after SUM(1+1.
  const std::string expected =
      R"({"id":1,"received":"2026-12-21T08:15:00Z","remote_addr":"192.0.2.7","status":"ok",)"
      R"("fields":[["name","Ann \"Lee\""],["formula","=cmd|' /C calc'!A0"],["msg","one\rtwo"]],)"
      R"("raw":null})"
      "\n"
      R"({"id":2,"received":"2026-12-21T08:16:00Z","remote_addr":"2001:db8::1","status":"spam",)"
      R"("fields":[["colour","red"],["colour","blue"],["bad)" "\xEF\xBF\xBD" R"(",")"
      "\xEF\xBF\xBD" R"j((x"],["new\nname","-1"],["status","@SUM(1+1)"],["name","'quoted"]],)j"
      R"("raw":null})"
      "\n"
      R"({"id":3,"received":"2026-12-21T08:17:00Z","remote_addr":"198.51.100.2",)"
      R"("status":"truncated","fields":[],"raw":"line one\nline two\r\n+tail"})"
      "\n"
      R"({"id":4,"received":"2026-12-21T08:18:00Z","remote_addr":"","status":"ok","fields":[],)"
      R"("raw":null})"
      "\n";
  EXPECT_EQ(Json(Hostile()), expected);
  EXPECT_EQ(Json({}), "");
}

// The CSV of Hostile(), without its byte-order mark and header line.
constexpr char kHostileCsvHeader[] =
    "id,received,remote_addr,status,name,formula,msg,colour,bad\xEF\xBF\xBD"
    ",\"new\nname\",field.status,raw\r\n";
// Every row has all twelve cells. Row 1 ends in five commas for colour, the repaired name, the
// two-line name, field.status and raw, which it lacks. In row 2 the two colours share one cell,
// joined by an LF. A field that is absent and one that is empty look the same here.
constexpr char kHostileCsvRows[] =
    "1,2026-12-21T08:15:00Z,192.0.2.7,ok,\"Ann \"\"Lee\"\"\",'=cmd|' /C calc'!A0,"
    "\"one\rtwo\",,,,,\r\n"
    "2,2026-12-21T08:16:00Z,2001:db8::1,spam,''quoted,,,\"red\nblue\",\xEF\xBF\xBD"
    "(x,'-1,'@SUM(1+1),\r\n"
    "3,2026-12-21T08:17:00Z,198.51.100.2,truncated,,,,,,,,"
    "\"line one\nline two\r\n+tail\"\r\n"
    "4,2026-12-21T08:18:00Z,,ok,,,,,,,,\r\n";

// The four fixed columns come first, then field names in the order they are first met, then raw.
// The field named "status" becomes field.status so that it does not clash with the fixed column.
TEST(WriteCsv, WritesTheColumnsOfEveryFieldName) {
  EXPECT_EQ(Csv(Hostile()), std::string(kBom) + kHostileCsvHeader + kHostileCsvRows);
}

TEST(WriteCsv, LeavesOutRawWhenNoSubmissionHasIt) {
  // Without a raw column the field "raw" may keep its plain name. The field "id" clashes with a
  // fixed column, and field.id is itself a field of the later submission, so "id" moves on to
  // field.field.id. The names of all submissions must therefore be known before the header can be
  // settled.
  const std::vector<Submission> submissions = {
      Make(5, 0, "192.0.2.9", Status::kDuplicate, {{"raw", "a field named raw"}, {"id", "x"}}),
      Make(6, 0, "192.0.2.9", Status::kOk, {{"field.id", "taken"}}),
  };
  EXPECT_EQ(Csv(submissions),
            std::string(kBom) +
                "id,received,remote_addr,status,raw,field.field.id,field.id\r\n"
                "5,1970-01-01T00:00:00Z,192.0.2.9,duplicate,a field named raw,x,\r\n"
                "6,1970-01-01T00:00:00Z,192.0.2.9,ok,,,taken\r\n");
  EXPECT_EQ(Csv({}),
            std::string(kBom) + "id,received,remote_addr,status\r\n");
}

// Declared early because the spill test below uses it ahead of its definition.
std::vector<Submission> RandomSubmissions();

// Runs WriteCsv on source in a child process that may open no file, and
// exits 0 when it wrote `expected` and called source `expected_calls` times.
void ExpectCsvWithoutDescriptors(const std::vector<Submission> &submissions,
                                 const std::string &expected, int expected_calls,
                                 size_t memory_bytes = kCsvMemoryBytes) {
  auto run = [&] {
    int calls = 0;
    // Counts whole passes over the source, not submissions. WriteCsv gets this wrapper, so each
    // time it starts reading again the count goes up by one.
    const SubmissionSource counted = [&](const std::function<void(const Submission &)> &visit) {
      ++calls;
      SourceOf(submissions)(visit);
    };
    // The limit stops new descriptors; those already open keep working. Output capture is
    // unaffected since open_memstream uses memory alone. The hard limit drops too and cannot be
    // raised again without privilege, which is why this runs in a child process.
    const rlimit none = {0, 0};
    setrlimit(RLIMIT_NOFILE, &none);
    const std::string written =
        Captured([&](std::FILE *out) { EXPECT_TRUE(WriteCsv(out, counted, memory_bytes)); });
    // Both checks have to be made here in the child, since its variables are not visible to the
    // parent. The exit status carries the answer back, and _Exit leaves without running
    // destructors or exit handlers inherited from the test program.
    std::_Exit(written == expected && calls == expected_calls ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

// The header depends on every field name, so rows have to wait until the source has been read to
// its end. At the default memory allowance these few rows wait in memory: one pass, and no
// descriptor needed.
TEST(WriteCsv, ReadsTheSourceOnceAndKeepsSmallExportsInMemory) {
  ExpectCsvWithoutDescriptors(Hostile(), std::string(kBom) + kHostileCsvHeader + kHostileCsvRows,
                              1);
}

TEST(WriteCsv, SpillsLargeExportsToATemporaryFileOrReadsTheSourceTwiceMore) {
  // Rows beyond a small allowance of memory wait in a file: several chunks of
  // them, and one row larger than a chunk.
  constexpr size_t kMemory = 1024;
  // Far above the 1024 bytes allowed, so this one row cannot be held in memory under that limit.
  // The short row added after it shows that reading back from the file carries on at the right
  // place.
  constexpr size_t kLarge = 300 * 1024;
  std::vector<Submission> submissions = Hostile();
  submissions.push_back(Make(5, kReceived, "192.0.2.5", Status::kOk, {{"name", "large"}},
                             std::string(kLarge, 'x')));
  submissions.push_back(Make(6, kReceived, "192.0.2.6", Status::kOk, {{"msg", "after"}}));
  const std::string expected = std::string(kBom) + kHostileCsvHeader + kHostileCsvRows +
                               "5,2026-12-21T08:15:00Z,192.0.2.5,ok,large,,,,,,," +
                               std::string(kLarge, 'x') + "\r\n" +
                               "6,2026-12-21T08:15:00Z,192.0.2.6,ok,,,after,,,,,\r\n";
  int calls = 0;
  const SubmissionSource counted = [&](const std::function<void(const Submission &)> &visit) {
    ++calls;
    SourceOf(submissions)(visit);
  };
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of more than 300 KiB.
  EXPECT_TRUE(Captured([&](std::FILE *out) {
                EXPECT_TRUE(WriteCsv(out, counted, kMemory));
              }) == expected);
  // Spilling must not cost another pass: the rows come back from the file, not from the source.
  EXPECT_EQ(calls, 1);
  // The random export, all of it through the file.
  const std::vector<Submission> random = RandomSubmissions();
  // With an allowance of 0 the result must equal the one made with the default allowance. This
  // compares two storage paths of the same writer; whether the contents are right is settled by
  // the Python test further down.
  EXPECT_EQ(Captured([&](std::FILE *out) { EXPECT_TRUE(WriteCsv(out, SourceOf(random), 0)); }),
            Csv(random));
  // No file to spill to: two more passes over the source, the same bytes.
  ExpectCsvWithoutDescriptors(submissions, expected, 3, kMemory);
}

// ---- Reading the exports back with Python's own modules ----

std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char byte : bytes) {
    // Without the cast a byte from 0x80 up could be a negative char, and shifting it would give a
    // negative index into digits. With it, 0xFF gives 15 and 15, hence "ff".
    const auto c = static_cast<unsigned char>(byte);
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string Unhex(const std::string &hex) {
  std::string out;
  // Takes two digits at a time; a lone digit at the end is ignored and an empty string gives an
  // empty one. Anything that is not hex makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Keeps empty parts, and so returns at least one part even for an empty text. Empty CSV cells
// arrive as nothing between two spaces: "61  62" must give "61", "" and "62", or later cells would
// move into the wrong columns.
std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find(separator, pos);
    parts.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) {
      return parts;
    }
    pos = end + 1;
  }
}

// Runs a Python script on a file; its standard output, split into lines of
// space-separated tokens. Skips the test when there is no python3 (fails in CI).
bool RunPython(const ScratchDir &dir, const char *script, const std::string &data,
               std::vector<std::vector<std::string>> *rows) {
  WriteFile(dir / "script.py", script);
  WriteFile(dir / "data", data);
  int status = 0;
  const std::string out = Capture({"python3", dir / "script.py", dir / "data"}, &status);
  // Status 127 is the shell's usual code for a command that was not found, so it is taken as
  // python3 missing. Other failures count as errors of the script or of the export.
  if (status == 127) {
    return false;
  }
  // EXPECT and not ASSERT, because an ASSERT can be used only in functions that return void. The
  // script's output is attached to the failure.
  EXPECT_EQ(status, 0) << out;
  rows->clear();
  for (const std::string &line : Split(out, '\n')) {
    // The output ends in an LF, which leaves an empty last part to drop. A script must therefore
    // print something for each row that counts, or the rows would no longer line up with the
    // inputs.
    if (!line.empty()) {
      rows->push_back(Split(line, ' '));
    }
  }
  return true;
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, and from a
// helper they would leave just the helper while the test went on with no rows. Use it directly in
// a test body.
#define RUN_PYTHON_OR_SKIP(dir, script, data, rows)                 \
  do {                                                              \
    if (!RunPython(dir, script, data, rows)) {                      \
      if (std::getenv("CI") != nullptr) {                           \
        FAIL() << "CI needs python3";                               \
      }                                                             \
      GTEST_SKIP() << "no python3";                                 \
    }                                                               \
  } while (0)

// Each line of the file in hex -> the bytes decoded as UTF-8 with
// replacement, in hex.
constexpr char kPythonRepair[] = R"(
import sys
for line in open(sys.argv[1]).read().split():
    print(bytes.fromhex(line).decode('utf-8', 'replace').encode('utf-8').hex() or '-')
)";

// Every row of the CSV file: its cells in hex.
constexpr char kPythonCsv[] = R"(
import csv, sys
with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:
    for row in csv.reader(f, strict=True):
        print(' '.join(cell.encode('utf-8').hex() for cell in row))
)";

// Every object of the JSON Lines file: id, received, remote_addr, status,
// raw (or "null"), then each field's name and value, strings in hex. Checks
// the keys and that every line is plain printable ASCII or UTF-8 text.
constexpr char kPythonJson[] = R"(
import json, sys
KEYS = ['id', 'received', 'remote_addr', 'status', 'fields', 'raw']
with open(sys.argv[1], 'rb') as f:
    data = f.read()
for line in data.decode('utf-8').split('\n')[:-1]:
    assert all(c >= ' ' and c not in '\x7f\u2028\u2029' and not '\x80' <= c <= '\x9f' for c in line), line
    o = json.loads(line)
    assert list(o) == KEYS, list(o)
    assert isinstance(o['id'], int)
    h = lambda s: s.encode('utf-8').hex()
    out = [str(o['id']), h(o['received']), h(o['remote_addr']), h(o['status']),
           'null' if o['raw'] is None else h(o['raw'])]
    for name, value in o['fields']:
        out += [h(name), h(value)]
    print(' '.join(out))
)";

// Hostile and random submissions: every byte but NUL in names, every byte
// but NUL and LF in values, repeated names, names that repair alike.
std::vector<Submission> RandomSubmissions() {
  // A fixed seed makes a failing case come back on the next run. The distributions may differ
  // between standard libraries, so do not write expected values that depend on what is drawn.
  std::mt19937 random(20261221);
  const std::string specials = "\"',\r\t =+-@\\\x1b\x7f\xc3\xa9\xe2\x80\xae\xff\xc2\x9b";
  auto text = [&](bool allow_lf) {
    std::string s;
    const int length = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < length; ++i) {
      char c;
      // Half the characters come from the specials, so quotes, formula signs and controls turn up
      // often in short strings. Those are picked byte by byte, so the multi-byte characters among
      // them mostly arrive in pieces and exercise the repair.
      if (std::uniform_int_distribution<int>(0, 1)(random) == 0) {
        c = specials[std::uniform_int_distribution<size_t>(0, specials.size() - 1)(random)];
      } else {
        // The range starts at 1, which keeps NUL out; the specials hold none either.
        c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
      }
      if (c == '\n' && !allow_lf) {
        c = '\r';
      }
      s += c;
    }
    return s;
  };
  // The bytes FF and FE both repair to U+FFFD and so must share a column. "=x", "-" and "'q" need
  // the apostrophe even in the header. The last name is random but drawn once, so it can recur
  // among the submissions.
  const std::vector<std::string> names = {"name", "b\nc", "=x",  "\xff", "\xfe", "'q",
                                          "c,d",  "",     "é",   "\"q\"", "-",   text(true)};
  std::vector<Submission> submissions = Hostile();
  for (int id = 10; id < 210; ++id) {
    Fields fields;
    const int count = std::uniform_int_distribution<int>(0, 6)(random);
    for (int i = 0; i < count; ++i) {
      // The upper bound is one past the last name on purpose: that index means a fresh random
      // name. With twelve names, 0 to 11 pick from the list and 12 draws a new one, which adds
      // many columns that few rows fill.
      const size_t pick = std::uniform_int_distribution<size_t>(0, names.size())(random);
      fields.emplace_back(pick == names.size() ? text(true) : names[pick], text(false));
    }
    std::optional<std::string> raw;
    // About one submission in seven has raw input, ids 14, 21, 28 and so on, always with an LF
    // inside, so rows with and without it are mixed.
    if (id % 7 == 0) {
      raw = text(true) + "\n" + text(true);
    }
    submissions.push_back(Make(id, kReceived + id, text(false), Status::kOk, fields, raw));
  }
  return submissions;
}

TEST(Utf8, RepairsAsPythonDoes) {
  ScratchDir dir;
  std::mt19937 random(4180);
  std::vector<std::string> inputs;
  std::string data;
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    const int length = std::uniform_int_distribution<int>(1, 8)(random);
    for (int j = 0; j < length; ++j) {
      // Mostly bytes at and above 0x80, where the decoding rules are.
      s += static_cast<char>(std::uniform_int_distribution<int>(0x70, 0xFF)(random));
    }
    inputs.push_back(s);
    // All inputs go into one file, one per line, so Python starts once and not 2000 times. Each
    // input has at least one byte, so no line is blank and row i belongs to input i.
    data += Hex(s) + "\n";
  }
  std::vector<std::vector<std::string>> rows;
  RUN_PYTHON_OR_SKIP(dir, kPythonRepair, data, &rows);
  ASSERT_EQ(rows.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(Hex(RepairUtf8(inputs[i])), rows[i][0]) << Hex(inputs[i]);
  }
}

// A cell as its value: the one apostrophe of a neutralised cell removed.
std::string Unneutralised(const std::string &cell) {
  // Removes just one apostrophe. This undoes CsvCell exactly because values that already start
  // with an apostrophe get another: "''quoted" returns to "'quoted", and "'-1" to "-1".
  return !cell.empty() && cell[0] == '\'' ? cell.substr(1) : cell;
}

TEST(WriteCsv, ReadsBackInPythonToTheSameValues) {
  const std::vector<Submission> submissions = RandomSubmissions();
  ScratchDir dir;
  std::vector<std::vector<std::string>> rows;
  RUN_PYTHON_OR_SKIP(dir, kPythonCsv, Csv(submissions), &rows);
  // One row more than the submissions, for the header. A line break inside a cell that was not
  // quoted properly would show up here as extra rows.
  ASSERT_EQ(rows.size(), submissions.size() + 1);

  // Where each field name's values are: by header, as a reader finds them.
  const std::vector<std::string> &header = rows[0];
  std::map<std::string, size_t> column;
  for (size_t i = 0; i < header.size(); ++i) {
    // Emplacing fails if the name is already there, so names that become equal after repair must
    // have been merged into one column.
    EXPECT_TRUE(column.emplace(Unneutralised(Unhex(header[i])), i).second)
        << "two columns " << Unhex(header[i]);
  }
  // Certain to exist, because the third of the Hostile submissions, which open the random set, has
  // raw input. Later lookups with at() depend on it.
  ASSERT_TRUE(column.count("raw"));
  for (size_t row = 0; row < submissions.size(); ++row) {
    const Submission &s = submissions[row];
    const std::vector<std::string> &cells = rows[row + 1];
    ASSERT_EQ(cells.size(), header.size()) << "row " << row;
    auto cell = [&](const std::string &name) { return Unneutralised(Unhex(cells.at(column.at(name)))); };
    EXPECT_EQ(cell("id"), std::to_string(s.id));
    EXPECT_EQ(cell("received"), FormatUtc(s.received));
    EXPECT_EQ(cell("remote_addr"), RepairUtf8(s.remote_addr));
    EXPECT_EQ(cell("status"), StatusName(s.status));
    // CSV cannot tell missing raw input from empty raw input, so both are expected as an empty
    // cell. The JSON export does keep them apart.
    EXPECT_EQ(cell("raw"), RepairUtf8(s.raw.value_or("")));
    std::map<std::string, std::string> joined;
    for (const auto &field : s.fields) {
      const std::string name = RepairUtf8(field.first);
      // Of the fixed column names, "status" is the one Hostile uses as a field, so just this one
      // is renamed here. A new field named like another fixed column would need its renaming
      // added.
      const std::string key = name == "status" ? "field.status" : name;
      // Rebuilds the merging of repeated fields independently of the writer. If FF has the value
      // "a" and FE then has "b", both names repair to the same key and the cell must be "a", an LF
      // and "b".
      auto [it, fresh] = joined.emplace(key, RepairUtf8(field.second));
      if (!fresh) {
        it->second += "\n" + RepairUtf8(field.second);
      }
    }
    for (const auto &[name, index] : column) {
      // The four fixed columns and raw were checked above. Every other column is a field name, and
      // a submission without that field must have an empty cell there.
      if (index < 4 || name == "raw") {
        continue;
      }
      EXPECT_EQ(cell(name), joined.count(name) ? joined[name] : "")
          << "row " << row << ", column " << testing::PrintToString(name);
    }
  }
}

TEST(WriteJsonLines, ReadsBackInPythonToTheSameValues) {
  const std::vector<Submission> submissions = RandomSubmissions();
  ScratchDir dir;
  std::vector<std::vector<std::string>> rows;
  RUN_PYTHON_OR_SKIP(dir, kPythonJson, Json(submissions), &rows);
  ASSERT_EQ(rows.size(), submissions.size());
  for (size_t row = 0; row < submissions.size(); ++row) {
    const Submission &s = submissions[row];
    // Strings are compared as hex, but missing raw input is the word null, which hex digits cannot
    // spell, so it differs from empty raw input. Fields follow one by one without merging or
    // renaming, so repeats and their order are checked too.
    std::vector<std::string> expected = {
        std::to_string(s.id), Hex(FormatUtc(s.received)), Hex(RepairUtf8(s.remote_addr)),
        Hex(StatusName(s.status)), s.raw ? Hex(RepairUtf8(*s.raw)) : "null"};
    for (const auto &field : s.fields) {
      expected.push_back(Hex(RepairUtf8(field.first)));
      expected.push_back(Hex(RepairUtf8(field.second)));
    }
    EXPECT_EQ(rows[row], expected) << "row " << row;
  }
}

// ---- list and show ----

class Terminal : public testing::Test {
 protected:
  // Central European time without the zone database: 08:15Z is 09:15 there.
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv gave. An unset TZ
    // stays nullopt, so TearDown can tell it from one that was set but empty.
    if (tz != nullptr) {
      saved_tz_ = tz;
    }
    // In this notation the sign runs the other way: -1 means one hour ahead of UTC. Summer time
    // lasts from the last Sunday in March to the last Sunday in October, so the December times
    // below are at +0100.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take in the new TZ at once; TearDown does the same after restoring it.
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_tz_;
};

TEST(TerminalCharsetFromLocale, FollowsTheUsersCodeset) {
  const char *saved = std::getenv("LC_ALL");
  // Copied before the loop overwrites the variable. The old pointer is used later just to see
  // whether LC_ALL was set at all. LC_ALL outranks LANG and the other LC_ variables, so setting it
  // alone decides each case.
  const std::string saved_value = saved != nullptr ? saved : "";
  struct Case {
    const char *lc_all;
    TerminalCharset charset;
  } cases[] = {
      {"C.UTF-8", TerminalCharset::kUtf8},
      {"C", TerminalCharset::kAscii},
      {"POSIX", TerminalCharset::kAscii},
      {"no-such-locale", TerminalCharset::kAscii},
  };
  for (const Case &c : cases) {
    setenv("LC_ALL", c.lc_all, 1);
    EXPECT_EQ(TerminalCharsetFromLocale(), c.charset) << c.lc_all;
  }
  if (saved != nullptr) {
    setenv("LC_ALL", saved_value.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST_F(Terminal, ListShowsOneSafeLinePerSubmission) {
  // Its address is 16 columns wide once escaped, one more than the address column, so the columns
  // after it shift by one and nothing is cut.
  Submission hostile =
      Make(7, kReceived, "\x1b]0;owned\x07", Status::kFailed,
           {{"x\x1b[2J", "\x1b[31mred\xc2\x9b""1m"}, {"bidi", "abc\xe2\x80\xaetxt"}});
  hostile.mail = MailState::kFailed;
  const std::vector<Submission> submissions = Hostile();
  struct Case {
    Submission submission;
    std::string line;
  } cases[] = {
      {submissions[0],
       "     1  2026-12-21 09:15:00  192.0.2.7        ok         none     "
       R"(name=Ann "Lee", formula==cmd|' /C calc'!A0, msg=one\rtwo)"},
      {submissions[1],
       "     2  2026-12-21 09:16:00  2001:db8::1      spam       none     "
       "colour=red, colour=blue, bad\\xff=\\xc3(x, new\\nname=-1, (+2 more)"},
      {submissions[2],
       "     3  2026-12-21 09:17:00  198.51.100.2     truncated  none     "
       R"(Input = line one\nline two\r\n+tail)"},
      {submissions[3],
       "     4  2026-12-21 09:18:00  -                ok         none     (no fields)"},
      {hostile,
       "     7  2026-12-21 09:15:00  \\x1b]0;owned\\x07  failed     failed   "
       R"(x\x1b[2J=\x1b[31mred\u{009b}1m, bidi=abc\u{202e}txt)"},
      {Make(8, kReceived, "192.0.2.8", Status::kOk,
            {{"a", std::string(30, 'x')}, {"b", "1"}, {"c", "2"}, {"d", "3"}, {"e", "4"},
             {"f", "5"}, {"g", "6"}, {"h", "7"}, {"i", "8"}}),
       "     8  2026-12-21 09:15:00  192.0.2.8        ok         none     "
       "a=xxxxxxxxxxxxxxxxxxxxx..., b=1, c=2, d=3, e=4, f=5, g=6, (+2 more)"},
      {Make(9, kReceived, "192.0.2.9", Status::kOk,
            {{std::string(20, 'n'), std::string(7, '\x1b')}}),
       "     9  2026-12-21 09:15:00  192.0.2.9        ok         none     "
       "nnnnnnnnnnnnn...=\\x1b\\x1b\\x1b\\x1b\\x1b..."},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ListLine(c.submission, TerminalCharset::kUtf8), c.line) << c.submission.id;
  }

  const std::string list = Captured(
      [&](std::FILE *out) { WriteList(out, SourceOf(submissions), TerminalCharset::kUtf8); });
  std::string expected =
      "    ID  RECEIVED             ADDRESS          STATUS     MAIL     FIELDS\n";
  // The table above has fixed what ListLine returns, so here it can supply the expected rows. What
  // this adds is the heading, the order and one LF after each row.
  for (const Submission &s : submissions) {
    expected += ListLine(s, TerminalCharset::kUtf8) + "\n";
  }
  EXPECT_EQ(list, expected);
}

TEST_F(Terminal, ShowRendersEveryFieldOnALineOfItsOwn) {
  Submission form = Make(7, kReceived, "192.0.2.7", Status::kOk,
                         {{"na\nme", "v\x1b[1A"}, {"tab", "a\tb\\c"}, {"tab", "\xff\xc3\xa9"}});
  form.key = "web1/CGI5.HFO-4242-1/0";
  form.host = "web1";
  form.local_date = "12/21/26";
  form.local_time = "09:15:00";
  form.content_type = "application/x-www-form-urlencoded\x1b[8m";
  // Sizes are counted before escaping: this record has 72 bytes although its display is longer. It
  // is split at each LF, so the name that the field list shows on one line as na\nme takes two
  // lines under the record. The final LF adds no empty line.
  form.record = "URL=192.0.2.7\nDate=12/21/26\nTime=09:15:00\nna\nme=v\x1b[1A\n"
                "tab=a\tb\\c\ntab=\xff\xc3\xa9\n";
  form.archive = "done/CGI5.HFO-4242-1";
  form.mail = MailState::kPending;
  form.mail_attempts = 2;
  form.mail_error = "sendmail: exit 75\x1b[K";
  // Lines taken from the fields or the record are indented by two columns, so an LF in the data
  // cannot start a line that looks like one of the labels. The receiving time is given in local
  // time with its offset and again in UTC.
  EXPECT_EQ(Shown(form, TerminalCharset::kUtf8),
            "id            7\n"
            "received      2026-12-21 09:15:00 +0100 (2026-12-21T08:15:00Z)\n"
            "recorded      12/21/26 09:15:00\n"
            "address       192.0.2.7\n"
            "status        ok\n"
            "mail          pending, 2 attempts\n"
            "mail error    sendmail: exit 75\\x1b[K\n"
            "content type  application/x-www-form-urlencoded\\x1b[8m\n"
            "host          web1\n"
            "key           web1/CGI5.HFO-4242-1/0\n"
            "archive       done/CGI5.HFO-4242-1\n"
            "fields        3\n"
            "  na\\nme: v\\x1b[1A\n"
            "  tab: a\\tb\\\\c\n"
            "  tab: \\xff\xc3\xa9\n"
            "record        72 bytes\n"
            "  URL=192.0.2.7\n"
            "  Date=12/21/26\n"
            "  Time=09:15:00\n"
            "  na\n"
            "  me=v\\x1b[1A\n"
            "  tab=a\\tb\\\\c\n"
            "  tab=\\xff\xc3\xa9\n");

  // Covers what is empty or missing: address, host and key keep their labels with no blanks after
  // them, the content type reads "unknown", and the mail error and archive lines are left out. The
  // raw input section appears because raw is set; its 14 bytes include the CR, shown as \r, and
  // the LF that splits it.
  Submission raw = Make(8, kReceived, "", Status::kTruncated, {}, "first\r\nsecond\x07");
  raw.local_date = "12/21/26";
  raw.local_time = "09:15:00";
  raw.record = "URL=\nDate=12/21/26\nTime=09:15:00\nInput = first\r\nsecond\x07\n";
  EXPECT_EQ(Shown(raw, TerminalCharset::kAscii),
            "id            8\n"
            "received      2026-12-21 09:15:00 +0100 (2026-12-21T08:15:00Z)\n"
            "recorded      12/21/26 09:15:00\n"
            "address\n"
            "status        truncated\n"
            "mail          none\n"
            "content type  unknown\n"
            "host\n"
            "key\n"
            "fields        0\n"
            "raw input     14 bytes\n"
            "  first\\r\n"
            "  second\\x07\n"
            "record        56 bytes\n"
            "  URL=\n"
            "  Date=12/21/26\n"
            "  Time=09:15:00\n"
            "  Input = first\\r\n"
            "  second\\x07\n");
}

}  // namespace
