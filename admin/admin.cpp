// Routing, the store's work and the answers of formspool-admin.
#include "admin/admin.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "admin/html.h"
#include "admin/pages.h"
#include "admin/stylesheet.h"
#include "admin/token.h"
#include "deliver/claim.h"
#include "deliver/config.h"
#include "deliver/delivery.h"
#include "deliver/export.h"
#include "deliver/log.h"
#include "deliver/store.h"

namespace {

// Answers one CGI request for the owner's page. Parse turns PATH_INFO into a Target, and Handler
// refuses the request or loads the configuration and dispatches to a read or a change. Reads of
// the list take their filters from the query through ReadFilters; Change checks the body, the
// token and the store before it alters a submission, then redirects to a URL whose query Notice
// turns into a sentence. Config, Site and the store, opened when first needed, are members that
// Handler's methods share, so Serve fills the first two before Dispatch runs. Serve turns store
// errors into error pages, except once a download's header is out.
constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kCss[] = "text/css; charset=utf-8";
constexpr char kCsvType[] = "text/csv; charset=utf-8";
constexpr char kJsonLinesType[] = "application/jsonl; charset=utf-8";
constexpr char kKeyFile[] = "admin.key";
constexpr char kProgram[] = "formspool-admin";
// The stylesheet's URL changes with its content, so a copy may be kept.
constexpr char kStylesheetCache[] = "private, max-age=86400";
// Bounds the page number from the query, since List multiplies it by kPageSize to get an offset.
constexpr int64_t kLargestPage = 1000000000;
constexpr int kDecimal = 10;
// struct tm counts years from 1900, so 2026 is held as 126.
constexpr int kYearOffset = 1900;
constexpr size_t kZoneAbbreviationSize = 64;

// What PATH_INFO asks for (see ServeAdmin); the actions take an id.
enum class Route {
  kList,     // "" or "/"
  kStyle,    // "/style.css"
  kCsv,      // "/export.csv"
  kJson,     // "/export.jsonl"
  kShow,     // "/<id>"
  kDelete,   // "/<id>/delete": the question on a GET, the deletion on a POST
  kSpam,     // "/<id>/spam"
  kNotSpam,  // "/<id>/not-spam"
  kResend,   // "/<id>/resend"
  kNone,     // anything else
};

// A default Target is what Parse returns for a path it does not know. PositiveNumber never yields
// 0, so an id of 0 means that the route names no submission.
struct Target {
  Route route = Route::kNone;
  int64_t id = 0;
};

// Takes bare decimal digits only, so each number has one spelling: "42" gives 42, while "", "0",
// "042", "+42" and "42x" give none.
std::optional<int64_t> PositiveNumber(std::string_view text) {
  // digits10 is 18 for int64_t and any 18-digit number fits, so this length check is what keeps
  // the loop below from overflowing. A number of 19 digits is refused even where it would fit.
  if (text.empty() || text.size() > std::numeric_limits<int64_t>::digits10 || text[0] == '0') {
    return std::nullopt;
  }
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    n = n * kDecimal + (c - '0');
  }
  return n;
}

// The fixed names are compared whole before an id is looked for. "/17/spam" has its second slash
// at 3, which gives the id 17 and the action "spam"; "/17/" and "/17/spam/" have the actions ""
// and "spam/", which match nothing and give kNone.
Target Parse(const std::string &path_info) {
  if (path_info.empty() || path_info == "/") {
    return {Route::kList, 0};
  }
  if (path_info == "/style.css") {
    return {Route::kStyle, 0};
  }
  if (path_info == "/export.csv") {
    return {Route::kCsv, 0};
  }
  if (path_info == "/export.jsonl") {
    return {Route::kJson, 0};
  }
  if (path_info[0] != '/') {
    return {};
  }
  const size_t slash = path_info.find('/', 1);
  // The id starts at 1, so its length is slash - 1; without a second slash npos takes the rest of
  // the path. "//delete" gives an empty id and so no target.
  const std::optional<int64_t> id =
      PositiveNumber(std::string_view(path_info).substr(1, slash == std::string::npos ? slash : slash - 1));
  if (!id) {
    return {};
  }
  if (slash == std::string::npos) {
    return {Route::kShow, *id};
  }
  const std::string action = path_info.substr(slash + 1);
  if (action == "delete") {
    return {Route::kDelete, *id};
  }
  if (action == "spam") {
    return {Route::kSpam, *id};
  }
  if (action == "not-spam") {
    return {Route::kNotSpam, *id};
  }
  if (action == "resend") {
    return {Route::kResend, *id};
  }
  return {};
}

