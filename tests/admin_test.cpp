// The owner's page, formspool-admin. Its escapes, form decoding and tokens in
// the process; then the built program run as a web server runs it, over a
// store that the built delivery stage filled from spool records, with the
// exact bytes of its answers asserted and the store read back with SQLite;
// then the snippets in conf/ under lighttpd, Apache httpd and nginx with
// basic authentication, reached with curl; then Chromium through all of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "admin/cgi.h"
#include "admin/html.h"
#include "admin/stylesheet.h"
#include "admin/token.h"
#include "store_rows.h"
#include "support.h"
#include "web_server.h"

namespace fs = std::filesystem;

namespace {

// --- In the process: escapes, form decoding, tokens -------------------------

const std::string kFffd = "\xEF\xBF\xBD";

// Escaping does not look for references already present, so "&amp;" gains a second "amp;". Bytes
// that are no valid UTF-8 turn into U+FFFD: two stray bytes give two of them, the cut sequence E2
// 82 gives one. Control characters are replaced as well, except tab, CR and LF, which stay as they
// are in text.
TEST(Escape, HtmlText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ann Lee", "Ann Lee"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"Tom & Jerry's", "Tom &amp; Jerry&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"a\rb\nc\td", "a\rb\nc\td"},
      {"\xff\xfeok", kFffd + kFffd + "ok"},
      {"\xc3(", kFffd + "("},
      {"\xe2\x82", kFffd},
      {"\x01\x1b[2J\x7f", kFffd + kFffd + "[2J" + kFffd},
      {"C1 \xc2\x85 and NBSP \xc2\xa0", "C1 " + kFffd + " and NBSP \xc2\xa0"},
      {"Zo\xc3\xab \xe2\x80\xae", "Zo\xc3\xab \xe2\x80\xae"},
      {std::string("a\0b", 3), "a" + kFffd + "b"},
  };
  // The input is printed with a mismatch, since the line number is the same for every row. EXPECT
  // lets the remaining rows run.
  for (const Case &c : cases) {
    EXPECT_EQ(HtmlText(c.in), c.out) << c.in;
  }
}

// Unlike in text, CR, LF and tab become character references here. An HTML parser turns a raw CR
// into a newline, so a value sent back by a form would otherwise differ from the one put in.
TEST(Escape, HtmlAttribute) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\" onmouseover=\"alert(1)", "&quot; onmouseover=&quot;alert(1)"},
      {"' autofocus '", "&#39; autofocus &#39;"},
      {"<>&", "&lt;&gt;&amp;"},
      {"a\rb\nc\td", "a&#13;b&#10;c&#9;d"},
      {"\xff", kFffd},
      {"\x1b", kFffd},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(HtmlAttribute(c.in), c.out) << c.in;
  }
}

// Encoding works on bytes, not characters: the two bytes of "ë" give %C3%AB, and a stray FF gives
// %FF. "+" must be encoded because form decoding reads it as a space. The row with a NUL passes
// its length, or the string would end before it.
TEST(Escape, UrlComponentAndPath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"javascript:alert(1)", "javascript%3Aalert%281%29"},
      {"a b&c=d/e?f#g", "a%20b%26c%3Dd%2Fe%3Ff%23g"},
      {"\"><", "%22%3E%3C"},
      {"\r\n", "%0D%0A"},
      {std::string("\xff\x00", 2), "%FF%00"},
      {"Zo\xc3\xab", "Zo%C3%AB"},
      {"+%", "%2B%25"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(UrlComponent(c.in), c.out) << c.in;
  }
  // A path keeps its slashes, which UrlComponent would encode, but "?" and "#" are encoded so that
  // they cannot end the path early.
  EXPECT_EQ(UrlPath("/admin"), "/admin");
  EXPECT_EQ(UrlPath("/my forms/admin\""), "/my%20forms/admin%22");
  EXPECT_EQ(UrlPath("/a/?b#"), "/a/%3Fb%23");
}

// The limit counts characters and includes the ellipsis: "abcd" cut to 3 is two letters and the
// ellipsis, while "abc" fits and is left alone. The "ë" counts as one although it takes two bytes,
// and an invalid byte counts as the one U+FFFD that replaces it.
TEST(Escape, Abbreviate) {
  struct Case {
    std::string in;
    size_t chars;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\xe2\x80\xa6"},
      {"Zo\xc3\xab Lee", 4, "Zo\xc3\xab\xe2\x80\xa6"},
      {"\xff" "abc", 2, kFffd + "\xe2\x80\xa6"},
      {"", 5, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Abbreviate(c.in, c.chars), c.out) << c.in;
  }
}

// Empty items between ampersands vanish, but "=v" is kept with an empty name, and "flag" gets an
// empty value. A percent sign without two hex digits is copied as it stands, so "%zz%41%" gives
// "%zzA%". Only the first "=" divides name from value.
TEST(Cgi, DecodeForm) {
  struct Case {
    std::string in;
    Params out;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c%20d+e", {{"a b", "c d e"}}},
      {"flag&&=v&", {{"flag", ""}, {"", "v"}}},
      {"x=%4", {{"x", "%4"}}},
      {"x=%zz%41%", {{"x", "%zzA%"}}},
      {"q=%3Cscript%3E", {{"q", "<script>"}}},
      {"a=%00b", {{"a", std::string("\0b", 2)}}},
      {"a=1=2", {{"a", "1=2"}}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DecodeForm(c.in), c.out) << c.in;
  }
}

TEST(Token, KeyFileIsMadeOncePrivateAndRefusedWhenExposed) {
  ScratchDir dir;
  const std::string path = dir / "admin.key";
  // The first call finds no file and makes the key; the same call further down must then read that
  // key back.
  const std::string key = LoadOrCreateKey(path);
  EXPECT_EQ(key.size(), kKeyBytes);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 65);
  EXPECT_EQ(LoadOrCreateKey(path), key);
  // Whatever the making of the key needs on the way, nothing but the key file may remain in the
  // directory.
  EXPECT_EQ(ListDir(dir.path), std::vector<std::string>{"admin.key"});

  // Read permission for others makes the key unusable. Group read alone (0640) is accepted and
  // still yields the same key, which shows that the refusal neither changed nor replaced the file.
  chmod(path.c_str(), 0644);
  EXPECT_THROW(LoadOrCreateKey(path), std::runtime_error);
  chmod(path.c_str(), 0640);
  EXPECT_EQ(LoadOrCreateKey(path), key);

  WriteFile(dir / "short.key", "abcd\n");
  // The mode is set right so that only the contents can be the reason for the refusal.
  chmod((dir / "short.key").c_str(), 0600);
  EXPECT_THROW(LoadOrCreateKey(dir / "short.key"), std::runtime_error);
  // The link leads to a key that was accepted a moment ago, so it is refused for being a link.
  ASSERT_EQ(symlink(path.c_str(), (dir / "link.key").c_str()), 0);
  EXPECT_THROW(LoadOrCreateKey(dir / "link.key"), std::runtime_error);

  // A second directory must get a different key; a key built in or derived from the file's name
  // would be equal here.
  ScratchDir other;
  EXPECT_NE(LoadOrCreateKey(other / "admin.key"), key);
}

