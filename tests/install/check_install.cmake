file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(program brisel quenna)
  if(NOT EXISTS ${PREFIX}/bin/${program})
    message(FATAL_ERROR "${program} is not installed in bin/")
  endif()
endforeach()
# The installed brisel prints its usage text and ends with status 1 on an unknown option.
execute_process(COMMAND ${PREFIX}/bin/brisel -x RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 1 OR NOT err MATCHES "brisel, a simple narrow band FM demodulator")
  message(FATAL_ERROR "installed brisel: status ${rc}, stderr: ${err}")
endif()

# Everything else a system install brings, where a Debian system looks for it.
foreach(file
    share/man/man1/brisel.1.gz
    share/man/man1/quenna.1.gz
    share/doc/brisel-quenna/README.md
    share/doc/brisel-quenna/copyright
    share/doc/brisel-quenna/changelog.gz
    share/doc/brisel-quenna/docs/demo-spectrogram.png
    share/doc/brisel-quenna/docs/quenna-page.png
    share/doc/brisel-quenna/vradio/README.md
    etc/default/quenna
    share/bash-completion/completions/brisel
    share/bash-completion/completions/quenna
    lib/systemd/system/quenna.service
    lib/systemd/system/quenna@.service)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()
# Nothing of the virtual radio or the tests goes into a system.
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(LENGTH installed count)
if(NOT count EQUAL 15)
  message(FATAL_ERROR "unexpected installed files: ${installed}")
endif()

# The options file under a prefix other than /usr is the prefix's own; an
# operator's edited copy survives a second install, a missing one comes back.
file(WRITE ${PREFIX}/etc/default/quenna "QUENNA_OPTIONS=\"-p 1235\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_QUIET)
file(READ ${PREFIX}/etc/default/quenna kept)
if(NOT rc EQUAL 0 OR NOT kept STREQUAL "QUENNA_OPTIONS=\"-p 1235\"\n")
  message(FATAL_ERROR "a second install (status ${rc}) left /etc/default/quenna as: ${kept}")
endif()
file(REMOVE ${PREFIX}/etc/default/quenna)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0 OR NOT EXISTS ${PREFIX}/etc/default/quenna)
  message(FATAL_ERROR "a third install (status ${rc}) did not bring etc/default/quenna back")
endif()

foreach(program brisel quenna)
  execute_process(COMMAND ${PREFIX}/bin/${program} -V RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${program} ${VERSION}\n")
    message(FATAL_ERROR "installed ${program} -V: status ${rc}, output: ${out}")
  endif()
  # man finds the page under the prefix.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPATH=${PREFIX}/share/man man -w ${program}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${PREFIX}/share/man/man1/${program}.1.gz\n")
    message(FATAL_ERROR "man -w ${program}: status ${rc}, ${out}${err}")
  endif()
  # A Release install is stripped; other builds keep their symbols for debugging.
  execute_process(COMMAND readelf -S ${PREFIX}/bin/${program} OUTPUT_VARIABLE sections)
  if(BUILD_TYPE STREQUAL "Release" AND sections MATCHES "\\.symtab")
    message(FATAL_ERROR "the installed ${program} of a Release build is not stripped")
  endif()
  if(NOT BUILD_TYPE STREQUAL "Release" AND NOT sections MATCHES "\\.symtab")
    message(FATAL_ERROR "the installed ${program} lost its symbols in a ${BUILD_TYPE} build")
  endif()
endforeach()
