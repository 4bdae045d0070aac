// The program's entry point: the web server starts it once per request.
#include "request/driver.h"

int main(int argc, char **argv) { return RunRequest(argc, argv); }
