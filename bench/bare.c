/* The bare floor: a static program that only prints the page. */
#include <stdio.h>

int main(void) {
  fputs("Content-type: text/html\n\n<HEAD><TITLE>Submitted OK</TITLE></HEAD>\n"
        "<BODY><h2>Your information has been accepted.  Thank You!</h2>\n"
        "<h3><A href=\"\">Return</a></h3></BODY>\n", stdout);
  return 0;
}
