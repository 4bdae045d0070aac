// The request driver.
#include "request/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "records/form_decode.h"
#include "records/record_format.h"
#include "records/spool_file.h"
#include "settings.h"

char InputBuffer[kInputBufferSize];

static const char kCgiHeader[] = "Content-type: text/html\n\n";
static const char kFormType[] = "application/x-www-form-urlencoded";
static const char kItemSeparator[] = "&";
static const char kHelpOption[] = "--help";
static const char kVersionOption[] = "--version";
// Where the Return link leads when the referer is no web page to go back to.
static const char kHomePage[] = "/";
constexpr int32_t kMaxBody = FORMSPOOL_BODY_LIMIT;
// The most digits of an unsigned 64-bit number in decimal.
constexpr size_t kDecimalDigits = 20;

// The post-processor's command line, even written as "start", its path and the
// longest spool file name, must fit the command buffer.
static_assert(sizeof("start ") - 1 + sizeof(FORMSPOOL_POSTPROCESSOR) - 1 + 1 +
                      sizeof(FORMSPOOL_SPOOL_DIR) - 1 + sizeof(FORMSPOOL_PATH_SEPARATOR) - 1 +
                      sizeof("CGI9999.HFO") - 1 + 1 <=
                  kCmdbufSize,
              "the post-processor's path is too long for its command line");
static_assert(sizeof kAnswerAccepted == sizeof kAnswerIOError,
              "the answer variable's buffer holds either answer");

long AnnouncedLength(const char *text) {
  if (text == nullptr) {
    return 0;
  }
  return strtol(text, nullptr, 10);
}

static const char *EnvOrEmpty(const char *name) {
  const char *value = getenv(name);
  return value != nullptr ? value : "";
}

static void PutUsage() {
  printf(
      "Usage: formspool\n"
      "\n"
      "A CGI program: a web server runs it once for each form submission. It keeps\n"
      "the submission in a numbered spool file, answers the browser with a short\n"
      "page and starts the post-processor on the file. A failure also gives one\n"
      "line on standard error, which the server puts in its error log:\n"
      "  formspool: PATH: reason\n"
      "\n"
      "Run by a web server it ignores its arguments. Run by hand, without\n"
      "GATEWAY_INTERFACE in its environment, it takes --help or --version and\n"
      "then touches nothing.\n"
      "\n"
      "Built in:\n"
      "  spool directory  %s\n"
      "  post-processor   %s\n"
      "  body limit       %d bytes\n",
      FORMSPOOL_SPOOL_DIR, FORMSPOOL_POSTPROCESSOR, FORMSPOOL_BODY_LIMIT);
}

static const char *FailureText(int error) {
  switch (error) {
    case kNotPlainFile:
      return "not a plain file";
    case kNotOwnFile:
      return "owned by another user";
    case kLinkedFile:
      return "has more than one link";
    default:
      return std::strerror(error);
  }
}

// One line for the operator: every web server puts what a CGI program writes
// on its standard error into its error log.
static void ReportFailure(const char *path, int error) {
  fprintf(stderr, "formspool: %s: %s\n", path, FailureText(error));
}

// Reads and drops what is left of the announced body. A server that is still
// writing the body when we exit answers the visitor with an error (or nothing)
// although the record was kept. Never reads past the announced length: the
// server may keep the pipe open after it.
static void DiscardBody(long remaining) {
  static char discard[16384];
  while (remaining > 0) {
    size_t want = remaining < static_cast<long>(sizeof discard) ? static_cast<size_t>(remaining)
                                                                : sizeof discard;
    size_t got = fread(discard, 1, want, stdin);
    if (got == 0) {
      return;
    }
    remaining -= static_cast<long>(got);
  }
}

// True when text begins with prefix (lower case) in any case of its letters.
static bool StartsWithIgnoringCase(const char *text, const char *prefix) {
  for (; *prefix != '\0'; ++prefix, ++text) {
    char c = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text - 'A' + 'a') : *text;
    if (c != *prefix) {
      return false;
    }
  }
  return true;
}

// The referring page, when it is a web page. An empty target would request
// this program again (a blank page and a junk record); other schemes are no
// page to return to.
static const char *ReturnTarget(const char *referer) {
  if (referer != nullptr &&
      (StartsWithIgnoringCase(referer, "http:") || StartsWithIgnoringCase(referer, "https:"))) {
    return referer;
  }
  return kHomePage;
}

// Writes text with the characters that could end the attribute or open markup
// written as character references.
static void PutAttribute(const char *text) {
  for (;;) {
    size_t plain = std::strcspn(text, "&<>\"");
    fwrite(text, 1, plain, stdout);
    text += plain;
    switch (*text) {
      case '\0':
        return;
      case '&':
        fputs("&amp;", stdout);
        break;
      case '<':
        fputs("&lt;", stdout);
        break;
      case '>':
        fputs("&gt;", stdout);
        break;
      default:
        fputs("&quot;", stdout);
        break;
    }
    ++text;
  }
}

static void PutReturnLink(const char *URL) {
  fputs("<h3><A href=\"", stdout);
  PutAttribute(URL);
  fputs("\">Return</a></h3></BODY>\n", stdout);
}

static void PutOpenFailurePage(const char *FileName) {
  fputs("<HEAD><TITLE>Error: cannot open file</TITLE></HEAD>\n", stdout);
  fputs("<BODY><H1>Error: cannot open file</H1>\n", stdout);
  printf("The file %s could not be opened.\n", FileName);
  fputs("</BODY>\n", stdout);
}

