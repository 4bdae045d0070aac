// Decoding of form items into field lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "records/form_decode.h"

namespace {

// What StoreField writes for one item, read back from a temporary file.
std::string FieldLine(const std::string &item) {
  FILE *f = tmpfile();
  std::string buffer = item;
  StoreField(f, buffer.data());
  std::string line(static_cast<size_t>(ftell(f)), '\0');
  rewind(f);
  size_t got = fread(line.data(), 1, line.size(), f);
  fclose(f);
  line.resize(got);
  return line;
}

TEST(StoreField, WritesTheDecodedNameAndValue) {
  struct Case {
    std::string item;
    std::string line;  // without its newline
  } cases[] = {
      {"name=Ann+Lee", "name=Ann Lee"},
      {"p=1%2B1", "p=1+1"},
      {"a%20b=x", "a b=x"},
      {"a+b=x", "a+b=x"},  // no "+" conversion in names
      {"v=100%", "v=100"},
      {"v=50%off", "v=50off"},
      {"v=%%41", "v=A"},
      {"v=%25AB", "v=%AB"},  // one pass only
      {"v=%4", "v=4"},
      {"v=%g1", "v=g1"},
      {"v=%4g", "v=4g"},
      {"v=%e9t%C3%A9", "v=\xe9t\xc3\xa9"},
      {"v=one%0D%0Atwo", "v=one\r two"},
      {"v=a\nb", "v=a b"},
      {"v=a%00b", "v=a"},
      {"n%00ame=v", "n=v"},
      {"a=b=c", "a=b=c"},
      {"=x", "=x"},
      {"a=", "a="},
      {"%3D=1", "==1"},
      {"n%0Ame=v", "n\nme=v"},  // a newline decoded in a name stays
      {"flag", "flag="},        // no "=": a name with an empty value
      {"%", "="},
      {"v=%FF%fF%80", "v=\xff\xff\x80"},
      {"v=%\xc3\xa9", "v=\xc3\xa9"},  // bytes above 127 are no digits
      {"v=+%2B+", "v= + "},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FieldLine(c.item), c.line + "\n") << c.item;
  }
}

TEST(UrlDecode, NeverReadsPastTheTerminator) {
  // Each string is followed by bytes that would decode if they were read.
  struct Case {
    const char *encoded;
    const char *decoded;
  } cases[] = {{"%", ""}, {"%4", "4"}, {"ab%", "ab"}, {"%%", ""}, {"%a", "a"}};
  for (const Case &c : cases) {
    char buffer[16] = {};
    std::string text = c.encoded;
    text.copy(buffer, text.size());
    buffer[text.size() + 1] = '4';
    buffer[text.size() + 2] = '1';
    urlDecode(buffer);
    EXPECT_STREQ(buffer, c.decoded) << c.encoded;
  }
}

TEST(TwoHex2Int, TakesBothCasesOfEveryDigit) {
  struct Case {
    const char *digits;
    int value;
  } cases[] = {{"00", 0}, {"09", 9}, {"0a", 10}, {"0F", 15}, {"7f", 127}, {"Ab", 171}, {"ff", 255}};
  for (const Case &c : cases) {
    EXPECT_EQ(TwoHex2Int(c.digits), c.value) << c.digits;
  }
}

TEST(Strcvrt, ReplacesEveryOccurrenceUpToTheTerminator) {
  char text[] = "a+b++c\0+";
  strcvrt(text, '+', ' ');
  EXPECT_EQ(std::string(text, sizeof text - 1), std::string("a b  c\0+", 8));
}

}  // namespace
