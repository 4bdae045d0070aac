// The program's entry point: the web server starts it once per request.
#include "request/driver.h"

int main() { return RunRequest(); }
