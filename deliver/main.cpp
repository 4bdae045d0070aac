// formspool-post: the delivery stage, and the owner's commands.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "deliver/claim.h"
#include "deliver/config.h"
#include "deliver/delivery.h"
#include "deliver/exit_codes.h"
#include "deliver/export.h"
#include "deliver/log.h"
#include "deliver/mail.h"
#include "deliver/show.h"
#include "deliver/store.h"
#include "deliver/watch.h"
#include "deliver_settings.h"
#include "records/spool_name.h"

namespace {

// The help text is one literal joined at compile time, so FORMSPOOL_SPOOL_DIR and FORMSPOOL_CONFIG
// must be string literals themselves. The two paths it shows are the built-in ones, whatever a
// --config file sets.
constexpr char kUsage[] =
    "usage: formspool-post [--config FILE] SPOOL-FILE | SPOOL-DIRECTORY\n"
    "       formspool-post [--config FILE] sweep\n"
    "       formspool-post [--config FILE] watch\n"
    "       formspool-post [--config FILE] list [--since DATE] [--until DATE] [--status S]\n"
    "                                           [--search TEXT]\n"
    "       formspool-post [--config FILE] show ID\n"
    "       formspool-post [--config FILE] export --format csv|json [--since DATE]\n"
    "                                             [--until DATE] [--status S]\n"
    "       formspool-post [--config FILE] purge --older-than DAYS\n"
    "       formspool-post [--config FILE] delete ID\n"
    "       formspool-post [--config FILE] resend ID\n"
    "       formspool-post [--config FILE] check\n"
    "       formspool-post --help | --version\n"
    "\n"
    "Given a spool file (any argument holding a /), stores its submissions, archives\n"
    "the file and mails the owner; given the spool directory, or 'sweep', does that\n"
    "for every waiting file, finishes interrupted deliveries and retries mail.\n"
    "'watch' keeps running: it delivers each record once its writer has closed it,\n"
    "and sweeps every [watch] sweep_seconds as well; SIGTERM stops it.\n"
    "DATE is YYYY-MM-DD (local time); S is ok, spam, duplicate, truncated or failed.\n"
    "\n"
    "Spool directory: " FORMSPOOL_SPOOL_DIR "\n"
    "Configuration:   " FORMSPOOL_CONFIG "\n"
    "\n"
    "Exit status:\n"
    "   0  done; check found nothing wrong\n"
    "   1  check found something wrong\n"
    "  64  wrong command line\n"
    "  65  a file held no submission: moved to bad/\n"
    "  66  the file or directory to deliver does not exist\n"
    "  69  a mail could not be handed over: the submission is stored, mail is retried\n"
    "  73  a spool file could not be claimed or archived: left for a later run\n"
    "  74  the store could not be opened or written: records wait for a later run\n"
    "  75  the store was busy or out of reach: records wait for a later run\n"
    "  77  not a spool file in the spool directory: refused\n"
    "  78  the configuration file is not usable: records stay in the spool\n";

// The command line as main splits it: the first word that is not an option becomes the command,
// and what follows goes into `rest` unread, for the command to parse. `config_given` tells
// LoadConfig a path the user named from the built-in one.
struct Arguments {
  std::string config = FORMSPOOL_CONFIG;
  bool config_given = false;
  std::string command;
  std::vector<std::string> rest;
};

// Resolves links, "." and ".." through realpath. A path that cannot be resolved gives "", so two
// failures compare equal: a caller must rule out "" on one side before it compares.
std::string RealPath(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// What the path to deliver names: the spool directory itself (""), or the
// base name of a spool file in it. Null when it is neither: the stage reads
// nothing from anywhere else.
std::optional<std::string> SpoolTarget(const std::string &path, const std::string &spool_dir) {
  std::string spool = RealPath(spool_dir);
  // This has to come before the comparisons below. With a missing spool directory, a missing path
  // would also resolve to "" and be taken for the spool itself.
  if (spool.empty()) {
    return std::nullopt;
  }
  std::string trimmed = path;
  // "/a/spool//" becomes "/a/spool"; the size test keeps a lone "/" from being trimmed to nothing.
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  if (RealPath(trimmed) == spool) {
    return std::string();
  }
  // A path like "name/" has lost its only slash by now. rfind then gives npos, and npos + 1 wraps
  // to 0, so `dir` and `base` both become "name"; that did not resolve to the spool above, so the
  // test below turns it down.
  size_t slash = trimmed.rfind('/');
  // For a file directly under the root, substr(0, 0) would be empty, and an empty path does not
  // resolve.
  std::string dir = slash == 0 ? "/" : trimmed.substr(0, slash);
  std::string base = trimmed.substr(slash + 1);
  // Only the directory is resolved and compared, so it may be written in another way or reached
  // through a link. Whether the file exists is not asked here: a well-formed name that is missing
  // from the spool still gives a target.
  if (ParseSpoolName(base.c_str()) < 0 || RealPath(dir) != spool) {
    return std::nullopt;
  }
  return base;
}

// YYYY-MM-DD as local midnight, in UTC seconds.
std::optional<int64_t> ParseDate(const std::string &text) {
  struct tm local = {};
  // The %c catches anything after the day: "2024-05-01x" converts four items and is refused,
  // "2024-05" converts only two. The widths are upper limits, so "2024-5-1" is accepted as well.
  char extra = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &local.tm_year, &local.tm_mon, &local.tm_mday,
                  &extra) != 3) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, so 2024-05-01 becomes 124, 4, 1. With
  // tm_isdst at -1, mktime finds out itself whether summer time holds on that day; a fixed 0 would
  // put a summer midnight an hour off.
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  time_t when = mktime(&local);
  if (when == static_cast<time_t>(-1)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(when);
}

// A whole decimal number above zero, used for submission IDs and for the days of purge. Refusing 0
// there matters: a cutoff of zero days would be the present moment and cover everything received
// before it.
std::optional<int64_t> ParseId(const std::string &text) {
  char *end = nullptr;
  // strtoll reports overflow only through errno and leaves it alone on success, so an older error
  // has to be cleared first.
  errno = 0;
  long long id = std::strtoll(text.c_str(), &end, 10);
  // Empty text needs its own test, because strtoll then stops at the terminator just as it does
  // after a good number. In "12x" it stops at the x, which fails the second test.
  if (text.empty() || *end != '\0' || errno != 0 || id <= 0) {
    return std::nullopt;
  }
  return id;
}

// Run as root (by hand, or by a cron line without a user), the stage works as
// the spool directory's owner: a database, archive or folder that root made
// there would be one that the web server's user, which delivers the next
// submission, cannot write.
bool BecomeSpoolOwner(const std::string &spool_dir, Log &log) {
  struct stat st;
  // Nothing to change when not root, or when root owns the spool. A directory that cannot be
  // examined also counts as success here, which leaves the trouble to the steps that use it.
  if (geteuid() != 0 || stat(spool_dir.c_str(), &st) == -1 || st.st_uid == 0) {
    return true;
  }
  // The order is essential: once setuid has given up root, the process may no longer change its
  // groups. Called as root, setuid replaces the real, effective and saved IDs, so there is no way
  // back for the rest of the run.
  if (setgroups(0, nullptr) == -1 || setgid(st.st_gid) == -1 || setuid(st.st_uid) == -1) {
    log.Error(spool_dir + ": cannot take the spool's owner (uid " + std::to_string(st.st_uid) +
              "): " + std::strerror(errno));
    return false;
  }
  return true;
}

// Returns the exit status as well as printing, so that a caller can write `return Usage(...)` and
// stop before it touches the store.
int Usage(const std::string &why) {
  std::fprintf(stderr, "formspool-post: %s (formspool-post --help tells more)\n", why.c_str());
  return kExitUsage;
}

// One object runs one command. Each method checks its arguments first, then passes a lambda to
// Run, WithStore or ReadingStore, which open what it needs and call it inside Guarded, where
// exceptions become exit statuses. The configuration and log are held by reference and must
// outlive the object.
class Commands {
 public:
  Commands(const Config &config, Log &log) : config_(config), log_(log) {}