// YYYY-MM-DD as the local midnight that starts it, plus `days`, in UTC
// seconds; none for anything else (2026-02-30 included).
std::optional<int64_t> LocalDay(const std::string &text, int days) {
  struct tm day = {};
  // Catches text after the day. A date read to its end leaves this unset and sscanf returns 3;
  // "2026-1-234" has the right length but fills it with the "4", so sscanf returns 4 and the text
  // is refused.
  char extra = 0;
  if (text.size() != std::strlen("YYYY-MM-DD") ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &day.tm_year, &day.tm_mon, &day.tm_mday,
                  &extra) != 3) {
    return std::nullopt;
  }
  // The fields as typed are kept for comparison, because mktime normalizes what is out of range
  // instead of failing: 2026-02-30 comes back as 2 March, and the differing month gives it away.
  const int year = day.tm_year;
  const int month = day.tm_mon;
  const int mday = day.tm_mday;
  day.tm_year -= kYearOffset;
  day.tm_mon -= 1;
  // A negative value makes mktime work out for itself whether summer time holds on that date.
  day.tm_isdst = -1;
  // mktime rewrites its argument, so the check runs on a copy and `day` keeps the plain fields for
  // the addition below.
  struct tm check = day;
  if (mktime(&check) == static_cast<time_t>(-1) || check.tm_year + kYearOffset != year ||
      check.tm_mon + 1 != month || check.tm_mday != mday) {
    return std::nullopt;
  }
  // The next day by the calendar, not 86,400 seconds on: a day with a
  // change of summer time is longer or shorter.
  day.tm_mday += days;
  day.tm_isdst = -1;
  // mktime also carries a day past the end of its month: 2026-01-31 plus one day is mday 32, which
  // becomes 1 February.
  const time_t when = mktime(&day);
  if (when == static_cast<time_t>(-1)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(when);
}

// The filters of the query, and the selection they make; false, with *error
// saying why, for one that cannot be read.
bool ReadFilters(const Params &query, Filters *filters, Selection *selection, std::string *error) {
  filters->since = FirstParam(query, "since").value_or("");
  filters->until = FirstParam(query, "until").value_or("");
  filters->status = FirstParam(query, "status").value_or("");
  filters->text = FirstParam(query, "q").value_or("");
  const std::string page = FirstParam(query, "page").value_or("");
  // Each filter that fails overwrites this, so of several bad ones the last checked is reported: a
  // bad "From" with a bad page gives the page message. An unreadable date or status is also
  // blanked in `filters`, which List passes on to the page.
  std::string problem;
  if (!filters->since.empty()) {
    selection->since = LocalDay(filters->since, 0);
    if (!selection->since) {
      problem = "From: expected a date as YYYY-MM-DD.";
      filters->since.clear();
    }
  }
  if (!filters->until.empty()) {
    // "To" takes the whole of its day.
    selection->until = LocalDay(filters->until, 1);
    if (!selection->until) {
      problem = "To: expected a date as YYYY-MM-DD.";
      filters->until.clear();
    }
  }
  // "all" is no status, so it sets its own flag and never reaches ParseStatus. An empty value sets
  // neither field and leaves Selection's defaults in force.
  if (filters->status == "all") {
    selection->every_status = true;
  } else if (!filters->status.empty()) {
    selection->status = ParseStatus(filters->status);
    if (!selection->status) {
      problem = "Status: expected ok, spam, duplicate, truncated or failed.";
      filters->status.clear();
    }
  }
  selection->text = filters->text;
  if (!page.empty()) {
    // A page of 0 is refused by PositiveNumber, so a page taken from the query is at least 1 and
    // the offset in List cannot be negative.
    const std::optional<int64_t> number = PositiveNumber(page);
    if (!number || *number > kLargestPage) {
      problem = "Page: expected a page number.";
    } else {
      filters->page = *number;
    }
  }
  *error = problem;
  return problem.empty();
}

// Puts the configured zone into TZ; returns how the page names the zone.
std::string UseTimeZone(const Config &config) {
  // An empty setting leaves the TZ that the process inherited in force.
  if (!config.admin_timezone.empty()) {
    setenv("TZ", config.admin_timezone.c_str(), 1);
  }
  // Makes the C library take up the TZ set above before a date is converted.
  tzset();
  const char *tz = std::getenv("TZ");
  if (tz != nullptr && *tz != '\0') {
    // POSIX allows a leading colon in TZ; it is dropped from the name shown, so ":Europe/Paris"
    // reads "Europe/Paris".
    return tz[0] == ':' ? tz + 1 : tz;
  }
  // Without TZ the zone has no name to quote, so the abbreviation that holds at this moment stands
  // in for it.
  const time_t now = time(nullptr);
  struct tm local = {};
  char abbreviation[kZoneAbbreviationSize] = "";
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(abbreviation, sizeof abbreviation, "%Z", &local);
  }
  return std::string(abbreviation) + ", the server's time zone";
}

