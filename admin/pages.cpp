// The pages of formspool-admin.
#include "admin/pages.h"

#include <string_view>

#include "admin/html.h"
#include "admin/stylesheet.h"
#include "deliver/escape.h"
#include "deliver/export.h"
#include "deliver/show.h"

namespace {

// What a list row shows of a submission's fields.
constexpr size_t kSummaryFields = 3;
// Names and values are cut to these limits before they are escaped, so a cut never falls inside an
// HTML entity.
constexpr size_t kSummaryNameChars = 24;
constexpr size_t kSummaryValueChars = 48;
constexpr size_t kSummaryRawChars = 120;

// The filter's status choices appear in this order. A status missing here cannot be picked in the
// form, and nothing checks the list against the enum.
constexpr Status kStatuses[] = {Status::kOk, Status::kSpam, Status::kDuplicate,
                                Status::kTruncated, Status::kFailed};

// Text is for element content and Attr for quoted attribute values.
std::string Text(std::string_view text) { return HtmlText(text); }
std::string Attr(std::string_view text) { return HtmlAttribute(text); }

// Only n == 1 takes the singular, so zero gives "0 submissions".
std::string Count(int64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The title is escaped here, but body goes in as it stands: callers must hand over finished HTML
// with their values already escaped.
std::string Layout(const Site &site, const std::string &title, const std::string &body) {
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<title>" + Text(title) + " · formspool</title>\n";
  // Without a base there is no path to build links from, so the page leaves out the stylesheet and
  // shows its heading as plain text instead of a link.
  if (!site.base.empty()) {
    page += "<link rel=\"stylesheet\" href=\"" + Attr(site.base + "/style.css?v=" +
                                                     StylesheetVersion()) + "\">\n";
  }
  page += "</head>\n<body>\n<header class=\"site\">";
  if (!site.base.empty()) {
    page += "<a class=\"home\" href=\"" + Attr(site.base) + "\">formspool submissions</a>";
  } else {
    page += "<span class=\"home\">formspool submissions</span>";
  }
  // The bdi element isolates the name's writing direction, so a right-to-left name cannot reorder
  // the words around it. Submitted values are wrapped the same way below.
  if (!site.user.empty()) {
    page += "<span class=\"user\">Signed in as <bdi>" + Text(site.user) + "</bdi></span>";
  }
  page += "</header>\n<main>\n" + body + "</main>\n</body>\n</html>\n";
  return page;
}

// The attribute carries the time from FormatUtc for programs, while the visible text comes from
// FormatLocal; with_zone affects only the visible text.
std::string TimeElement(int64_t received, bool with_zone) {
  return "<time datetime=\"" + Attr(FormatUtc(received)) + "\">" +
         Text(FormatLocal(received, with_zone)) + "</time>";
}

// The name is used unescaped as text and as part of a CSS class, so it must stay a plain word. A
// status without its own status- rule in the stylesheet still gets the badge's shape, in the
// surrounding text colour.
std::string StatusBadge(Status status) {
  const std::string name = StatusName(status);
  return "<span class=\"status status-" + name + "\">" + name + "</span>";
}

// Raw input takes precedence: when a submission has it, the summary shows only its beginning, even
// if there are fields too.
std::string FieldSummary(const Submission &s) {
  if (s.raw) {
    return "<span class=\"field\"><span class=\"name\">Input:</span> <bdi>" +
           Text(Abbreviate(*s.raw, kSummaryRawChars)) + "</bdi></span>";
  }
  if (s.fields.empty()) {
    return "<span class=\"muted\">(no fields)</span>";
  }
  std::string out;
  size_t shown = 0;
  for (const auto &[name, value] : s.fields) {
    // A blank between fields, so that copied text keeps them apart.
    if (shown > 0) {
      out += ' ';
    }
    // With five fields, three are written, and the fourth pass adds "+2 more" and stops. With
    // exactly three, the loop ends first and no count appears.
    if (shown == kSummaryFields) {
      out += "<span class=\"muted\">+" + std::to_string(s.fields.size() - shown) + " more</span>";
      break;
    }
    out += "<span class=\"field\"><span class=\"name\">" +
           Text(Abbreviate(name, kSummaryNameChars)) + ":</span> <bdi>" +
           Text(Abbreviate(value, kSummaryValueChars)) + "</bdi></span>";
    ++shown;
  }
  return out;
}

// ActionForm puts this in its POST forms. The filter form uses GET and leaves it out, which keeps
// the token out of the URL.
std::string TokenInput(const Site &site) {
  return "<input type=\"hidden\" name=\"token\" value=\"" + Attr(site.token) + "\">";
}

// A form of one button that posts to path.
std::string ActionForm(const Site &site, const std::string &path, const std::string &label,
                       const char *button_class) {
  std::string form = "<form method=\"post\" action=\"" + Attr(site.base + path) + "\">" +
                     TokenInput(site) + "<button type=\"submit\"";
  // A null class gives the default button. The class is not escaped, so it must be one of the
  // page's own literals.
  if (button_class != nullptr) {
    form += " class=\"" + std::string(button_class) + "\"";
  }
  return form + ">" + Text(label) + "</button></form>\n";
}

// Value and chosen are compared before escaping; comparing the escaped value would miss a match
// whenever escaping changed it.
std::string Option(const std::string &value, const std::string &label, const std::string &chosen) {
  return "<option value=\"" + Attr(value) + "\"" + (value == chosen ? " selected" : "") + ">" +
         Text(label) + "</option>";
}

// The input names must match those FilterQuery writes, since both lead back to the same list. The
// form sends no page number, so a new filter starts at the first page.
std::string FilterForm(const Site &site, const Filters &f) {
  std::string form = "<form class=\"filters\" method=\"get\" action=\"" + Attr(site.base) +
                     "\" role=\"search\">\n";
  form += "<div><label for=\"since\">From</label><input type=\"date\" id=\"since\" name=\"since\" "
          "value=\"" + Attr(f.since) + "\"></div>\n";
  form += "<div><label for=\"until\">To</label><input type=\"date\" id=\"until\" name=\"until\" "
          "value=\"" + Attr(f.until) + "\"></div>\n";
  // The empty value stands for the default selection. If f.status equals none of the options, none
  // is marked and the browser shows this first one.
  form += "<div><label for=\"status\">Status</label><select id=\"status\" name=\"status\">" +
          Option("", "All but spam", f.status) + Option("all", "All", f.status);
  for (Status status : kStatuses) {
    form += Option(StatusName(status), StatusName(status), f.status);
  }
  form += "</select></div>\n";
  form += "<div><label for=\"q\">Search the values</label><input type=\"search\" id=\"q\" "
          "name=\"q\" value=\"" + Attr(f.text) + "\"></div>\n";
  form += "<div class=\"buttons\"><button type=\"submit\">Filter</button> <a href=\"" +
          Attr(site.base) + "\">Clear</a></div>\n</form>\n";
  return form;
}

std::string Pager(const Site &site, const Filters &f, int64_t pages) {
  // A single page needs no links, but a page number past the end still gets the bar, so that the
  // reader has a way back.
  if (pages <= 1 && f.page <= 1) {
    return "";
  }
  std::string nav = "<nav class=\"pages\" aria-label=\"Pages\">";
  if (f.page > 1) {
    // Past the end, Newer leads to the last real page: page 9 of 3 links to 3, while page 3 of 5
    // links to 2.
    const int64_t newer = f.page - 1 < pages ? f.page - 1 : pages;
    nav += "<a rel=\"prev\" href=\"" + Attr(site.base + FilterQuery(f, newer)) + "\">Newer</a>";
  } else {
    // The empty span keeps three items in the row; the stylesheet spreads them apart, so without
    // it the page count would move to the edge.
    nav += "<span></span>";
  }
  nav += "<span>Page " + std::to_string(f.page) + " of " + std::to_string(pages) + "</span>";
  if (f.page < pages) {
    nav += "<a rel=\"next\" href=\"" + Attr(site.base + FilterQuery(f, f.page + 1)) + "\">Older</a>";
  } else {
    nav += "<span></span>";
  }
  return nav + "</nav>\n";
}

// Text as lines, each shown as the terminal commands show it.
std::string ExactLines(std::string_view text) {
  std::string out;
  size_t pos = 0;
  // Splitting drops each newline and the loop writes one back per line, so "a\n\nb" gives "a", an
  // empty line and "b". A final newline does not start another line.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    // TerminalSafe comes first, on the record's own bytes. After HTML escaping, it would be
    // working on entities instead.
    AppendHtmlText(out, TerminalSafe(text.substr(pos, end - pos)));
    out += '\n';
    // On a last line without a newline this lands one past the size, which the loop condition
    // handles before substr is called again.
    pos = end + 1;
  }
  return out;
}

// Neither argument is escaped here: label is a literal of the page, and html must already be safe
// to insert as markup.
std::string Fact(const std::string &label, const std::string &html) {
  return "<dt>" + label + "</dt><dd>" + html + "</dd>\n";
}

// The attempt count is left out at zero, and the error is added only if there is one, for example
// the state's name, then ", 3 attempts", then a colon and the error.
std::string MailFact(const Submission &s) {
  std::string mail = MailStateName(s.mail);
  if (s.mail_attempts > 0) {
    mail += ", " + Count(s.mail_attempts, "attempt", "attempts");
  }
  std::string html = Text(mail);
  if (!s.mail_error.empty()) {
    html += ": <bdi>" + Text(s.mail_error) + "</bdi>";
  }
  return html;
}

}  // namespace

