// The owner's page's HTML: each page is made from what it shows, with every
// value that the page did not write itself passed through html.h. No page
// holds a script, an inline style or an event attribute; every form works
// without JavaScript.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deliver/submission.h"

// What every page needs to know about where it is and whom it is for.
struct Site {
  std::string base;   // the program's URL path (SCRIPT_NAME, as UrlPath writes it)
  std::string user;   // REMOTE_USER; empty on a page for nobody (403)
  std::string token;  // the form token for user, now
  std::string zone;   // the name the page gives its time zone
  bool mail_on = false;
};

// The list's filters as the query gave them, for the form and the links.
struct Filters {
  std::string since;   // YYYY-MM-DD, or ""
  std::string until;   // YYYY-MM-DD, or ""
  std::string status;  // "" (every status but spam), "all", or a status name
  std::string text;    // searched for in values and raw input
  int64_t page = 1;
};

// The query string ("?since=...&q=...", or "" for no filter) that selects
// filters at page; page 1 is left out.
std::string FilterQuery(const Filters &filters, int64_t page);

constexpr int64_t kPageSize = 50;

struct ListView {
  Filters filters;
  std::vector<Submission> rows;  // this page's, newest first
  int64_t total = 0;             // how many the filters select
  std::string notice;            // a line of the page's own text, or ""
  std::string error;             // what was wrong with the filters, or ""
  bool stored = true;            // false: no store exists yet
};

// The list: the filter form, the downloads of the selection, one row per
// submission (its number, the time received in the page's zone, the
// address, the status and its first fields) and the links between pages.
std::string ListPage(const Site &site, const ListView &view);

// One submission: what is known of it, every field in record order, its raw
// input, the record's bytes (as the terminal commands show them: CR as \r,
// bytes that are not UTF-8 as \xHH), and the forms of its actions.
std::string SubmissionPage(const Site &site, const Submission &submission,
                           const std::string &notice);

// The step before a deletion: what would go, and the form that deletes it.
std::string ConfirmDeletePage(const Site &site, const Submission &submission);

// A page that only says something: a refusal, a missing submission, a failure.
std::string MessagePage(const Site &site, const std::string &title, const std::string &text);