  // An empty target means the whole spool directory: SpoolTarget returns it for the directory's
  // own path, and main passes it for "sweep". The handoff is used only for a single file.
  int Deliver(const std::string &target) {
    Handoff handoff = Handoff::FromEnvironment();
    return Run([&](Delivery &delivery) {
      return target.empty() ? delivery.Sweep() : delivery.DeliverFile(target, handoff);
    });
  }

  int Watch() {
    // The :: is needed, because inside the class a plain Watch would find this method and not the
    // free function. Purge below does the same.
    return Run([&](Delivery &delivery) { return ::Watch(config_, delivery, log_); });
  }

  int Purge(const std::vector<std::string> &rest) {
    if (rest.size() != 2 || rest[0] != "--older-than") {
      return Usage("purge needs --older-than DAYS");
    }
    std::optional<int64_t> days = ParseId(rest[1]);
    if (!days) {
      return Usage("--older-than needs a whole number of days");
    }
    return WithStore([&](Store &store, Spool &spool) {
      // The cutoff is counted back from this moment, not from midnight: 30 days means 30 * 86400 =
      // 2592000 seconds ago.
      return ::Purge(store, spool, static_cast<int64_t>(time(nullptr)) - *days * 86400);
    });
  }

  int Delete(const std::vector<std::string> &rest) {
    std::optional<int64_t> id = rest.size() == 1 ? ParseId(rest[0]) : std::nullopt;
    if (!id) {
      return Usage("delete needs the ID of one submission");
    }
    return WithStore([&](Store &store, Spool &spool) {
      bool found = false;
      ExitCode code = Forget(store, spool, *id, &found);
      // `found` decides before `code` does: an ID that is not there gives kExitNoInput, whatever
      // Forget returned.
      if (!found) {
        std::fprintf(stderr, "formspool-post: no submission %lld\n", static_cast<long long>(*id));
        return kExitNoInput;
      }
      return code;
    });
  }

