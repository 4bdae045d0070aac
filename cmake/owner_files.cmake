# What an owner installs beside the two programs: the manual pages and the
# example server snippets, with this build's paths filled in.
set(FORMSPOOL_LIBEXEC_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/formspool)

# Fills in @NAME@ from the variables of the same names, and refuses a template
# that names one this build does not define (it would be left empty).
function(formspool_fill template output)
  file(READ ${template} text)
  string(REGEX MATCHALL "@[A-Za-z_]+@" names "${text}")
  list(REMOVE_DUPLICATES names)
  foreach(name IN LISTS names)
    string(REGEX REPLACE "@(.*)@" "\\1" variable ${name})
    if(NOT DEFINED ${variable})
      message(FATAL_ERROR "${template}: nothing to fill in for ${name}")
    endif()
  endforeach()
  configure_file(${template} ${output} @ONLY)
endfunction()

foreach(page formspool.8 formspool-post.8 formspool-fcgi.8 formspool.conf.5)
  string(REGEX REPLACE ".*\\." "" section ${page})
  formspool_fill(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The snippets' placeholders, as the server tests fill them in for their own
# runs: the installed capture program and Debian's fcgiwrap socket.
set(FORMSPOOL ${FORMSPOOL_LIBEXEC_DIR}/formspool)
set(FORMSPOOL_DIR ${FORMSPOOL_LIBEXEC_DIR})
set(FCGIWRAP_SOCKET /run/fcgiwrap.socket)
foreach(snippet apache.conf lighttpd.conf nginx.conf)
  formspool_fill(${PROJECT_SOURCE_DIR}/conf/${snippet} ${PROJECT_BINARY_DIR}/examples/${snippet})
  install(FILES ${PROJECT_BINARY_DIR}/examples/${snippet} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/conf/formspool.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
