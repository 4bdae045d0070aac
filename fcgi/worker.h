// A worker: one process that accepts FastCGI requests on the shared listening
// socket, one at a time, and runs each through the request driver, the same
// code that the CGI formspool runs for its one request.
#pragma once

#include <fcgiapp.h>

// Serves requests on `listen_fd` (non-blocking, shared with the other
// workers) until SIGUSR1 (from the master, or from the kernel when the
// master dies): the request in hand is finished first. SIGHUP opens the log
// anew. SIGTERM is ignored, as the driver ignores it during a request: a
// server's or an operator's SIGTERM must not cut a record short; signal the
// master instead. Returns the worker's exit status.
int RunWorker(int listen_fd, int master_pid);

// Runs one accepted request through the driver: its parameters as the whole
// environment, its body as standard input, its output stream as standard
// output, and its error stream (with the responder's log) as standard error;
// the body buffer cleared first. Every request starts from the same state,
// whatever the one before it left.
void ServeRequest(FCGX_Request *request);

// Serves every request already queued on `listen_fd` (non-blocking), then
// returns: for the fuzzer, which queues one connection at a time. Both this and
// RunWorker need FCGX_Init called first, as the master does.
void ServeQueued(int listen_fd);
