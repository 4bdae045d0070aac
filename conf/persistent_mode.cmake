# What an owner installs for the persistent mode: the systemd units of the
# delivery daemon and of the FastCGI responder (not enabled), and the server
# snippets that reach the responder, with this build's paths filled in.
# Included after cmake/owner_files.cmake, whose formspool_fill it uses.
set(FORMSPOOL_FCGI_SOCKET "/run/formspool/fcgi.sock" CACHE STRING
    "The socket formspool-fcgi's socket unit and the snippets name")
# Where a store beside the spool lives when the configuration puts it there
# (the Debian package does); the units may write there if it exists.
set(FORMSPOOL_STORE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/formspool)
set(FORMSPOOL_UNIT_DIR lib/systemd/system)

set(units formspool-watch.service)
if(FORMSPOOL_HAVE_FCGI)
  list(APPEND units formspool-fcgi.socket formspool-fcgi.service)
  foreach(snippet nginx-fcgi.conf lighttpd-fcgi.conf apache-fcgi.conf)
    formspool_fill(${PROJECT_SOURCE_DIR}/conf/${snippet} ${PROJECT_BINARY_DIR}/examples/${snippet})
    install(FILES ${PROJECT_BINARY_DIR}/examples/${snippet} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  endforeach()
endif()
foreach(unit IN LISTS units)
  formspool_fill(${PROJECT_SOURCE_DIR}/conf/systemd/${unit} ${PROJECT_BINARY_DIR}/systemd/${unit})
  install(FILES ${PROJECT_BINARY_DIR}/systemd/${unit} DESTINATION ${FORMSPOOL_UNIT_DIR})
endforeach()