  int Resend(const std::vector<std::string> &rest) {
    std::optional<int64_t> id = rest.size() == 1 ? ParseId(rest[0]) : std::nullopt;
    if (!id) {
      return Usage("resend needs the ID of one submission");
    }
    // Checked before the store is opened. With no recipients Run gives Delivery no notifier, so a
    // mail set to pending here would have nothing to send it.
    if (config_.mail.to.empty()) {
      std::fprintf(stderr, "formspool-post: mail is off: [mail] to is not set\n");
      return kExitConfig;
    }
    return Run([&](Delivery &delivery) -> ExitCode {
      // The lambda receives only the Delivery, so it reaches the store through `store_`, which
      // WithStore has set by then. ResendMail only marks the submission; the mail itself is left
      // to the sweep, so the exit status is that of the whole sweep and not of this one mail.
      if (!store_->ResendMail(*id)) {
        std::fprintf(stderr, "formspool-post: no submission %lld\n", static_cast<long long>(*id));
        return kExitNoInput;
      }
      return delivery.Sweep();
    });
  }

  // list, show, export: read-only, and never creating a store that is not there.
  int List(const std::vector<std::string> &rest) {
    Selection selection;
    std::string error;
    // The null format pointer is allowed because `exporting` is false: ParseSelection touches
    // `format` only when exporting.
    if (!ParseSelection(rest, false, &selection, nullptr, &error)) {
      return Usage(error);
    }
    selection.without_record = true;
    TerminalCharset charset = TerminalCharsetFromLocale();
    return ReadingStore([&](Store &store) {
      // WriteList gets the scan itself and not a list of rows: it calls the lambda with a visitor,
      // which the store then runs for each selected submission.
      WriteList(stdout, [&](const auto &visit) { store.Scan(selection, visit); }, charset);
      return Flushed();
    });
  }

  int Show(const std::vector<std::string> &rest) {
    std::optional<int64_t> id = rest.size() == 1 ? ParseId(rest[0]) : std::nullopt;
    if (!id) {
      return Usage("show needs the ID of one submission");
    }
    return ReadingStore([&](Store &store) {
      std::optional<Submission> s = store.Get(*id);
      if (!s) {
        std::fprintf(stderr, "formspool-post: no submission %lld\n", static_cast<long long>(*id));
        return kExitNoInput;
      }
      WriteShow(stdout, *s, TerminalCharsetFromLocale());
      return Flushed();
    });
  }

