// The sendmail(8) notifier (placeholder for the settings; the notifier itself
// lands with the mail module).
#pragma once

#include <string>
#include <vector>

struct MailSettings {
  std::vector<std::string> to;
  std::string from;
  std::vector<std::string> sendmail = {"/usr/sbin/sendmail"};
  std::string subject = "Form submission";
  std::string reply_to_field;
  int timeout_seconds = 60;
  std::string host;
};