// A token is bound to the key, the user and a window of time. These rows change one of them at a
// time, then the token's own text.
TEST(Token, BelongsToItsUserKeyAndTime) {
  const std::string key(kKeyBytes, 'k');
  const int64_t now = 1797840000;
  const std::string token = FormToken(key, "ann", now);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  // The token follows from the window that a time falls in, not from the second, so a page loaded
  // a second later carries the same one.
  EXPECT_EQ(FormToken(key, "ann", now + 1), token);
  // A token is valid in its own window and the one after it, so a form left open across a boundary
  // still works. Two windows later it has expired, and one window earlier it is not yet valid. The
  // user "ann" with a NUL appended is another user, which a comparison that stops at the NUL would
  // miss.
  struct Case {
    std::string key, user, token;
    int64_t at;
    bool valid;
  } cases[] = {
      {key, "ann", token, now, true},
      {key, "ann", token, now + kTokenWindowSeconds, true},
      {key, "ann", token, now + 2 * kTokenWindowSeconds, false},
      {key, "ann", token, now - kTokenWindowSeconds, false},
      {key, "eve", token, now, false},
      {key, std::string("ann\0", 4), token, now, false},
      {std::string(kKeyBytes, 'x'), "ann", token, now, false},
      {key, "ann", "", now, false},
      {key, "ann", token.substr(1), now, false},
      {key, "ann", token + "0", now, false},
      {key, "ann", std::string(64, '0'), now, false},
  };
  for (const Case &c : cases) {
    // The last number printed is the row's distance from `now` in seconds, which tells the expiry
    // rows apart.
    EXPECT_EQ(TokenValid(c.key, c.user, c.token, c.at), c.valid)
        << c.user << " " << c.token << " " << c.at - now;
  }
}

// --- The built program, run as a web server runs it -------------------------

const std::string kForm = "application/x-www-form-urlencoded";
const time_t kDay = 1797811200;  // 2026-12-21T00:00:00Z

// Header names are kept exactly as written, so looking one up depends on its case. The status
// stays 0 when no answer could be parsed.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

Answer ParseAnswer(const std::string &out) {
  Answer answer;
  // The program's raw output has bare newlines, and the first empty line ends its header. Later
  // empty lines belong to the body.
  const size_t end = out.find("\n\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no end of header in: " << out;
    return answer;
  }
  // One newline is kept after the last header line, so the search in the loop finds an end for
  // every line.
  std::string header = out.substr(0, end + 1);
  for (size_t pos = 0; pos < header.size();) {
    const size_t eol = header.find('\n', pos);
    const std::string line = header.substr(pos, eol - pos);
    const size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon != std::string::npos) {
      // A header sent twice is a failure here, because the map would otherwise hide it by keeping
      // the later value.
      EXPECT_EQ(answer.headers.count(line.substr(0, colon)), 0u) << line;
      answer.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    pos = eol + 1;
  }
  // atoi stops at the first character that is no digit, so "303 See Other" gives 303. Without a
  // Status line the lookup yields an empty string and the status is 0.
  answer.status = std::atoi(answer.headers["Status"].c_str());
  answer.body = out.substr(end + 2);
  return answer;
}

std::string Record(const std::string &fields, const std::string &address = "192.0.2.7") {
  // The caller's fields must bring their own final newline. Date and Time are fixed text here: the
  // tests set the time of receipt through the file's modification time instead, in Deliver.
  return "URL=" + address + "\nDate=12/21/26\nTime=08:15:00\n" + fields;
}

// Every tag the pages write; anything else in a page came from a value that
// was not escaped.
const std::set<std::string> kTags = {
    "html", "head", "meta", "title", "link", "body", "header", "main", "a", "span", "h1",
    "h2", "p", "form", "div", "label", "input", "select", "option", "button", "table",
    "thead", "tbody", "tr", "th", "td", "time", "bdi", "nav", "dl", "dt", "dd", "pre"};

// A page's markup holds only the pages' own tags, no script of any kind, and
// links and forms that lead only into the program.
void ExpectOnlyOwnMarkup(const std::string &html) {
  // Only opening tags match, since a closing tag has "/" after "<". An escaped "<" is "&lt;" and
  // cannot match, so a hit outside the list means that a value got through unescaped.
  static const std::regex tag("<([A-Za-z][A-Za-z0-9]*)");
  static const std::regex link("(href|action|src)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(kTags.count((*it)[1]), 1u) << "tag <" << (*it)[1] << "> in\n" << html;
  }
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link);
       it != std::sregex_iterator(); ++it) {
    // Calling rfind with position 0 tests for a prefix only, so "/admin" further along in a
    // foreign address does not count.
    EXPECT_EQ((*it)[2].str().rfind("/admin", 0), 0u) << (*it)[0] << " in\n" << html;
  }
  // This looks for an event handler attribute inside a tag. It would also match a correctly quoted
  // attribute value that contains something like " onload=", so typed text checked with this
  // function must not hold such words.
  EXPECT_FALSE(std::regex_search(html, std::regex("<[^>]*\\son[a-z]+=", std::regex::icase)))
      << html;
  // The pages' policy allows styles from the program's own address only, so a browser would ignore
  // an inline style.
  EXPECT_EQ(html.find("style=\""), std::string::npos);
}

// Takes the first token in the page. If there is none the test is marked as failed but goes on
// with an empty token, so a caller that depends on it should assert that it is not empty.
std::string TokenIn(const std::string &html) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex("name=\"token\" value=\"([0-9a-f]{64})\""))) {
    ADD_FAILURE() << "no token in\n" << html;
    return "";
  }
  return m[1];
}

// A site of the test's own: spool/, the store the delivery stage makes there,
// and formspool.conf when a test writes one.
class Admin : public ::testing::Test {
 protected:
  // The delivery stage and the owner's page both work in spool/ below the scratch directory, which
  // is their working directory in these tests.
  void SetUp() override { mkdir((dir / "spool").c_str(), 0750); }

  std::string Db() const { return dir / "spool/formspool.db"; }

  // Delivers each record with the built stage, in order (so that the first
  // becomes submission 1), the nth as received at `first + n * step`.
  // expected_status: the stage's exit status for each (69: mail not handed over).
  void Deliver(const std::vector<std::string> &records, time_t first = kDay + 8 * 3600,
               time_t step = 60, int expected_status = 0) {
    for (size_t n = 0; n < records.size(); ++n) {
      // Names repeat after a hundred records, so the 101st is CGI0.HFO again. That works because
      // each record is delivered before the next is written.
      const std::string name = "spool/CGI" + std::to_string(n % 100) + ".HFO";
      WriteFile(dir / name, records[n]);
      const time_t when = first + static_cast<time_t>(n) * step;
      struct timespec times[2] = {{when, 0}, {when, 0}};
      // The modification time is what the stage takes as the time of receipt. It has to be set
      // after the write, which itself updates it.
      utimensat(AT_FDCWD, (dir / name).c_str(), times, 0);
      int status = 0;
      // The stage runs in the site's directory, so that the relative spool path and formspool.conf
      // are found there. Standard error is joined to the output to show up in a failure.
      const std::string out = Capture(
          {"sh", "-c", "cd '" + dir.path + "' && TZ=UTC0 '" FORMSPOOL_POST_TEST_BUILD "' " + name + " 2>&1"},
          &status);
      // ASSERT leaves only this function: a test that called Deliver goes on after a failure here,
      // with fewer submissions than it expects.
      ASSERT_EQ(status, expected_status) << records[n] << out;
    }
  }

