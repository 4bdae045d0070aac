// formspool-admin: the owner's page, run by the web server once per request.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "admin/admin.h"
#include "admin/cgi.h"
#include "deliver_settings.h"

int main() {
  // What the page creates (the tokens' key, the stage's folders) is for the
  // server's user and group only.
  umask(027);
  const Request request = ReadRequest(stdin);
  ServeAdmin(request, AdminBuild{FORMSPOOL_CONFIG, FORMSPOOL_SPOOL_DIR}, stdout,
             static_cast<int64_t>(time(nullptr)));
  return std::fflush(stdout) == 0 ? 0 : 1;
}
