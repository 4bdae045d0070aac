// The request driver.
#include "request/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "records/form_decode.h"
#include "records/spool_file.h"
#include "settings.h"

char InputBuffer[kInputBufferSize];

static const char kCgiHeader[] = "Content-type: text/html\n\n";
static const char kFormType[] = "application/x-www-form-urlencoded";
static const char kItemSeparator[] = "&";
constexpr int32_t kMaxBody = kInputBufferSize - 1;

// The post-processor's command line, even written as "start", its path and the
// longest spool file name, must fit the command buffer.
static_assert(sizeof("start ") - 1 + sizeof(FORMSPOOL_POSTPROCESSOR) - 1 + 1 +
                      sizeof(FORMSPOOL_SPOOL_DIR) - 1 + sizeof(FORMSPOOL_PATH_SEPARATOR) - 1 +
                      sizeof("CGI9999.HFO") - 1 + 1 <=
                  kCmdbufSize,
              "the post-processor's path is too long for its command line");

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

int RunRequest() {
  setvbuf(stdin, nullptr, _IONBF, 0);
  PrepareProcess();
  fputs(kCgiHeader, stdout);

  long announced = AnnouncedLength(getenv("CONTENT_LENGTH"));
  char FileName[kFileNameSize];
  FILE *f = OpenSpoolFile(FileName);
  if (f == nullptr) {
    PutOpenFailurePage(FileName);
    DiscardBody(announced);
    return 0;
  }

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
    CloseSpoolStream(f);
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

  bool kept = CommitSpoolFile(f);
  const char *URL = EnvOrEmpty("HTTP_REFERER");
  if (kept) {
    PutSuccessPage(URL);
  } else {
    PutIOErrorPage(URL);
  }
  CloseSpoolStream(f);

  StartPostProcessor(FORMSPOOL_POSTPROCESSOR, FileName);
  DiscardBody(remaining);
  return 0;
}
