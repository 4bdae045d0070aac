// The CGI header and the three pages, exactly as the program writes them
// (with "\n" line ends: the Windows suite turns them into what text mode
// writes).
#pragma once

#include <string>

inline const std::string kHeader = "Content-type: text/html\n\n";

// The page body after the header, for the answers that web servers pass on.
inline std::string SuccessBody(const std::string &href) {
  return "<HEAD><TITLE>Submitted OK</TITLE></HEAD>\n"
         "<BODY><h2>Your information has been accepted.  Thank You!</h2>\n"
         "<h3><A href=\"" +
         href + "\">Return</a></h3></BODY>\n";
}

inline std::string IOErrorBody(const std::string &href) {
  return "<HEAD><TITLE>Server file I/O error</TITLE></HEAD>\n"
         "<BODY><h2>Your information could not be accepted\n"
         "due to a file I/O error at the server.</h2>\n"
         "<h3><A href=\"" +
         href + "\">Return</a></h3></BODY>\n";
}

inline std::string OpenFailureBody(const std::string &name) {
  return "<HEAD><TITLE>Error: cannot open file</TITLE></HEAD>\n"
         "<BODY><H1>Error: cannot open file</H1>\n"
         "The file " +
         name + " could not be opened.\n</BODY>\n";
}

// The whole output: the header and the page.
inline std::string SuccessPage(const std::string &href) { return kHeader + SuccessBody(href); }
inline std::string IOErrorPage(const std::string &href) { return kHeader + IOErrorBody(href); }
inline std::string OpenFailurePage(const std::string &name) {
  return kHeader + OpenFailureBody(name);
}