// The fixed line that a redirect after a change asks the page to show.
std::string Notice(const Params &query) {
  // The value only picks one of the fixed sentences and is never shown itself, so a link with a
  // made-up `done` cannot put its own words on the page. An unknown value gives no notice.
  const std::string done = FirstParam(query, "done").value_or("");
  if (done == "spam") {
    return "Marked as spam: it is left out of the list and the exports unless you ask for spam.";
  }
  if (done == "not-spam") {
    return "Marked as not spam: its status is ok.";
  }
  if (done == "resent") {
    return "The mail is due again: the next run of formspool-post (the sweep) sends it.";
  }
  if (done == "deleted") {
    // The id is shown only after it has been read as a number; one that cannot be read gives the
    // sentence without it.
    const std::optional<int64_t> id = PositiveNumber(FirstParam(query, "id").value_or(""));
    return id ? "Submission " + std::to_string(*id) + " is deleted." : "The submission is deleted.";
  }
  return "";
}

void Answer(std::FILE *out, int status, const std::string &html, const Headers &extra = {}) {
  WriteHeader(out, status, kHtml, extra);
  std::fwrite(html.data(), 1, html.size(), out);
}

// A 303 makes the browser fetch the location with GET, so reloading the page it lands on does not
// send the form again.
void Redirect(std::FILE *out, const Site &site, const std::string &location) {
  const std::string html = MessagePage(site, "Done", "The change is made.");
  Answer(out, 303, html, {{"Location", location}});
}

// Serves a single request. It holds references to the request and the build, so both must outlive
// it.
class Handler {
 public:
  Handler(const Request &request, const AdminBuild &build, std::FILE *out, int64_t now)
      : request_(request), build_(build), out_(out), now_(now), log_(kProgram, false) {}

  void Serve() {
    // Before anything is read or opened: the web server's authentication
    // is the page's only door.
    if (request_.remote_user.empty()) {
      // site_ is still unfilled here, so an empty Site goes to the page.
      Answer(out_, 403, MessagePage(Site{}, "Forbidden",
                                    "This page answers only behind the web server's "
                                    "authentication, and the server named no user."));
      return;
    }
    // The script name becomes site_.base, the start of the redirects in Change, and those need a
    // path that begins with "/".
    if (request_.script_name.empty() || request_.script_name[0] != '/') {
      Answer(out_, 500, MessagePage(Site{}, "Server error",
                                    "The web server gave no SCRIPT_NAME: see the README for "
                                    "the server configuration."));
      return;
    }
    // Percent-encoding also covers CR and LF, so the base cannot break the Location header it is
    // later put into.
    site_.base = UrlPath(request_.script_name);
    site_.user = request_.remote_user;
    // The log's path comes from the configuration, so an error in loading it is told on the page
    // and not logged.
    try {
      config_ = LoadConfig(build_.config, false, build_.spool_dir);
    } catch (const ConfigError &e) {
      Fail(500, "The configuration cannot be used", e.what());
      return;
    }
    log_.Open(config_.log_file);
    // Must come before Dispatch, since LocalDay reads the dates of the query in this zone.
    site_.zone = UseTimeZone(config_);
    site_.mail_on = !config_.mail.to.empty();
    try {
      Dispatch();
    } catch (const StoreError &e) {
      log_.Error(e.what());
      // A temporary error answers 503, which tells the client that the same request may work
      // later; a lasting one answers 500.
      Fail(e.temporary ? 503 : 500,
           e.temporary ? "The store is busy" : "The store cannot be used", e.what());
    } catch (const std::runtime_error &e) {
      log_.Error(e.what());
      Fail(500, "Server error", e.what());
    }
  }

