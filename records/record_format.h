// What a spool record looks like, and what the capture program tells the
// post-processor about the record it has just written. Both programs build on
// these names; change one side and the other reads records wrongly.
#pragma once

// A record starts with three header lines, "URL=<client address>",
// "Date=MM/DD/YY" and "Time=HH:MM:SS" (local time), then either one field line
// "name=value" per form item or one input line "Input = <raw body>".
constexpr char kAddressKey[] = "URL=";
constexpr char kDateKey[] = "Date=";
constexpr char kTimeKey[] = "Time=";
constexpr char kInputKey[] = "Input = ";

// Variables in the post-processor's environment, beside the server's own
// CONTENT_TYPE and CONTENT_LENGTH. A post-processor started by a sweep, or by
// an older capture program, sees none of them.
//
// The page the visitor was shown: "accepted" or "io-error".
constexpr char kAnswerVariable[] = "FORMSPOOL_ANSWER";
constexpr char kAnswerAccepted[] = "accepted";
constexpr char kAnswerIOError[] = "io-error";
// How many body bytes the record holds (before any decoding).
constexpr char kBodyBytesVariable[] = "FORMSPOOL_BODY_BYTES";
// Which record the other variables describe: "<device>:<inode>:<offset>" of the
// spool file and the byte offset at which the record starts in it. A
// post-processor that finds another file under the name (the number was
// claimed and taken again meanwhile) must not apply them to it.
constexpr char kRecordVariable[] = "FORMSPOOL_RECORD";

// Where a persistent responder that starts no post-processor hands the same
// variables to the delivery daemon instead: a Unix socket (SOCK_SEQPACKET) of
// this name in the spool directory, made by the daemon. One message per
// record, the lines "NAME=value\n" of the variables above, CONTENT_TYPE and
// CONTENT_LENGTH among them, sent before the record's file is closed for the
// last time, so that it is queued before the daemon learns of the record.
constexpr char kHandOffSocketName[] = "handoff.sock";
constexpr unsigned kLongestHandOff = 4096;