  int Export(const std::vector<std::string> &rest) {
    Selection selection;
    std::string format;
    std::string error;
    if (!ParseSelection(rest, true, &selection, &format, &error)) {
      return Usage(error);
    }
    selection.without_record = true;
    return ReadingStore([&](Store &store) {
      SubmissionSource source = [&](const auto &visit) { store.Scan(selection, visit); };
      // Only WriteCsv reports whether it got through all rows, so this stays true for JSON. A
      // failed write to standard output is caught by Flushed in either format.
      bool whole = true;
      if (format == "csv") {
        whole = WriteCsv(stdout, source);
      } else {
        WriteJsonLines(stdout, source);
      }
      if (!whole) {
        log_.Error("the export was cut short: its rows could not be read back");
        return kExitSpool;
      }
      return Flushed();
    });
  }

  int Check();

 private:
  // Standard output written out; a full disk or a closed pipe is a failure
  // the caller must hear of, not a short file taken for a whole one.
  ExitCode Flushed() {
    // Both tests are needed: fflush reports a failure to write what is still buffered, while
    // ferror remembers one from an earlier write even if this last flush succeeds.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      log_.Error(std::string("cannot write the output: ") + std::strerror(errno));
      return kExitSpool;
    }
    return kExitOk;
  }

  // --since DATE, --until DATE, --status S, --search TEXT (list), and
  // --format csv|json (export).
  static bool ParseSelection(const std::vector<std::string> &rest, bool exporting,
                             Selection *selection, std::string *format, std::string *error) {
    // Options come in pairs of name and value, and each round consumes two words. An option given
    // twice keeps its last value.
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string &option = rest[i];
      if (i + 1 >= rest.size()) {
        *error = option + " needs a value";
        return false;
      }
      // `option` refers to the element itself, so it still names the option after i has moved on
      // to the value.
      const std::string &value = rest[++i];
      if (option == "--since" || option == "--until") {
        // The end of the range is exclusive: the PostgreSQL store selects received >= since and
        // received < until. The same date for both options therefore selects the 86400 seconds
        // that start at that midnight.
        std::optional<int64_t> when = ParseDate(value);
        if (!when) {
          *error = option + " needs a date as YYYY-MM-DD";
          return false;
        }
        // --until takes the whole of its day.
        (option == "--since" ? selection->since : selection->until) =
            option == "--since" ? *when : *when + 86400;
      } else if (option == "--status") {
        selection->status = ParseStatus(value);
        if (!selection->status) {
          *error = "--status needs ok, spam, duplicate, truncated or failed";
          return false;
        }
      } else if (option == "--search" && !exporting) {
        selection->text = value;
      } else if (option == "--format" && exporting) {
        if (value != "csv" && value != "json") {
          *error = "--format needs csv or json";
          return false;
        }
        *format = value;
      } else {
        *error = "unknown option " + option;
        return false;
      }
    }
    // `exporting` has to be tested first, since `format` is null when list calls this.
    if (exporting && format->empty()) {
      *error = "export needs --format csv or --format json";
      return false;
    }
    return true;
  }

  // Runs body, and tells a store or spool that fails it in one line and by
  // the exit status.
  template <typename F>
  int Guarded(F body) {
    try {
      // StoreError has its own handler because it alone carries `temporary`, which separates a
      // store worth trying again later from one that needs attention. Other runtime errors count
      // as spool failures; an exception of any other kind is not caught here.
      return body();
    } catch (const StoreError &e) {
      log_.Error(e.what());
      return e.temporary ? kExitStoreBusy : kExitStore;
    } catch (const std::runtime_error &e) {
      log_.Error(e.what());
      return kExitSpool;
    }
  }

  template <typename F>
  int WithStore(F body) {
    return Guarded([&] {
      // Built inside Guarded, so that a failure in either step becomes an exit status. The spool
      // comes first: if it throws, the database is not opened at all.
      Spool spool(config_.spool_dir, log_);
      store_ = OpenStore(config_.database);
      return body(*store_, spool);
    });
  }

  // For the commands that only read: no folders made, and no database made
  // where there is none yet.
  template <typename F>
  int ReadingStore(F body) {
    // Only a database that is a file can be looked for on disk; a PostgreSQL connection string is
    // not a path. No database yet counts as an empty result: the notice goes to standard error,
    // standard output stays empty and the status is success.
    if (!NamesPostgres(config_.database) && access(config_.database.c_str(), F_OK) == -1) {
      std::fprintf(stderr, "formspool-post: no submissions stored yet (%s does not exist)\n",
                   config_.database.c_str());
      return kExitOk;
    }
    return Guarded([&] {
      store_ = OpenStore(config_.database);
      return body(*store_);
    });
  }

  template <typename F>
  int Run(F body) {
    // The notifier and the Delivery live only as long as this lambda runs, so `body` must not keep
    // a reference to either. A null notifier is how Delivery learns that mail is off.
    return WithStore([&](Store &store, Spool &spool) {
      MailNotifier mail(config_.mail);
      Delivery delivery(config_, store, config_.mail.to.empty() ? nullptr : &mail, spool, log_);
      return body(delivery);
    });
  }

  const Config &config_;
  Log &log_;
  // Null until WithStore or ReadingStore opens it. Being a member, it stays open after they
  // return, until the object goes.
  std::unique_ptr<Store> store_;
};

