cmake_minimum_required(VERSION 3.20)
# Runs the Windows test build once under Wine with a form POST and checks the
# page and the record, with the CR LF line ends of text mode.
# cmake -DWINE=... -DPROGRAM=...exe -DWORK=dir -P wine_smoke.cmake
file(REMOVE_RECURSE ${WORK}/spool ${WORK}/run)
file(MAKE_DIRECTORY ${WORK}/run/spool)
file(WRITE ${WORK}/run/body "name=Ann+Lee&msg=Hi%21")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${WORK}/wineprefix WINEDEBUG=-all TZ=UTC0
          CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=22
          REMOTE_ADDR=192.0.2.7 HTTP_REFERER=http://example.test/form.html
          ${WINE} ${PROGRAM}
  WORKING_DIRECTORY ${WORK}/run
  INPUT_FILE ${WORK}/run/body
  OUTPUT_FILE ${WORK}/run/page.out
  # A hang fails the check instead of holding it.
  TIMEOUT 120
  RESULT_VARIABLE status)
# Compared as hexadecimal: CMake's text reads drop the CR bytes.
file(READ ${WORK}/run/page.out page)
string(CONCAT expected "Content-type: text/html\r\n\r\n<HEAD><TITLE>Submitted OK</TITLE></HEAD>\r\n"
             "<BODY><h2>Your information has been accepted.  Thank You!</h2>\r\n"
             "<h3><A href=\"http://example.test/form.html\">Return</a></h3></BODY>\r\n")
file(READ ${WORK}/run/page.out page_hex HEX)
string(HEX "${expected}" expected_hex)
if(NOT status EQUAL 0 OR NOT page_hex STREQUAL expected_hex)
  message(FATAL_ERROR "status ${status}, page:\n${page}")
endif()
file(READ ${WORK}/run/spool/CGI0.HFO record_hex HEX)
set(digit "3[0-9]")
string(HEX "URL=192.0.2.7\r\nDate=" url)
string(HEX "\r\nTime=" time)
string(HEX "\r\nname=Ann Lee\r\nmsg=Hi!\r\n" fields)
set(pattern "^${url}${digit}${digit}2f${digit}${digit}2f${digit}${digit}")
string(APPEND pattern "${time}${digit}${digit}3a${digit}${digit}3a${digit}${digit}${fields}$")
if(NOT record_hex MATCHES "${pattern}")
  file(READ ${WORK}/run/spool/CGI0.HFO record)
  message(FATAL_ERROR "record:\n${record}")
endif()
message(STATUS "formspool.exe answered and recorded as expected")
