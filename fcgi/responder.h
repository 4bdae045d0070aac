// formspool-fcgi, the FastCGI responder: a master process that holds the
// listening socket and keeps N workers (worker.h) accepting on it, replacing
// any that dies.
#pragma once

// Exit statuses.
constexpr int kResponderOk = 0;
constexpr int kResponderUsage = 64;     // wrong command line
constexpr int kResponderNoSocket = 69;  // no listening socket: none passed, or --listen failed
constexpr int kResponderLog = 73;       // the --log file cannot be opened

// The whole program: reads the command line, sets up the socket and runs the
// master until SIGTERM or SIGINT, which let the workers finish the requests
// in hand. SIGHUP opens the log anew, in the master and every worker.
int RunResponder(int argc, char **argv);