 private:
  // Works in two steps. The first switch settles unknown paths and sends the changes on; the
  // method check then turns away all but GET and HEAD, so the second switch only has reads left.
  void Dispatch() {
    const Target target = Parse(request_.path_info);
    const bool get = request_.method == "GET" || request_.method == "HEAD";
    const bool post = request_.method == "POST";
    switch (target.route) {
      case Route::kNone:
        Fail(404, "Not found", "There is no such page.");
        return;
      case Route::kSpam:
      case Route::kNotSpam:
      case Route::kResend:
        if (!post) {
          Answer(out_, 405, MessagePage(site_, "Method not allowed",
                                        "This address only takes the page's forms (POST)."),
                 {{"Allow", "POST"}});
          return;
        }
        Change(target);
        return;
      // The one route with two meanings: a POST deletes, and any other method falls through to the
      // check below, where a GET or HEAD goes on to the question.
      case Route::kDelete:
        if (post) {
          Change(target);
          return;
        }
        break;
      default:
        break;
    }
    if (!get) {
      Answer(out_, 405, MessagePage(site_, "Method not allowed", "This address is only read (GET)."),
             {{"Allow", target.route == Route::kDelete ? "GET, HEAD, POST" : "GET, HEAD"}});
      return;
    }
    switch (target.route) {
      case Route::kStyle:
        // Giving a Cache-Control here stops WriteHeader from adding its "no-store".
        WriteHeader(out_, 200, kCss, {{"Cache-Control", kStylesheetCache}});
        std::fputs(kStylesheet, out_);
        return;
      case Route::kList:
        List();
        return;
      case Route::kCsv:
      case Route::kJson:
        Download(target.route == Route::kCsv);
        return;
      case Route::kShow:
      case Route::kDelete:
        Show(target);
        return;
      default:
        return;
    }
  }

  void Fail(int status, const std::string &title, const std::string &text) {
    Answer(out_, status, MessagePage(site_, title, text));
  }

  // A PostgreSQL database is taken to be there without being asked. A missing file is treated as a
  // store with nothing in it, and the callers then leave it unopened.
  bool StoreExists() const {
    return NamesPostgres(config_.database) || access(config_.database.c_str(), F_OK) == 0;
  }

  // Opens the store on the first call and returns the same one after that. Callers ask StoreExists
  // first.
  Store &OpenedStore() {
    if (!store_) {
      store_ = OpenStore(config_.database);
    }
    return *store_;
  }

  void List() {
    ListView view;
    Selection selection;
    const bool readable = ReadFilters(request_.query, &view.filters, &selection, &view.error);
    view.notice = Notice(request_.query);
    view.stored = StoreExists();
    // With an unreadable filter nothing is queried, but the list page is still drawn with the
    // error on it and sent as a 400.
    if (readable && view.stored) {
      Store &store = OpenedStore();
      // Counted before limit and offset are set, so the total is that of the whole selection and
      // not of one page.
      view.total = store.Count(selection);
      selection.newest_first = true;
      selection.without_record = true;
      selection.limit = kPageSize;
      // Pages count from 1: page 1 starts at offset 0 and page 3 skips 2 * kPageSize rows.
      selection.offset = (view.filters.page - 1) * kPageSize;
      store.Scan(selection, [&view](const Submission &s) { view.rows.push_back(s); });
    }
    Answer(out_, readable ? 200 : 400, ListPage(site_, view));
  }

  void Download(bool csv) {
    Filters filters;
    Selection selection;
    std::string error;
    if (!ReadFilters(request_.query, &filters, &selection, &error)) {
      Fail(400, "The selection cannot be read", error);
      return;
    }
    // Opened and asked once before the header goes out, so that a store
    // that cannot be read is an error page, not an empty download.
    const bool stored = StoreExists();
    if (stored) {
      OpenedStore();
    }
    const std::string name = csv ? "submissions.csv" : "submissions.jsonl";
    WriteHeader(out_, 200, csv ? kCsvType : kJsonLinesType,
                {{"Content-Disposition", "attachment; filename=\"" + name + "\""}});
    if (!stored) {
      return;  // as `formspool-post export` writes nothing then
    }
    selection.without_record = true;
    // Hands the writer a way to run the scan, so rows go from the store to its visitor without
    // being collected here first. OpenedStore returns the store opened above.
    SubmissionSource source = [&](const auto &visit) { OpenedStore().Scan(selection, visit); };
    try {
      // WriteCsv reports a failure by its result; the comma expression makes the JSON Lines branch
      // yield false, so this message is logged for CSV alone.
      if (csv ? !WriteCsv(out_, source) : (WriteJsonLines(out_, source), false)) {
        log_.Error("the CSV download was cut short: its rows could not be read back");
      }
    } catch (const StoreError &e) {
      // The header is out: the download can only end short.
      log_.Error(std::string("the download was cut short: ") + e.what());
    }
  }

  // Signs with the same key file, user and clock that Change checks against. It must run before a
  // page with a form is built, because the page takes the token from site_.
  void UseToken() {
    site_.token = FormToken(LoadOrCreateKey(TokenKeyPath(build_.spool_dir)), site_.user, now_);
  }