  std::vector<std::string> Env(const std::string &method, const std::string &path,
                               const std::string &query, const std::string &user) const {
    // SCRIPT_NAME is the prefix that the program's links are expected to carry, and TZ is the
    // fixture's `tz`, which a test may change between requests.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "TZ=" + tz,
                                    "GATEWAY_INTERFACE=CGI/1.1",
                                    "SERVER_PROTOCOL=HTTP/1.1",
                                    "REMOTE_ADDR=127.0.0.1",
                                    "REQUEST_METHOD=" + method,
                                    "SCRIPT_NAME=/admin",
                                    "QUERY_STRING=" + query};
    // A request for the list has no PATH_INFO at all, as opposed to an empty one.
    if (!path.empty()) {
      env.push_back("PATH_INFO=" + path);
    }
    // kNobody leaves REMOTE_USER out altogether, while an empty user sets it to nothing. Both have
    // to be refused, so they must stay distinct; the control byte in kNobody keeps it from being
    // mistaken for a name under test.
    if (user != kNobody) {
      env.push_back("REMOTE_USER=" + user);
    }
    return env;
  }

  Answer Run(std::vector<std::string> env, const std::string &body = "") {
    CgiRun run;
    run.program = FORMSPOOL_ADMIN_TEST_BUILD;
    run.cwd = dir.path;
    run.env = std::move(env);
    run.body = body;
    CgiResult result = RunCgi(run);
    // A refusal is an answer like any other: the program exits with 0 and reports the outcome in
    // its Status line. A different exit status therefore means that it broke down.
    EXPECT_EQ(result.exit_status, 0);
    return ParseAnswer(result.out);
  }

  Answer Get(const std::string &path, const std::string &query = "",
             const std::string &user = "ann") {
    return Run(Env("GET", path, query, user));
  }

  Answer Post(const std::string &path, const std::string &body, const std::string &user = "ann",
              const std::vector<std::string> &more = {}, const std::string &type = kForm) {
    // The query is empty, so whatever an action needs must come from the body. The entries in
    // `more` are added last.
    std::vector<std::string> env = Env("POST", path, "", user);
    env.push_back("CONTENT_TYPE=" + type);
    env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    env.insert(env.end(), more.begin(), more.end());
    return Run(env, body);
  }

  // The token is read from the page of submission 1, which must exist by then. It belongs to the
  // user and not to the submission, so the tests use it for other numbers too.
  std::string Token(const std::string &user = "ann") { return TokenIn(Get("/1", "", user).body); }

  // Everything the store and the archive hold, to tell whether anything changed.
  std::string Everything() {
    std::string all;
    // Each cell and each row ends in a separator of its own. Without them, text moving from one
    // column to the next would give the same string. Of the archive only the file names are
    // compared.
    for (const auto &row : QueryStoreThatIsThere(Db(), "SELECT * FROM submissions ORDER BY id")) {
      for (const auto &cell : row) {
        all += cell + '\x1f';
      }
      all += '\x1e';
    }
    for (const std::string &name : ListDir(dir / "spool/done")) {
      all += name + '\n';
    }
    return all;
  }

  static constexpr const char *kNobody = "\x01nobody";
  ScratchDir dir;
  std::string tz = "UTC0";
};

TEST_F(Admin, HostileValuesAreShownEscaped) {
  // One record appears in two ways. As a field, an invalid byte becomes U+FFFD; in the record as
  // it was received, it is written as visible text such as \xff, so the owner can still tell which
  // byte it was. A carriage return likewise stays raw in the field but is spelt out in the record.
  struct Case {
    std::string name, value;     // as recorded
    std::string name_html, value_html;  // as the page shows them
    std::string record_html;     // the record's line, as the page shows it
  } cases[] = {
      {"name", "<script>alert(1)</script>", "name", "&lt;script&gt;alert(1)&lt;/script&gt;",
       "name=&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"q", "\"><img src=x onerror=alert(1)>", "q", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;",
       "q=&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"site", "javascript:alert(document.cookie)", "site", "javascript:alert(document.cookie)",
       "site=javascript:alert(document.cookie)"},
      {"msg", "first line\r second line", "msg", "first line\r second line",
       "msg=first line\\r second line"},
      {"bytes", "\xff\xfe ok", "bytes", kFffd + kFffd + " ok", "bytes=\\xff\\xfe ok"},
      {"<b>bold</b>", "x' y", "&lt;b&gt;bold&lt;/b&gt;", "x&#39; y", "&lt;b&gt;bold&lt;/b&gt;=x&#39; y"},
      {"esc", "\x1b[2J\x7f", "esc", kFffd + "[2J" + kFffd, "esc=\\x1b[2J\\x7f"},
  };
  std::vector<std::string> records;
  for (const Case &c : cases) {
    records.push_back(Record(c.name + "=" + c.value + "\n"));
  }
  // The store is new, so case i becomes submission i + 1, which the addresses below rely on.
  Deliver(records);

  Answer list = Get("");
  ASSERT_EQ(list.status, 200) << list.body;
  ExpectOnlyOwnMarkup(list.body);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name + "=" + c.value);
    // The whole cell is matched, not just the value, so a value escaped correctly but put in the
    // wrong place fails as well.
    EXPECT_NE(list.body.find("<td class=\"fields\" data-label=\"Fields\"><span class=\"field\">"
                             "<span class=\"name\">" + c.name_html + ":</span> <bdi>" +
                             c.value_html + "</bdi></span></td>"),
              std::string::npos)
        << list.body;
    Answer page = Get("/" + std::to_string(i + 1));
    ASSERT_EQ(page.status, 200);
    ExpectOnlyOwnMarkup(page.body);
    EXPECT_NE(page.body.find("<tr><th scope=\"row\"><bdi>" + c.name_html + "</bdi></th><td><bdi>" +
                             c.value_html + "</bdi></td></tr>\n"),
              std::string::npos)
        << page.body;
    // The first three lines are those that Record writes, so this also shows that the page gives
    // the record from its very first line.
    EXPECT_NE(page.body.find("<pre>URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n" + c.record_html +
                             "\n</pre>"),
              std::string::npos)
        << page.body;
    // The confirmation page is a third place where a stored value could appear, so its markup is
    // checked too.
    Answer confirm = Get("/" + std::to_string(i + 1) + "/delete");
    ASSERT_EQ(confirm.status, 200);
    ExpectOnlyOwnMarkup(confirm.body);
  }

  // What the owner typed comes back into the form and the links escaped too.
  const std::string typed = "\"><script>alert(1)</script>";
  // The text is encoded for the query first, so the program receives it exactly as typed.
  Answer search = Get("", "q=" + UrlComponent(typed) + "&since=2026-12-21");
  ASSERT_EQ(search.status, 200);
  ExpectOnlyOwnMarkup(search.body);
  EXPECT_NE(search.body.find("name=\"q\" value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""),
            std::string::npos)
      << search.body;
  // A value in a link is encoded twice over: for the address, which turns the quote into %22, and
  // then for HTML, which turns the "&" between parameters into "&amp;". The filters come out in
  // the program's order, with "since" first although the request gave "q" first.
  EXPECT_NE(search.body.find("href=\"/admin/export.csv?since=2026-12-21&amp;q=%22%3E%3Cscript%3E"
                             "alert%281%29%3C%2Fscript%3E\""),
            std::string::npos)
      << search.body;

  // The user's name, as the server gave it.
  Answer odd = Get("", "", "<i>ann</i>");
  // The server's word for the user is escaped like a visitor's text.
  EXPECT_NE(odd.body.find("Signed in as <bdi>&lt;i&gt;ann&lt;/i&gt;</bdi>"), std::string::npos);
  ExpectOnlyOwnMarkup(odd.body);
}

