// The spool file reader: records back into their parts, as the writer wrote them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "records/form_decode.h"
#include "records/spool_read.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The two headers differ in address and in second, so a record that took the wrong header shows
// up. The second address also holds colons.
const std::string kHeader = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n";
const std::string kOther = "URL=2001:db8::1\nDate=12/21/26\nTime=08:15:01\n";

// What one record should parse to. The two flags default to true, so only rows for a record cut
// short or without a body need to spell them out.
struct Expected {
  std::string address;
  bool is_input;
  std::string input;
  Pairs fields;
  bool complete = true;
  bool has_body = true;
};

// Each row is read with `many` as given. When it is false the whole content is one record, even if
// header lines turn up inside a raw body; when it is true such lines start a new record, provided
// that address and date are well formed. Among form fields, a line without "=" belongs to the name
// that ends at the next "=": "a\nb=x" gives the name "a\nb" with the value "x".
TEST(ReadSpoolFile, ReadsRecordsAsTheWriterWroteThem) {
  struct Case {
    const char *what;
    std::string content;
    bool many;
    std::vector<Expected> records;
  } cases[] = {
      {"form fields in order, a checkbox twice", kHeader + "name=Ann Lee\nc=a\nc=b\n", false,
       {{"192.0.2.7", false, "", {{"name", "Ann Lee"}, {"c", "a"}, {"c", "b"}}}}},
      {"a value holding = and a CR", kHeader + "a=b=c\nv=one\r two\n", false,
       {{"192.0.2.7", false, "", {{"a", "b=c"}, {"v", "one\r two"}}}}},
      {"an empty name and an empty value", kHeader + "=x\nflag=\n", false,
       {{"192.0.2.7", false, "", {{"", "x"}, {"flag", ""}}}}},
      {"a name that held a newline", kHeader + "a\nb=x\nc=d\n", false,
       {{"192.0.2.7", false, "", {{"a\nb", "x"}, {"c", "d"}}}}},
      {"a name that held two newlines and ended with one", kHeader + "a\n\nb\n=x\n", false,
       {{"192.0.2.7", false, "", {{"a\n\nb\n", "x"}}}}},
      {"a raw body of several lines", kHeader + "Input = {\"a\":\n1}\n", false,
       {{"192.0.2.7", true, "{\"a\":\n1}", {}}}},
      {"an empty raw body", kHeader + "Input = \n", false, {{"192.0.2.7", true, "", {}}}},
      {"a raw body holding a record header, in a file of one record",
       kHeader + "Input = x\n" + kOther + "y\n", false,
       {{"192.0.2.7", true, "x\n" + kOther + "y", {}}}},
      {"no body (a GET)", kHeader, false, {{"192.0.2.7", false, "", {}, true, false}}},
      {"no address", "URL=\nDate=12/21/26\nTime=08:15:00\nx=1\n", false,
       {{"", false, "", {{"x", "1"}}}}},
      {"a record cut short in a value", kHeader + "name=Ann", false,
       {{"192.0.2.7", false, "", {{"name", "Ann"}}, false}}},
      {"a record cut short in a name", kHeader + "a=1\nna", false,
       {{"192.0.2.7", false, "", {{"a", "1"}, {"na", ""}}, false}}},
      {"the last name: three records", kHeader + "a=1\n" + kOther + "Input = x\n" + kHeader,
       true,
       {{"192.0.2.7", false, "", {{"a", "1"}}},
        {"2001:db8::1", true, "x", {}},
        {"192.0.2.7", false, "", {}, true, false}}},
      {"the last name: a raw line holding a header splits there",
       kHeader + "Input = x\n" + kOther + "y=1\n", true,
       {{"192.0.2.7", true, "x", {}}, {"2001:db8::1", false, "", {{"y", "1"}}}}},
      {"the last name: a header-like line with a bad address does not split",
       kHeader + "Input = x\nURL=a b\nDate=12/21/26\nTime=08:15:01\n", true,
       {{"192.0.2.7", true, "x\nURL=a b\nDate=12/21/26\nTime=08:15:01", {}}}},
      {"the last name: a header with a bad date does not split",
       kHeader + "Input = x\nURL=1.2.3.4\nDate=1/21/26\nTime=08:15:01\n", true,
       {{"192.0.2.7", true, "x\nURL=1.2.3.4\nDate=1/21/26\nTime=08:15:01", {}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto records = ReadSpoolFile(c.content, c.many);
    // Both assertions must stop the test: the loop below dereferences the result and uses one
    // index for both lists.
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), c.records.size());
    std::string joined;
    for (size_t i = 0; i < records->size(); ++i) {
      const SpoolRecord &got = (*records)[i];
      const Expected &want = c.records[i];
      EXPECT_EQ(got.address, want.address);
      EXPECT_EQ(got.is_input, want.is_input);
      EXPECT_EQ(got.input, want.input);
      EXPECT_EQ(got.fields, want.fields);
      EXPECT_EQ(got.complete, want.complete);
      EXPECT_EQ(got.has_body, want.has_body);
      // At this point joined holds the bytes of the earlier records, so its size is where this one
      // has to start. In the row of three records the offsets are 0, 46 (42 bytes of header and 4
      // of "a=1\n") and 100.
      EXPECT_EQ(got.offset, joined.size());
      joined += got.bytes;
    }
    // The records are the file, byte for byte, with nothing left over.
    EXPECT_EQ(joined, c.content);
  }
}

// A file must open with three complete header lines in the order URL, Date, Time. The rows break
// this in turn with a missing line, a one-digit month, swapped lines, a last line without its
// newline and a leading space, and `many` makes no difference to the refusal.
TEST(ReadSpoolFile, SomethingElseIsNoRecord) {
  for (const std::string &content :
       {std::string(), std::string("hello\n"), std::string("URL=1\nDate=12/21/26\n"),
        std::string("URL=1\nDate=1/21/26\nTime=08:15:00\n"),
        std::string("URL=1\nTime=08:15:00\nDate=12/21/26\n"),
        std::string("URL=1\nDate=12/21/26\nTime=08:15:00"),
        std::string(" URL=1\nDate=12/21/26\nTime=08:15:00\n")}) {
    SCOPED_TRACE(content);
    EXPECT_FALSE(ReadSpoolFile(content, false).has_value());
    EXPECT_FALSE(ReadSpoolFile(content, true).has_value());
  }
}

// A form body decoded here gives the fields that the capture program's own
// writer records for it.
TEST(DecodeFormBody, GivesWhatTheWriterRecords) {
  // The bodies cover empty items, names without "=", an encoded newline in a name and in a value,
  // an encoded NUL and a malformed escape.
  for (const std::string &body :
       {std::string("name=Ann+Lee&msg=Hi%21"), std::string("&&a=1&&b&c=%0Ax%00y&"),
        std::string("a%0Ab=1&v=%%41&v=%e9t"), std::string("only")}) {
    SCOPED_TRACE(body);
    // What the writer records, one StoreField call per "&" item.
    char path[] = "/tmp/formspool-decode-XXXXXX";
    // mkstemp fills in the X's in place, so path has to be a writable array; afterwards it holds
    // the name that is removed below.
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    FILE *f = fdopen(fd, "w+");
    // strtok overwrites each separator it finds with a NUL, so it works on a copy and body stays
    // whole for DecodeFormBody. It also skips empty items: "&&a=1&&b&" gives just "a=1" and "b".
    std::string items = body;
    for (char *item = std::strtok(items.data(), "&"); item != nullptr;
         item = std::strtok(nullptr, "&")) {
      StoreField(f, item);
    }
    // A stream open for update needs a flush or a reposition between writing and reading.
    std::fflush(f);
    std::rewind(f);
    std::string written;
    // c is an int so that EOF stays distinct from a byte of value 255. Reading byte by byte also
    // keeps any NUL in the text.
    for (int c; (c = std::fgetc(f)) != EOF;) {
      written.push_back(static_cast<char>(c));
    }
    std::fclose(f);
    std::remove(path);

    // Starts as false, so the check at the end passes only if ReadFieldLines sets it.
    bool complete = false;
    Pairs decoded = DecodeFormBody(body);
    // Read back through the record reader: names with newlines are where the
    // reader and the decoder could disagree.
    EXPECT_EQ(ReadFieldLines(written, &complete), decoded);
    EXPECT_TRUE(complete);
  }
}

// The one thing the record cannot tell: a name that held a decoded "=".
TEST(ReadFieldLines, ANameEndsAtItsFirstEquals) {
  bool complete = false;
  // The reader ends the name at the first "=", which leaves an empty name and the value "=2". The
  // decoder splits while %3D is still encoded, so it can give the name "=" and the value "2".
  EXPECT_EQ(ReadFieldLines("==2\n", &complete), (Pairs{{"", "=2"}}));
  EXPECT_EQ(DecodeFormBody("%3D=2"), (Pairs{{"=", "2"}}));
}

// The type must end where the parameters begin: a space or a semicolon may follow it, but one more
// letter makes it another type.
TEST(IsFormType, TakesParametersAndAnyCase) {
  EXPECT_TRUE(IsFormType("application/x-www-form-urlencoded"));
  EXPECT_TRUE(IsFormType("application/x-www-form-urlencoded;charset=UTF-8"));
  EXPECT_TRUE(IsFormType("Application/X-WWW-Form-URLEncoded ; charset=utf-8"));
  EXPECT_FALSE(IsFormType("application/x-www-form-urlencodedx"));
  EXPECT_FALSE(IsFormType("multipart/form-data; boundary=x"));
  EXPECT_FALSE(IsFormType(""));
}

}  // namespace