  void Show(const Target &target) {
    // A missing store and an unknown id both end in the same 404.
    std::optional<Submission> s = StoreExists() ? OpenedStore().Get(target.id) : std::nullopt;
    if (!s) {
      Fail(404, "Not found", "There is no submission " + std::to_string(target.id) + ".");
      return;
    }
    UseToken();
    if (target.route == Route::kDelete) {
      Answer(out_, 200, ConfirmDeletePage(site_, *s));
    } else {
      Answer(out_, 200, SubmissionPage(site_, *s, Notice(request_.query)));
    }
  }

  // A POST that changes a submission: refused unless it carries the user's
  // token in a form body, and never from another site's page.
  void Change(const Target &target) {
    // An absent header is an empty string and passes; such a request is judged by its token.
    if (request_.fetch_site == "cross-site") {
      Fail(403, "Forbidden", "The form came from another site's page.");
      return;
    }
    // Comes before the token check because ReadRequest fills the form only for kForm. A POST
    // without a body passes through here and is refused below for want of a token.
    switch (request_.body) {
      case BodyState::kTooLarge:
        Fail(413, "Too large", "The form is larger than any of this page's.");
        return;
      case BodyState::kWrongType:
        Fail(415, "Not a form", "The request is not one of this page's forms.");
        return;
      case BodyState::kShort:
        Fail(400, "Cut short", "The form ended before its announced length.");
        return;
      default:
        break;
    }
    const std::string key = LoadOrCreateKey(TokenKeyPath(build_.spool_dir));
    const std::optional<std::string> token = FirstParam(request_.form, "token");
    if (!token || !TokenValid(key, site_.user, *token, now_)) {
      Fail(403, "Forbidden",
           "The form is out of date or did not come from this page: reload the page and try "
           "again.");
      return;
    }
    const std::string id = std::to_string(target.id);
    // Checked before the store is opened, so a resend with mail off changes nothing.
    if (target.route == Route::kResend && !site_.mail_on) {
      Fail(409, "Mail is off", "Mail is off: [mail] to is not set in the configuration.");
      return;
    }
    if (!StoreExists()) {
      Fail(404, "Not found", "There is no submission " + id + ".");
      return;
    }
    Store &store = OpenedStore();
    // Each case sets this, the location and the log's words; nothing is sent until it has been
    // checked, so an unknown id gets a 404 even though its location is already built.
    bool found = false;
    // With the base "/admin" and id 17, marking as spam leads to "/admin/17?done=spam", which Show
    // answers with the matching notice.
    std::string location = site_.base + "/" + id;
    const char *done = "";  // for the log: "<user> <done> submission <id>"
    switch (target.route) {
      case Route::kSpam:
        found = store.SetStatus(target.id, Status::kSpam);
        location += "?done=spam";
        done = "marked as spam";
        break;
      case Route::kNotSpam:
        found = store.SetStatus(target.id, Status::kOk);
        location += "?done=not-spam";
        done = "marked as not spam";
        break;
      case Route::kResend:
        found = store.ResendMail(target.id);
        location += "?done=resent";
        done = "made the mail due again for";
        break;
      case Route::kDelete: {
        Spool spool(config_.spool_dir, log_);
        // Forget is given the spool as well as the store because a submission's archived record
        // has to go too. Any result but kExitOk ends the request before the redirect and the log
        // line.
        if (Forget(store, spool, target.id, &found) != kExitOk) {
          Fail(500, "Not deleted",
               "The archived record of submission " + id +
                   " could not be removed, so the submission is kept; the server's log says why.");
          return;
        }
        // A deleted submission has no page to return to, so this leads to the list and carries the
        // id for Notice to name.
        location = site_.base + "?done=deleted&id=" + id;
        done = "deleted";
        break;
      }
      // Not reached: Dispatch passes on only the four routes above.
      default:
        return;
    }
    if (!found) {
      Fail(404, "Not found", "There is no submission " + id + ".");
      return;
    }
    log_.Info(site_.user + " " + done + " submission " + id);
    Redirect(out_, site_, location);
  }

  const Request &request_;
  const AdminBuild &build_;
  std::FILE *out_;
  // One clock reading for the whole request, used both to make a token and to check one.
  int64_t now_;
  Log log_;
  Config config_;
  Site site_;
  // Empty until OpenedStore is called. As the last member it is destroyed first, while the log and
  // the configuration still exist.
  std::unique_ptr<Store> store_;
};

}  // namespace

std::string TokenKeyPath(const std::string &spool_dir) { return spool_dir + "/" + kKeyFile; }

void ServeAdmin(const Request &request, const AdminBuild &build, std::FILE *out, int64_t now) {
  Handler(request, build, out, now).Serve();
}