// Collects findings instead of stopping at the first, then prints them together. Notes describe
// normal states; only an entry in `problems` makes the exit status kExitProblems.
int Commands::Check() {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  struct stat st;
  const std::string &spool = config_.spool_dir;
  if (stat(spool.c_str(), &st) == -1 || !S_ISDIR(st.st_mode)) {
    problems.push_back(spool + ": the spool directory does not exist");
  } else {
    // access() judges by the real user ID. BecomeSpoolOwner changed that one too, so a check
    // started by root tests the spool's owner, under whom root's deliveries run.
    if (access(spool.c_str(), W_OK | X_OK) == -1) {
      problems.push_back(spool + ": the spool directory is not writable by this user");
    }
    // 0007 picks out the bits for other users: 0755 leaves 5 and is reported, 0750 leaves 0.
    if ((st.st_mode & 0007) != 0) {
      problems.push_back(spool + ": other users can reach the spool directory; make it 0750");
    }
  }
  // An empty recipient list means that mail is off, and the other mail settings are then not
  // examined.
  if (!config_.mail.to.empty()) {
    std::string why = CheckMailSettings(config_.mail);
    if (!why.empty()) {
      problems.push_back("mail: " + why);
    } else if (access(config_.mail.sendmail[0].c_str(), X_OK) == -1) {
      problems.push_back(config_.mail.sendmail[0] + ": the sendmail command cannot be run");
    }
  }
  int code = WithStore([&](Store &store, Spool &spool_files) {
    for (const std::string &problem : store.Check()) {
      problems.push_back(problem);
    }
    bool failed = false;
    time_t now = time(nullptr);
    int waiting = 0;
    for (const std::string &name : spool_files.SpoolNames(&failed)) {
      struct stat file;
      // A file may be taken by a delivery between the listing and this stat; it then fails and the
      // file is not counted. The "5 minutes" in the message below is fixed text and has to follow
      // Spool::kGraceSeconds.
      if (stat((spool + "/" + name).c_str(), &file) == 0 &&
          now - file.st_mtime > Spool::kGraceSeconds) {
        ++waiting;
      }
    }
    if (waiting > 0) {
      problems.push_back(std::to_string(waiting) +
                         " spool file(s) older than 5 minutes wait for delivery; run the sweep");
    }
    // The count is also the condition, so an empty folder adds no line.
    if (size_t count = spool_files.CountIn("new")) {
      notes.push_back(std::to_string(count) +
                      " file(s) in new/ are being delivered or wait for the sweep");
    }
    if (size_t count = spool_files.CountIn("bad")) {
      notes.push_back(std::to_string(count) + " file(s) in bad/ held no submission");
    }
    Backlog backlog = store.Counts();
    notes.push_back(std::to_string(backlog.submissions) + " submission(s) stored in " +
                    StoreName(config_.database));
    // Pending mail is only a note, since a later sweep tries it again. Mail marked failed is a
    // problem, because it stays that way until the owner resends or deletes it.
    if (backlog.mail_pending > 0) {
      notes.push_back(std::to_string(backlog.mail_pending) + " mail(s) wait to be retried");
    }
    if (backlog.mail_failed > 0) {
      problems.push_back(std::to_string(backlog.mail_failed) +
                         " mail(s) failed for good; see the log, then resend or delete them");
    }
    return failed ? kExitSpool : kExitOk;
  });
  if (code != kExitOk && code != kExitSpool) {
    problems.push_back("the store cannot be opened: " + StoreName(config_.database));
  }
  std::printf("configuration: %s\n", config_.file.empty() ? "none (defaults)" : config_.file.c_str());
  std::printf("mail: %s\n", config_.mail.to.empty() ? "off" : "on");
  for (const std::string &note : notes) {
    std::printf("ok: %s\n", note.c_str());
  }
  for (const std::string &problem : problems) {
    std::printf("problem: %s\n", problem.c_str());
  }
  return problems.empty() ? kExitOk : kExitProblems;
}

}  // namespace

