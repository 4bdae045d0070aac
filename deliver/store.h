// The store: where submissions are kept. One small interface, one file per
// kind of store; the delivery logic and the owner's commands never know which
// one they talk to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "deliver/submission.h"

// A store that cannot do what was asked. `temporary`: busy or unreachable,
// worth trying again later; otherwise broken (permissions, a damaged file).
struct StoreError : std::runtime_error {
  StoreError(const std::string &what, bool is_temporary)
      : std::runtime_error(what), temporary(is_temporary) {}
  bool temporary;
};

// Which submissions a listing or an export takes.
struct Selection {
  std::optional<int64_t> since;  // received at or after (UTC seconds)
  std::optional<int64_t> until;  // received before
  std::optional<Status> status;  // only these; without it, every status but spam
  bool every_status = false;     // spam too, when no status is given
  std::string text;              // a substring of some field value or the raw input
  bool newest_first = false;
  bool without_record = false;   // leave Submission::record empty (exports need no copy)
  int64_t limit = 0;             // 0: all
  int64_t offset = 0;
};

struct Backlog {
  int64_t submissions = 0;
  int64_t mail_pending = 0;
  int64_t mail_failed = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Stores the submissions of one batch in one transaction. A submission whose
  // key is stored already is left as it is (a delivery done again after a
  // crash). Inside the transaction, an ok submission identical to one from the
  // same address received less than `duplicate_seconds` before or after it
  // becomes a duplicate, and then needs no mail: of two twins stored at once
  // by two hosts, in whichever order, one is mailed. Sets each submission's
  // id, status and mail state to what the store holds.
  virtual void Put(std::vector<Submission> &batch, int64_t duplicate_seconds) = 0;

  virtual std::optional<Submission> Get(int64_t id) = 0;
  // Visits the selected submissions, oldest first unless asked otherwise.
  virtual void Scan(const Selection &selection,
                    const std::function<void(const Submission &)> &visit) = 0;
  virtual int64_t Count(const Selection &selection) = 0;

  // The ids of this host's submissions whose mail is pending and not claimed
  // by a run that is still within its lease.
  virtual std::vector<int64_t> MailDue(const std::string &host, int64_t now) = 0;
  // Claims the mail of one submission for this run until now + lease seconds
  // and counts an attempt; false when it is not pending, or claimed by
  // another run whose lease has not run out.
  virtual bool ClaimMail(int64_t id, int64_t now, int64_t lease) = 0;
  // Records how the claimed attempt went and releases the claim.
  virtual void RecordMail(int64_t id, MailState state, const std::string &error) = 0;
  // Makes the mail of a submission due again, with its attempts counted anew.
  virtual bool ResendMail(int64_t id) = 0;

  virtual bool SetStatus(int64_t id, Status status) = 0;
  // Removes one submission; returns what it was (for its archived file).
  virtual std::optional<Submission> Delete(int64_t id) = 0;
  // Removes every submission received before `before`; returns their
  // archived files.
  virtual std::vector<std::string> Purge(int64_t before) = 0;

  virtual Backlog Counts() = 0;
  // Problems with the store itself, for the check command; empty when none.
  virtual std::vector<std::string> Check() = 0;
};

// Whether a value or the raw input of `s` holds `text`: a Selection's search
// is over what the visitor wrote, not over field names.
bool Mentions(const Submission &s, const std::string &text);

// Whether `database` names a PostgreSQL server (a postgresql:// URI, or a
// libpq connection string such as "service=formspool") rather than a file.
bool NamesPostgres(const std::string &database);

// What to call the store in messages and in check's report: a file's path,
// or a server's host, port and database name, never a password or any other
// part of a connection string.
std::string StoreName(const std::string &database);

// Opens (and creates or upgrades) the store that `database` names.
std::unique_ptr<Store> OpenStore(const std::string &database);
