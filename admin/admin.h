// formspool-admin: the owner's page, a CGI program over the delivery stage's
// store. One request from the CGI environment to the answer.
//
// The web server authenticates; without REMOTE_USER every request is refused
// (403) before anything is read. GET and HEAD only read. Each change (spam,
// not spam, resend, delete) is a POST that carries the user's form token
// (token.h); without a valid one it is refused (403) and nothing changes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "admin/cgi.h"

// What the program was built with.
struct AdminBuild {
  std::string config;     // the configuration file; a missing one gives the defaults
  std::string spool_dir;  // the spool directory: the default store and the tokens' key live there
};

// The file that holds the form tokens' key: admin.key in the spool directory,
// which only the web server's user may enter.
std::string TokenKeyPath(const std::string &spool_dir);

// Answers request on out, at `now` (seconds since the epoch, for tokens).
// Pages: GET "" (the list; its filters in the query), "/<id>" (one
// submission), "/<id>/delete" (the confirmation), "/export.csv" and
// "/export.jsonl" (the list's selection, as `formspool-post export` writes
// it), "/style.css". Changes: POST "/<id>/spam", "/<id>/not-spam",
// "/<id>/resend", "/<id>/delete", each answered by a redirect (303) to the
// page that shows the result.
void ServeAdmin(const Request &request, const AdminBuild &build, std::FILE *out, int64_t now);