int main(int argc, char **argv) {
  // Everything the stage creates (database, archives, folders) is for the
  // server's user and group only.
  umask(027);
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // --config counts only before the command and only with a word after it. As the very last word
    // it becomes the command itself and ends as an unknown one.
    if (args.command.empty() && arg == "--config" && i + 1 < argc) {
      args.config = argv[++i];
      args.config_given = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "--version") {
      std::printf("formspool-post %s\n", FORMSPOOL_VERSION);
      return kExitOk;
    } else if (args.command.empty()) {
      args.command = arg;
    } else {
      args.rest.push_back(arg);
    }
  }
  if (args.command.empty()) {
    return Usage("nothing to do");
  }
  Log log;
  // Declared outside the try block because `commands` keeps a reference to it until main returns.
  Config config;
  try {
    config = LoadConfig(args.config, args.config_given, FORMSPOOL_SPOOL_DIR);
  } catch (const ConfigError &e) {
    log.Error(std::string(e.what()) + "; nothing delivered, the spool is left as it is");
    return kExitConfig;
  }
  // This comes after loading, which supplies the spool directory, and before the log file is
  // opened, so that a log file created by root's run belongs to the spool's owner.
  if (!BecomeSpoolOwner(config.spool_dir, log)) {
    return kExitRefused;
  }
  log.Open(config.log_file);
  Commands commands(config, log);
  const std::string &command = args.command;
  // A slash alone makes the word a path, so a spool file in the working directory has to be given
  // as "./NAME"; without the slash it is looked up as a command name.
  if (command.find('/') != std::string::npos) {
    if (!args.rest.empty()) {
      return Usage("one path at a time");
    }
    std::optional<std::string> target = SpoolTarget(command, config.spool_dir);
    if (!target) {
      struct stat st;
      // SpoolTarget gives the same null for a missing path and a foreign one. Only ENOENT is
      // reported as missing; a path that exists, or that cannot be examined for another reason, is
      // refused.
      if (stat(command.c_str(), &st) == -1 && errno == ENOENT) {
        log.Error(command + ": no such file or directory");
        return kExitNoInput;
      }
      log.Error(command + ": refused: only spool files in " + config.spool_dir +
                " (or the directory itself) are delivered");
      return kExitRefused;
    }
    return commands.Deliver(*target);
  }
  if (command == "sweep") {
    // The empty target takes the same route as naming the spool directory by its path.
    return args.rest.empty() ? commands.Deliver("") : Usage("sweep takes no arguments");
  }
  if (command == "watch") {
    return args.rest.empty() ? commands.Watch() : Usage("watch takes no arguments");
  }
  if (command == "list") {
    return commands.List(args.rest);
  }
  if (command == "show") {
    return commands.Show(args.rest);
  }
  if (command == "export") {
    return commands.Export(args.rest);
  }
  if (command == "purge") {
    return commands.Purge(args.rest);
  }
  if (command == "delete") {
    return commands.Delete(args.rest);
  }
  if (command == "resend") {
    return commands.Resend(args.rest);
  }
  if (command == "check") {
    return args.rest.empty() ? commands.Check() : Usage("check takes no arguments");
  }
  return Usage("unknown command " + command);
}
