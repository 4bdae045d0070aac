// formspool-fcgi's entry point: a FastCGI responder that runs the capture
// program's request driver once per request, in long-lived workers.
#include "fcgi/responder.h"

int main(int argc, char **argv) { return RunResponder(argc, argv); }