static void PutSuccessPage(const char *URL) {
  fputs("<HEAD><TITLE>Submitted OK</TITLE></HEAD>\n", stdout);
  fputs("<BODY><h2>Your information has been accepted.", stdout);
  fputs("  Thank You!</h2>\n", stdout);
  PutReturnLink(URL);
}

static void PutIOErrorPage(const char *URL) {
  fputs("<HEAD><TITLE>Server file I/O error</TITLE></HEAD>\n", stdout);
  fputs("<BODY><h2>Your information could not be accepted\n", stdout);
  fputs("due to a file I/O error at the server.</h2>\n", stdout);
  PutReturnLink(URL);
}

// Starts the post-processor on the record, telling it in its environment what
// the visitor was told, how many body bytes the record holds and where the
// record is, so that it can tell a cut or failed submission from a good one.
static void HandOff(const SpoolRecord &spool, const char *FileName, bool accepted,
                    int32_t body_bytes) {
  char answer[sizeof kAnswerVariable + sizeof kAnswerAccepted];
  char bytes[sizeof kBodyBytesVariable + kDecimalDigits + 1];
  char place[sizeof kRecordVariable + 3 * (kDecimalDigits + 1)];
  // Each buffer holds its name, "=", the longest value and the terminator.
  snprintf(answer, sizeof answer, "%s=%s", kAnswerVariable,
           accepted ? kAnswerAccepted : kAnswerIOError);
  snprintf(bytes, sizeof bytes, "%s=%ld", kBodyBytesVariable, static_cast<long>(body_bytes));
  snprintf(place, sizeof place, "%s=%llu:%llu:%llu", kRecordVariable, spool.place.device,
           spool.place.inode, spool.place.offset);
  // Where the record is stays unsaid when the shared file could not be
  // locked: then the record is in no file at all.
  const char *handoff[] = {answer, bytes, spool.placed ? place : nullptr, nullptr};
  int error = 0;
  if (!StartPostProcessor(FORMSPOOL_POSTPROCESSOR, FileName, handoff, &error)) {
    ReportFailure(FORMSPOOL_POSTPROCESSOR, error);
  }
}

int RunRequest(int argc, char **argv) {
  // Apache passes a query without "=" as arguments: only a program run by
  // hand, not by a web server, may take them as options.
  if (getenv("GATEWAY_INTERFACE") == nullptr && argc == 2) {
    if (std::strcmp(argv[1], kHelpOption) == 0) {
      PutUsage();
      return 0;
    }
    if (std::strcmp(argv[1], kVersionOption) == 0) {
      printf("formspool %s\n", FORMSPOOL_VERSION);
      return 0;
    }
  }

  setvbuf(stdin, nullptr, _IONBF, 0);
  PrepareProcess();
  fputs(kCgiHeader, stdout);

  const char *length_text = getenv("CONTENT_LENGTH");
  long announced = AnnouncedLength(length_text);
  char FileName[kFileNameSize];
  SpoolRecord spool;
  if (!OpenSpoolFile(&spool, FileName)) {
    ReportFailure(FileName, spool.error);
    PutOpenFailurePage(FileName);
    DiscardBody(announced);
    return 0;
  }
  FILE *f = spool.f;

  const char *whocalledme = EnvOrEmpty("REMOTE_ADDR");
  StoreHeader(f, whocalledme);

  // Clamped, not truncated: a negative length must stay negative.
  int32_t ContentLength = announced > kMaxBody   ? kMaxBody
                          : announced < INT32_MIN ? INT32_MIN
                                                  : static_cast<int32_t>(announced);
  size_t got = 0;
  long taken = 0;
  if (ContentLength > 0) {
    got = ReadBody(InputBuffer, static_cast<size_t>(ContentLength), announced, &taken);
  }
  InputBuffer[got] = '\0';
  ContentLength = static_cast<int32_t>(got);
  long remaining = announced - taken;

  const char *type = getenv("CONTENT_TYPE");
  if (type == nullptr) {
    // Nothing is answered and nothing handed on, but the header lines are a
    // record like any other, and the shared file takes it only under its lock.
    if (!CommitSpoolFile(&spool, FileName)) {
      ReportFailure(spool.failed_path, spool.error);
    }
    CloseSpoolFile(&spool);
    DiscardBody(remaining);
    return 0;
  }
  if (std::strcmp(type, kFormType) == 0) {
    for (char *Item = std::strtok(InputBuffer, kItemSeparator); Item != nullptr;
         Item = std::strtok(nullptr, kItemSeparator)) {
      StoreField(f, Item);
    }
  } else {
    StoreInput(f, InputBuffer);
  }

  bool kept = CommitSpoolFile(&spool, FileName);
  if (!kept) {
    ReportFailure(spool.failed_path, spool.error);
  }
  // A body sent without a length (chunked: Apache passes it on so) was never
  // read, so it is not in the record and cannot be called accepted.
  bool accepted = kept && length_text != nullptr;
  const char *URL = ReturnTarget(getenv("HTTP_REFERER"));
  if (accepted) {
    PutSuccessPage(URL);
  } else {
    PutIOErrorPage(URL);
  }
  CloseSpoolFile(&spool);

  HandOff(spool, FileName, accepted, ContentLength);
  if (length_text != nullptr) {
    DiscardBody(remaining);
  } else {
    DiscardUnannouncedBody();
  }
  return 0;
}