std::string FilterQuery(const Filters &filters, int64_t page) {
  std::string query;
  // The separator depends on what has been written so far, not on the field: the first value
  // present gets "?", later ones "&". Status "spam" at page 2 gives "?status=spam&page=2".
  auto add = [&query](const char *name, const std::string &value) {
    if (value.empty()) {
      return;
    }
    query += query.empty() ? "?" : "&";
    query += name;
    query += "=";
    AppendUrlComponent(query, value);
  };
  add("since", filters.since);
  add("until", filters.until);
  add("status", filters.status);
  add("q", filters.text);
  if (page > 1) {
    add("page", std::to_string(page));
  }
  return query;
}

std::string ListPage(const Site &site, const ListView &view) {
  const Filters &f = view.filters;
  // The division rounds up: 100 submissions make (100 + 49) / 50 = 2 pages, and 101 make 3. An
  // empty selection would come out as 0, so it is set to one page.
  const int64_t pages = view.total == 0 ? 1 : (view.total + kPageSize - 1) / kPageSize;
  std::string body = "<h1>Submissions</h1>\n";
  if (!view.notice.empty()) {
    body += "<p class=\"notice\" role=\"status\">" + Text(view.notice) + "</p>\n";
  }
  if (!view.error.empty()) {
    body += "<p class=\"notice error\" role=\"alert\">" + Text(view.error) + "</p>\n";
  }
  body += FilterForm(site, f);
  // Built for page 1, this leaves the page number out, so the download links name the whole
  // selection and not just the rows on screen.
  const std::string selection = FilterQuery(Filters{f.since, f.until, f.status, f.text, 1}, 1);
  body += "<div class=\"summary\"><p>" +
          Count(view.total, "submission", "submissions") +
          (f.status.empty() ? " (spam left out)" : "") + ", newest first. Times are in " + Text(site.zone) + ".</p>\n";
  body += "<p class=\"downloads\">Download these: <a href=\"" +
          Attr(site.base + "/export.csv" + selection) + "\" download>CSV</a> <a href=\"" +
          Attr(site.base + "/export.jsonl" + selection) + "\" download>JSON Lines</a></p></div>\n";
  // A store that does not exist yet is told apart from filters that match nothing; the first case
  // is decided before the rows are looked at.
  if (!view.stored) {
    body += "<p>No submissions are stored yet.</p>\n";
  } else if (view.rows.empty()) {
    body += "<p>No submission matches.</p>\n";
  } else {
    // Each cell below repeats its heading in data-label. On narrow screens the stylesheet hides
    // this head and prints the labels beside the values, so the two must be changed together.
    body += "<table class=\"submissions\">\n<thead><tr><th scope=\"col\">No.</th>"
            "<th scope=\"col\">Received</th><th scope=\"col\">Address</th>"
            "<th scope=\"col\">Status</th><th scope=\"col\">Fields</th></tr></thead>\n<tbody>\n";
    for (const Submission &s : view.rows) {
      const std::string id = std::to_string(s.id);
      body += "<tr><td class=\"id\" data-label=\"No.\"><a href=\"" +
              Attr(site.base + "/" + id) + "\" aria-label=\"Submission " + id + "\">" + id +
              "</a></td>";
      body += "<td class=\"received\" data-label=\"Received\">" + TimeElement(s.received, false) +
              "</td>";
      body += "<td data-label=\"Address\"><bdi>" + Text(s.remote_addr) + "</bdi></td>";
      body += "<td data-label=\"Status\">" + StatusBadge(s.status);
      // Delivery of the mail is tracked apart from the submission's status, so a failure is noted
      // next to a badge that may say something else.
      if (s.mail == MailState::kFailed) {
        body += "<span class=\"mail-note\">mail failed</span>";
      }
      body += "</td>";
      body += "<td class=\"fields\" data-label=\"Fields\">" + FieldSummary(s) + "</td></tr>\n";
    }
    body += "</tbody>\n</table>\n";
  }
  body += Pager(site, f, pages);
  return Layout(site, "Submissions", body);
}

