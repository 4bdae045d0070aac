// The delivery logic.
#include "deliver/delivery.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "deliver/log.h"
#include "records/record_format.h"
#include "records/spool_name.h"
#include "records/spool_read.h"

namespace {

// What the capture program records of a body at most (its build setting),
// for when it does not say how much it recorded.
constexpr long long kDefaultBodyLimit = FORMSPOOL_BODY_LIMIT;
// A mail attempt's claim lasts this much longer than the mail's own timeout,
// so that a run that died holding it does not keep the mail back for long.
constexpr int64_t kMailLeaseMargin = 60;

std::optional<long long> Integer(const char *text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  errno = 0;
  char *end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (end == text || errno != 0) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> Text(const char *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// The record's local date and time (MM/DD/YY, HH:MM:SS) in UTC, read in this
// host's time zone, which is the capture program's too.
std::optional<int64_t> LocalToUtc(const std::string &date, const std::string &time) {
  struct tm local = {};
  if (std::sscanf(date.c_str(), "%2d/%2d/%2d", &local.tm_mon, &local.tm_mday, &local.tm_year) !=
          3 ||
      std::sscanf(time.c_str(), "%2d:%2d:%2d", &local.tm_hour, &local.tm_min, &local.tm_sec) != 3) {
    return std::nullopt;
  }
  local.tm_mon -= 1;
  local.tm_year += 100;  // YY is in 2000-2099
  local.tm_isdst = -1;
  time_t utc = mktime(&local);
  if (utc == static_cast<time_t>(-1)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(utc);
}

// A body of a single line of form encoding, as a sweep finds one without its
// content type: a form posted with a charset parameter, recorded raw.
bool LooksFormEncoded(const std::string &input) {
  if (input.empty() || input.find('=') == std::string::npos) {
    return false;
  }
  for (char c : input) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c != '\0' && std::strchr("%+=&-._*~", c) != nullptr);
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool HoneypotFilled(const Fields &fields, const std::string &honeypot) {
  if (honeypot.empty()) {
    return false;
  }
  for (const auto &[name, value] : fields) {
    if (name == honeypot && !value.empty()) {
      return true;
    }
  }
  return false;
}

struct FilePlan {
  bool bad = false;
  std::vector<Submission> submissions;
  std::vector<std::string> parts;  // each record's bytes, for the archive
};

}  // namespace

Handoff Handoff::FromEnvironment() {
  return From([](const char *name) -> const char * { return std::getenv(name); });
}

Handoff Handoff::From(const std::function<const char *(const char *)> &get) {
  Handoff handoff;
  handoff.content_type = Text(get("CONTENT_TYPE"));
  handoff.content_length = Integer(get("CONTENT_LENGTH"));
  handoff.answer = Text(get(kAnswerVariable));
  handoff.body_bytes = Integer(get(kBodyBytesVariable));
  if (const char *id = get(kRecordVariable)) {
    RecordId record;
    if (std::sscanf(id, "%llu:%llu:%llu", &record.device, &record.inode, &record.offset) == 3) {
      handoff.record = record;
    }
  }
  return handoff;
}

Delivery::Delivery(const Config &config, Store &store, Notifier *notifier, Spool &spool,
                   Log &log)
    : config_(config), store_(store), notifier_(notifier), spool_(spool), log_(log) {}

namespace {

// Whether the hand-off of a run for one file describes this record of it.
bool Describes(const Handoff &handoff, const ClaimedFile &file, uint64_t offset, size_t count) {
  if (handoff.record) {
    return handoff.record->device == static_cast<unsigned long long>(file.st.st_dev) &&
           handoff.record->inode == static_cast<unsigned long long>(file.st.st_ino) &&
           handoff.record->offset == offset;
  }
  // An older capture program names no record: only a file of one can be meant.
  return count == 1;
}

// Where a record stands and what it holds, on this host: the same however
// often, and under whatever name, its file is delivered. A file of one record
// never changes once written, so its modification time (to the nanosecond)
// tells it from a later file that got the same inode; the records of the last
// spool name, which grows, are told apart by their place and bytes.
std::string SubmissionKey(const std::string &host, const ClaimedFile &file,
                          const SpoolRecord &record, bool many) {
  char key[160];
  if (many) {
    std::snprintf(key, sizeof key, "/%llu/%zu/%016llx",
                  static_cast<unsigned long long>(file.st.st_ino), record.offset,
                  static_cast<unsigned long long>(Fnv1a(record.bytes)));
  } else {
    std::snprintf(key, sizeof key, "/%llu/%lld.%09ld/%016llx",
                  static_cast<unsigned long long>(file.st.st_ino),
                  static_cast<long long>(file.st.st_mtim.tv_sec), file.st.st_mtim.tv_nsec,
                  static_cast<unsigned long long>(Fnv1a(record.bytes)));
  }
  return host + key;
}

Submission Build(const Config &config, const ClaimedFile &file, const SpoolRecord &record,
                 size_t index, size_t count, const Handoff *told) {
  Submission s;
  s.host = config.host;
  s.key = SubmissionKey(config.host, file, record, count > 1);
  // The file's own time says when it was written; only the earlier records of
  // a file of several have nothing better than their recorded local time.
  s.received = static_cast<int64_t>(file.st.st_mtime);
  if (index + 1 < count) {
    s.received = LocalToUtc(record.date, record.time).value_or(s.received);
  }
  s.local_date = record.date;
  s.local_time = record.time;
  s.remote_addr = record.address;
  s.record = record.bytes;
  s.archive = config.keep_archive ? Spool::ArchiveName(file.name, index, count) : "";
  bool exact_form = false;
  if (told != nullptr) {
    s.content_type = told->content_type;
    exact_form = told->content_type && *told->content_type == "application/x-www-form-urlencoded";
  }
  if (record.is_input && !exact_form) {
    s.raw = record.input;
    bool form = s.content_type ? IsFormType(*s.content_type) : LooksFormEncoded(record.input);
    if (form) {
      s.fields = DecodeFormBody(record.input);
    }
  } else if (record.is_input) {
    // The form type exactly is never recorded raw: this is a form whose first
    // field is named "Input " and whose value begins with a space.
    bool complete = true;
    s.fields = ReadFieldLines(std::string_view(record.bytes).substr(record.body_offset), &complete);
  } else {
    s.fields = record.fields;
  }

  bool truncated = !record.complete;
  if (told != nullptr && told->content_length) {
    long long recorded = told->body_bytes.value_or(
        s.raw ? static_cast<long long>(s.raw->size())
              : std::min(*told->content_length, kDefaultBodyLimit));
    truncated = truncated || *told->content_length > recorded;
  }
  if (HoneypotFilled(s.fields, config.honeypot)) {
    s.status = Status::kSpam;
  } else if (told != nullptr && told->answer && *told->answer == kAnswerIOError) {
    s.status = Status::kFailed;
  } else if (truncated) {
    s.status = Status::kTruncated;
  }
  bool mail_due = s.status == Status::kOk || s.status == Status::kTruncated;
  s.mail = !config.mail.to.empty() && mail_due ? MailState::kPending : MailState::kNone;
  return s;
}

FilePlan Plan(const Config &config, const ClaimedFile &file, const Delivery::HandoffFor &told_of) {
  FilePlan plan;
  bool many = ParseSpoolName(file.spool_name.c_str()) == kLastSpoolNumber;
  auto records = ReadSpoolFile(file.content, many);
  if (!records) {
    plan.bad = true;
    return plan;
  }
  for (size_t i = 0; i < records->size(); ++i) {
    const SpoolRecord &record = (*records)[i];
    plan.parts.push_back(record.bytes);
    const Handoff *told = told_of ? told_of(file, record.offset, records->size()) : nullptr;
    // A record without a body is a request without one (a GET, a HEAD),
    // unless the capture program says that a body of some type came.
    if (!record.has_body && (told == nullptr || !told->content_type)) {
      continue;
    }
    plan.submissions.push_back(Build(config, file, record, i, records->size(), told));
  }
  if (plan.submissions.empty()) {
    plan.bad = true;
  }
  return plan;
}

}  // namespace

ExitCode Delivery::DeliverClaimed(std::vector<ClaimedFile> files, const HandoffFor &told) {
  ExitCode code = kExitOk;
  std::vector<ClaimedFile> good, bad;
  std::vector<Submission> batch;
  std::vector<std::vector<std::string>> parts;
  for (ClaimedFile &file : files) {
    FilePlan plan = Plan(config_, file, told);
    if (plan.bad) {
      log_.Error(spool_.Dir() + "/" + file.spool_name + ": holds no submission; moved to bad/" +
                 file.name);
      code = Worse(code, kExitBadRecord);
      bad.push_back(std::move(file));
      continue;
    }
    for (Submission &s : plan.submissions) {
      batch.push_back(std::move(s));
    }
    parts.push_back(std::move(plan.parts));
    good.push_back(std::move(file));
  }
  if (!batch.empty()) {
    try {
      store_.Put(batch, config_.duplicate_seconds);
    } catch (const StoreError &e) {
      log_.Error(std::string("cannot store ") + std::to_string(batch.size()) +
                 " submission(s); they wait in " + spool_.Dir() + " for a later run: " +
                 e.what());
      return Worse(code, e.temporary ? kExitStoreBusy : kExitStore);
    }
  }
  auto records_of = [&](const ClaimedFile &file) {
    return parts[static_cast<size_t>(&file - good.data())];
  };
  if (!spool_.Archive(good, records_of, config_.keep_archive)) {
    code = Worse(code, kExitSpool);
  }
  if (!bad.empty() && !spool_.Reject(bad)) {
    code = Worse(code, kExitSpool);
  }
  // The locks go before the mail is tried: a slow mail system must not hold
  // up the requests and runs that wait for these files.
  good.clear();
  bad.clear();
  if (Stopping()) {
    return code;  // the mails are stored as pending: the next sweep sends them
  }
  std::vector<int64_t> due;
  for (const Submission &s : batch) {
    if (s.mail == MailState::kPending) {
      due.push_back(s.id);
    }
  }
  return Worse(code, SendMail(due));
}

ExitCode Delivery::SendMail(const std::vector<int64_t> &ids) {
  if (notifier_ == nullptr || ids.empty()) {
    return kExitOk;
  }
  ExitCode code = kExitOk;
  try {
    for (int64_t id : ids) {
      int64_t now = static_cast<int64_t>(time(nullptr));
      if (!store_.ClaimMail(id, now, config_.mail.timeout_seconds + kMailLeaseMargin)) {
        continue;  // sent meanwhile, or being sent by another run
      }
      std::optional<Submission> s = store_.Get(id);
      if (!s) {
        continue;
      }
      NotifyResult result = notifier_->Notify(*s);
      if (result.handed_over) {
        store_.RecordMail(id, MailState::kSent, "");
        continue;
      }
      bool last = s->mail_attempts >= config_.mail_attempts;
      store_.RecordMail(id, last ? MailState::kFailed : MailState::kPending, result.error);
      log_.Error("submission " + std::to_string(id) + ": mail not handed over (attempt " +
                 std::to_string(s->mail_attempts) + " of " +
                 std::to_string(config_.mail_attempts) + (last ? ", giving up" : "") +
                 "): " + result.error);
      code = kExitMail;
    }
  } catch (const StoreError &e) {
    log_.Error(std::string("cannot record a mail's outcome: ") + e.what());
    return e.temporary ? kExitStoreBusy : kExitStore;
  }
  return code;
}

ExitCode Delivery::DeliverFile(const std::string &spool_name, const Handoff &handoff) {
  bool failed = false;
  std::vector<ClaimedFile> files = spool_.Claim({spool_name}, true, true, &failed);
  ExitCode code = failed ? kExitSpool : kExitOk;
  if (files.empty()) {
    return code;
  }
  auto told = [&](const ClaimedFile &file, uint64_t offset, size_t count) -> const Handoff * {
    return Describes(handoff, file, offset, count) ? &handoff : nullptr;
  };
  return Worse(code, DeliverClaimed(std::move(files), told));
}

std::vector<ClaimedFile> Delivery::ClaimNames(
    const std::vector<std::string> &names, std::vector<std::string> *busy, bool *failed,
    const std::function<bool(const struct stat &)> &finished) {
  return spool_.Claim(names, false, true, failed, busy, finished);
}

size_t Delivery::other_descriptors_ = 64;

void Delivery::KeepDescriptors(size_t count) { other_descriptors_ = 64 + count; }

// A whole batch of locks must fit beside the store's own descriptors and
// whatever else the process keeps open.
size_t Delivery::FilesPerBatch() {
  struct rlimit open_files;
  size_t per_batch = Delivery::kBatch;
  const rlim_t others = other_descriptors_;
  if (getrlimit(RLIMIT_NOFILE, &open_files) == 0) {
    open_files.rlim_cur = std::max<rlim_t>(
        open_files.rlim_cur, std::min<rlim_t>(open_files.rlim_max, Delivery::kBatch + others));
    setrlimit(RLIMIT_NOFILE, &open_files);
    per_batch = open_files.rlim_cur > others + 16
                    ? std::min<size_t>(Delivery::kBatch, open_files.rlim_cur - others)
                    : 16;
  }
  return per_batch;
}

ExitCode Delivery::DeliverNames(const std::vector<std::string> &names,
                                std::vector<std::string> *busy, const HandoffFor &told) {
  bool failed = false;
  ExitCode code = kExitOk;
  size_t per_batch = FilesPerBatch();
  // A store out of reach fails every batch alike: the first says why, and
  // the rest wait where they are.
  for (size_t at = 0; at < names.size() && code != kExitStoreBusy && !Stopping();
       at += per_batch) {
    std::vector<std::string> some(names.begin() + static_cast<long>(at),
                                  names.begin() + static_cast<long>(std::min(at + per_batch,
                                                                             names.size())));
    std::vector<ClaimedFile> files = spool_.Claim(some, false, false, &failed, busy);
    if (!files.empty()) {
      code = Worse(code, DeliverClaimed(std::move(files), told));
    }
  }
  return failed ? Worse(code, kExitSpool) : code;
}

ExitCode Delivery::Sweep(std::vector<std::string> *busy, const HandoffFor &told) {
  bool failed = false;
  ExitCode code = kExitOk;
  size_t per_batch = FilesPerBatch();
  auto go_on = [&] { return code != kExitStoreBusy && !Stopping(); };
  // What crashed runs left first: their spool names may still stand.
  std::vector<ClaimedFile> leftovers = spool_.Leftovers(&failed);
  while (!leftovers.empty() && go_on()) {
    size_t take = std::min(per_batch, leftovers.size());
    std::vector<ClaimedFile> batch(std::make_move_iterator(leftovers.end() -
                                                           static_cast<std::ptrdiff_t>(take)),
                                   std::make_move_iterator(leftovers.end()));
    leftovers.resize(leftovers.size() - take);
    code = Worse(code, DeliverClaimed(std::move(batch), told));
  }
  // Leftovers not taken unlock as they go; the next run finds them again.
  leftovers.clear();
  if (go_on()) {
    code = Worse(code, DeliverNames(spool_.SpoolNames(&failed), busy, told));
  }
  if (failed) {
    code = Worse(code, kExitSpool);
  }
  if (!go_on()) {
    return code;
  }
  try {
    code = Worse(code, SendMail(store_.MailDue(config_.host, static_cast<int64_t>(time(nullptr)))));
    if (config_.retention_days > 0) {
      int64_t before = static_cast<int64_t>(time(nullptr)) - int64_t{config_.retention_days} * 86400;
      code = Worse(code, Purge(store_, spool_, before));
    }
  } catch (const StoreError &e) {
    log_.Error(std::string("cannot retry mail or purge: ") + e.what());
    code = Worse(code, e.temporary ? kExitStoreBusy : kExitStore);
  }
  return code;
}

ExitCode Purge(Store &store, Spool &spool, int64_t before) {
  // The archived files go first: a crash then leaves rows without files,
  // which the next purge removes, never files that no row names.
  Selection old;
  old.until = before;
  old.every_status = true;
  old.without_record = true;
  bool ok = true;
  store.Scan(old, [&](const Submission &s) { ok = spool.RemoveArchived(s.archive) && ok; });
  if (!ok) {
    return kExitSpool;
  }
  store.Purge(before);
  return kExitOk;
}

ExitCode Forget(Store &store, Spool &spool, int64_t id, bool *found) {
  std::optional<Submission> s = store.Get(id);
  *found = s.has_value();
  if (!s) {
    return kExitOk;
  }
  if (!spool.RemoveArchived(s->archive)) {
    return kExitSpool;
  }
  store.Delete(id);
  return kExitOk;
}