TEST_F(Admin, RefusesWithoutUserOrTokenAndChangesNothing) {
  Deliver({Record("name=Ann Lee\n"), Record("name=Bob\n", "192.0.2.8")});
  // Asking for this token also makes the program create its key file, which is loaded next. In the
  // other order the test would have made the key itself.
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  const std::string key = LoadOrCreateKey(dir / "spool/admin.key");
  // With the program's own key the test can make tokens that are genuine but expired, or genuine
  // but for someone else. Refusing those takes more than checking the form of the token.
  const std::string old_token = FormToken(key, "ann", time(nullptr) - 2 * kTokenWindowSeconds);
  const std::string eve_token = FormToken(key, "eve", time(nullptr));
  const std::string before = Everything();
  // If the snapshot held no submission, comparing against it later would prove nothing.
  ASSERT_NE(before.find("Ann Lee"), std::string::npos);

  // Refusals differ by cause: 403 for no user or no valid token, 405 for the wrong method, 404 for
  // an unknown page or number. A GET of the deletion is answered with 200 since it only asks for
  // confirmation. The token in the query is valid, yet counts for nothing there.
  struct Case {
    std::string what, method, path, query, user, body;
    std::vector<std::string> env;
    int status;
  } cases[] = {
      {"no user: list", "GET", "", "", kNobody, "", {}, 403},
      {"empty user: list", "GET", "", "", "", "", {}, 403},
      {"no user: one", "GET", "/1", "", kNobody, "", {}, 403},
      {"no user: stylesheet", "GET", "/style.css", "", kNobody, "", {}, 403},
      {"no user: download", "GET", "/export.csv", "", kNobody, "", {}, 403},
      {"no user: spam", "POST", "/1/spam", "", kNobody, "token=" + token, {}, 403},
      {"no user: delete", "POST", "/1/delete", "", kNobody, "token=" + token, {}, 403},
      {"no token: delete", "POST", "/1/delete", "", "ann", "confirm=yes", {}, 403},
      {"no body: delete", "POST", "/1/delete", "", "ann", "", {}, 403},
      {"empty token", "POST", "/1/delete", "", "ann", "token=", {}, 403},
      {"bad token", "POST", "/1/spam", "", "ann", "token=" + std::string(64, '0'), {}, 403},
      {"cut token", "POST", "/1/spam", "", "ann", "token=" + token.substr(0, 63), {}, 403},
      {"another user's token", "POST", "/1/spam", "", "ann", "token=" + eve_token, {}, 403},
      {"token of another user", "POST", "/1/spam", "", "eve", "token=" + token, {}, 403},
      {"token from a day ago", "POST", "/1/spam", "", "ann", "token=" + old_token, {}, 403},
      {"token in the query only", "POST", "/1/delete", "token=" + token, "ann", "x=1", {}, 403},
      {"another site's page", "POST", "/1/delete", "", "ann", "token=" + token,
       {"HTTP_SEC_FETCH_SITE=cross-site"}, 403},
      {"GET of an action", "GET", "/1/spam", "token=" + token, "ann", "", {}, 405},
      {"GET of resend", "GET", "/1/resend", "token=" + token, "ann", "", {}, 405},
      {"GET of the deletion asks first", "GET", "/1/delete", "token=" + token, "ann", "", {}, 200},
      {"POST to the list", "POST", "", "", "ann", "token=" + token, {}, 405},
      {"unknown page", "GET", "/1/edit", "", "ann", "", {}, 404},
      {"no such submission", "POST", "/9/delete", "", "ann", "token=" + token, {}, 404},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = Env(c.method, c.path, c.query, c.user);
    // A POST with an empty body still announces its length, as 0, so the refusal is about the
    // token and not about the length.
    if (c.method == "POST") {
      env.push_back("CONTENT_TYPE=" + kForm);
      env.push_back("CONTENT_LENGTH=" + std::to_string(c.body.size()));
    }
    env.insert(env.end(), c.env.begin(), c.env.end());
    Answer answer = Run(env, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Only the rows without a user are examined here. Their page must show nothing from the store;
    // a signed-in user who sent a bad token is allowed to see submissions anyway.
    if (c.status == 403 && c.user != "ann" && c.user != "eve") {
      EXPECT_EQ(answer.body.find("Ann Lee"), std::string::npos);
      EXPECT_NE(answer.body.find("<h1>Forbidden</h1>"), std::string::npos) << answer.body;
    }
    // The comparison is made after every row, so a change is blamed on the request that caused it.
    // It covers the rows answered with 200 and 404 as well.
    EXPECT_EQ(Everything(), before);
  }
  // The key stays where it was made, for the server's user alone.
  struct stat st;
  ASSERT_EQ(stat((dir / "spool/admin.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both refused requests carry a valid token, which leaves the content type and the size as the
// only grounds for refusal.
TEST_F(Admin, RefusesBodiesThatAreNoFormOfItsOwn) {
  Deliver({Record("name=Ann Lee\n")});
  const std::string token = Token();
  const std::string before = Everything();
  Answer text = Post("/1/spam", "token=" + token, "ann", {}, "text/plain");
  EXPECT_EQ(text.status, 415);
  // The body is a little over 70 KiB, nearly all of it padding behind the token. A program that
  // looked at the token and ignored the size would carry out the action.
  Answer big = Post("/1/spam", "token=" + token + "&x=" + std::string(70 * 1024, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(Everything(), before);
  // The form type with a charset parameter is a form all the same.
  Answer charset = Post("/1/spam", "token=" + token, "ann", {}, kForm + "; charset=UTF-8");
  EXPECT_EQ(charset.status, 303);
}

TEST_F(Admin, ActionsThroughPostsChangeTheStore) {
  WriteFile(dir / "formspool.conf",
            "[mail]\nto = owner@example.org\nsendmail = /bin/false\n");
  // /bin/false fails for every mail, so the stage exits with 69 each time, although the submission
  // itself is stored.
  Deliver({Record("name=Ann Lee\n"), Record("name=Bob\n", "192.0.2.8"),
           Record("name=Cy\n", "192.0.2.9")},
          kDay + 8 * 3600, 60, 69);
  // The mail command failed once for each: their mails are pending.
  const std::string token = Token();
  // Gives "status mail attempts" in one string, or "gone" when the row no longer exists, so a
  // deletion can be checked with the same helper.
  auto status_of = [&](int id) {
    Rows rows = QueryStoreThatIsThere(
        Db(), "SELECT status, mail, mail_attempts FROM submissions WHERE id = " + std::to_string(id));
    return rows.empty() ? std::string("gone") : rows[0][0] + " " + rows[0][1] + " " + rows[0][2];
  };
  // Dropping the three characters of "ok " leaves the mail state and the attempts. Marking as spam
  // and back must leave both untouched.
  const std::string mail_before = status_of(1).substr(3);

  Answer spam = Post("/1/spam", "token=" + token);
  EXPECT_EQ(spam.status, 303) << spam.body;
  // An action answers with a redirect to a page that is fetched with GET, so reloading the result
  // does not repeat the action. What was done travels in the query and becomes the notice.
  EXPECT_EQ(spam.headers["Location"], "/admin/1?done=spam");
  EXPECT_EQ(status_of(1), "spam " + mail_before);
  Answer shown = Get("/1", "done=spam");
  EXPECT_NE(shown.body.find("<p class=\"notice\" role=\"status\">Marked as spam"), std::string::npos);
  EXPECT_NE(shown.body.find("action=\"/admin/1/not-spam\""), std::string::npos);
  // The plain list leaves spam out, so the submission disappears from it and is found under
  // status=spam instead.
  EXPECT_EQ(Get("").body.find("href=\"/admin/1\""), std::string::npos);
  EXPECT_NE(Get("", "status=spam").body.find("href=\"/admin/1\""), std::string::npos);

  Answer ham = Post("/1/not-spam", "token=" + token);
  EXPECT_EQ(ham.status, 303);
  EXPECT_EQ(ham.headers["Location"], "/admin/1?done=not-spam");
  EXPECT_EQ(status_of(1), "ok " + mail_before);

  Answer resend = Post("/2/resend", "token=" + token + "&extra=ignored");
  EXPECT_EQ(resend.status, 303);
  EXPECT_EQ(resend.headers["Location"], "/admin/2?done=resent");
  // Resending puts the mail back to pending and the attempts to 0, which gives it a full set of
  // tries again. The unknown parameter in the body makes no difference.
  EXPECT_EQ(status_of(2), "ok pending 0");

  const std::vector<std::string> archived = ListDir(dir / "spool/done");
  ASSERT_EQ(archived.size(), 3u);
  // The path must be read while the row exists: after the deletion there is nothing left to say
  // which file belonged to it. It is relative to spool/.
  const std::string archive3 =
      QueryStoreThatIsThere(Db(), "SELECT archive FROM submissions WHERE id = 3")[0][0];
  ASSERT_TRUE(Exists(dir / ("spool/" + archive3)));
  Answer confirm = Get("/3/delete");
  EXPECT_EQ(confirm.status, 200);
  EXPECT_NE(confirm.body.find("<form method=\"post\" action=\"/admin/3/delete\"><input "
                              "type=\"hidden\" name=\"token\" value=\"" + token +
                              "\"><button type=\"submit\" class=\"danger\">Delete for good"
                              "</button></form>"),
            std::string::npos)
      << confirm.body;
  // Opening the confirmation page has deleted nothing yet.
  EXPECT_EQ(status_of(3).substr(0, 2), "ok");
  Answer gone = Post("/3/delete", "token=" + token);
  EXPECT_EQ(gone.status, 303);
  // The submission's own page no longer exists, so this redirect leads to the list, with the
  // number in the query for the notice.
  EXPECT_EQ(gone.headers["Location"], "/admin?done=deleted&id=3");
  EXPECT_EQ(status_of(3), "gone");
  EXPECT_FALSE(Exists(dir / ("spool/" + archive3)));
  // Three archived files became two: the deletion took the submission's own file and left the
  // others.
  EXPECT_EQ(ListDir(dir / "spool/done").size(), 2u);
  Answer after = Get("", "done=deleted&id=3");
  EXPECT_NE(after.body.find("<p class=\"notice\" role=\"status\">Submission 3 is deleted.</p>"),
            std::string::npos);
  EXPECT_EQ(Get("/3").status, 404);
  // Repeating the deletion finds nothing and says so, even with a token that is still valid.
  EXPECT_EQ(Post("/3/delete", "token=" + token).status, 404);
  EXPECT_EQ(Post("/3/spam", "token=" + token).status, 404);
}

// There is no formspool.conf here, and mail is off without one. The page offers no resend button,
// but a request can be sent without the button, so the action has to refuse by itself, with 409.
TEST_F(Admin, ResendIsRefusedWhileMailIsOff) {
  Deliver({Record("name=Ann Lee\n")});
  const std::string token = Token();
  EXPECT_EQ(Get("/1").body.find("/resend"), std::string::npos);
  const std::string before = Everything();
  Answer resend = Post("/1/resend", "token=" + token);
  EXPECT_EQ(resend.status, 409);
  EXPECT_NE(resend.body.find("Mail is off"), std::string::npos);
  EXPECT_EQ(Everything(), before);
}

TEST_F(Admin, DownloadsAreWhatTheExportCommandWrites) {
  WriteFile(dir / "formspool.conf", "[spam]\nhoneypot = website\n");
  // The records are received an hour apart from 23:00 UTC on the 20th, so the first falls on the
  // 20th and the other three on the 21st. The second fills in the honeypot field and is stored as
  // spam. Between them the values hold quotes, a comma, a leading "=", UTF-8 and an invalid byte.
  Deliver({Record("name=Ann, \"A\" Lee\nmsg==SUM(A1)\n"),
           Record("name=Bot\nwebsite=http://spam.example/\n", "192.0.2.66"),
           Record("topic=order\nname=Zo\xc3\xab\n", "192.0.2.9"),
           Record("Input = {\"raw\": \"body\xff\"}\n", "192.0.2.10")},
          kDay - 3600, 3600);
  // Each query stands beside the options that should select the same submissions. For
  // "until=2026-12-20&status=ok" that is the first record alone; the last row selects none, which
  // must give equal output too.
  struct Case {
    std::string query;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"status=spam", {"--status", "spam"}},
      {"since=2026-12-21", {"--since", "2026-12-21"}},
      {"until=2026-12-20&status=ok", {"--until", "2026-12-20", "--status", "ok"}},
      {"since=2027-01-01", {"--since", "2027-01-01"}},
  };
  for (const Case &c : cases) {
    for (const char *format : {"csv", "json"}) {
      SCOPED_TRACE(c.query + " " + format);
      // The command supplies the expected bytes, so the test holds for any format they share and
      // fails once the two drift apart. Both run in UTC0, or their days and times could differ.
      std::string command = "cd '" + dir.path + "' && TZ=UTC0 '" FORMSPOOL_POST_TEST_BUILD
                            "' export --format " + std::string(format);
      for (const std::string &arg : c.args) {
        command += " " + arg;
      }
      int status = 0;
      const std::string expected = Capture({"sh", "-c", command}, &status);
      ASSERT_EQ(status, 0);
      // The command calls the format "json" while the page's address and file name end in "jsonl".
      // The comparison needs a std::string, because comparing two char pointers would compare
      // addresses.
      Answer answer = Get(std::string("/export.") + (format == std::string("csv") ? "csv" : "jsonl"),
                          c.query);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, expected);
      EXPECT_EQ(answer.headers["Content-Type"], format == std::string("csv")
                                                    ? "text/csv; charset=utf-8"
                                                    : "application/jsonl; charset=utf-8");
      EXPECT_EQ(answer.headers["Content-Disposition"],
                std::string("attachment; filename=\"submissions.") +
                    (format == std::string("csv") ? "csv" : "jsonl") + "\"");
    }
  }
  // The whole selection, spam and all, which the command has no word for.
  Answer all = Get("/export.csv", "status=all");
  EXPECT_NE(all.body.find("Bot"), std::string::npos);
  EXPECT_NE(all.body.find("Zo\xc3\xab"), std::string::npos);
  Answer search = Get("/export.jsonl", "q=Zo%C3%AB");
  // This format has one line for each submission, so one newline means that one submission
  // matched.
  EXPECT_EQ(std::count(search.body.begin(), search.body.end(), '\n'), 1) << search.body;
  // A date that cannot be read is refused; ignoring it would hand out every submission as if it
  // had been filtered.
  EXPECT_EQ(Get("/export.csv", "since=yesterday").status, 400);
}

// At fifty to a page, 120 submissions make three pages: 120 to 71, 70 to 21, and 20 to 1. The
// first page, the short last one and the page after it are checked.
TEST_F(Admin, ListsNewestFirstFiftyToAPage) {
  std::vector<std::string> records;
  for (int i = 1; i <= 120; ++i) {
    records.push_back(Record("n=" + std::to_string(i) + "\nnote=item\n"));
  }
  Deliver(records);
  auto ids = [](const std::string &html) {
    std::vector<int> found;
    // Only the link in the number column is counted, so a submission that is linked elsewhere on
    // the page is not listed twice.
    const std::regex row("<td class=\"id\" data-label=\"No.\"><a href=\"/admin/(\\d+)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row);
         it != std::sregex_iterator(); ++it) {
      found.push_back(std::stoi((*it)[1]));
    }
    return found;
  };
  Answer first = Get("");
  std::vector<int> expected;
  // Fifty numbers, 120 down to 71.
  for (int id = 120; id > 70; --id) {
    expected.push_back(id);
  }
  EXPECT_EQ(ids(first.body), expected);
  EXPECT_NE(first.body.find("<p>120 submissions (spam left out), newest first. Times are in UTC0.</p>"),
            std::string::npos);
  EXPECT_NE(first.body.find("<span>Page 1 of 3</span><a rel=\"next\" href=\"/admin?page=2\">Older</a>"),
            std::string::npos)
      << first.body;
  Answer third = Get("", "page=3");
  expected.clear();
  for (int id = 20; id > 0; --id) {
    expected.push_back(id);
  }
  EXPECT_EQ(ids(third.body), expected);
  EXPECT_NE(third.body.find("<a rel=\"prev\" href=\"/admin?page=2\">Newer</a><span>Page 3 of 3</span>"),
            std::string::npos);
  // A page past the end is a valid request with an empty result, as happens when submissions are
  // deleted while someone is paging.
  Answer beyond = Get("", "page=4");
  EXPECT_EQ(beyond.status, 200);
  EXPECT_TRUE(ids(beyond.body).empty());
  EXPECT_NE(beyond.body.find("<p>No submission matches.</p>"), std::string::npos);
  // The filters go along from page to page.
  Answer filtered = Get("", "status=ok&q=item");
  EXPECT_NE(filtered.body.find("href=\"/admin?status=ok&amp;q=item&amp;page=2\""), std::string::npos)
      << filtered.body;
  // These are no page numbers at all: zero, a negative, a word, and a number too large for 32
  // bits, which must not wrap round to some valid page.
  for (const char *bad : {"page=0", "page=-1", "page=x", "page=99999999999"}) {
    EXPECT_EQ(Get("", bad).status, 400) << bad;
  }
}

TEST_F(Admin, FiltersByDateStatusAndText) {
  WriteFile(dir / "formspool.conf", "[spam]\nhoneypot = website\n");
  // One a day at noon UTC, from 2026-12-19 to 2026-12-23; the third is spam.
  Deliver({Record("name=Ann Lee\nmsg=hello\n"), Record("name=Bob\nmsg=Hello\n"),
           Record("name=Bot\nwebsite=x\n"), Record("name=Cy\nmsg=say hello\n"),
           Record("Input = raw hello text\n")},
          kDay - 2 * 86400 + 12 * 3600, 86400);
  // Submissions 1 to 5 lie on the 19th to the 23rd, one each day. Both ends of a range are
  // included: "until=2026-12-20" still finds number 2, received at noon that day. The search heeds
  // case, so "hello" misses Bob's "Hello", and it looks at values and raw input but not at field
  // names. February 30 is refused, not moved into March.
  struct Case {
    std::string query;
    std::vector<int> ids;  // newest first
    int status;
  } cases[] = {
      {"", {5, 4, 2, 1}, 200},
      {"status=all", {5, 4, 3, 2, 1}, 200},
      {"status=spam", {3}, 200},
      {"status=ok", {5, 4, 2, 1}, 200},
      {"status=failed", {}, 200},
      {"since=2026-12-20", {5, 4, 2}, 200},
      {"until=2026-12-20", {2, 1}, 200},
      {"since=2026-12-20&until=2026-12-21&status=all", {3, 2}, 200},
      {"q=hello", {5, 4, 1}, 200},
      {"q=Lee", {1}, 200},
      {"q=name", {}, 200},
      {"q=hello&since=2026-12-21", {5, 4}, 200},
      {"since=2026-13-01", {}, 400},
      {"until=2026-02-30", {}, 400},
      {"since=21.12.2026", {}, 400},
      {"status=nope", {}, 400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Answer answer = Get("", c.query);
    EXPECT_EQ(answer.status, c.status);
    std::vector<int> found;
    const std::regex row("<td class=\"id\" data-label=\"No.\"><a href=\"/admin/(\\d+)\"");
    for (auto it = std::sregex_iterator(answer.body.begin(), answer.body.end(), row);
         it != std::sregex_iterator(); ++it) {
      found.push_back(std::stoi((*it)[1]));
    }
    // Order counts in this comparison, so it checks the sorting as well. A refused query must list
    // no submission at all.
    EXPECT_EQ(found, c.ids);
    if (c.status == 400) {
      EXPECT_NE(answer.body.find("<p class=\"notice error\" role=\"alert\">"), std::string::npos);
    }
  }
  Answer spam = Get("", "status=spam");
  // The form comes back with the filter that was applied still selected.
  EXPECT_NE(spam.body.find("<option value=\"spam\" selected>spam</option>"), std::string::npos);
  // With one match the wording is singular.
  EXPECT_NE(spam.body.find("<p>1 submission, newest first."), std::string::npos);
}

TEST_F(Admin, TimesAreInTheOwnersZone) {
  // 2026-12-21T08:15:00Z
  Deliver({Record("name=Ann Lee\n")}, kDay + 8 * 3600 + 15 * 60);
  // The setting wins over the server's TZ, which applies when the setting is absent. 08:15 UTC is
  // 09:15 in Berlin in December, 03:15 in New York and, five and a half hours ahead, 13:45 in
  // Kolkata.
  struct Case {
    std::string setting, tz, list_time, page_time, zone;
  } cases[] = {
      {"", "UTC0", "2026-12-21 08:15:00", "2026-12-21 08:15:00 +0000", "UTC0"},
      {"Europe/Berlin", "UTC0", "2026-12-21 09:15:00", "2026-12-21 09:15:00 +0100",
       "Europe/Berlin"},
      {"", "America/New_York", "2026-12-21 03:15:00", "2026-12-21 03:15:00 -0500",
       "America/New_York"},
      {"Asia/Kolkata", "America/New_York", "2026-12-21 13:45:00", "2026-12-21 13:45:00 +0530",
       "Asia/Kolkata"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting + " " + c.tz);
    // Without a setting an empty file is written, because the one from the row before would
    // otherwise still apply.
    WriteFile(dir / "formspool.conf", c.setting.empty() ? "" : "[admin]\ntimezone = " + c.setting + "\n");
    tz = c.tz;
    Answer list = Get("");
    // The datetime attribute stays in UTC whatever zone the visible text is in.
    EXPECT_NE(list.body.find("<time datetime=\"2026-12-21T08:15:00Z\">" + c.list_time + "</time>"),
              std::string::npos)
        << list.body;
    EXPECT_NE(list.body.find("Times are in " + c.zone + ".</p>"), std::string::npos);
    Answer page = Get("/1");
    EXPECT_NE(page.body.find("<time datetime=\"2026-12-21T08:15:00Z\">" + c.page_time + "</time>"),
              std::string::npos);
  }
  // A day of the filters is a day in that zone: 08:15 UTC is the 20th in Honolulu.
  WriteFile(dir / "formspool.conf", "[admin]\ntimezone = Pacific/Honolulu\n");
  // Honolulu is ten hours behind UTC, so the submission was received there at 22:15 on the 20th.
  // It has to be found on that day and not on the next.
  EXPECT_NE(Get("", "since=2026-12-20&until=2026-12-20").body.find("href=\"/admin/1\""),
            std::string::npos);
  EXPECT_EQ(Get("", "since=2026-12-21").body.find("href=\"/admin/1\""), std::string::npos);

  // An unknown zone is an error that names the file and the line, here 2. Falling back to UTC
  // would show wrong times without a word.
  WriteFile(dir / "formspool.conf", "[admin]\ntimezone = Mars/Olympus_Mons\n");
  Answer bad = Get("");
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find("formspool.conf:2: [admin] timezone: expected a time zone"),
            std::string::npos)
      << bad.body;
}

TEST_F(Admin, EveryAnswerCarriesTheSecurityHeaders) {
  Deliver({Record("name=Ann Lee\n")});
  const std::string token = Token();
  const std::string csp =
      "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
      "frame-ancestors 'none'; base-uri 'none'";
  // The answers are fetched while the table is being filled, from top to bottom. The POST stands
  // last because it marks the submission as spam.
  struct Case {
    std::string what;
    Answer answer;
    int status;
    std::string type, cache;
  } cases[] = {
      {"list", Get(""), 200, "text/html; charset=utf-8", "no-store"},
      {"one", Get("/1"), 200, "text/html; charset=utf-8", "no-store"},
      {"confirm", Get("/1/delete"), 200, "text/html; charset=utf-8", "no-store"},
      {"csv", Get("/export.csv"), 200, "text/csv; charset=utf-8", "no-store"},
      {"stylesheet", Get("/style.css"), 200, "text/css; charset=utf-8", "private, max-age=86400"},
      {"forbidden", Get("", "", kNobody), 403, "text/html; charset=utf-8", "no-store"},
      {"not found", Get("/2"), 404, "text/html; charset=utf-8", "no-store"},
      {"not allowed", Get("/1/spam"), 405, "text/html; charset=utf-8", "no-store"},
      {"redirect", Post("/1/spam", "token=" + token), 303, "text/html; charset=utf-8", "no-store"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Looking up with [] needs a map that can be changed, hence the copy. A header that was not
    // sent reads as an empty string and so fails its comparison.
    std::map<std::string, std::string> h = c.answer.headers;
    EXPECT_EQ(c.answer.status, c.status);
    EXPECT_EQ(h["Status"].substr(0, 3), std::to_string(c.status));
    EXPECT_EQ(h["Content-Type"], c.type);
    EXPECT_EQ(h["Content-Security-Policy"], csp);
    EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(h["X-Frame-Options"], "DENY");
    EXPECT_EQ(h["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(h["Cross-Origin-Resource-Policy"], "same-origin");
    // Pages and downloads hold submissions and must not be stored by the browser. Only the
    // stylesheet, which holds none, may be kept for a day.
    EXPECT_EQ(h["Cache-Control"], c.cache);
  }
  // An answer of 405 names the method that would have been accepted.
  EXPECT_EQ(Get("/1/spam").headers["Allow"], "POST");
  EXPECT_EQ(Get("/style.css").body, kStylesheet);
  // The sheet may be cached for 86400 seconds, so its address carries a version: when the version
  // changes, the address does, and the browser fetches the sheet anew.
  EXPECT_NE(Get("").body.find("<link rel=\"stylesheet\" href=\"/admin/style.css?v=" +
                              StylesheetVersion() + "\">"),
            std::string::npos);
}

// Looking must not create anything. The list, a single page and a download are all answered
// without a store, and afterwards spool/ is still empty, with neither a database nor a key in it.
TEST_F(Admin, ReadsNothingIntoBeingBeforeTheFirstSubmission) {
  Answer list = Get("");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("<p>No submissions are stored yet.</p>"), std::string::npos);
  EXPECT_EQ(Get("/1").status, 404);
  Answer csv = Get("/export.csv");
  EXPECT_EQ(csv.status, 200);
  // Without a store the download has no bytes at all, not even a heading row.
  EXPECT_EQ(csv.body, "");
  EXPECT_EQ(ListDir(dir / "spool"), std::vector<std::string>{});
}

TEST_F(Admin, AScriptNameOfItsOwnIsUsedInEveryLink) {
  Deliver({Record("name=Ann Lee\n")});
  std::vector<std::string> env = Env("GET", "", "", "ann");
  for (std::string &line : env) {
    if (line.rfind("SCRIPT_NAME=", 0) == 0) {
      // The space and the quotes need encoding in an address, so a name copied into the links
      // unchanged would show up below.
      line = "SCRIPT_NAME=/my forms/\"admin\"";
    }
  }
  Answer list = Run(env);
  EXPECT_NE(list.body.find("href=\"/my%20forms/%22admin%22/1\""), std::string::npos) << list.body;
  // No link may fall back on the "/admin" that the other tests use.
  EXPECT_EQ(list.body.find("/admin/1"), std::string::npos);
}

// --- Under real web servers, behind basic authentication --------------------

const char kOwner[] = "owner";
const char kPassword[] = "correct horse battery staple";

// One web server with the form at /cgi-bin/formspool, delivered by the real
// formspool-post, and the owner's page at /admin behind basic authentication,
// each from its snippet in conf/.
class Site {
 public:
  Site(std::string kind, const std::string &dir) : kind_(std::move(kind)), dir_(dir) {}
  ~Site() { Stop(); }

  std::string cgi_dir() const { return dir_ + "/cgi-bin"; }
  std::string db() const { return cgi_dir() + "/spool/formspool.db"; }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  bool Start() {
    // The port is chosen for each start and written into the configuration, so that servers of
    // other tests can run at the same time.
    port_ = FreePort();
    fs::create_directories(cgi_dir() + "/spool");
    fs::create_directories(dir_ + "/htdocs");
    fs::copy_file(std::string(FORMSPOOL_SOURCE_DIR) + "/demo/index.html",
                  dir_ + "/htdocs/index.html");
    fs::copy_file(FORMSPOOL_TEST_BUILD, cgi_dir() + "/formspool");
    // The delivery stage is installed under the name "postprocessor", next to the capture program
    // that starts it.
    fs::copy_file(FORMSPOOL_POST_TEST_BUILD, cgi_dir() + "/postprocessor");
    fs::copy_file(FORMSPOOL_ADMIN_TEST_BUILD, cgi_dir() + "/formspool-admin");
    int status = 0;
    // Cost 5 keeps bcrypt quick, which matters because basic authentication checks the password on
    // every request. -b takes the password from the command line and -c creates the file.
    Capture({"htpasswd", "-B", "-C", "5", "-b", "-c", dir_ + "/admin.htpasswd", kOwner, kPassword},
            &status);
    if (status != 0) {
      return false;
    }
    // Apache started as root runs its CGI programs as www-data.
    chmod(dir_.c_str(), 0755);
    // The programs may run as a user who does not own these directories, yet they must create
    // spool files, the store and the key in them.
    chmod(cgi_dir().c_str(), 0777);
    chmod((cgi_dir() + "/spool").c_str(), 0777);
    chmod((dir_ + "/admin.htpasswd").c_str(), 0644);
    const std::string conf = dir_ + "/" + kind_ + ".conf";
    if (kind_ == "lighttpd") {
      WriteFile(conf, LighttpdBase(dir_ + "/htdocs", port_, dir_ + "/error.log") +
                          Snippet("lighttpd.conf") + Snippet("admin-lighttpd.conf"));
      // -D keeps the server in the foreground, so it stays in the process group that Stop ends.
      // Apache gets FOREGROUND for the same reason.
      Spawn({"lighttpd", "-D", "-f", conf});
    } else if (kind_ == "apache") {
      WriteFile(conf, ApacheConfig(dir_, port_,
                                   {"authz_user", "authn_core", "authn_file", "auth_basic",
                                    "alias", "cgid"},
                                   "ScriptSock " + dir_ + "/cgid.sock\n"
                                   "DocumentRoot " + dir_ + "/htdocs\n"
                                   "<Directory />\n    Require all denied\n</Directory>\n"
                                   "<Directory " + dir_ + "/htdocs>\n    Require all granted\n"
                                   "</Directory>\n" +
                                       Snippet("apache.conf") + Snippet("admin-apache.conf")));
      Spawn({"apache2", "-f", conf, "-D", "FOREGROUND"});
    } else {
      WriteFile(conf, NginxConfig(dir_, port_,
                                  "root " + dir_ + "/htdocs;\n" + Snippet("nginx.conf") +
                                      Snippet("admin-nginx.conf")));
      // nginx runs no CGI programs itself and passes them to fcgiwrap over this socket, with up to
      // eight processes. The socket has to exist first, or early requests would be answered with
      // an error.
      Spawn({"fcgiwrap", "-c", "8", "-s", "unix:" + dir_ + "/fcgiwrap.sock"});
      if (!WaitFor([&] { return Exists(dir_ + "/fcgiwrap.sock"); })) {
        return false;
      }
      Spawn({"nginx", "-p", dir_, "-e", dir_ + "/error.log", "-c", conf});
    }
    // The server counts as started once its port accepts a connection. If that does not happen in
    // time the result is false, and the error log tells why.
    return WaitFor([&] { return Accepts(port_); });
  }

  void Stop() { processes_.StopAll(); }

  std::string ErrorLog() const { return ReadFile(dir_ + "/error.log"); }

 private:
  std::string Snippet(const std::string &name) const {
    // The snippets tested are the ones in conf/, with their placeholders filled in. "@FORMSPOOL@"
    // ends in "@", so replacing it leaves "@FORMSPOOL_ADMIN@" and "@FORMSPOOL_DIR@" alone.
    std::string text = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/conf/" + name);
    text = Replace(text, "@FORMSPOOL@", cgi_dir() + "/formspool");
    text = Replace(text, "@FORMSPOOL_ADMIN@", cgi_dir() + "/formspool-admin");
    text = Replace(text, "@FORMSPOOL_DIR@", cgi_dir());
    text = Replace(text, "@HTPASSWD@", dir_ + "/admin.htpasswd");
    return Replace(text, "@FCGIWRAP_SOCKET@", dir_ + "/fcgiwrap.sock");
  }

  void Spawn(const std::vector<std::string> &argv) {
    // Each program's output goes to a file named after it in the site's directory.
    processes_.Spawn(argv, "", dir_ + "/" + argv[0] + ".out");
  }

  std::string kind_;
  std::string dir_;
  int port_ = 0;
  ProcessGroups processes_;
};

class AdminServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string &kind = GetParam();
    if (kind == "lighttpd") {
      REQUIRE_TOOLS("lighttpd", "curl", "htpasswd");
    } else if (kind == "apache") {
      REQUIRE_TOOLS("apache2", "curl", "htpasswd");
    } else {
      REQUIRE_TOOLS("nginx", "fcgiwrap", "curl", "htpasswd");
    }
    site = std::make_unique<Site>(kind, dir.path);
    ASSERT_TRUE(site->Start()) << site->ErrorLog();
  }
  void TearDown() override {
    // The log is printed only for a failed test. `site` is null when SetUp ended before creating
    // it.
    if (HasFailure() && site) {
      std::cerr << "server log:\n" << site->ErrorLog();
    }
  }

  Response AsOwner(const std::string &path, std::vector<std::string> options = {}) {
    // The credentials go in front of the caller's options, and each request carries them anew
    // since nothing is remembered between two runs of curl.
    options.insert(options.begin(), {"-u", std::string(kOwner) + ":" + kPassword});
    return Curl(site->url(path), options, dir);
  }

  // Declared before `site` so that it is destroyed after it: the server is stopped while its
  // directory still exists.
  ScratchDir dir;
  std::unique_ptr<Site> site;
};

TEST_P(AdminServer, ShowsTheOwnerSubmissionsBehindBasicAuthentication) {
  // A visitor's submission, through the form and the real delivery stage.
  Response sent = Curl(site->url("/cgi-bin/formspool"),
                       {"--data", "name=Ann+%3Cb%3ELee%3C%2Fb%3E&msg=Hi%21"}, dir);
  ASSERT_EQ(sent.status, 200);
  // The capture program answers the visitor without waiting for the delivery stage, so the
  // submission may reach the store a little after the answer.
  ASSERT_TRUE(WaitFor([&] { return StoredCount(site->db()) == 1; })) << site->ErrorLog();

  EXPECT_EQ(Curl(site->url("/admin"), {}, dir).status, 401);
  EXPECT_EQ(Curl(site->url("/admin/1"), {}, dir).status, 401);
  // The stylesheet lies behind the password as well, so nothing under /admin is open. The two
  // requests after it have a wrong password for a known user and the right password for an unknown
  // one.
  EXPECT_EQ(Curl(site->url("/admin/style.css"), {}, dir).status, 401);
  EXPECT_EQ(Curl(site->url("/admin"), {"-u", std::string(kOwner) + ":wrong"}, dir).status, 401);
  EXPECT_EQ(Curl(site->url("/admin"), {"-u", std::string("eve:") + kPassword}, dir).status, 401);

  Response list = AsOwner("/admin");
  ASSERT_EQ(list.status, 200) << list.body;
  // The name arrives through the server's REMOTE_USER, which shows that the snippet passes the
  // authenticated user on to the program.
  EXPECT_NE(list.body.find("Signed in as <bdi>owner</bdi>"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("<bdi>Ann &lt;b&gt;Lee&lt;/b&gt;</bdi>"), std::string::npos);
  EXPECT_NE(list.headers.find("Content-Security-Policy: default-src 'none'; style-src 'self';"),
            std::string::npos)
      << list.headers;
  Response style = AsOwner("/admin/style.css");
  EXPECT_EQ(style.status, 200);
  EXPECT_EQ(style.body, kStylesheet);

  Response page = AsOwner("/admin/1");
  ASSERT_EQ(page.status, 200);
  const std::string token = TokenIn(page.body);
  // This token has the right length and alphabet but is not genuine. Being signed in is not enough
  // for an action, and the store is asked afterwards to confirm that nothing changed.
  Response refused = AsOwner("/admin/1/spam", {"--data", "token=" + std::string(64, 'f')});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(QueryStoreThatIsThere(site->db(), "SELECT status FROM submissions")[0][0], "ok");

  Response spam = AsOwner("/admin/1/spam", {"--data", "token=" + token});
  EXPECT_EQ(spam.status, 303) << spam.headers << spam.body;
  // Lines end in CR LF here, since this is the server's HTTP answer and not the program's raw
  // output. The redirect must reach the browser as it is: a server may also follow such a Location
  // itself and send the page in its place.
  EXPECT_NE(spam.headers.find("\nLocation: /admin/1?done=spam\r\n"), std::string::npos)
      << spam.headers;
  EXPECT_EQ(QueryStoreThatIsThere(site->db(), "SELECT status FROM submissions")[0][0], "spam");

  // -G moves the data into the query, which makes this a GET.
  Response csv = AsOwner("/admin/export.csv", {"-G", "--data", "status=spam"});
  EXPECT_EQ(csv.status, 200);
  // The file starts with a UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding.
  EXPECT_EQ(csv.body.substr(0, 3), "\xEF\xBB\xBF");
  // CSV is not HTML, so the name has its plain "<b>" here, where the list showed it escaped.
  EXPECT_NE(csv.body.find(",spam,Ann <b>Lee</b>,Hi!\r\n"), std::string::npos) << csv.body;

  Response gone = AsOwner("/admin/1/delete", {"--data", "token=" + token});
  EXPECT_EQ(gone.status, 303);
  EXPECT_TRUE(QueryStoreThatIsThere(site->db(), "SELECT 1 FROM submissions").empty());
  // The archived record is deleted together with the row, so no copy of the submission stays in
  // the archive.
  EXPECT_EQ(ListDir(site->cgi_dir() + "/spool/done"), std::vector<std::string>{});
}

// Every test of the suite runs once for each server, and the server's name becomes the end of the
// test's name.
INSTANTIATE_TEST_SUITE_P(, AdminServer, ::testing::Values("lighttpd", "apache", "nginx"),
                         [](const auto &test) { return test.param; });

// The README shows each snippet with the paths of an installed system filled in. The text must
// agree to the character, so a change in conf/ has to be repeated there.
TEST(AdminReadme, ShowsEachServerSnippet) {
  std::string readme = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/README.md");
  for (const char *name : {"admin-lighttpd.conf", "admin-apache.conf", "admin-nginx.conf"}) {
    std::string snippet = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/conf/" + name);
    snippet = Replace(snippet, "@FORMSPOOL_ADMIN@", "/usr/local/libexec/formspool/formspool-admin");
    snippet = Replace(snippet, "@HTPASSWD@", "/etc/formspool/admin.htpasswd");
    snippet = Replace(snippet, "@FCGIWRAP_SOCKET@", "/run/fcgiwrap.socket");
    EXPECT_NE(readme.find(snippet), std::string::npos) << name << ":\n" << snippet;
  }
}

// --- In Chromium -------------------------------------------------------------

TEST(AdminBrowser, TheOwnerWorksThroughChromium) {
  REQUIRE_TOOLS("lighttpd", "htpasswd", "node", "chromium");
  const std::string browser_dir = std::string(FORMSPOOL_SOURCE_DIR) + "/tests/browser";
  if (!Exists(browser_dir + "/node_modules/playwright-core")) {
    // Under CI an absent playwright-core is a failure, because a skipped test would pass
    // unnoticed; on a developer's machine the test is skipped.
    if (std::getenv("CI") != nullptr) FAIL() << "playwright-core is not installed";
    GTEST_SKIP() << "playwright-core is not installed (npm install in tests/browser)";
  }
  ScratchDir dir;
  Site site("lighttpd", dir.path);
  ASSERT_TRUE(site.Start()) << site.ErrorLog();
  fs::create_directories(FORMSPOOL_ARTEFACTS);
  // Screenshots of an earlier run are removed first, so that finding them at the end proves that
  // this run took them.
  for (const char *shot : {"list.png", "list-phone.png", "submission.png"}) {
    unlink((std::string(FORMSPOOL_ARTEFACTS) + "/" + shot).c_str());
  }
  int status = 0;
  // The script gets the address, the credentials and the directory for its screenshots. It reports
  // by its exit status, and its output is shown when that is not 0.
  std::string out = Capture({"node", browser_dir + "/admin.mjs", site.url(""), kOwner, kPassword,
                             FORMSPOOL_ARTEFACTS},
                            &status);
  EXPECT_EQ(status, 0) << out << site.ErrorLog();
  // Three submitted, one marked as spam, one deleted.
  EXPECT_EQ(QueryStoreThatIsThere(site.db(), "SELECT status FROM submissions ORDER BY id"),
            (Rows{{"spam"}, {"ok"}}));
  for (const char *shot : {"list.png", "list-phone.png", "submission.png"}) {
    EXPECT_TRUE(Exists(std::string(FORMSPOOL_ARTEFACTS) + "/" + shot)) << shot;
  }
}

}  // namespace