std::string SubmissionPage(const Site &site, const Submission &s, const std::string &notice) {
  const std::string id = std::to_string(s.id);
  std::string body = "<p class=\"back\"><a href=\"" + Attr(site.base) +
                     "\">All submissions</a></p>\n<h1>Submission " + id + "</h1>\n";
  if (!notice.empty()) {
    body += "<p class=\"notice\" role=\"status\">" + Text(notice) + "</p>\n";
  }
  // Either part may be empty; the blank goes in only when both are there.
  std::string recorded = s.local_date;
  if (!recorded.empty() && !s.local_time.empty()) {
    recorded += ' ';
  }
  recorded += s.local_time;
  body += "<dl class=\"facts\">\n";
  // This time is computed from s.received and shown in the page's zone. The next fact shows the
  // date and time texts stored with the submission, without conversion.
  body += Fact("Received", TimeElement(s.received, true) + " <span class=\"muted\">(" +
                               Text(site.zone) + ")</span>");
  body += Fact("Recorded as", "<bdi>" + Text(recorded) + "</bdi> <span class=\"muted\">"
                              "(the server&#39;s clock)</span>");
  body += Fact("Address", s.remote_addr.empty() ? "<span class=\"muted\">none recorded</span>"
                                                : "<bdi>" + Text(s.remote_addr) + "</bdi>");
  body += Fact("Status", StatusBadge(s.status));
  body += Fact("Mail", MailFact(s));
  // Only an absent content type counts as unknown; one that is present but empty is shown as it
  // is.
  body += Fact("Content type", s.content_type
                                   ? "<bdi>" + Text(*s.content_type) + "</bdi>"
                                   : "<span class=\"muted\">unknown (delivered by a sweep)</span>");
  if (!s.archive.empty()) {
    body += Fact("Archived as", "<bdi>" + Text(s.archive) + "</bdi>");
  }
  body += "</dl>\n";

  body += "<h2>Fields</h2>\n";
  if (s.fields.empty()) {
    body += "<p class=\"muted\">No fields: the body was not a form.</p>\n";
  } else {
    body += "<table class=\"values\">\n<thead><tr><th scope=\"col\">Name</th>"
            "<th scope=\"col\">Value</th></tr></thead>\n<tbody>\n";
    // Names and values appear here in full, unlike in the list.
    for (const auto &[name, value] : s.fields) {
      body += "<tr><th scope=\"row\"><bdi>" + Text(name) + "</bdi></th><td><bdi>" + Text(value) +
              "</bdi></td></tr>\n";
    }
    body += "</tbody>\n</table>\n";
  }
  if (s.raw) {
    body += "<h2>Raw input</h2>\n<pre class=\"value\">" + Text(*s.raw) + "</pre>\n";
  }
  // The hint explains the escapes that TerminalSafe writes through ExactLines, so it has to follow
  // any change to them.
  body += "<h2>Record</h2>\n<p class=\"hint\">The record&#39;s bytes as they stood in the spool "
          "file: \\r is a carriage return, \\\\ a backslash, \\xHH a byte that is not UTF-8.</p>\n"
          "<pre>" + ExactLines(s.record) + "</pre>\n";

  body += "<h2>Actions</h2>\n<div class=\"actions\">\n";
  // Only the action that changes the present status is offered.
  if (s.status == Status::kSpam) {
    body += ActionForm(site, "/" + id + "/not-spam", "Not spam", nullptr);
  } else {
    body += ActionForm(site, "/" + id + "/spam", "Mark as spam", nullptr);
  }
  if (site.mail_on) {
    body += ActionForm(site, "/" + id + "/resend", "Send the mail again", "secondary");
  }
  // Deleting starts as a plain link, a GET that carries no token. The confirmation page's form
  // then posts to the same path with the token.
  body += "<a class=\"button danger\" href=\"" + Attr(site.base + "/" + id + "/delete") +
          "\">Delete…</a>\n</div>\n";
  if (!site.mail_on) {
    body += "<p class=\"hint\">Mail is off: [mail] to is not set in the configuration.</p>\n";
  }
  return Layout(site, "Submission " + id, body);
}

std::string ConfirmDeletePage(const Site &site, const Submission &s) {
  const std::string id = std::to_string(s.id);
  std::string body = "<p class=\"back\"><a href=\"" + Attr(site.base + "/" + id) +
                     "\">Back to submission " + id + "</a></p>\n<h1>Delete submission " + id +
                     "?</h1>\n";
  body += "<p>This removes the submission from the store";
  // The archived record is mentioned only if there is one, with the commas that fit it into the
  // sentence.
  if (!s.archive.empty()) {
    body += " and its archived record, <bdi>" + Text(s.archive) + "</bdi>,";
  }
  body += " for good. It cannot be undone.</p>\n<dl class=\"facts\">\n";
  body += Fact("Received", TimeElement(s.received, true));
  body += Fact("Address", "<bdi>" + Text(s.remote_addr) + "</bdi>");
  body += Fact("Fields", FieldSummary(s));
  body += "</dl>\n<div class=\"actions\">\n" +
          ActionForm(site, "/" + id + "/delete", "Delete for good", "danger") + "<a href=\"" +
          Attr(site.base + "/" + id) + "\">Keep it</a>\n</div>\n";
  return Layout(site, "Delete submission " + id, body);
}

// Title and text are plain text, escaped here for the body. Layout gets the unescaped title
// because it escapes it itself; passing the escaped one would show entities in the browser's
// title.
std::string MessagePage(const Site &site, const std::string &title, const std::string &text) {
  std::string body = "<h1>" + Text(title) + "</h1>\n<p>" + Text(text) + "</p>\n";
  // The link needs a base to point to and a user to be for, so a page for nobody ends without it.
  if (!site.base.empty() && !site.user.empty()) {
    body += "<p><a href=\"" + Attr(site.base) + "\">All submissions</a></p>\n";
  }
  return Layout(site, title, body);
}
